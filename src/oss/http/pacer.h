#pragma once

// Holds one request to the rate its direction's limiter gives, re-read at
// every chunk so that a changed limit applies within the running request.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace AlibabaCloud {
namespace OSS {

class RateLimiter;
class RequestGate;

class Pacer {
 public:
  // limiter may be null (never limited); both must outlive the pacer.
  Pacer(const RateLimiter* limiter, RequestGate* gate) : limiter_(limiter), gate_(gate) {}

  // Largest chunk to move in one step at the current rate: about 1/16 s of
  // data, so the limit is held smoothly, between 1 KiB and available.
  size_t ChunkSize(size_t available) const;

  // Waits until `bytes` more may move. Returns false if the client was
  // disabled while (or before) waiting.
  bool Admit(size_t bytes);

  // Bytes per second now; 0 when unlimited.
  int64_t BytesPerSecond() const;

 private:
  using Clock = std::chrono::steady_clock;

  const RateLimiter* limiter_;
  RequestGate* gate_;
  bool started_ = false;
  Clock::time_point lastAdmit_{};
  size_t lastBytes_ = 0;
};

}  // namespace OSS
}  // namespace AlibabaCloud
