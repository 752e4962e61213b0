/*
 * Masks secrets in chunked text in two independent ways. Pass buffers raw bytes in pending_ and
 * releases those DecideBefore can settle, so Flush must follow the last chunk; ForLog answers each
 * chunk at once and remembers only raw context in logTail_. Both rely on the constructor's list,
 * free of duplicates and sorted longest first.
 */
#include "tool/secret_filter.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace orv {
namespace tool {

SecretFilter::SecretFilter(std::vector<std::string> secrets) {
  for (std::string& secret : secrets) {
    // The length check also drops empty secrets, so reading secret[0] elsewhere is valid.
    if (secret.size() >= kShortestMaskedSecret &&
        std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
      secrets_.push_back(std::move(secret));
    }
  }
  // MatchAt returns its first hit, so this order is what lets the longest secret win.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  longest_ = secrets_.empty() ? 0 : secrets_.front().size();
}

size_t SecretFilter::MatchAt(const std::string& text, size_t at) const {
  for (const std::string& secret : secrets_) {
    if (text[at] == secret[0] && text.size() - at >= secret.size() &&
        text.compare(at, secret.size(), secret) == 0) {
      return secret.size();
    }
  }
  return 0;
}

std::string SecretFilter::MaskWhole(const std::string& text, std::vector<std::string> secrets) {
  SecretFilter filter(std::move(secrets));
  std::string masked = filter.Pass(text);
  return masked + filter.Flush();
}

std::string SecretFilter::ForLog(const std::string& chunk) {
  if (secrets_.empty()) return chunk;
  const std::string window = logTail_ + chunk;
  const size_t offset = logTail_.size();
  std::vector<bool> masked(chunk.size(), false);
  auto mark = [&](size_t from, size_t to) {  // window positions [from, to)
    for (size_t i = std::max(from, offset); i < to; ++i) masked[i - offset] = true;
  };
  for (const std::string& secret : secrets_) {
    // Stepping by one byte also finds overlapping occurrences, so their union is masked.
    for (size_t at = window.find(secret); at != std::string::npos; at = window.find(secret, at + 1)) {
      mark(at, at + secret.size());
    }
    // A tail that the next chunk may complete.
    for (size_t k = std::min(secret.size() - 1, window.size()); k > 0; --k) {
      // The longest matching tail covers the shorter ones, hence the break.
      if (window[window.size() - k] == secret[0] && window.compare(window.size() - k, k, secret, 0, k) == 0) {
        mark(window.size() - k, window.size());
        break;
      }
    }
  }
  std::string out;
  out.reserve(chunk.size());
  // Each masked run in this chunk becomes one kMask, even where two secrets touch.
  for (size_t i = 0; i < chunk.size(); ++i) {
    if (!masked[i]) {
      out.push_back(chunk[i]);
    } else if (i == 0 || !masked[i - 1]) {
      out += kMask;
    }
  }
  logTail_ = window.substr(window.size() - std::min(window.size(), longest_ - 1));
  return out;
}

std::string SecretFilter::Pass(const std::string& chunk) {
  if (secrets_.empty()) return chunk;
  pending_ += chunk;
  // A position is decided once every secret that could start there fits in
  // what is known.
  const size_t known = pending_.size() + 1;
  // With longest_ 10 and 12 bytes pending, positions 0 to 2 are decided; 9 bytes stay unless a
  // match takes more.
  return DecideBefore(known > longest_ ? known - longest_ : 0);
}

std::string SecretFilter::Flush() { return DecideBefore(pending_.size()); }

std::string SecretFilter::DecideBefore(size_t end) {
  std::string out;
  size_t at = 0;
  while (at < end) {
    const size_t length = MatchAt(pending_, at);
    if (length > 0) {
      out += kMask;
      at += length;
    } else {
      out.push_back(pending_[at++]);
    }
  }
  // A match begun before end may run past it, so at, not end, marks what was consumed.
  pending_.erase(0, at);
  return out;
}

}  // namespace tool
}  // namespace orv
