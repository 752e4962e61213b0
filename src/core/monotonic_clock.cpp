/*
 * Reads a nanosecond clock, the substitute when one is set and libobs's otherwise, and truncates
 * to whole milliseconds: 1999999 ns gives 1.
 */
#include "core/monotonic_clock.h"

#include <atomic>

#include <util/platform.h>

namespace orv {
namespace {
std::atomic<NanosecondClock> g_test_clock{nullptr};
}  // namespace

uint64_t MonotonicNowMs() {
  NanosecondClock clock = g_test_clock.load(std::memory_order_relaxed);
  uint64_t ns = clock ? clock() : os_gettime_ns();
  return ns / 1000000ULL;
}

void SetNanosecondClockForTesting(NanosecondClock clock) { g_test_clock.store(clock); }

}  // namespace orv
