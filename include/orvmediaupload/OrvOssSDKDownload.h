/*
 * Declares a download task that runs one transfer inside startDownload, while stopDownload and
 * setTrafficLimit can act on it from other threads through members shared under mutex_.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orvmediaupload/OrvBaseTask.h"
#include "orvmediaupload/OrvOssSDKUpload.h"

// Resumable ranged download through the object-storage client; the target
// file appears only when the whole object has arrived.
// Thread rule: as OrvOssSDKUpload.
class ORV_API OrvOssSDKDownload : public OrvBaseDownload {
 public:
  OrvOssSDKDownload();
  // Must stay out of line: OssClient and DownloadObjectRequest are only forward-declared here, and
  // unique_ptr needs the complete types to delete them.
  ~OrvOssSDKDownload() override;
  OrvOssSDKDownload(const OrvOssSDKDownload&) = delete;
  OrvOssSDKDownload& operator=(const OrvOssSDKDownload&) = delete;

  // Unlike an upload, a download requires checkpointDir, while securityToken may stay empty.
  int32_t startDownload(const OrvUploadConfig& config) override;
  int32_t pauseDownload() override;
  int32_t resumeDownload() override;
  int32_t stopDownload() override;
  void reset() override;
  int32_t getDownloadErrorInfo(std::string& code, std::string& message) override;
  void setTrafficLimit(uint64_t limit) override;

 private:
  // Static, so that it fits a plain function pointer; userData carries the context.
  static void ProgressCallback(uint32_t increment, int64_t transferred, int64_t total, void* userData);
  void updateProgress(uint32_t increment, int64_t transferred, int64_t total);

  std::unique_ptr<AlibabaCloud::OSS::OssClient> client_;
  std::unique_ptr<AlibabaCloud::OSS::DownloadObjectRequest> request_;
  OrvRateLimiter* rateLimiter_;
  OrvOssErrorRecord lastError_;
  bool stopRequested_;
  std::mutex mutex_;
};
