#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orvmediaupload/OrvBaseTask.h"

namespace AlibabaCloud {
namespace OSS {
class OssClient;
class UploadObjectRequest;
class DownloadObjectRequest;
}  // namespace OSS
}  // namespace AlibabaCloud

class OrvRateLimiter;

// The four texts of an object-storage error: code, message, request id, host id.
struct OrvOssErrorRecord {
  std::string code;
  std::string message;
  std::string requestId;
  std::string hostId;
};

// Resumable multipart upload through the object-storage client, with a live
// speed limit, progress reports and a stop from any thread.
// Thread rule: mutex_ guards stopRequested_, client_ and rateLimiter_; it is
// never held during the transfer or while the progress handler runs.
class ORV_API OrvOssSDKUpload : public OrvBaseUpload {
 public:
  OrvOssSDKUpload();
  ~OrvOssSDKUpload() override;
  OrvOssSDKUpload(const OrvOssSDKUpload&) = delete;
  OrvOssSDKUpload& operator=(const OrvOssSDKUpload&) = delete;

  int32_t startUpload(const OrvUploadConfig& config) override;
  int32_t startUploadForLog(const OrvUploadConfig& config) override;
  int32_t pauseUpload() override;
  int32_t resumeUpload() override;
  int32_t stopUpload() override;
  void reset() override;
  int32_t getUploadErrorInfo(std::string& code, std::string& message) override;
  void setTrafficLimit(uint64_t limit) override;

 private:
  static void ProgressCallback(uint32_t increment, int64_t transferred, int64_t total, void* userData);
  void updateProgress(uint32_t increment, int64_t transferred, int64_t total);

  std::unique_ptr<AlibabaCloud::OSS::OssClient> client_;
  std::unique_ptr<AlibabaCloud::OSS::UploadObjectRequest> request_;
  OrvRateLimiter* rateLimiter_;
  OrvOssErrorRecord lastError_;
  bool stopRequested_;
  std::mutex mutex_;
};
