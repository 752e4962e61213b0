// The orv-oss-server process behind the test fixture: spawned by the test
// on POSIX; under wine, where a Windows program cannot hand a pipe to a
// native child, started by the native broker the Windows lane runs
// (server_broker.cpp), named by ORV_TEST_SERVER_BROKER=127.0.0.1:PORT.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvtest {

class ServerProcess {
 public:
  // Null (with *error set) if the server did not report its port within 10 s.
  // `args` are the options after --root, --listen and --credentials, which
  // this class supplies.
  static std::unique_ptr<ServerProcess> Start(const nlohmann::json& credentials,
                                              const std::vector<std::string>& args, std::string* error);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  // The server's data folder as this process names it.
  const std::string& root() const { return root_; }
  // The process id on POSIX; -1 where the broker owns the process.
  long pid() const { return pid_; }
  // Ends the server; false when it did not stop within 5 s of being asked.
  bool stop();

 private:
  struct Impl;
  ServerProcess() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  long pid_ = -1;
  std::string root_;
};

}  // namespace orvtest
