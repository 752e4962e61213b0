/*
 * Sends a file as a resumable object upload, either as a normal job with a speed limit or as a log
 * job without one. Both starts share config_, client_, request_ and stopRequested_, so only one
 * may run on an object at a time. Each prepares these under mutex_, runs the transfer with the
 * lock free, then takes the lock again to see whether a stop came. They differ in when lastError_
 * is written: a stopped normal transfer updates it, a stopped log transfer does not.
 */
#include "orvmediaupload/OrvOssSDKUpload.h"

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

OrvOssSDKUpload::OrvOssSDKUpload() : rateLimiter_(nullptr), stopRequested_(false) {}

OrvOssSDKUpload::~OrvOssSDKUpload() {
  // The host destroys a task only when no start runs on it; the stop still
  // disables the client so nothing of the last transfer can go on.
  stopUpload();
  // The raw pointer is cleared before the client goes, since the limiter can go with it.
  rateLimiter_ = nullptr;
  client_.reset();
  request_.reset();
}

int32_t OrvOssSDKUpload::startUpload(const OrvUploadConfig& config) {
  orv::sdk::TakeJob(mutex_, &config_, config);
  if (!config_.isUploadConfigValid()) return ORV_RESULT_INVALID_CONFIG;

  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      orv::sdk::ReplaceUploadClient(config_, this, &client_, &rateLimiter_);
      resetTime();

      request_.reset();
      request_ = std::make_unique<oss::UploadObjectRequest>(config_.bucket, config_.objectKey,
                                                            config_.filePath, config_.checkpointDir);
      orv::sdk::ApplyTransferSettings(*request_, config_, &OrvOssSDKUpload::ProgressCallback, this);
    } catch (...) {
      rateLimiter_ = nullptr;
      throw;
    }

    blog(600, "config_.threadNum %d, limitSpeed %d", config_.threadNum,
         orv::sdk::RateFromLimit(static_cast<uint64_t>(config_.limitSpeed)));

    if (stopRequested_) {
      // Clearing the flag uses up the stop: it ends one start, and the next runs without a
      // reset().
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }

  const oss::PutObjectOutcome outcome = orv::sdk::OutcomeOfTransfer<oss::PutObjectOutcome>(
      "upload", [&] { return client_->ResumableUploadObject(*request_); });
  // Stored before the stop test, so a stopped upload keeps the layer's own
  // account of the interruption for getUploadErrorInfo.
  lastError_ = orv::sdk::ErrorRecordOf(outcome.error());
  blog(600, "ResumableUploadObject fin");

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stop wins over the outcome: an upload that completed just before it still returns
    // ORV_RESULT_STOPPED.
    if (stopRequested_) {
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }
  return orv::sdk::ResultOf(outcome.isSuccess(), outcome.error().Message());
}

int32_t OrvOssSDKUpload::startUploadForLog(const OrvUploadConfig& config) {
  orv::sdk::TakeJob(mutex_, &config_, config);
  // Log jobs have their own test instead of isUploadConfigValid: these six strings must be set,
  // and an empty checkpointDir passes.
  if (config_.accessKeyId.empty() || config_.accessKeySecret.empty() || config_.endpoint.empty() ||
      config_.filePath.empty() || config_.bucket.empty() || config_.objectKey.empty()) {
    return ORV_RESULT_INVALID_CONFIG;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      // Log files are never throttled: the previous limiter goes with its
      // client and this start installs none.
      rateLimiter_ = nullptr;
      client_.reset();

      const oss::ClientConfiguration configuration = orv::sdk::TaskClientConfiguration(this);
      client_ = orv::sdk::ClientWithOptionalToken(config_, configuration);
      resetTime();

      request_.reset();
      request_ = std::make_unique<oss::UploadObjectRequest>(config_.bucket, config_.objectKey,
                                                            config_.filePath, config_.checkpointDir);
      orv::sdk::ApplyTransferSettings(*request_, config_, &OrvOssSDKUpload::ProgressCallback, this);
    } catch (...) {
      rateLimiter_ = nullptr;
      throw;
    }

    if (stopRequested_) {
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }

  const oss::PutObjectOutcome outcome = orv::sdk::OutcomeOfTransfer<oss::PutObjectOutcome>(
      "log upload", [&] { return client_->ResumableUploadObject(*request_); });

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stopped log upload keeps the error of the upload before it.
    if (stopRequested_) {
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }
  lastError_ = orv::sdk::ErrorRecordOf(outcome.error());
  return orv::sdk::ResultOf(outcome.isSuccess(), outcome.error().Message());
}

int32_t OrvOssSDKUpload::pauseUpload() { return 0; }

int32_t OrvOssSDKUpload::resumeUpload() { return 0; }

int32_t OrvOssSDKUpload::stopUpload() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag serves a start that has not reached its transfer, and DisableRequest acts on one that
  // has. With no start running, the flag stays set and ends the next valid start unless reset()
  // clears it.
  stopRequested_ = true;
  if (client_) client_->DisableRequest();
  return 0;
}

void OrvOssSDKUpload::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = false;
}

int32_t OrvOssSDKUpload::getUploadErrorInfo(std::string& code, std::string& message) {
  code = lastError_.code;
  message = lastError_.message;
  return 0;
}

void OrvOssSDKUpload::setTrafficLimit(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // During a log upload there is no limiter, so the call only records the limit in config_.
  if (rateLimiter_ != nullptr) rateLimiter_->setRate(orv::sdk::RateFromLimit(limit));
  config_.limitSpeed = static_cast<int64_t>(limit);
}

void OrvOssSDKUpload::ProgressCallback(uint32_t increment, int64_t transferred, int64_t total,
                                       void* userData) {
  static_cast<OrvOssSDKUpload*>(userData)->updateProgress(increment, transferred, total);
}

// Steps 400 and 900 ms after the last report only add their bytes. If a step at 1250 ms brings the
// count to 512000 with the transfer incomplete, the reported speed is 512000 * 1000 / 1250 =
// 409600 bytes per second. mutex_ is not held here, so the host's handler can call stopUpload or
// setTrafficLimit.
void OrvOssSDKUpload::updateProgress(uint32_t increment, int64_t transferred, int64_t total) {
  orv::sdk::AccountProgress(lastReportTime_, bytesSinceReport_, progressHandler_, increment, transferred,
                            total);
}
