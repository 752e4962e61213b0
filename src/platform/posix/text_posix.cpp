#include <cstdint>

#include "platform/text.h"

namespace orv {
namespace platform {
namespace {

// Decodes one UTF-8 sequence starting at text[*pos]; advances *pos past it.
// Strict: rejects what RFC 3629 forbids, so the wide text never carries a
// code point the narrow text did not spell out.
bool DecodeOne(const unsigned char* text, size_t length, size_t* pos, char32_t* code) {
  unsigned char lead = text[*pos];
  if (lead < 0x80) {
    *code = lead;
    *pos += 1;
    return true;
  }
  size_t extra;
  char32_t value;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (length - *pos <= extra) return false;
  for (size_t i = 1; i <= extra; ++i) {
    unsigned char next = text[*pos + i];
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *code = value;
  *pos += extra + 1;
  return true;
}

}  // namespace

bool NarrowToWide(const char* text, size_t length, std::wstring* out) {
  static_assert(sizeof(wchar_t) == 4, "POSIX wide text is UTF-32");
  out->clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // Measure first so that the writing pass cannot fail half-way.
  size_t count = 0;
  for (size_t pos = 0; pos < length; ++count) {
    char32_t code;
    if (!DecodeOne(bytes, length, &pos, &code)) return false;
  }
  out->reserve(count);
  for (size_t pos = 0; pos < length;) {
    char32_t code = 0;
    DecodeOne(bytes, length, &pos, &code);
    out->push_back(static_cast<wchar_t>(code));
  }
  return true;
}

}  // namespace platform
}  // namespace orv
