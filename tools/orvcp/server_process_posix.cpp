/*
 * Launches a child program with its standard output on a pipe and reads that pipe until the ready
 * line gives the address. Start hands out the object only on that path. On a failure after the
 * fork it returns null, and the destructor of its local unique_ptr cleans up what is left of the
 * child and the pipe. WaitForExit is the bounded reaping step that both use.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "server_process.h"

namespace orvcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kReadyPrefix[] = "listening on ";

// Waits for the child to end, up to timeout; true if it has been reaped.
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  // Polls every 10 ms, because waitpid has no timeout of its own. The child is checked before the
  // clock, so even a zero timeout gets one look.
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    pid_t done = waitpid(pid, status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended; *status then
    // keeps the caller's value.
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::unique_ptr<ServerProcess> ServerProcess::Start(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::chrono::milliseconds timeout, std::string* error) {
  if (access(program.c_str(), X_OK) != 0) {
    *error = "cannot run " + program + ": " + std::strerror(errno) +
             " (build the orv-oss-server target next to orvcp)";
    return nullptr;
  }
  // argv points into these strings, so the vector must be complete before the pointers are taken.
  // Both are built before the fork, because allocating memory is not async-signal-safe.
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argvText) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  const pid_t parent = getpid();
  // Also worked out ahead of the fork. It keeps the fallback close loop between 256 and 65536
  // descriptors; a sysconf answer of -1 becomes 256.
  const long maxFd = std::min<long>(std::max<long>(sysconf(_SC_OPEN_MAX), 256), 65536);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot start the server: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (getppid() != parent) _exit(127);
    // The parent may have its stop signals caught; the server wants them at
    // their defaults and unblocked.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    // The copy made by dup2 does not inherit close-on-exec, so stdout survives the exec while the
    // pipe's own descriptors do not.
    if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
    // Only stdio crosses into the server, whatever orvcp or its libraries
    // opened without close-on-exec.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      for (long fd = 3; fd < maxFd; ++fd) close(static_cast<int>(fd));
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the write end still open here, read would never report end of file when the child dies.
  close(fds[1]);
  std::unique_ptr<ServerProcess> server(new ServerProcess(pid, fds[0]));

  const Clock::time_point deadline = Clock::now() + timeout;
  std::string line;
  for (;;) {
    // Recomputed each round, so interrupted calls and partial lines do not extend the timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *error = "the server did not report ready within " + std::to_string(timeout.count()) + " ms";
      return nullptr;
    }
    struct pollfd wait = {fds[0], POLLIN, 0};
    int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t got = read(fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int status = 0;
      WaitForExit(pid, std::chrono::milliseconds(1000), &status);
      server->pid_ = -1;
      *error = "the server ended before it was ready";
      if (WIFEXITED(status)) *error += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
      return nullptr;
    }
    // The line may arrive in pieces, so they are joined until a newline shows up; past 4096 bytes
    // without one, Start gives up.
    line.append(buffer, static_cast<size_t>(got));
    size_t end = line.find('\n');
    if (end == std::string::npos) {
      if (line.size() > 4096) {
        *error = "the server printed no ready line";
        return nullptr;
      }
      continue;
    }
    line.resize(end);
    size_t at = line.find(kReadyPrefix);
    if (at == std::string::npos) {
      *error = "the server printed an unexpected line";
      return nullptr;
    }
    // sizeof counts the terminating NUL, hence the -1: the prefix has 13 characters, so with at ==
    // 0 the address starts at index 13.
    server->endpoint_ = line.substr(at + sizeof(kReadyPrefix) - 1);
    return server;
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) {
    // A polite request first, with up to 5 s to finish; then SIGKILL and up to 2 s to reap.
    // Destruction can therefore block for about 7 s.
    kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitForExit(pid_, std::chrono::milliseconds(5000), &status)) {
      kill(pid_, SIGKILL);
      WaitForExit(pid_, std::chrono::milliseconds(2000), &status);
    }
  }
  if (output_ >= 0) close(output_);
}

}  // namespace orvcp
