#pragma once

#include <string>

#include "orvmediaupload/OrvUploadConfig.h"

namespace orvtest {

// Port 9 (discard) is closed on loopback here; a task that reaches the
// network with this endpoint fails to connect at once.
inline constexpr const char* kClosedEndpoint = "http://127.0.0.1:9";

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
