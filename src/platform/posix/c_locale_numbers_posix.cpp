/*
 * Parses numbers through one shared "C" locale object, passed to each call so that the process's
 * own locale is neither consulted nor changed.
 */
#include <locale.h>
#include <stdlib.h>

#include "platform/c_locale_numbers.h"

namespace orv {
namespace platform {
namespace {

locale_t CLocale() {
  // A function-local static: concurrent first calls still create it once.
  static const locale_t kLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return kLocale;
}

}  // namespace

double ReadDoubleC(const char* text) {
  const locale_t c = CLocale();
  if (c == static_cast<locale_t>(0)) return 0.0;
  return strtod_l(text, nullptr, c);
}

int64_t ReadInt64C(const char* text) {
  const locale_t c = CLocale();
  if (c == static_cast<locale_t>(0)) return 0;
  return static_cast<int64_t>(strtoll_l(text, nullptr, 10, c));
}

}  // namespace platform
}  // namespace orv
