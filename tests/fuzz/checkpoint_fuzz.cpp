// Checkpoint files as the engines read them back: any text parses as an
// upload or a download checkpoint or is refused, and what parses writes out
// again and reads back the same. Half the inputs are re-sealed first, so the
// digest does not stop the fuzzer at the door.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "oss/auth/digest.h"
#include "oss/transfer/checkpoint.h"

namespace {

using namespace AlibabaCloud::OSS;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The input's own digest put in, when it is a JSON object at all: the whole
// text, or its first line when more lines (records of parts) follow.
std::string Sealed(const std::string& text) {
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  std::string rest;
  if (document.is_discarded()) {
    const size_t end = text.find('\n');
    if (end == std::string::npos) return text;
    document = nlohmann::json::parse(text.substr(0, end), nullptr, false);
    rest = text.substr(end);
  }
  if (document.is_discarded() || !document.is_object()) return text;
  document.erase("digest");
  document["digest"] = Sha256Hex(document.dump());
  return document.dump() + rest;
}

template <typename Checkpoint>
void RoundTrip(const std::string& text) {
  Checkpoint parsed;
  std::string why;
  if (!ParseCheckpoint(text, &parsed, &why)) {
    Check(!why.empty());
    return;
  }
  Checkpoint again;
  Check(ParseCheckpoint(SerializeCheckpoint(parsed), &again, &why));
  Check(SerializeCheckpoint(again) == SerializeCheckpoint(parsed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) text = Sealed(text);
  RoundTrip<UploadCheckpoint>(text);
  RoundTrip<DownloadCheckpoint>(text);
  return 0;
}
