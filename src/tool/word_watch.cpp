/*
 * Finds words cut across chunks by searching each piece together with carry_.
 */
#include "tool/word_watch.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace tool {

WordWatch::WordWatch(std::vector<std::string> words) : words_(std::move(words)), seen_(words_.size(), false) {
  for (const std::string& word : words_) longest_ = std::max(longest_, word.size());
}

void WordWatch::Feed(const std::string& text) {
  // With no non-empty word, longest_ - 1 below would wrap.
  if (longest_ == 0) return;
  const std::string window = carry_ + text;
  for (size_t i = 0; i < words_.size(); ++i) {
    if (!seen_[i] && !words_[i].empty() && window.find(words_[i]) != std::string::npos) seen_[i] = true;
  }
  // With a longest word of 7 bytes, keeping 6 is enough to complete it.
  carry_ = window.substr(window.size() - std::min(window.size(), longest_ - 1));
}

}  // namespace tool
}  // namespace orv
