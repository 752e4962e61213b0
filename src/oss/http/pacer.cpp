#include "oss/http/pacer.h"

#include <algorithm>
#include <thread>

#include "oss/OssClient.h"
#include "oss/http/request_gate.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Longest single sleep: a rate raised during a wait takes effect after this.
constexpr auto kMaxWaitSlice = std::chrono::milliseconds(100);
// Credit a stalled request may bank: keeps a burst after a stall short.
constexpr auto kMaxCredit = std::chrono::milliseconds(50);

}  // namespace

int64_t Pacer::BytesPerSecond() const {
  if (limiter_ == nullptr) return 0;
  int rate = limiter_->Rate();
  return rate > 0 ? static_cast<int64_t>(rate) * 1024 : 0;
}

size_t Pacer::ChunkSize(size_t available) const {
  int64_t rate = BytesPerSecond();
  if (rate <= 0) return available;
  size_t chunk = static_cast<size_t>(std::max<int64_t>(rate / 16, 1024));
  return std::min(chunk, available);
}

bool Pacer::Admit(size_t bytes) {
  for (;;) {
    if (gate_ != nullptr && gate_->IsDisabled()) return false;
    int64_t rate = BytesPerSecond();
    Clock::time_point now = Clock::now();
    if (rate <= 0 || !started_) {
      started_ = true;
      lastAdmit_ = now;
      lastBytes_ = bytes;
      return true;
    }
    // The previous chunk's cost at the rate in force now: a changed limit
    // re-times the wait already under way.
    auto cost = std::chrono::nanoseconds(static_cast<int64_t>(lastBytes_) * 1000000000 / rate);
    Clock::time_point due = lastAdmit_ + std::chrono::duration_cast<Clock::duration>(cost);
    if (now >= due) {
      lastAdmit_ = std::max(due, now - std::chrono::duration_cast<Clock::duration>(kMaxCredit));
      lastBytes_ = bytes;
      return true;
    }
    Clock::time_point wakeAt = std::min(due, now + kMaxWaitSlice);
    if (gate_ != nullptr) {
      if (!gate_->SleepUntil(wakeAt)) return false;
    } else {
      std::this_thread::sleep_until(wakeAt);
    }
  }
}

}  // namespace OSS
}  // namespace AlibabaCloud
