// Paces a byte stream to a rate for the throttle fault.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace orvserver {

// A zero rate never waits; a stop ends any wait at once.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pacer(int64_t bytesPerSecond) : rate_(bytesPerSecond), start_(Clock::now()) {}
  void account(size_t n, const std::atomic<bool>& stopping) {
    if (rate_ <= 0) return;
    sent_ += n;
    auto due = start_ + std::chrono::microseconds(static_cast<int64_t>(sent_ * 1000000.0 / rate_));
    while (Clock::now() < due && !stopping) {
      auto left = due - Clock::now();
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
  }

 private:
  int64_t rate_;
  Clock::time_point start_;
  uint64_t sent_ = 0;
};

}  // namespace orvserver
