#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvcp {

// A local orv-oss-server child for the demo. Start() returns once the
// server has printed its "listening on http://HOST:PORT" line, or null with
// a reason after the timeout. The destructor sends SIGTERM, waits a bounded
// time and kills it if it must. The child gets its own process group, so a
// Ctrl-C meant for orvcp does not pull the server away mid-transfer; it also
// dies with orvcp.
class ServerProcess {
 public:
  static std::unique_ptr<ServerProcess> Start(const std::string& program,
                                              const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout, std::string* error);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& endpoint() const { return endpoint_; }  // http://127.0.0.1:PORT

 private:
  ServerProcess(pid_t pid, int output) : pid_(pid), output_(output) {}

  pid_t pid_;
  int output_;
  std::string endpoint_;
};

}  // namespace orvcp
