/*
 * Turns a digit string into a 64-bit value, storing it only once the whole text has passed.
 */
#include "oss/model/decimal.h"

namespace AlibabaCloud {
namespace OSS {

bool ParseDecimal(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow wraps silently: after
    // 1844674407370955161 a digit 5 passes and a 6 fails.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
