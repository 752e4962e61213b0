/*
 * Uploads a file through the client layer's live upload call, with control_ carrying the host's
 * finish and abandon requests into the transfer. control_ is made once and serves all starts of
 * the object, so a request made between starts waits there for the next one, while client, limiter
 * and request are rebuilt under mutex_ for a valid start. The lock is free during the transfer,
 * which lets stopUpload, abandon and setTrafficLimit act on it. Starts on one object must not
 * overlap.
 */
#include "orvmediaupload/OrvOssSDKLiveUpload.h"

#include <util/base.h>

#include <memory>
#include <mutex>
#include <utility>

#include "oss/LiveUpload.h"
#include "oss/OssClient.h"
#include "oss/model/client_errors.h"
#include "sdk/OrvRateLimiter.h"
#include "sdk/progress_accounting.h"
#include "sdk/task_outcome.h"
#include "sdk/transfer_setup.h"

namespace oss = AlibabaCloud::OSS;

OrvOssSDKLiveUpload::OrvOssSDKLiveUpload()
    : control_(std::make_unique<oss::LiveUploadControl>()), rateLimiter_(nullptr), stopRequested_(false) {}

OrvOssSDKLiveUpload::~OrvOssSDKLiveUpload() {
  stopUpload();
  rateLimiter_ = nullptr;
  client_.reset();
  request_.reset();
}

int32_t OrvOssSDKLiveUpload::startUpload(const OrvUploadConfig& config) {
  orv::sdk::TakeJob(mutex_, &config_, config);
  if (!config_.isUploadConfigValid()) return ORV_RESULT_INVALID_CONFIG;

  {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      // Gets the addresses of both members so that they change together under mutex_, and
      // setTrafficLimit finds the limiter of the current client.
      orv::sdk::ReplaceUploadClient(config_, this, &client_, &rateLimiter_);
      resetTime();

      request_.reset();
      request_ = std::make_unique<oss::LiveUploadRequest>(config_.bucket, config_.objectKey, config_.filePath,
                                                          config_.checkpointDir);
      orv::sdk::ApplyTransferSettings(*request_, config_, &OrvOssSDKLiveUpload::ProgressCallback, this);
    } catch (...) {
      rateLimiter_ = nullptr;
      throw;
    }

    blog(600, "live upload: config_.threadNum %d, limitSpeed %d", config_.threadNum,
         orv::sdk::RateFromLimit(static_cast<uint64_t>(config_.limitSpeed)));

    // A stop taken here ends the start before any transfer; finish and abandon requests stay in
    // control_.
    if (stopRequested_) {
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }

  oss::LiveUploadStats stats;
  const oss::PutObjectOutcome outcome = orv::sdk::OutcomeOfTransfer<oss::PutObjectOutcome>(
      "live upload", [&] { return oss::LiveUploadObject(*client_, *request_, *control_, &stats); });
  lastError_ = orv::sdk::ErrorRecordOf(outcome.error());
  blog(600, "LiveUploadObject fin");
  if (stats.partsReadBack > 0) {
    blog(600, "live upload: %llu parts read back at the end (%llu bytes), %llu of them sent again",
         static_cast<unsigned long long>(stats.partsReadBack),
         static_cast<unsigned long long>(stats.bytesReadBack),
         static_cast<unsigned long long>(stats.partsSentAgain));
  }

  // abandon() does not set stopRequested_, so the outcome's code is what tells an abandoned upload
  // from a failed one.
  const bool abandoned = outcome.error().Code() == oss::kAbandonedCode;
  // What the host asked was about this upload: done with it, it asks nothing
  // of the next one.
  if (abandoned || outcome.isSuccess()) control_->ClearAbandon();
  // A stopped or failed upload keeps the finish request, so a later start on the same object still
  // has it.
  if (outcome.isSuccess()) control_->ClearFinish();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tested after the clears above, so a stop that comes just as the upload succeeds returns
    // ORV_RESULT_STOPPED but leaves no old request behind.
    if (stopRequested_) {
      stopRequested_ = false;
      return ORV_RESULT_STOPPED;
    }
  }
  if (abandoned) return ORV_RESULT_STOPPED;
  return orv::sdk::ResultOf(outcome.isSuccess(), outcome.error().Message());
}

int32_t OrvOssSDKLiveUpload::startUploadForLog(const OrvUploadConfig& config) {
  orv::sdk::TakeJob(mutex_, &config_, config);
  return ORV_RESULT_INVALID_CONFIG;
}

int32_t OrvOssSDKLiveUpload::pauseUpload() { return 0; }

int32_t OrvOssSDKLiveUpload::resumeUpload() { return 0; }

int32_t OrvOssSDKLiveUpload::stopUpload() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  if (client_) client_->DisableRequest();
  return 0;
}

void OrvOssSDKLiveUpload::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = false;
  // The finish request is not touched here; it stays until an upload succeeds.
  control_->ClearAbandon();
}

int32_t OrvOssSDKLiveUpload::finish() {
  // Reading the pointer needs no mutex_: control_ is set in the constructor and not replaced by a
  // start.
  control_->Finish();
  return 0;
}

int32_t OrvOssSDKLiveUpload::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Marked before the client is disabled, so the reason is already in control_ when the running
  // request breaks off.
  control_->Abandon();
  // Ends a request of the running start at once; a client is never used
  // again once disabled, and the next start builds its own.
  if (client_) client_->DisableRequest();
  return 0;
}

int32_t OrvOssSDKLiveUpload::getUploadErrorInfo(std::string& code, std::string& message) {
  code = lastError_.code;
  message = lastError_.message;
  return 0;
}

void OrvOssSDKLiveUpload::setTrafficLimit(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rateLimiter_ != nullptr) rateLimiter_->setRate(orv::sdk::RateFromLimit(limit));
  config_.limitSpeed = static_cast<int64_t>(limit);
}

void OrvOssSDKLiveUpload::ProgressCallback(uint32_t increment, int64_t transferred, int64_t total,
                                           void* userData) {
  static_cast<OrvOssSDKLiveUpload*>(userData)->updateProgress(increment, transferred, total);
}

void OrvOssSDKLiveUpload::updateProgress(uint32_t increment, int64_t transferred, int64_t total) {
  orv::sdk::AccountProgress(lastReportTime_, bytesSinceReport_, progressHandler_, increment, transferred,
                            total);
}
