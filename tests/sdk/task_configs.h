#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orvmediaupload/OrvUploadConfig.h"

namespace orvtest {

// For jobs that never reach the network (a stop is pending or a field is
// missing); nothing is expected to listen on the discard port.
inline constexpr const char* kClosedEndpoint = "http://127.0.0.1:9";

// An endpoint on a loopback port that the system handed out and that
// nothing listens on, so a connection is refused.
inline std::string refusingEndpoint() {
  // The socket stays bound, never listening, until the test process ends:
  // connections to it are refused, and no server started meanwhile by a
  // parallel test can take the port over.
  struct HeldSockets {
    std::vector<int> fds;
    ~HeldSockets() {
      for (int fd : fds) ::close(fd);
    }
  };
  static HeldSockets held;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) held.fds.push_back(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

// A job with every field a task may require, pointing at `endpoint`.
inline OrvUploadConfig completeJob(const std::string& endpoint = kClosedEndpoint) {
  OrvUploadConfig config;
  config.accessKeyId = "AKIDEXAMPLE";
  config.accessKeySecret = "secret-not-for-logs";
  config.endpoint = endpoint;
  config.bucket = "test-bucket";
  config.securityToken = "token-not-for-logs";
  config.objectKey = "media/clip.mp4";
  config.filePath = "/nonexistent/clip.mp4";
  config.checkpointDir = "/nonexistent/checkpoints";
  config.downloadFilePath = "/nonexistent/download.mp4";
  return config;
}

}  // namespace orvtest
