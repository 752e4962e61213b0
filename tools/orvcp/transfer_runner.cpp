/*
 * Carries one transfer from its plan to its outcome: it picks the task, works out the limit, and
 * calls Start with the progress bar, controls and connect notice set up around it. Reports flow
 * from the task through OnReport to the bar, the controls and the plan's own hook, while stop and
 * limit calls flow back from the controls. These helpers are locals of RunTransfer that point at
 * one another, so their order of creation and teardown matters.
 */
#include "transfer_runner.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "console.h"
#include "orvmediaupload/OrvBaseTask.h"
#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "orvmediaupload/OrvOssUtilUpload.h"
#include "progress_bar.h"
#include "terminal_keys.h"
#include "transfer_controls.h"

namespace orvcp {
namespace {

using Clock = std::chrono::steady_clock;

// The three tasks behind one face, so the runner does not care which
// interface a task comes through.
class Task {
 public:
  virtual ~Task() = default;
  virtual int32_t Start(const OrvUploadConfig& config) = 0;
  virtual void Stop() = 0;
  virtual void SetLimit(uint64_t limitKiB) = 0;
  virtual void SetProgress(const OrvMediaUploadProgress& progress) = 0;
  virtual void ErrorInfo(std::string* code, std::string* message) = 0;
};

// Serves both upload kinds, which share the OrvBaseUpload interface and differ only in the object
// MakeTask passes in.
class UploadTask : public Task {
 public:
  explicit UploadTask(std::unique_ptr<OrvBaseUpload> task) : task_(std::move(task)) {}
  int32_t Start(const OrvUploadConfig& config) override { return task_->startUpload(config); }
  void Stop() override { task_->stopUpload(); }
  void SetLimit(uint64_t limitKiB) override { task_->setTrafficLimit(limitKiB); }
  void SetProgress(const OrvMediaUploadProgress& progress) override { task_->setProgressHander(progress); }
  void ErrorInfo(std::string* code, std::string* message) override {
    task_->getUploadErrorInfo(*code, *message);
  }

 private:
  std::unique_ptr<OrvBaseUpload> task_;
};

class DownloadTask : public Task {
 public:
  DownloadTask() : task_(std::make_unique<OrvOssSDKDownload>()) {}
  int32_t Start(const OrvUploadConfig& config) override { return task_->startDownload(config); }
  void Stop() override { task_->stopDownload(); }
  void SetLimit(uint64_t limitKiB) override { task_->setTrafficLimit(limitKiB); }
  void SetProgress(const OrvMediaUploadProgress& progress) override { task_->setProgressHander(progress); }
  void ErrorInfo(std::string* code, std::string* message) override {
    task_->getDownloadErrorInfo(*code, *message);
  }

