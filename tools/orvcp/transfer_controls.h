#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvcp {

class InterruptHandlers;
class ProgressBar;
class SingleKeyTerminal;

// What the controls may do to the running task; both are safe from any
// thread while the start runs, and from inside a progress report.
struct TaskActions {
  std::function<void()> stop;
  std::function<void(uint64_t limitKiB)> setLimit;
};

struct ControlSettings {
  bool limitIsLive = true;    // false: the task cannot change its limit while it runs
  int64_t limitKiB = 0;       // as the user counts it: see limitIsTotal
  bool limitIsTotal = false;  // limitKiB is for all connections together
  int32_t connections = 1;
  std::string interruptNote;  // shown when Ctrl-C stops the transfer
  // The transfer is stopped when this passes; max() = never.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Owns the control thread of one transfer: it waits on the interrupt pipe,
// the speed keys and a wake pipe, and turns them into stop and limit calls
// on the task, so neither the signal handler nor the terminal ever touches
// the task directly. Shutdown() (or the destructor) joins the thread.
class TransferControls {
 public:
  TransferControls(TaskActions actions, ControlSettings settings, InterruptHandlers* interrupts,
                   SingleKeyTerminal* keys, ProgressBar* bar);
  ~TransferControls();
  TransferControls(const TransferControls&) = delete;
  TransferControls& operator=(const TransferControls&) = delete;

  void RequestStop(const std::string& why);
  // limitKiB as the user counts it (ControlSettings::limitIsTotal).
  void ChangeLimit(int64_t limitKiB);
  // The latest reported speed, for '-' from no limit.
  void NoteSpeed(int64_t bytesPerSecond) { lastSpeed_.store(bytesPerSecond); }

  bool stopRequested() const { return stopRequested_.load(); }
  bool timedOut() const { return timedOut_.load(); }
  std::chrono::steady_clock::time_point stopTime() const;
  int64_t limitKiB() const { return limitKiB_.load(); }

  void Shutdown();

 private:
  void Loop();
  void OnKey(char key);
  void OnInterrupts(int count);

  TaskActions actions_;
  const ControlSettings settings_;
  InterruptHandlers* interrupts_;
  SingleKeyTerminal* keys_;
  ProgressBar* bar_;

  std::atomic<bool> shuttingDown_{false};  // also ends the loop if the wake pipe could not be made
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> timedOut_{false};
  std::atomic<int64_t> limitKiB_;
  std::atomic<int64_t> lastSpeed_{0};
  int interruptsSeen_ = 0;  // control thread only

  mutable std::mutex stopMutex_;
  std::chrono::steady_clock::time_point stopTime_;

  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread thread_;
};

}  // namespace orvcp
