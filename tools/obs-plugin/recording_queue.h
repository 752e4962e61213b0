// The queue shared by OBS's UI thread (a recording stopped, the dialog's
// retry and remove) and the upload thread. Every change that must survive a
// crash is in the queue file before the call returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "upload_queue.h"

namespace orvobs {

enum class EntryPhase {
  kWaiting,  // its turn comes
  kUploading,
  kRetrying,  // failed; tried again at retryAt
  kRefused,   // credentials refused: waits for new settings or a retry
  kChanged,   // the file is no longer the recording that was queued
};

// One row of the dialog's queue view.
struct QueueRow {
  uint64_t id = 0;
  std::string file;
  std::string key;
  EntryPhase phase = EntryPhase::kWaiting;
  int64_t transferred = 0;
  int64_t total = 0;
  std::string lastError;  // already free of secrets
  int64_t retryInS = 0;   // kRetrying
};

// The first entry whose turn it is, for the upload thread.
struct QueueTurn {
  uint64_t id = 0;
  QueuedRecording recording;
};

// Thread rule: every method may be called from any thread; one mutex guards
// the entries and the file, and no method calls out while it holds it.
class RecordingQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecordingQueue(std::string path);

  // Reads the file. An unreadable one is kept beside it as
  // <path>.unreadable and the queue starts empty; *note says so. Recordings
  // OBS finished on its way down get their identity now.
  void Load(std::string* note);

  // A recording that stopped at stoppedAt (Unix seconds). False with the
  // reason if it cannot be queued or the file cannot be written.
  bool AddStopped(const std::string& file, int64_t stoppedAt, std::string* error);
  // A recording still being written while OBS quits.
  bool AddFinishing(const std::string& file, int64_t stoppedAt, std::string* error);

  std::vector<QueueRow> Rows() const;
  size_t Size() const;
  bool Retry(uint64_t id);   // waiting again now
  bool Remove(uint64_t id);  // not while it uploads
  void RetryRefused();       // new settings: refused ones try again

  // The upload thread's side.
  bool NextTurn(Clock::time_point now, QueueTurn* turn) const;
  Clock::time_point NextRetry() const;  // max() if none waits for a time
  bool SetKey(uint64_t id, const std::string& key, std::string* error);
  void MarkUploading(uint64_t id);
  void SetProgress(uint64_t id, int64_t transferred, int64_t total);
  void MarkWaiting(uint64_t id);  // stopped by a quit: it resumes at the next start
  void MarkRetry(uint64_t id, const std::string& error, Clock::time_point at);
  void MarkRefused(uint64_t id, const std::string& error);
  void MarkChanged(uint64_t id, const std::string& error);
  // Uploaded, or its file is gone: out of the queue and the file.
  bool Drop(uint64_t id, std::string* error);

 private:
  struct Entry {
    uint64_t id = 0;
    QueuedRecording recording;
    EntryPhase phase = EntryPhase::kWaiting;
    int64_t transferred = 0;
    int64_t total = 0;
    std::string lastError;
    Clock::time_point retryAt{};
  };

  bool Add(QueuedRecording recording, std::string* error);
  bool SaveLocked(std::string* error) const;
  Entry* FindLocked(uint64_t id);

  const std::string path_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace orvobs
