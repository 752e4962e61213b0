/*
 * Splits appended text into a head that fills once and a tail that keeps moving, so memory stays
 * bounded.
 */
#include "tool/kept_output.h"

#include <algorithm>
#include <string>

namespace orv {
namespace tool {

void KeptOutput::Append(const std::string& text) {
  size_t used = 0;
  if (head_.size() < headLimit_) {
    used = std::min(text.size(), headLimit_ - head_.size());
    head_.append(text, 0, used);
  }
  if (used == text.size()) return;
  tail_.append(text, used, std::string::npos);
  // With a tailLimit_ of 100, a tail of 201 bytes loses its first 101.
  if (tail_.size() > 2 * tailLimit_) {
    const size_t cut = tail_.size() - tailLimit_;
    tail_.erase(0, cut);
    dropped_ += cut;
  }
}

uint64_t KeptOutput::LeftOut() const {
  return dropped_ + (tail_.size() > tailLimit_ ? tail_.size() - tailLimit_ : 0);
}

std::string KeptOutput::Text(const std::string& note) const {
  const uint64_t leftOut = LeftOut();
  if (leftOut == 0) return head_ + tail_;
  std::string marker = "\n[... " + std::to_string(leftOut) + " bytes of the tool's output left out";
  if (!note.empty()) marker += "; " + note;
  marker += " ...]\n";
  // The subtraction can't go below zero: bytes are left out only when tail_ holds at least
  // tailLimit_ bytes.
  return head_ + marker + tail_.substr(tail_.size() - tailLimit_);
}

}  // namespace tool
}  // namespace orv
