/*
 * Runs one control thread that polls a wake pipe, the interrupt source and the keyboard, and turns
 * what arrives into calls on the task. Keys, interrupts and the deadline all end in RequestStop or
 * ChangeLimit. Other threads may call those two as well, so the values they share are atomics, and
 * the stop time has a mutex. Whatever the actions and pointers refer to must stay alive until
 * Shutdown has joined the thread.
 */
#include "transfer_controls.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli_options.h"
#include "interrupts.h"
#include "progress_bar.h"
#include "terminal_keys.h"

namespace orvcp {
namespace {

// Bounds how late the loop notices the deadline, or shuttingDown_ when there is no wake pipe.
constexpr int kPollMillis = 100;
// Where '-' starts from no limit when there is no usable speed report yet.
constexpr int64_t kFirstLimitKiB = 1024;

}  // namespace

TransferControls::TransferControls(TaskActions actions, ControlSettings settings,
                                   InterruptHandlers* interrupts, SingleKeyTerminal* keys, ProgressBar* bar)
    : actions_(std::move(actions)),
      settings_(settings),
      interrupts_(interrupts),
      keys_(keys),
      bar_(bar),
      limitKiB_(settings.limitKiB) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  // Started last, because the loop reads the pipe ends set just above.
  thread_ = std::thread([this] { Loop(); });
}

