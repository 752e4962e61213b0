/*
 * While a LogCapture exists, libobs hands each log call to Handle, which formats it and appends it
 * to a list that the query methods read under the same mutex, so logging threads and the test can
 * overlap. Captured lines are not passed on to the earlier handler.
 */
#pragma once

// Collects the library's log lines (libobs's blog) for the life of the object,
// so tests can check what was logged and that no secret ever is.

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace orv {
namespace testing {

class LogCapture {
 public:
  LogCapture() {
    base_get_log_handler(&previous_, &previousParam_);
    base_set_log_handler(&LogCapture::Handle, this);
  }
  // Puts back the handler found at construction, so nested captures must end in reverse order.
  ~LogCapture() { base_set_log_handler(previous_, previousParam_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l == line ? 1 : 0;
    return n;
  }
  bool AnyContains(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Handle(int /*level*/, const char* format, va_list args, void* param) {
    auto* self = static_cast<LogCapture*>(param);
    // Measuring consumes a va_list, so the first pass uses a copy and leaves `args` for the
    // second. A message that is empty or fails to format is still stored, as an empty line.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back(std::move(line));
  }

  log_handler_t previous_ = nullptr;
  void* previousParam_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testing
}  // namespace orv
