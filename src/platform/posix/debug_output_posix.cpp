#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/debug_output.h"

namespace orv {
namespace platform {
namespace {

DebugOutputSink g_sink = nullptr;
void* g_sink_context = nullptr;

// Read once, at the first write; an unset or empty variable means nowhere.
// Never destroyed, so a line logged while the process exits still finds it.
const std::string& DebugOutputPath() {
  static const std::string* const path = [] {
    const char* value = std::getenv("ORV_DEBUG_OUTPUT");
    return new std::string(value != nullptr ? value : "");
  }();
  return *path;
}

void AppendToFile(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per text, so texts from several threads never mix; a short
  // write is finished rather than dropped.
  size_t left = std::strlen(text);
  const char* next = text;
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    next += written;
    left -= static_cast<size_t>(written);
  }
  ::close(fd);
}

}  // namespace

void WriteDebugOutput(const char* text) {
  if (text == nullptr) return;
  if (g_sink != nullptr) {
    g_sink(text, g_sink_context);
    return;
  }
  const std::string& path = DebugOutputPath();
  if (!path.empty()) AppendToFile(path, text);
}

void SetDebugOutputSinkForTesting(DebugOutputSink sink, void* context) {
  g_sink_context = context;
  g_sink = sink;
}

}  // namespace platform
}  // namespace orv
