#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

extern char** environ;

namespace orv {
namespace platform {
namespace {

// Encodes one argument as UTF-8. Code points that UTF-8 cannot carry, and
// zero characters (which exec cannot pass), fail with EILSEQ / EINVAL rather
// than reaching the child altered.
int EncodeUtf8(const std::wstring& text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c == 0) return EINVAL;
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return EILSEQ;
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      return EILSEQ;
    }
  }
  return 0;
}

class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A host that runs with standard output or error closed could be handed fd 1
// or 2 for the pipe; dup2 onto the same number would then keep the
// close-on-exec flag and the child would lose its output. Moving the ends
// above 2 keeps the child's descriptors exactly 0, 1 and 2.
int MoveAboveStdio(ScopedFd* fd) {
  if (fd->get() > 2) return 0;
  const int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errno;
  fd->Reset(moved);
  return 0;
}

// Everything the child needs between vfork and exec, prepared by the parent:
// the child shares the parent's memory and may only make system calls.
struct ChildPlan {
  const char* const* candidates;  // paths to try in order, null-terminated
  char* const* argv;
  char* const* envp;
  int outputFd;  // the pipe's write end, above 2
  int errorFd;   // close-on-exec, above 2: carries errno when exec fails
  pid_t parent;
};

// The signals a tool from a shell starts with at their defaults even where
// the host ignores them.
bool DefaultInTheTool(int sig) { return sig == SIGPIPE || sig == SIGINT || sig == SIGTERM || sig == SIGHUP; }