TransferControls::~TransferControls() {
  // Joining before the closes keeps the thread from polling descriptors that are closed or already
  // reused.
  Shutdown();
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

void TransferControls::Shutdown() {
  // Makes a second call harmless, such as the destructor's after an explicit Shutdown.
  if (!thread_.joinable()) return;
  shuttingDown_.store(true);
  if (wakeWrite_ >= 0) {
    const char byte = 1;
    (void)!write(wakeWrite_, &byte, 1);
  }
  thread_.join();
}

std::chrono::steady_clock::time_point TransferControls::stopTime() const {
  std::lock_guard<std::mutex> lock(stopMutex_);
  return stopTime_;
}

void TransferControls::RequestStop(const std::string& why) {
  // Only the first caller gets past the exchange, so the time and the note belong to the first
  // stop and the task is told once.
  if (stopRequested_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopTime_ = std::chrono::steady_clock::now();
  }
  if (bar_ != nullptr && !why.empty()) bar_->Note(why);
  actions_.stop();
}

void TransferControls::ChangeLimit(int64_t limitKiB) {
  limitKiB = std::clamp<int64_t>(limitKiB, 0, 2147483647);
  limitKiB_.store(limitKiB);
  // The task takes a limit per connection, so a total is converted for it, while limitKiB_ and the
  // bar keep the user's figure.
  const int64_t libraryLimit =
      settings_.limitIsTotal ? ConnectionLimitKiB(limitKiB, settings_.connections) : limitKiB;
  actions_.setLimit(static_cast<uint64_t>(libraryLimit));
  if (bar_ != nullptr) bar_->SetLimit(limitKiB);
}

void TransferControls::OnKey(char key) {
  if (key == 'q' || key == 'Q') {
    RequestStop("stopping (q); run the same command again to resume");
    return;
  }
  if (key != '+' && key != '=' && key != '-' && key != '_' && key != '0') return;
  if (!settings_.limitIsLive) {
    if (bar_ != nullptr) bar_->Note("this transfer keeps the limit it was started with");
    return;
  }
  const int64_t current = limitKiB_.load();
  int64_t next = current;
  if (key == '0') {
    next = 0;
  } else if (key == '+' || key == '=') {
    if (current == 0) {
      if (bar_ != nullptr) bar_->Note("no limit to raise");
      return;
    }
    // The product is 64-bit, so it cannot overflow before the cap: 1500000000 doubles to
    // 3000000000 and is cut to 2147483647.
    next = std::min<int64_t>(current * 2, 2147483647);
  } else if (current == 0) {
    // From no limit, '-' halves what the transfer is doing now.
    const int64_t doing =
        lastSpeed_.load() / 1024 / (settings_.limitIsTotal ? 1 : std::max(1, settings_.connections));
    // With a per-connection limit, 4 connections and 8388608 bytes/s reported, doing is 8192 / 4 =
    // 2048 and the new limit is 1024 KiB/s.
    next = doing > 0 ? std::max<int64_t>(doing / 2, 1) : kFirstLimitKiB;
  } else {
    // Stops at 1, because halving 1 would give 0, which means no limit.
    next = std::max<int64_t>(current / 2, 1);
  }
  ChangeLimit(next);
  if (bar_ != nullptr) {
    bar_->Note(next == 0 ? std::string("speed limit lifted")
                         : "speed limit now " + std::to_string(next) + " KiB/s" +
                               (settings_.limitIsTotal ? " in total" : " per connection"));
  }
}

void TransferControls::OnInterrupts(int count) {
  // One drain can bring several signals. The batch that requests the stop never quits at once,
  // even if it holds three; that takes a later batch which finds the total at 3 or more.
  interruptsSeen_ += count;
  if (!stopRequested()) {
    RequestStop(settings_.interruptNote);
    return;
  }
  if (interruptsSeen_ >= 3) {
    // The user insists. Nothing is lost: a download only ever renames a
    // finished file into place, and an upload keeps its finished parts.
    if (keys_ != nullptr) keys_->Restore();
    const char text[] = "\norvcp: quit at once; the checkpoint keeps the finished parts\n";
    (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
    // _exit runs no destructors, which is why the terminal is restored by hand above. 130 is the
    // shell convention of 128 plus SIGINT's number, 2.
    _exit(130);
  }
  if (bar_ != nullptr) bar_->Note("still stopping; press Ctrl-C again to quit at once");
}

void TransferControls::Loop() {
  while (!shuttingDown_.load()) {
    struct pollfd fds[3];
    nfds_t count = 0;
    int wakeIndex = -1, interruptIndex = -1, keyIndex = -1;
    // The set is rebuilt each round because the keyboard can drop out; an index of -1 marks a
    // source that is not being polled.
    if (wakeRead_ >= 0) {
      wakeIndex = static_cast<int>(count);
      fds[count++] = {wakeRead_, POLLIN, 0};
    }
    if (interrupts_ != nullptr && interrupts_->ok()) {
      interruptIndex = static_cast<int>(count);
      fds[count++] = {interrupts_->fd(), POLLIN, 0};
    }
    if (keys_ != nullptr && keys_->active()) {
      keyIndex = static_cast<int>(count);
      fds[count++] = {STDIN_FILENO, POLLIN, 0};
    }
    int ready = poll(fds, count, kPollMillis);
    // An interrupted poll goes on to the deadline check; other errors end the thread.
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0) {
      // Shutdown wins over keys and interrupts that arrived in the same round.
      if (wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN)) return;
      if (interruptIndex >= 0 && (fds[interruptIndex].revents & POLLIN)) {
        int arrived = interrupts_->Drain();
        if (arrived > 0) OnInterrupts(arrived);
      }
      // A hang-up is read too, so that an end of input takes stdin out of the set.
      if (keyIndex >= 0 && (fds[keyIndex].revents & (POLLIN | POLLHUP))) {
        char key = 0;
        ssize_t got = read(STDIN_FILENO, &key, 1);
        if (got == 1) {
          OnKey(key);
        } else if (got == 0) {
          keys_ = nullptr;  // end of input: stop watching it
        }
      }
    }
    // A deadline that passes after an earlier stop is not reported as a timeout.
    if (!stopRequested() && std::chrono::steady_clock::now() >= settings_.deadline) {
      timedOut_.store(true);
      RequestStop("time limit reached; stopping");
    }
  }
}

}  // namespace orvcp
