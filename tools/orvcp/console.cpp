/*
 * Sends each message to the stream its output mode calls for: notes to stderr for people, JSON
 * lines to stdout for scripts, and errors to stderr in every mode. One mutex covers both streams,
 * so lines from different threads do not mix, and each line is flushed at once.
 */
#include "console.h"

#include <cstdio>

namespace orvcp {

void Console::Info(const std::string& text) {
  if (mode_ != OutputMode::kHuman) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void Console::Event(const nlohmann::json& event) {
  if (mode_ != OutputMode::kJson || resultOnly_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteJsonLocked(event);
}

void Console::Tell(const std::string& text, const nlohmann::json& event) {
  Info(text);
  Event(event);
}

void Console::Error(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fprintf(stderr, "orvcp: %s\n", text.c_str());
  std::fflush(stderr);
}

// Not held back by resultOnly_, unlike Event. The copy is taken by value because the event name is
// added to it.
void Console::Result(nlohmann::json result) {
  if (mode_ != OutputMode::kJson) return;
  result["event"] = "result";
  std::lock_guard<std::mutex> lock(mutex_);
  WriteJsonLocked(result);
}

// The caller must hold mutex_.
void Console::WriteJsonLocked(const nlohmann::json& object) {
  // Names and messages from outside may hold bytes that are not UTF-8;
  // each line must still parse.
  const std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// Hands status back so a caller can report and return in one statement.
int Refuse(Console& console, const std::string& command, int status, const std::string& text) {
  console.Error(text);
  console.Result({{"command", command}, {"exit", status}, {"message", text}});
  return status;
}

std::string ErrorDetail(const std::string& code, const std::string& message) {
  return (code.empty() ? std::string() : "[" + code + "] ") + message;
}

}  // namespace orvcp
