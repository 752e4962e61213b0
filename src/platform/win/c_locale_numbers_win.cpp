#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/c_locale_numbers.h"

namespace orv {
namespace platform {
namespace {

_locale_t CLocale() {
  static const _locale_t kLocale = _create_locale(LC_ALL, "C");
  return kLocale;
}

// msvcrt's strtod predates C99 and reads "inf" and "nan" as no number; the
// C library elsewhere reads them, so they are read here first.
bool ReadSpecialValue(const char* text, double* value) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (_strnicmp(text, "inf", 3) == 0) {
    *value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (_strnicmp(text, "nan", 3) == 0) {
    *value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  return false;
}

}  // namespace

double ReadDoubleC(const char* text) {
  const _locale_t c = CLocale();
  if (c == nullptr) return 0.0;
  double special = 0.0;
  if (ReadSpecialValue(text, &special)) return special;
  return _strtod_l(text, nullptr, c);
}

int64_t ReadInt64C(const char* text) {
  const _locale_t c = CLocale();
  if (c == nullptr) return 0;
  return static_cast<int64_t>(_strtoi64_l(text, nullptr, 10, c));
}

}  // namespace platform
}  // namespace orv
