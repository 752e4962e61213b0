// How a GET answers a Range header. Invalid ranges are ignored (the whole
// object, 200) unless the client asked for standard behaviour with
// x-oss-range-behavior: standard, where a long end is cut to the object and
// a start past it is unsatisfiable (416).
#pragma once

#include <cstdint>
#include <string>

namespace orvserver {

struct RangePlan {
  bool partial = false;  // 206 with [first, last]
  uint64_t first = 0;
  uint64_t last = 0;
  bool unsatisfiable = false;  // 416 InvalidRange
};

RangePlan planRange(const std::string& header, uint64_t size, bool standard);

}  // namespace orvserver
