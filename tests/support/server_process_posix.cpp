/*
 * Starts the server binary as a child process and learns its port from the line it prints on
 * stdout. Start() writes the credentials file, spawns the child with a pipe as its stdout and
 * waits for that line; stop() asks the child to end and kills it if it does not. The destructor
 * calls stop() before impl_ goes away, so a failed start needs no cleanup of its own once pid_ is
 * set.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "server_process.h"
#include "test_files.h"

extern char** environ;

namespace orvtest {
namespace {

using Clock = std::chrono::steady_clock;

std::string serverBinary() {
  const char* dir = std::getenv("ORV_BIN_DIR");
  // An empty ORV_BIN_DIR counts as unset.
  std::string base = dir != nullptr && *dir ? dir : ORV_DEFAULT_BIN_DIR;
  return base + "/orv-oss-server";
}

}  // namespace

struct ServerProcess::Impl {
  TempDir folder;
  int stdoutFd = -1;
  ~Impl() {
    if (stdoutFd >= 0) close(stdoutFd);
  }
};

std::unique_ptr<ServerProcess> ServerProcess::Start(const nlohmann::json& credentials,
                                                    const std::vector<std::string>& extraArgs,
                                                    std::string* error) {
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->impl_ = std::make_unique<Impl>();
  s->root_ = s->impl_->folder.path() + "/data";
  const std::string credFile = s->impl_->folder.file("credentials.json");
  if (!writeFile(credFile, credentials.dump(2))) {
    *error = "cannot write " + credFile;
    return nullptr;
  }
  std::vector<std::string> args = {serverBinary(), "--root",        s->root_, "--listen",
                                   "127.0.0.1:0",  "--credentials", credFile};
  for (const auto& a : extraArgs) args.push_back(a);

  int out[2];
  // Both ends are close-on-exec; the copy that dup2 makes as the child's stdout is not, so it
  // alone survives into the server.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe2 failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the test opened without close-on-exec (sockets, files) stay out of the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  // argv points into the strings of args, so args must not change until posix_spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read() below would not see end of file if the server exited
  // early.
  close(out[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(out[0]);
    *error = "cannot start " + args[0] + ": " + std::strerror(rc);
    return nullptr;
  }
  s->pid_ = pid;
  s->impl_->stdoutFd = out[0];

  // Bounded wait for "listening on http(s)://HOST:PORT".
  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // The deadline can pass between the loop test and this call; a negative timeout would make
    // poll wait without limit, so at least 1 ms is passed.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  size_t colon = line.rfind(':');
  if (line.compare(0, 17, "listening on http") != 0 || line.find("://") == std::string::npos ||
      colon == std::string::npos) {
    *error = args[0] + " did not report a listening address within 10 s (got: '" + line + "')";
    return nullptr;  // the destructor stops the process
  }
  s->port_ = std::atoi(line.c_str() + colon + 1);
  return s;
}

bool ServerProcess::stop() {
  // Also protects kill(), for which a pid of -1 means every process it may signal.
  if (pid_ <= 0) return true;
  const pid_t pid = static_cast<pid_t>(pid_);
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  bool reaped = false;
  while (Clock::now() < deadline) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A negative result means there is no such child left to wait for, which counts as stopped.
    if (r == pid || r < 0) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Makes a second call, such as the destructor's, do nothing instead of signalling a pid that may
  // belong to another process by then.
  pid_ = -1;
  return reaped;
}

ServerProcess::~ServerProcess() { stop(); }

}  // namespace orvtest
