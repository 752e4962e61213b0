#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_options.h"

namespace orvcp {

// Where orvcp's words go. A person gets lines on stderr; --quiet keeps only
// failures; --json writes one object per line on stdout (progress, notes,
// and one final "result" object), and failures still reach stderr as well.
// Every call may come from any thread.
class Console {
 public:
  explicit Console(OutputMode mode = OutputMode::kHuman, bool resultOnly = false)
      : mode_(mode), resultOnly_(resultOnly) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  OutputMode mode() const { return mode_; }
  bool human() const { return mode_ == OutputMode::kHuman; }

  // A line for a person; nothing with --quiet or --json.
  void Info(const std::string& text);
  // With --json (and not --quiet) the event as one line; nothing otherwise.
  void Event(const nlohmann::json& event);
  // A person's line, or with --json the event that says the same.
  void Tell(const std::string& text, const nlohmann::json& event);
  // "orvcp: text" on stderr, in every mode.
  void Error(const std::string& text);
  // With --json the final line, "event": "result" added; nothing otherwise.
  void Result(nlohmann::json result);

 private:
  void WriteJsonLocked(const nlohmann::json& object);

  const OutputMode mode_;
  const bool resultOnly_;
  std::mutex mutex_;
};

// A command refused before anything reached the service: the words on
// stderr and, with --json, a result line; returns status.
int Refuse(Console& console, const std::string& command, int status, const std::string& text);

// "[code] message", or the message alone.
std::string ErrorDetail(const std::string& code, const std::string& message);

}  // namespace orvcp
