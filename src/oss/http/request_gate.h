#pragma once

// The client's "disabled" switch and the waits it interrupts. Every pacing
// sleep and retry backoff of the client waits here, so DisableRequest ends
// them at once instead of after the sleep.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace AlibabaCloud {
namespace OSS {

class RequestGate {
 public:
  bool IsDisabled() const { return disabled_.load(std::memory_order_acquire); }

  void Disable() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      disabled_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
  }

  // Sleeps until deadline; returns false at once (or as soon as it happens)
  // when the client is disabled.
  bool SleepUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_until(lock, deadline, [this] { return IsDisabled(); });
  }

  bool SleepFor(std::chrono::nanoseconds duration) {
    return SleepUntil(std::chrono::steady_clock::now() + duration);
  }

 private:
  std::atomic<bool> disabled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
};

}  // namespace OSS
}  // namespace AlibabaCloud
