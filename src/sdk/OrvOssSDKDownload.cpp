/*
 * Runs a resumable object download on the thread that calls startDownload and turns its outcome
 * into a result code. A start with a valid config builds a new client, limiter and request under
 * mutex_, then releases the lock for the transfer so that a stop or a new speed limit can reach it
 * from another thread. stopRequested_ joins the two sides: a stop sets it, and the start that sees
 * it clears it. Starts on one object must not overlap, because a start replaces the client and
 * request in use.
 */
#include "orvmediaupload/OrvOssSDKDownload.h"

#include <util/base.h>

#include <memory>
#include <mutex>
#include <utility>

#include "oss/OssClient.h"
#include "sdk/OrvRateLimiter.h"
#include "sdk/progress_accounting.h"
#include "sdk/task_outcome.h"
#include "sdk/transfer_setup.h"

namespace oss = AlibabaCloud::OSS;

OrvOssSDKDownload::OrvOssSDKDownload() : rateLimiter_(nullptr), stopRequested_(false) {}

OrvOssSDKDownload::~OrvOssSDKDownload() {
  stopDownload();
  rateLimiter_ = nullptr;
  client_.reset();
  request_.reset();
}

int32_t OrvOssSDKDownload::startDownload(const OrvUploadConfig& config) {
  orv::sdk::TakeJob(mutex_, &config_, config);
  // A refused config leaves the client, the last error and a pending stop as they were.
  if (!config_.isDownloadConfigValid()) return ORV_RESULT_INVALID_CONFIG;

  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      // Starts at rate 0, no limit, and is installed even then, so that setTrafficLimit can slow a
      // download that began unlimited.
      auto limiter = std::make_shared<OrvRateLimiter>();
      // Named before the previous client goes, so rateLimiter_ never names a
      // limiter that has been destroyed with it.
      rateLimiter_ = limiter.get();
      client_.reset();

      oss::ClientConfiguration configuration = orv::sdk::TaskClientConfiguration(this);
      configuration.recvRateLimiter = limiter;
      client_ = orv::sdk::ClientWithOptionalToken(config_, configuration);
      resetTime();

      request_.reset();
      request_ = std::make_unique<oss::DownloadObjectRequest>(
          config_.bucket, config_.objectKey, config_.downloadFilePath, config_.checkpointDir);
      orv::sdk::ApplyTransferSettings(*request_, config_, &OrvOssSDKDownload::ProgressCallback, this);
      // Nothing reads the rate before the transfer begins, so setting it
      // after the client exists is as good as before.
      if (config_.limitSpeed > 0) {
        limiter->setRate(orv::sdk::RateFromLimit(static_cast<uint64_t>(config_.limitSpeed)));
      }
    } catch (...) {
      // The local limiter may hold the last reference, and its end would leave the raw pointer
      // dangling.
      rateLimiter_ = nullptr;
      throw;
    }

    blog(600, "config_.threadNum %d, limitSpeed %d", config_.threadNum,
         orv::sdk::RateFromLimit(static_cast<uint64_t>(config_.limitSpeed)));

    // A stop made before this block is caught here; a later one finds the new client and disables
    // it, so neither is lost.
    if (stopRequested_) {
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }

  const oss::GetObjectOutcome outcome = orv::sdk::OutcomeOfTransfer<oss::GetObjectOutcome>(
      "download", [&] { return client_->ResumableDownloadObject(*request_); });

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stopped download keeps the error of the download before it.
    if (stopRequested_) {
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }
  lastError_ = orv::sdk::ErrorRecordOf(outcome.error());
  return orv::sdk::ResultOf(outcome.isSuccess(), outcome.error().Message());
}

int32_t OrvOssSDKDownload::pauseDownload() { return 0; }

int32_t OrvOssSDKDownload::resumeDownload() { return 0; }

int32_t OrvOssSDKDownload::stopDownload() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  if (client_) client_->DisableRequest();
  return 0;
}

void OrvOssSDKDownload::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = false;
}

int32_t OrvOssSDKDownload::getDownloadErrorInfo(std::string& code, std::string& message) {
  code = lastError_.code;
  message = lastError_.message;
  return 0;
}

void OrvOssSDKDownload::setTrafficLimit(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A limit of 2^32 + 100 sets the running limiter to 100, while config_ keeps the whole number.
  if (rateLimiter_ != nullptr) rateLimiter_->setRate(orv::sdk::RateFromLimit(limit));
  config_.limitSpeed = static_cast<int64_t>(limit);
}

void OrvOssSDKDownload::ProgressCallback(uint32_t increment, int64_t transferred, int64_t total,
                                         void* userData) {
  static_cast<OrvOssSDKDownload*>(userData)->updateProgress(increment, transferred, total);
}

void OrvOssSDKDownload::updateProgress(uint32_t increment, int64_t transferred, int64_t total) {
  orv::sdk::AccountProgress(lastReportTime_, bytesSinceReport_, progressHandler_, increment, transferred,
                            total);
}
