#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "cli_options.h"
#include "connect_notice.h"
#include "orvmediaupload/OrvUploadConfig.h"

namespace orvcp {

class Console;
class InterruptHandlers;
class TransferControls;

enum class TaskKind { kUpload, kDownload, kToolUpload };

struct TransferPlan {
  TaskKind kind = TaskKind::kUpload;
  // config.limitSpeed counts as limitScope says; the runner hands the
  // library its per-connection form.
  OrvUploadConfig config;
  LimitScope limitScope = LimitScope::kPerConnection;
  Console* console = nullptr;  // null: the bar and notes for a person
  // Set: say "connecting to HOST..." when reaching it takes over a second.
  bool watchConnect = false;
  ServiceAddress address;
  std::string label;
  bool keys = true;  // live limit keys, when stdin is a terminal
  std::string interruptNote = "stopping; run the same command again to resume";
  std::chrono::steady_clock::duration timeLimit = std::chrono::steady_clock::duration::zero();  // 0: none
  // Runs on the reporting thread after the bar has drawn the report; it may
  // stop the transfer or change its limit through the controls.
  std::function<void(const OrvUploadPrgInfo&, TransferControls&)> onReport;
};

struct TransferOutcome {
  int32_t result = 0;
  std::string errorCode;  // as the task kept them: redact before showing
  std::string errorMessage;
  double seconds = 0;
  double stopLatencyMs = -1;  // stop request to the start's return; -1 without a stop
  bool stopped = false;
  bool timedOut = false;
  int reports = 0;
  int64_t transferred = 0;  // as of the latest report
  int64_t total = 0;
};

// Runs one transfer on this thread with the bar, the interrupt and key
// controls and the optional report hook, and returns when the task's start
// has returned. interrupts may be null.
TransferOutcome RunTransfer(const TransferPlan& plan, InterruptHandlers* interrupts);

// One line for a result code: "stopped", "credentials refused", ...
std::string DescribeResult(TaskKind kind, int32_t result);

}  // namespace orvcp
