#pragma once

#include <atomic>
#include <cstdint>

#include "core/monotonic_clock.h"

namespace orvtest {

// Replaces the library's monotonic clock for the life of the object; tests
// move it by hand in whole milliseconds.
class FakeClock {
 public:
  explicit FakeClock(int64_t startMs = 0) {
    set(startMs);
    orv::SetNanosecondClockForTesting(&FakeClock::read);
  }
  ~FakeClock() { orv::SetNanosecondClockForTesting(nullptr); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  static void set(int64_t ms) { nowNs().store(static_cast<uint64_t>(ms) * 1000000ULL); }
  static void advance(int64_t ms) { nowNs().fetch_add(static_cast<uint64_t>(ms) * 1000000ULL); }

 private:
  static std::atomic<uint64_t>& nowNs() {
    static std::atomic<uint64_t> ns{0};
    return ns;
  }
  static uint64_t read() { return nowNs().load(); }
};

}  // namespace orvtest
