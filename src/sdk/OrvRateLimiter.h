#pragma once

#include <atomic>
#include <cstdint>

#include "oss/OssClient.h"

// The speed limit of one SDK transfer, in units of 1024 bytes per second;
// 0 means no limit. Host threads write it (setTrafficLimit) while the client
// layer's transfer threads read it at every progress step, so the rate is one
// atomic 32-bit value and reading it is a single load without a lock.
// The value is stored unchecked: a negative rate is passed on as it is.
class OrvRateLimiter : public AlibabaCloud::OSS::RateLimiter {
 public:
  OrvRateLimiter() : rate_(0) {}
  ~OrvRateLimiter() override;

  void setRate(int rate) override { rate_.store(rate, std::memory_order_relaxed); }
  // Relaxed is enough: readers need the latest rate, not an order with any
  // other data.
  int Rate() const override { return rate_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> rate_;
};

namespace orv {
namespace sdk {

// Only the low 32 bits of a limit reach a limiter, read as a signed number:
// 2^32 + 100 becomes 100, 0xFFFFFFFF becomes -1.
inline int32_t RateFromLimit(uint64_t limit) {
  return static_cast<int32_t>(static_cast<uint32_t>(limit & 0xFFFFFFFFu));
}

}  // namespace sdk
}  // namespace orv
