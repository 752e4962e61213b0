/*
 * Hands narrow text from the platform interface straight to the Windows decoder, result included.
 */
#include <string>

#include "platform/text.h"
#include "platform/win/wide_text.h"

namespace orv {
namespace platform {

bool NarrowToWide(const char* text, size_t length, std::wstring* out) {
  return win::DecodeNarrow(text, length, out);
}

}  // namespace platform
}  // namespace orv
