#pragma once

// Looks for a few words in a stream that arrives in pieces, so that a word
// cut in two by the reads still counts.

#include <string>
#include <vector>

namespace orv {
namespace tool {

// Thread rule: one thread uses an object.
class WordWatch {
 public:
  explicit WordWatch(std::vector<std::string> words);

  void Feed(const std::string& text);
  // Whether words[index] has occurred in everything fed so far.
  bool Seen(size_t index) const { return seen_[index]; }

 private:
  std::vector<std::string> words_;
  std::vector<bool> seen_;
  size_t longest_ = 0;
  std::string carry_;  // the last longest_ - 1 bytes fed
};

}  // namespace tool
}  // namespace orv
