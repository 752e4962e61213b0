// The tool's output as the task reads it: cut into reads of 1 to 256 bytes,
// each read parsed, masked for the log and the kept text, searched for the
// words, and kept as a bounded head and tail. Input: secret \x01 token
// \x01 seed byte \x01 output.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "tool/kept_output.h"
#include "tool/output_parser.h"
#include "tool/secret_filter.h"
#include "tool/word_watch.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HasSecret(const std::string& text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.size() >= orv::tool::kShortestMaskedSecret && text.find(secret) != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = orvtest::Fields(data, size, '\x01');
  while (fields.size() < 4) fields.emplace_back();
  std::string output = fields[3];
  for (size_t i = 4; i < fields.size(); ++i) output += "\x01" + fields[i];
  const std::vector<std::string> secrets = {fields[0].substr(0, 40), fields[1].substr(0, 40)};
  // The mask itself could spell a secret made of its own characters.
  const bool checkSecrets =
      fields[0].find('*') == std::string::npos && fields[1].find('*') == std::string::npos;
  orvtest::Steps steps(fields[2].empty() ? 0 : static_cast<unsigned char>(fields[2][0]));

  orv::tool::SecretFilter passing(secrets);
  orv::tool::SecretFilter logging(secrets);
  orv::tool::SecretFilter whole(secrets);
  const std::vector<std::string> words = {"Succeed", "InvalidAccessKeyId", "RequestTimeout"};
  orv::tool::WordWatch watch(words);
  const size_t head = steps.Next(64);
  const size_t tail = steps.Next(64);
  orv::tool::KeptOutput kept(head, tail);
  std::string passed;

  for (size_t at = 0; at < output.size();) {
    const size_t length = 1 + steps.Next(256);
    const std::string chunk = output.substr(at, length);
    at += chunk.size();
    int64_t total = 0, done = 0;
    double percent = 0, speed = 0;
    if (orv::tool::ParseProgressStatement(chunk, total, done, percent, speed)) {
      orv::tool::MakeProgressReport(total, done, percent, speed);
    }
    const std::string line = logging.ForLog(chunk);
    if (checkSecrets) Check(!HasSecret(line, secrets));
    const std::string piece = passing.Pass(chunk);
    passed += piece;
    watch.Feed(piece);
    kept.Append(piece);
  }
  const std::string rest = passing.Flush();
  passed += rest;
  watch.Feed(rest);
  kept.Append(rest);

  // Cut into reads or not, the stream masks the same, and the words are found
  // in it as in the whole.
  const std::string masked = whole.Pass(output) + whole.Flush();
  Check(passed == masked);
  if (checkSecrets) Check(!HasSecret(masked, secrets));
  for (size_t i = 0; i < words.size(); ++i)
    Check(watch.Seen(i) == (masked.find(words[i]) != std::string::npos));

  const std::string text = kept.Text();
  if (masked.size() <= head + tail) {
    Check(text == masked);
  } else {
    Check(text.compare(0, head, masked, 0, head) == 0);
    Check(text.size() >= tail &&
          text.compare(text.size() - tail, tail, masked, masked.size() - tail, tail) == 0);
    Check(kept.LeftOut() == masked.size() - head - tail);
    Check(text.size() <= head + tail + 80);
  }
  return 0;
}