void CloseAllBut(int keep) {
  // Every descriptor of ours opens close-on-exec, but a host or a library it
  // uses may not; the tool gets 0, 1 and 2 and nothing else.
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
  const bool closedLow = keep == STDERR_FILENO + 1 || ::close_range(STDERR_FILENO + 1, keep - 1, 0) == 0;
  if (closedLow && ::close_range(keep + 1, ~0U, 0) == 0) return;
#endif
#endif
  rlimit limit{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                          : 1 << 16;
  for (rlim_t fd = STDERR_FILENO + 1; fd < last; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

// Runs in the child of vfork: system calls only, no allocation, no return.
[[noreturn]] void BecomeTheTool(const ChildPlan& plan) {
  // The host's handlers must not run here, and its blocked and ignored
  // signals are its own business: the tool starts with the defaults, as it
  // would from a shell. All signals stay blocked until exec is near.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || (current.sa_handler == SIG_IGN && !DefaultInTheTool(sig))) continue;
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(sig, &defaults, nullptr);
  }
  int error = 0;
  // Its own process group lets a stop, and the end of a run, end the tool
  // together with anything it started, and keeps a terminal's Ctrl-C for the
  // host to handle: the host decides whether a stop is wanted.
  if (::setpgid(0, 0) != 0) error = errno;
  if (error == 0 && ::dup2(plan.outputFd, STDOUT_FILENO) < 0) error = errno;
  if (error == 0 && ::dup2(plan.outputFd, STDERR_FILENO) < 0) error = errno;
  if (error == 0) CloseAllBut(plan.errorFd);
#if defined(PR_SET_PDEATHSIG)
  // No tool outlives its host: a host that crashes or is killed takes the
  // tool with it. The signal follows the thread that started the tool, which
  // is the one that runs the whole upload. A host that died before this line
  // has already left the tool with another parent.
  if (error == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
  if (error == 0 && ::getppid() != plan.parent) ::_exit(127);
#endif
  if (error == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The rules of execvp: a candidate that is missing or no folder is
    // passed over; one that may not be run is remembered.
    bool denied = false;
    for (const char* const* candidate = plan.candidates; *candidate != nullptr; ++candidate) {
      ::execve(*candidate, plan.argv, plan.envp);
      error = errno;
      if (error == EACCES) {
        denied = true;
      } else if (error != ENOENT && error != ENOTDIR && error != ESTALE) {
        break;
      }
    }
    if (denied && (error == ENOENT || error == ENOTDIR || error == ESTALE)) error = EACCES;
  }
  while (::write(plan.errorFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Where a program name without a folder is looked for: each PATH entry in
// turn, an empty entry meaning the current folder.
std::vector<std::string> CandidatePaths(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* variable = std::getenv("PATH");
  const std::string path = variable != nullptr ? variable : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  size_t start = 0;
  while (true) {
    const size_t end = path.find(':', start);
    const std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    candidates.push_back((folder.empty() ? std::string(".") : folder) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

// Blocks every signal of the calling thread for the life of the object, so
// that none arrives in the child between vfork and exec, where a handler of
// the host would run on the host's memory.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

OutputProcess::~OutputProcess() {
  CloseOutput();
  if (!reaped_) {
    // Only reached when the owner stopped early (an exception on its way
    // out): no tool may outlive its run unseen.
    TerminateTree();
    Reap();
  }
}

OutputProcess::OutputProcess(OutputProcess&& other) noexcept
    : output_(std::exchange(other.output_, -1)),
      process_(std::exchange(other.process_, 0)),
      job_(std::exchange(other.job_, 0)),
      id_(std::exchange(other.id_, 0)),
      reaped_(std::exchange(other.reaped_, true)) {}

OutputProcess& OutputProcess::operator=(OutputProcess&& other) noexcept {
  if (this != &other) {
    OutputProcess old(std::move(*this));  // ends what this object held
    output_ = std::exchange(other.output_, -1);
    process_ = std::exchange(other.process_, 0);
    job_ = std::exchange(other.job_, 0);
    id_ = std::exchange(other.id_, 0);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

long OutputProcess::Read(char* buffer, size_t capacity, int* systemError) {
  if (output_ < 0) {
    if (systemError) *systemError = EBADF;
    return -1;
  }
  while (true) {
    const ssize_t n = ::read(static_cast<int>(output_), buffer, capacity);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (systemError) *systemError = errno;
    return -1;
  }
}

bool OutputProcess::WaitForOutput(int timeoutMs) {
  if (output_ < 0) return true;  // Read answers at once
  pollfd entry = {static_cast<int>(output_), POLLIN, 0};
  // EINTR shortens the wait; the caller's loop asks again.
  const int rc = ::poll(&entry, 1, timeoutMs < 0 ? 0 : timeoutMs);
  return rc != 0 && !(rc < 0 && errno == EINTR);
}

bool OutputProcess::HasExited() {
  if (reaped_) return true;
  siginfo_t info;
  info.si_pid = 0;
  while (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // no such child: nothing left to wait for
  }
  return info.si_pid != 0;
}

void OutputProcess::CloseOutput() {
  if (output_ >= 0) {
    ::close(static_cast<int>(output_));
    output_ = -1;
  }
}

void OutputProcess::WaitForExit() {
  if (reaped_) return;
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void OutputProcess::TerminateTree() {
  // Unreaped, the child's id is still its group's: the group holds no
  // stranger.
  if (!reaped_) TerminateProcessById(id_);
}

void OutputProcess::Reap() {
  if (reaped_) return;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(id_), &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  id_ = 0;
}

SpawnError SpawnWithJoinedOutput(const std::wstring& commandLine, OutputProcess* process, int* systemError) {
  auto fail = [systemError](SpawnError error, int number) {
    if (systemError) *systemError = number;
    return error;
  };

  // Arguments first: a line that cannot be carried fails before any
  // descriptor exists.
  const std::vector<std::wstring> wideArgs = SplitCommandLine(commandLine);
  if (wideArgs.empty()) return fail(SpawnError::kProcess, EINVAL);
  std::vector<std::string> args(wideArgs.size());
  for (size_t i = 0; i < wideArgs.size(); ++i) {
    const int rc = EncodeUtf8(wideArgs[i], &args[i]);
    if (rc != 0) return fail(SpawnError::kProcess, rc);
  }
  if (args[0].empty()) return fail(SpawnError::kProcess, ENOENT);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::vector<std::string> candidatePaths = CandidatePaths(args[0]);
  std::vector<const char*> candidates;
  candidates.reserve(candidatePaths.size() + 1);
  for (const std::string& candidate : candidatePaths) candidates.push_back(candidate.c_str());
  candidates.push_back(nullptr);

  // Both ends are close-on-exec from birth (no window in which another
  // thread's spawn could inherit them); the child gets the write end only as
  // its descriptors 1 and 2, so no serialisation of spawns is needed.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(SpawnError::kPipe, errno);
  ScopedFd readEnd(fds[0]);
  ScopedFd writeEnd(fds[1]);
  int rc = MoveAboveStdio(&readEnd);
  if (rc == 0) rc = MoveAboveStdio(&writeEnd);
  if (rc != 0) return fail(SpawnError::kPipe, rc);
  // A failed exec reports its errno here; its end at exec means success.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(SpawnError::kProcess, errno);
  ScopedFd errorRead(fds[0]);
  ScopedFd errorWrite(fds[1]);
  rc = MoveAboveStdio(&errorWrite);
  if (rc != 0) return fail(SpawnError::kProcess, rc);

  const ChildPlan plan = {candidates.data(), argv.data(),      environ,
                          writeEnd.get(),    errorWrite.get(), ::getpid()};
  pid_t pid = -1;
  int forkError = 0;
  {
    AllSignalsBlocked blocked;
    // vfork, not fork: nothing of a large host is copied, and the parent
    // waits only until the exec. (Where a sanitizer turns it into fork, the
    // plan is a copy and the error pipe still carries the outcome.)
    pid = ::vfork();
    if (pid == 0) BecomeTheTool(plan);
    forkError = errno;
  }
  if (pid < 0) return fail(SpawnError::kProcess, forkError);
  errorWrite.Reset();
  int childError = 0;
  ssize_t got;
  while ((got = ::read(errorRead.get(), &childError, sizeof childError)) < 0 && errno == EINTR) {
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(SpawnError::kProcess, childError != 0 ? childError : ECHILD);
  }

  // The parent's copy of the write end must go at once, or the end of the
  // output would never be seen.
  writeEnd.Reset();
  OutputProcess started;
  started.output_ = readEnd.Release();
  started.id_ = static_cast<uint32_t>(pid);
  started.reaped_ = false;
  *process = std::move(started);
  return SpawnError::kNone;
}

bool TerminateProcessById(uint32_t processId) {
  if (processId == 0 || processId > static_cast<uint32_t>(INT32_MAX)) return false;
  const pid_t pid = static_cast<pid_t>(processId);
  // The group first (the tool and what it started); a group of zombies
  // answers ESRCH, and the process itself is then still worth a try.
  const bool group = ::kill(-pid, SIGKILL) == 0;
  const bool single = ::kill(pid, SIGKILL) == 0;
  return group || single;
}

}  // namespace platform
}  // namespace orv
