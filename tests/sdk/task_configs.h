#pragma once

#include <string>
#include <vector>

#include "orvmediaupload/OrvUploadConfig.h"
#include "support/portable.h"

namespace orvtest {

// For jobs that never reach the network (a stop is pending or a field is
// missing); nothing is expected to listen on the discard port.
inline constexpr const char* kClosedEndpoint = "http://127.0.0.1:9";

// An endpoint on a loopback port that the system handed out and that
// nothing listens on, so a connection is refused.
inline std::string refusingEndpoint() {
  return "http://127.0.0.1:" + std::to_string(refusingLoopbackPort());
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
