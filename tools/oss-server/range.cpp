/*
 * Turns a Range header into inclusive first and last offsets, or returns the default plan, which
 * means the whole object is served. An early return with the plan untouched is a range being
 * ignored, not refused; only standard mode can mark one unsatisfiable.
 */
#include "range.h"

namespace orvserver {

RangePlan planRange(const std::string& header, uint64_t size, bool standard) {
  RangePlan plan;
  if (header.compare(0, 6, "bytes=") != 0) return plan;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return plan;  // several ranges: serve the whole object
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return plan;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto digits = [](const std::string& s) {
    // At most nineteen digits stay below 2^64, so std::stoull cannot overflow and throw.
    return !s.empty() && s.size() <= 19 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if ((!a.empty() && !digits(a)) || (!b.empty() && !digits(b)) || (a.empty() && b.empty())) return plan;
  if (a.empty()) {  // suffix: the last N bytes
    uint64_t n = std::stoull(b);
    if (n == 0) {
      plan.unsatisfiable = standard;
      return plan;
    }
    if (n > size) {
      if (!standard) return plan;
      n = size;
    }
    if (size == 0) {
      plan.unsatisfiable = standard;
      return plan;
    }
    plan.partial = true;
    // For size 1000, bytes=-200 gives 800 to 999.
    plan.first = size - n;
    plan.last = size - 1;
    return plan;
  }
  uint64_t first = std::stoull(a);
  uint64_t last = b.empty() ? (size == 0 ? 0 : size - 1) : std::stoull(b);
  if (!b.empty() && last < first) return plan;
  // An empty object always ends here, so the placeholder last of 0 is never used.
  if (first >= size) {
    plan.unsatisfiable = standard;
    return plan;
  }
  // For size 1000, bytes=900-1500 becomes 900 to 999 in standard mode and is ignored otherwise.
  if (last >= size) {
    if (!standard) return plan;
    last = size - 1;
  }
  plan.partial = true;
  plan.first = first;
  plan.last = last;
  return plan;
}

}  // namespace orvserver
