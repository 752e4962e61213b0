/*
 * Keeps the state of one transfer and shows it, either as a text line on standard error or as
 * events on a console that is not for a person. Report stores the new figures, then sends an event
 * or calls DrawLocked, which gets its text from RenderBarLine. Methods ending in Locked expect the
 * caller to hold the mutex, which is not recursive, so they must not take it again. After Finish,
 * reports are dropped but notes still print.
 */
#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "console.h"

namespace orvcp {
namespace {

constexpr int kBarWidth = 24;
constexpr int kMinBarWidth = 8;

}  // namespace

// Divides by 1024 until the value is below it: 1536 gives "1.5 KiB". The unit stops at TiB, so
// larger values just get a longer number.
std::string FormatBytes(int64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(std::max<int64_t>(bytes, 0));
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof(text), "%lld B", static_cast<long long>(bytes));
  } else {
    std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

// Hours appear only from 3600 seconds on: 65 gives "1:05" and 3723 gives "1:02:03". A negative
// time reads 0:00.
std::string FormatDuration(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof(text), "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

std::string RenderBarLine(const BarState& s, int barWidth) {
  double fraction = s.total > 0 ? static_cast<double>(s.transferred) / static_cast<double>(s.total) : 0.0;
  if (s.complete) fraction = 1.0;
  // Keeps both cell counts below from going negative, which the cast to size_t would turn into a
  // huge length.
  fraction = std::clamp(fraction, 0.0, 1.0);
  // Rounded down, so the last cell fills only at the end: 9999 of 10000 bytes fills 23 of 24
  // cells.
  const int filled = static_cast<int>(std::floor(fraction * barWidth));
  std::string line = s.label;
  line += " [";
  line.append(static_cast<size_t>(filled), '#');
  line.append(static_cast<size_t>(barWidth - filled), '.');
  char text[160];
  // Rounded down, so a bar that is not done never reads 100%.
  const double percent = std::floor(fraction * 1000.0) / 10.0;
  std::snprintf(text, sizeof(text), "] %5.1f%%  %s / %s", percent, FormatBytes(s.transferred).c_str(),
                FormatBytes(s.total).c_str());
  line += text;
  if (s.complete) {
    std::snprintf(text, sizeof(text), "  done in %.1f s", s.elapsedSeconds);
    line += text;
  } else {
    line += "  " + FormatBytes(s.speed) + "/s";
    // The estimate is whole seconds, so under a second left reads 0:00.
    line += "  ETA " + (s.speed > 0 ? FormatDuration(s.remainingSeconds) : std::string("--:--"));
  }
  // A limit of 512 with 4 connections reads "limit 512 KiB/s x4" when it is per connection and
  // "limit 512 KiB/s total" when it is shared; a limit that cannot change adds "(fixed)".
  if (s.limitKiB > 0) {
    const std::string scope =
        s.limitPerConnection ? " x" + std::to_string(s.connections) : std::string(" total");
    std::snprintf(text, sizeof(text), "  limit %lld KiB/s%s%s", static_cast<long long>(s.limitKiB),
                  scope.c_str(), s.limitIsLive ? "" : " (fixed)");
    line += text;
  }
  return line;
}

// The terminal check is made once, so the drawing style stays the same for the bar's life. Elapsed
// time counts from here, not from the first report.
ProgressBar::ProgressBar(std::string label, int64_t limitKiB, int32_t connections, bool limitIsLive,
                         bool limitPerConnection, Console* console)
    : console_(console), terminal_(isatty(STDERR_FILENO) == 1), started_(std::chrono::steady_clock::now()) {
  state_.limitPerConnection = limitPerConnection;
  state_.label = std::move(label);
  state_.limitKiB = limitKiB;
  state_.connections = connections;
  state_.limitIsLive = limitIsLive;
}

void ProgressBar::Report(int64_t transferred, int64_t total, int64_t speed, int64_t remainingSeconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A report from a transfer thread may still come in after Finish; drawing it would start a new
  // bar below the ended line.
  if (finished_) return;
  state_.transferred = transferred;
  state_.total = total;
  state_.speed = speed;
  state_.remainingSeconds = remainingSeconds;
  // An empty file's only report is its completion: 0 of 0.
  state_.complete = total >= 0 && transferred >= total;
  // Completion may be reported more than once; the line says it once.
  if (state_.complete && drewComplete_) return;
  // A later report below the total clears this again, so a second run up to completion is shown
  // too.
  drewComplete_ = state_.complete;
  state_.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  if (ForConsoleLocked()) {
    console_->Event({{"event", "progress"},
                     {"transfer", state_.label},
                     {"transferred", transferred},
                     {"total", total},
                     {"speed", speed},
                     {"eta_seconds", remainingSeconds},
                     {"limit_kib", state_.limitKiB},
                     {"limit_scope", state_.limitPerConnection ? "connection" : "total"}});
    return;
  }
  DrawLocked();
}

bool ProgressBar::ForConsoleLocked() const { return console_ != nullptr && !console_->human(); }

void ProgressBar::SetLimit(int64_t limitKiB) {
  std::lock_guard<std::mutex> lock(mutex_);
  state_.limitKiB = limitKiB;
  if (ForConsoleLocked()) {
    console_->Event({{"event", "limit"},
                     {"limit_kib", limitKiB},
                     {"limit_scope", state_.limitPerConnection ? "connection" : "total"}});
    return;
  }
  // Off a terminal the new limit waits for the next report, since each draw there adds a line.
  if (drawn_ && !finished_ && terminal_) DrawLocked();
}

void ProgressBar::Note(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ForConsoleLocked()) {
    console_->Event({{"event", "note"}, {"text", text}});
    return;
  }
  if (terminal_ && drawn_ && !finished_) {
    // Returns to the first column and erases the bar, puts the note on that row, then lets the bar
    // be drawn again on the row below.
    std::fprintf(stderr, "\r\033[K%s\n", text.c_str());
    DrawLocked();
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  // Set before the console check, so that later reports are dropped in both modes.
  finished_ = true;
  if (ForConsoleLocked()) return;
  // Only a bar on a terminal leaves its line open; elsewhere each draw has already ended its own.
  if (terminal_ && drawn_) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ProgressBar::DrawLocked() {
  std::string line = RenderBarLine(state_, kBarWidth);
  if (terminal_) {
    // A line that wraps cannot be redrawn in place: give up bar cells
    // first, then cut the tail.
    struct winsize size;
    // When the width is unknown or zero, the line is drawn at full length.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
      // One column stays free, so the cursor does not reach the edge and wrap.
      const size_t columns = static_cast<size_t>(size.ws_col) - 1;
      if (line.size() > columns) {
        const size_t excess = line.size() - columns;
        // With 80 usable columns, a 90-character line gives up 10 cells and fits with a bar of 14.
        // A 100-character line stops at the minimum of 8, still has 84 characters and is cut to
        // 80.
        const int width = std::max(kMinBarWidth, kBarWidth - static_cast<int>(excess));
        line = RenderBarLine(state_, width);
        if (line.size() > columns) line.resize(columns);
      }
    }
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stderr);
  // Tells SetLimit, Note and Finish that there is a bar to redraw or end; it stays false when
  // events go to a console.
  drawn_ = true;
}

}  // namespace orvcp
