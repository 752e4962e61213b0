#pragma once

#include <util/base.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace orvtest {

// Collects every blog line of the process while it lives, through the same
// handler hook a host uses; restores the previous handler afterwards.
class LogCapture {
 public:
  struct Line {
    int level;
    std::string text;
  };

  LogCapture() {
    base_get_log_handler(&previous_, &previousParam_);
    base_set_log_handler(&LogCapture::handle, this);
  }
  ~LogCapture() { base_set_log_handler(previous_, previousParam_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& line : lines()) out.push_back(line.text);
    return out;
  }

 private:
  static void handle(int level, const char* format, va_list args, void* param) {
    char buffer[4096];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    auto* self = static_cast<LogCapture*>(param);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({level, buffer});
  }

  log_handler_t previous_ = nullptr;
  void* previousParam_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace orvtest