 private:
  std::unique_ptr<OrvBaseDownload> task_;
};

std::unique_ptr<Task> MakeTask(TaskKind kind) {
  // Without a default label the compiler can warn when a new kind is not handled; the null below
  // is reached only by a value outside the enumerators.
  switch (kind) {
    case TaskKind::kUpload:
      return std::make_unique<UploadTask>(std::make_unique<OrvOssSDKUpload>());
    case TaskKind::kToolUpload:
      return std::make_unique<UploadTask>(std::make_unique<OrvOssUtilUpload>());
    case TaskKind::kDownload:
      return std::make_unique<DownloadTask>();
  }
  return nullptr;
}

// Everything a report needs, reached through the handler's user data.
struct ReportContext {
  ReportContext(ProgressBar* b, TransferControls* c, const TransferPlan* p) : bar(b), controls(c), plan(p) {}
  ProgressBar* bar;
  TransferControls* controls;
  const TransferPlan* plan;
  std::mutex mutex;  // reports come one at a time, but from changing threads
  int reports = 0;
  int64_t transferred = 0;
  int64_t total = 0;
};

void OnReport(const OrvUploadPrgInfo& info, void* userData) {
  auto* context = static_cast<ReportContext*>(userData);
  {
    // The lock covers just the figures. The bar and the plan's hook run outside it, so a slow hook
    // does not hold the mutex.
    std::lock_guard<std::mutex> lock(context->mutex);
    ++context->reports;
    context->transferred = info.transferredSize;
    context->total = info.totalSize;
  }
  context->bar->Report(info.transferredSize, info.totalSize, info.speed, info.remainingTime);
  // A report without a speed leaves the previous one in place, so '-' from no limit still has a
  // rate to halve.
  if (info.speed > 0) context->controls->NoteSpeed(info.speed);
  if (context->plan->onReport) context->plan->onReport(info, *context->controls);
}

}  // namespace

TransferOutcome RunTransfer(const TransferPlan& plan, InterruptHandlers* interrupts) {
  TransferOutcome outcome;
  std::unique_ptr<Task> task = MakeTask(plan.kind);
  const bool limitIsLive = plan.kind != TaskKind::kToolUpload;
  // An unset or negative thread count is treated as one connection, which also keeps the limit
  // arithmetic away from zero.
  const int32_t connections = plan.config.threadNum > 0 ? plan.config.threadNum : 1;
  int64_t startLimit = plan.config.limitSpeed > 0 ? plan.config.limitSpeed : 0;
  bool limitIsTotal = plan.limitScope == LimitScope::kTotal;
  OrvUploadConfig config = plan.config;
  if (!limitIsLive) {
    // The tool spreads one limit over its connections itself.
    if (!limitIsTotal) startLimit = std::min<int64_t>(startLimit * connections, 2147483647);
    // startLimit now covers all connections together: 500 KiB/s each over 4 connections has become
    // 2000. The bar and the controls must therefore treat it as a total, whatever scope the plan
    // gave.
    limitIsTotal = true;
    config.limitSpeed = startLimit;
  } else {
    // The SDK tasks hold each connection to the limit.
    config.limitSpeed = limitIsTotal ? ConnectionLimitKiB(startLimit, connections) : startLimit;
  }
  // Gets startLimit, the figure as the user counts it, and not config.limitSpeed, which may be one
  // connection's share.
  ProgressBar bar(plan.label, startLimit, connections, limitIsLive, !limitIsTotal, plan.console);

  std::unique_ptr<SingleKeyTerminal> keys;
  // Otherwise keys stays null, which the controls take as no keyboard to watch.
  if (plan.keys) keys = std::make_unique<SingleKeyTerminal>();
  ControlSettings settings;
  settings.limitIsLive = limitIsLive;
  settings.limitKiB = startLimit;
  settings.limitIsTotal = limitIsTotal;
  settings.connections = connections;
  settings.interruptNote = plan.interruptNote;
  const Clock::time_point started = Clock::now();
  // A zero or negative time limit leaves the deadline at its default of never.
  if (plan.timeLimit > Clock::duration::zero()) settings.deadline = started + plan.timeLimit;

  // The actions hold a bare pointer. That works because task is declared before controls and so is
  // destroyed after it, once the control thread has been joined.
  Task* raw = task.get();
  TaskActions actions{[raw] { raw->Stop(); }, [raw](uint64_t limit) { raw->SetLimit(limit); }};
  TransferControls controls(actions, settings, interrupts, keys.get(), &bar);
  if (keys && keys->active() && (plan.console == nullptr || plan.console->human())) {
    bar.Note(limitIsLive ? "keys: '+' double limit, '-' halve, '0' no limit, 'q' or Ctrl-C stop"
                         : "keys: 'q' or Ctrl-C stop");
  }

  ReportContext context(&bar, &controls, &plan);
  OrvMediaUploadProgress progress;
  progress.handler = &OnReport;
  progress.userData = &context;
  // Set before Start so that no report is missed. The task keeps a pointer to context, which has
  // to outlive the reporting.
  task->SetProgress(progress);

  std::unique_ptr<ConnectNotice> notice;
  if (plan.watchConnect) {
    const std::string where = plan.address.host + ":" + plan.address.port;
    // where is captured by value because it ends with this block, while the notice lives on; bar
    // and plan outlast the notice and can be references.
    notice = std::make_unique<ConnectNotice>(plan.address, [&bar, &plan, where] {
      if (plan.console != nullptr && !plan.console->human()) {
        plan.console->Event({{"event", "connecting"}, {"host", where}});
      } else {
        bar.Note("connecting to " + where + "...");
      }
    });
  }
  outcome.result = task->Start(config);
  // Taken before the teardown, so joining threads counts neither as transfer time nor as stop
  // latency.
  const Clock::time_point ended = Clock::now();
  // The order matters: the notice's callback writes to the bar, and the control thread uses both
  // the bar and the keys. Both must be finished before the bar is closed and the terminal
  // restored.
  notice.reset();
  controls.Shutdown();
  bar.Finish();
  keys.reset();

  outcome.seconds = std::chrono::duration<double>(ended - started).count();
  // Read after Shutdown, when the control thread can no longer change these values.
  outcome.stopped = controls.stopRequested();
  outcome.timedOut = controls.timedOut();
  if (outcome.stopped) {
    // The time from the first stop request until Start returned; without a stop there is no stop
    // time to measure from.
    outcome.stopLatencyMs = std::chrono::duration<double, std::milli>(ended - controls.stopTime()).count();
  }
  // Read without the mutex, which relies on the task sending no reports once Start has returned.
  outcome.reports = context.reports;
  outcome.transferred = context.transferred;
  outcome.total = context.total;
  // The task still holds the details of its last error here, so they are fetched before it is
  // destroyed on return.
  if (outcome.result != ORV_RESULT_OK) task->ErrorInfo(&outcome.errorCode, &outcome.errorMessage);
  return outcome;
}

std::string DescribeResult(TaskKind kind, int32_t result) {
  switch (result) {
    case ORV_RESULT_OK:
      return "done";
    case ORV_RESULT_INVALID_CONFIG:
      // The same result code reads differently for the tool upload, where it stands for a run that
      // did not report success.
      return kind == TaskKind::kToolUpload ? "the tool did not report success" : "incomplete settings";
    case ORV_RESULT_CREDENTIALS_REJECTED:
      return "the service refused the credentials";
    case ORV_RESULT_STOPPED:
      return "stopped";
    case ORV_RESULT_FAILED:
      return "failed";
    default:
      // Keeps the number in the text, so a code without a case here can still be told apart.
      return "failed with result " + std::to_string(result);
  }
}

}  // namespace orvcp
