#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

class SpawnAttributes {
 public:
  SpawnAttributes() { error_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() {
    if (error_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  int error() const { return error_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int error_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  int error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

int PrepareAttributes(SpawnAttributes* attributes) {
  if (attributes->error() != 0) return attributes->error();
  // Its own process group lets a stop end the tool together with anything it
  // started, and keeps a terminal's Ctrl-C for the host to handle: the host
  // decides whether a stop is wanted.
  // The host's blocked and ignored signals are its own business; the tool
  // starts with the defaults, as it would from a shell.
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  int rc = ::posix_spawnattr_setflags(attributes->get(),
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes->get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attributes->get(), &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attributes->get(), &defaults);
  return rc;
}

int PrepareFileActions(SpawnFileActions* actions, int writeFd) {
  if (actions->error() != 0) return actions->error();
  int rc = ::posix_spawn_file_actions_adddup2(actions->get(), writeFd, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions->get(), writeFd, STDERR_FILENO);
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
  // Every descriptor of ours opens close-on-exec, but a host or a library it
  // uses may not; the tool gets 0, 1 and 2 and nothing else.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions->get(), STDERR_FILENO + 1);
#endif
#endif
  return rc;
}

}  // namespace

OutputProcess::~OutputProcess() {
  CloseOutput();
  if (!reaped_) {
    // Only reached when the owner stopped early (an exception on its way
    // out): no tool may outlive its run unseen.
    TerminateProcessById(id_);
    Reap();
  }
}

OutputProcess::OutputProcess(OutputProcess&& other) noexcept
    : output_(std::exchange(other.output_, -1)),
      process_(std::exchange(other.process_, 0)),
      id_(std::exchange(other.id_, 0)),
      reaped_(std::exchange(other.reaped_, true)) {}

OutputProcess& OutputProcess::operator=(OutputProcess&& other) noexcept {
  if (this != &other) {
    OutputProcess old(std::move(*this));  // ends what this object held
    output_ = std::exchange(other.output_, -1);
    process_ = std::exchange(other.process_, 0);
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

  SpawnAttributes attributes;
  SpawnFileActions actions;
  rc = PrepareAttributes(&attributes);
  if (rc == 0) rc = PrepareFileActions(&actions, writeEnd.get());
  if (rc != 0) return fail(SpawnError::kProcess, rc);

  pid_t pid = 0;
  const bool searchPath = args[0].find('/') == std::string::npos;
  if (searchPath) {
    rc = ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
  } else {
    rc = ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
  }
  if (rc != 0) return fail(SpawnError::kProcess, rc);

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
