#pragma once

// Keeps the configured credentials out of what the task logs and keeps of the
// tool's output, in case a tool echoes its command line.

#include <cstddef>
#include <string>
#include <vector>

namespace orv {
namespace tool {

// The shortest secret that is masked. No credential the service issues is
// this short (key secrets have 30 characters, security tokens hundreds), and
// a string this short stands inside ordinary words: masking a token "tok"
// turned "token" into "***en", and a secret "c" took the success word apart.
// Hiding so few characters protects nothing a guess would not find, so they
// are left as they are.
constexpr size_t kShortestMaskedSecret = 8;

// Every whole occurrence of a secret of at least kShortestMaskedSecret
// bytes becomes kMask; shorter and empty secrets are ignored. Secrets are
// matched left to right, the longest first where two start at one place.
// Feed both ways every chunk, in order.
// Thread rule: one thread uses an object.
class SecretFilter {
 public:
  static constexpr const char* kMask = "***";

  explicit SecretFilter(std::vector<std::string> secrets);

  // The whole text with every secret masked.
  static std::string MaskWhole(const std::string& text, std::vector<std::string> secrets);

  // The chunk as it may stand alone in a log line: a secret that lies wholly
  // or partly in it is masked, also one that began in an earlier chunk, and so
  // is a tail of the chunk that could be the start of one. May mask a few
  // innocent bytes at the end of a chunk; never shows a secret, whatever the
  // reads cut it into.
  std::string ForLog(const std::string& chunk);

  // The stream with every secret masked, exactly as if it had been masked
  // whole. Holds back (at most the longest secret's length less one bytes)
  // what could still turn out to be a secret; Flush gives the rest at the end.
  std::string Pass(const std::string& chunk);
  std::string Flush();

 private:
  // The length of the longest secret that starts at text[at] and fits.
  size_t MatchAt(const std::string& text, size_t at) const;
  // Gives out pending_ with its secrets masked, deciding every position
  // before `end`, and keeps the rest.
  std::string DecideBefore(size_t end);

  std::vector<std::string> secrets_;  // longest first
  size_t longest_ = 0;
  std::string logTail_;  // the last raw bytes before the next ForLog chunk
  std::string pending_;  // Pass: bytes not yet given out
};

}  // namespace tool
}  // namespace orv
