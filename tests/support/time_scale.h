#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace orvtest {

// Latency bounds hold for the ordinary build. Sanitizer builds run the same
// code several times slower, so their runs set ORV_TEST_TIME_SCALE to widen
// every bound by the same factor instead of dropping the checks.
inline int64_t scaledMs(int64_t ms) {
  const char* text = std::getenv("ORV_TEST_TIME_SCALE");
  const long factor = text ? std::strtol(text, nullptr, 10) : 1;
  return ms * (factor > 1 ? factor : 1);
}

inline std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  return std::chrono::milliseconds(scaledMs(bound.count()));
}

}  // namespace orvtest
