#pragma once

// Collects every log line of the process (libobs's blog, which the library
// and libobs itself write through) while it lives, through the same handler
// hook a host uses, and restores the previous handler afterwards. Lines are
// kept whole, however long, so a check that no secret is ever logged sees
// all of each one. Thread-safe: transfer workers and the tool's reader log
// at once.

#include <util/base.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace orvtest {

class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };

  LogCapture() {
    base_get_log_handler(&previous_, &previousParam_);
    base_set_log_handler(&LogCapture::Handle, this);
  }
  ~LogCapture() { base_set_log_handler(previous_, previousParam_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (Line& line : Lines()) texts.push_back(std::move(line.text));
    return texts;
  }
  // Lines equal to text.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const Line& line : Lines()) n += line.text == text ? 1 : 0;
    return n;
  }
  bool AnyContains(const std::string& part) const {
    for (const Line& line : Lines()) {
      if (line.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Handle(int level, const char* format, va_list args, void* param) {
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    auto* self = static_cast<LogCapture*>(param);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, std::move(text)});
  }

  log_handler_t previous_ = nullptr;
  void* previousParam_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;  // guarded by mutex_
};

}  // namespace orvtest
