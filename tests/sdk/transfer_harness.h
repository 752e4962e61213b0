#pragma once

// Small pieces the integration tests of the tasks share: a job for the local
// server, a start run on its own thread, and a recorder of progress reports.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvmediaupload/OrvUploadConfig.h"
#include "support/oss_server.h"

namespace orvtest {

using SteadyClock = std::chrono::steady_clock;

inline int64_t msSince(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
}

// A job against `server` with the token key of the fixture.
inline OrvUploadConfig serverJob(const OssServer& server, const std::string& key) {
  OrvUploadConfig job;
  job.accessKeyId = kStsKeyId;
  job.accessKeySecret = kStsKeySecret;
  job.securityToken = kStsToken;
  job.endpoint = server.endpoint();
  job.bucket = kBucket;
  job.objectKey = key;
  return job;
}

// Every report the host's handler received, with the moment it arrived. An
// optional hook runs inside the handler, on the client layer's thread, as a
// host's own code would.
class ProgressLog {
 public:
  struct Entry {
    SteadyClock::time_point at;
    OrvUploadPrgInfo info;
  };
  using Hook = std::function<void(const OrvUploadPrgInfo& info, size_t index)>;

  OrvMediaUploadProgress handler(Hook hook = {}) {
    hook_ = std::move(hook);
    OrvMediaUploadProgress progress;
    progress.userData = this;
    progress.handler = [](const OrvUploadPrgInfo& info, void* userData) {
      auto* self = static_cast<ProgressLog*>(userData);
      size_t index;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->entries_.push_back({SteadyClock::now(), info});
        index = self->entries_.size() - 1;
      }
      self->arrived_.notify_all();
      if (self->hook_) self->hook_(info, index);
    };
    return progress;
  }

  // True once `count` reports have arrived, false after `timeoutMs`.
  bool waitForReports(size_t count, int64_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return entries_.size() >= count; });
  }

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  Hook hook_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
};

// A start operation running on a thread of its own, as a host runs it.
class BackgroundStart {
 public:
  explicit BackgroundStart(std::function<int32_t()> start) {
    std::packaged_task<int32_t()> task([start = std::move(start), this] {
      const int32_t result = start();
      returnedAt_ = SteadyClock::now();
      return result;
    });
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~BackgroundStart() {
    if (thread_.joinable()) thread_.join();
  }
  BackgroundStart(const BackgroundStart&) = delete;
  BackgroundStart& operator=(const BackgroundStart&) = delete;

  // True when the start returned within `ms`.
  bool waitFor(int64_t ms) {
    return result_.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
  }
  int32_t result() {
    const int32_t value = result_.get();
    thread_.join();
    return value;
  }
  // Valid once result() has returned.
  SteadyClock::time_point returnedAt() const { return returnedAt_; }

 private:
  std::future<int32_t> result_;
  SteadyClock::time_point returnedAt_{};
  std::thread thread_;
};

// Bytes per second between the first report at or after `fromMs` and the
// last report at or before `toMs`, both measured from the first report;
// 0 when there are not two such reports.
inline double bytesPerSecond(const std::vector<ProgressLog::Entry>& entries, SteadyClock::time_point origin,
                             int64_t fromMs, int64_t toMs) {
  const ProgressLog::Entry* first = nullptr;
  const ProgressLog::Entry* last = nullptr;
  for (const auto& entry : entries) {
    const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(entry.at - origin).count();
    if (at >= fromMs && first == nullptr) first = &entry;
    if (at <= toMs) last = &entry;
  }
  if (first == nullptr || last == nullptr || last->at <= first->at) return 0;
  const double seconds = std::chrono::duration<double>(last->at - first->at).count();
  return static_cast<double>(last->info.transferredSize - first->info.transferredSize) / seconds;
}

// What every run must show the host: transferredSize never goes back, and
// reports that do not complete the transfer come at least a second apart
// (the library counts whole milliseconds, hence the one spare).
inline void expectReportsPacedAndMonotonic(const std::vector<ProgressLog::Entry>& entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    const ProgressLog::Entry& before = entries[i - 1];
    const ProgressLog::Entry& now = entries[i];
    EXPECT_GE(now.info.transferredSize, before.info.transferredSize) << "report " << i;
    if (now.info.transferredSize != now.info.totalSize) {
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(now.at - before.at).count(), 999)
          << "report " << i << " came too soon";
    }
  }
}

}  // namespace orvtest
