#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace orvcp {

class Console;

// What one line of the bar shows; kept apart from drawing so the text can be
// checked without a terminal.
struct BarState {
  std::string label;
  int64_t transferred = 0;
  int64_t total = 0;
  int64_t speed = 0;  // bytes/s over the last report interval
  int64_t remainingSeconds = 0;
  int64_t limitKiB = 0;  // as the user set it (see limitPerConnection), 0 = none
  int32_t connections = 0;
  bool limitIsLive = true;         // false: the limit cannot change during this run
  bool limitPerConnection = true;  // false: one limit for the whole transfer
  bool complete = false;
  double elapsedSeconds = 0;
};

std::string FormatBytes(int64_t bytes);       // "23.4 MiB"
std::string FormatDuration(int64_t seconds);  // "1:05", "1:02:03"
std::string RenderBarLine(const BarState& state, int barWidth);

// The progress bar on standard error. Reports arrive on the library's
// transfer threads, notes on the control thread: every call takes the lock.
// On a terminal the line is redrawn in place; otherwise each report is a
// line of its own, so logs and pipes stay readable. With a console that is
// not for a person, reports and notes go to it instead (JSON, or nothing).
class ProgressBar {
 public:
  ProgressBar(std::string label, int64_t limitKiB, int32_t connections, bool limitIsLive,
              bool limitPerConnection, Console* console = nullptr);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Report(int64_t transferred, int64_t total, int64_t speed, int64_t remainingSeconds);
  void SetLimit(int64_t limitKiB);
  // Prints a line of its own above the bar.
  void Note(const std::string& text);
  // Ends the bar's line; later notes print plainly.
  void Finish();

 private:
  void DrawLocked();

  bool ForConsoleLocked() const;

  Console* const console_;
  std::mutex mutex_;
  BarState state_;
  bool drawn_ = false;
  bool drewComplete_ = false;
  bool finished_ = false;
  const bool terminal_;
  const std::chrono::steady_clock::time_point started_;
};

}  // namespace orvcp
