#pragma once

// Runs the host program orvcp from the test's bin folder as a user would:
// the fixture's key in its environment, its output in a file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/oss_server.h"

extern char** environ;

namespace orvtest {

inline std::string binDir() {
  const char* dir = std::getenv("ORV_BIN_DIR");
  return dir != nullptr ? dir : "";
}

// The key orvcp finds in its environment.
struct OrvcpKey {
  std::string id = kStsKeyId;
  std::string secret = kStsKeySecret;
  std::string token = kStsToken;
};

// Starts orvcp with the key in its environment and its output in `log`.
inline pid_t spawnOrvcpWith(const std::vector<std::string>& args, const std::string& log,
                            const OrvcpKey& key) {
  std::vector<std::string> env = {"OSS_ACCESS_KEY_ID=" + key.id, "OSS_ACCESS_KEY_SECRET=" + key.secret,
                                  "OSS_SESSION_TOKEN=" + key.token, "HOME=/nonexistent"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The caller's own credentials never reach it; its log level does.
    bool credential = entry.rfind("HOME=", 0) == 0;
    for (const char* name : {"OSS_ACCESS_KEY", "OSS_SESSION_TOKEN", "OSS_ENDPOINT", "ORV_ACCESS_KEY",
                             "ORV_SECURITY_TOKEN", "ORV_ENDPOINT"})
      credential = credential || entry.rfind(name, 0) == 0;
    if (!credential) env.push_back(entry);
  }
  std::vector<std::string> argv = {binDir() + "/orvcp"};
  argv.insert(argv.end(), args.begin(), args.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(&a[0]);
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(&e[0]);
  ev.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, av[0], &actions, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The fixture's key, with another secret where given.
inline pid_t spawnOrvcp(const std::vector<std::string>& args, const std::string& log,
                        const std::string& secret = kStsKeySecret) {
  OrvcpKey key;
  key.secret = secret;
  return spawnOrvcpWith(args, log, key);
}

// Waits up to `ms` for the child; its exit status, or -1 if it still runs.
inline int waitUpTo(pid_t pid, int64_t ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace orvtest
