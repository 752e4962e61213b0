#include <locale.h>
#include <stdlib.h>

#include "platform/c_locale_numbers.h"

namespace orv {
namespace platform {
namespace {

_locale_t CLocale() {
  static const _locale_t kLocale = _create_locale(LC_ALL, "C");
  return kLocale;
}

}  // namespace

double ReadDoubleC(const char* text) {
  const _locale_t c = CLocale();
  if (c == nullptr) return 0.0;
  return _strtod_l(text, nullptr, c);
}

int64_t ReadInt64C(const char* text) {
  const _locale_t c = CLocale();
  if (c == nullptr) return 0;
  return static_cast<int64_t>(_strtoi64_l(text, nullptr, 10, c));
}

}  // namespace platform
}  // namespace orv
