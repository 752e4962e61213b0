#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/executable.h"

namespace orv {
namespace platform {
namespace {

// Strict UTF-8 to UTF-32: a path that does not decode is reported as unknown
// rather than carried to the tool altered.
bool DecodeUtf8(const std::string& text, std::wstring* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    uint32_t c = 0;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      c = lead & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      c = lead & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      c = lead & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      return false;
    }
    if (extra > 0 && i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out->push_back(static_cast<wchar_t>(c));
    i += extra + 1;
  }
  return true;
}

}  // namespace

const wchar_t kPathSeparator = L'/';
const char kNarrowPathSeparator[] = "/";
const char kExecutableSuffix[] = "";

std::wstring HostExecutablePath() {
  std::vector<char> buffer(256);
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::wstring();
    if (static_cast<size_t>(n) < buffer.size()) {
      std::wstring path;
      if (!DecodeUtf8(std::string(buffer.data(), static_cast<size_t>(n)), &path)) return std::wstring();
      return path;
    }
    // A full buffer may mean a cut path; never hand out a cut path.
    if (buffer.size() >= (1u << 20)) return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
}

bool ProgramArguments(int argc, char** argv, std::vector<std::string>* out) {
  out->assign(argv, argv + (argc > 0 ? argc : 0));
  return true;
}

bool PreferSixtyFourBitHelper() {
  struct utsname name;
  if (::uname(&name) != 0) return false;
  const char* machine = name.machine;
  // Every 64-bit machine name Linux reports carries "64", apart from these.
  static const char* const kOtherSixtyFourBit[] = {"s390x", "alpha"};
  if (std::strstr(machine, "64") != nullptr) return true;
  for (const char* other : kOtherSixtyFourBit) {
    if (std::strcmp(machine, other) == 0) return true;
  }
  return false;
}

}  // namespace platform
}  // namespace orv
