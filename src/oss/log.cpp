// The client layer's own log lines on standard error.

#include "oss/log.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Longest message text kept; the rest of a longer line is dropped rather
// than spilling into a second line.
constexpr size_t kMaxMessage = 2048;

std::atomic<int> g_level{static_cast<int>(LogLevel::Off)};
std::atomic<FILE*> g_stream{nullptr};

const char* const kLevelNames[] = {"off", "fatal", "error", "warn", "info", "debug", "trace", "all"};

const char* LevelName(LogLevel level) {
  int index = static_cast<int>(level);
  if (index < 0 || index > static_cast<int>(LogLevel::All)) return "?";
  return kLevelNames[index];
}

}  // namespace

LogLevel ParseLogLevel(const char* name) {
  if (name == nullptr) return LogLevel::Off;
  for (int i = 0; i <= static_cast<int>(LogLevel::All); ++i) {
    if (std::strcmp(name, kLevelNames[i]) == 0) return static_cast<LogLevel>(i);
  }
  return LogLevel::Off;
}

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level), std::memory_order_relaxed); }

void SetLogStreamForTesting(FILE* stream) { g_stream.store(stream); }

LogLevel CurrentLogLevel() { return static_cast<LogLevel>(g_level.load(std::memory_order_relaxed)); }

bool LogEnabled(LogLevel level) {
  return level != LogLevel::Off && static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void LogLine(LogLevel level, const char* format, ...) {
  if (!LogEnabled(level) || format == nullptr) return;

  char message[kMaxMessage + 1];
  va_list args;
  va_start(args, format);
  int written = std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  if (written < 0) return;
  size_t length = std::strlen(message);
  // One call is one line: a line break inside a value (a server's message, a
  // file name) must not start a line that looks like our own.
  for (size_t i = 0; i < length; ++i) {
    if (message[i] == '\n' || message[i] == '\r') message[i] = ' ';
  }

  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  std::tm utc{};
  orv::platform::FileService::Default().UtcTime(nowMs / 1000, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &utc);

  // Whole line in one buffer and one write, so lines from several transfer
  // threads never mix inside a line.
  char line[kMaxMessage + 64];
  int size = std::snprintf(line, sizeof(line), "%s.%03dZ [oss:%s] %s\n", stamp,
                           static_cast<int>(nowMs % 1000), LevelName(level), message);
  if (size <= 0) return;
  FILE* stream = g_stream.load();
  if (stream == nullptr) stream = stderr;
  std::fwrite(line, 1,
              static_cast<size_t>(size) < sizeof(line) ? static_cast<size_t>(size) : sizeof(line) - 1,
              stream);
  std::fflush(stream);
}

}  // namespace OSS
}  // namespace AlibabaCloud
