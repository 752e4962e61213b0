/*
 * Carries a host's finish and abandon requests to a running live upload through two flags under
 * one mutex, and hands the run itself to RunLiveUpload. Setting a flag wakes the waiters; it
 * stands until its Clear method is called.
 */
#include "oss/LiveUpload.h"

#include "oss/transfer/live_upload_engine.h"

namespace AlibabaCloud {
namespace OSS {

LiveUploadRequest::LiveUploadRequest(std::string bucket, std::string key, std::string filePath,
                                     std::string checkpointDir)
    : bucket_(std::move(bucket)),
      key_(std::move(key)),
      filePath_(std::move(filePath)),
      checkpointDir_(std::move(checkpointDir)) {}

void LiveUploadControl::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finish_ = true;
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

void LiveUploadControl::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandon_ = true;
  }
  changed_.notify_all();
}

bool LiveUploadControl::FinishRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finish_;
}

bool LiveUploadControl::AbandonRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return abandon_;
}

void LiveUploadControl::ClearFinish() {
  std::lock_guard<std::mutex> lock(mutex_);
  finish_ = false;
}

void LiveUploadControl::ClearAbandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandon_ = false;
}

bool LiveUploadControl::WaitForRequest(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flags are tested before any waiting, so a request made earlier returns true at once; a
  // timeout with neither set returns false.
  return changed_.wait_for(lock, timeout, [this] { return finish_ || abandon_; });
}

PutObjectOutcome LiveUploadObject(const OssClient& client, const LiveUploadRequest& request,
                                  LiveUploadControl& control, LiveUploadStats* stats) {
  return RunLiveUpload(client.impl(), request, control, stats);
}

}  // namespace OSS
}  // namespace AlibabaCloud
