// The queue shared by OBS's threads (a recording started, split or stopped,
// the dialog's retry and remove) and the plugin's upload threads. Every
// change that must survive a crash is in the queue file before the call
// returns.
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
  kWaiting,  // its turn comes (once the recording has stopped)
  kUploading,
  kLive,      // a live upload runs on it, while OBS records and until it completes
  kRetrying,  // failed; tried again at retryAt
  kRefused,   // credentials refused: waits for new settings or a retry
  kChanged,   // the file is no longer the recording that was queued
};

// One row of the dialog's queue view.
struct QueueRow {
  uint64_t id = 0;
  std::string file;
  std::string key;
  RecordingState state = RecordingState::kStopped;
  EntryPhase phase = EntryPhase::kWaiting;
  int64_t transferred = 0;
  int64_t total = 0;
  std::string lastError;  // already free of secrets
  int64_t retryInS = 0;   // kRetrying
};

// The first stopped entry whose turn it is, for the upload thread.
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

  // Reads the file, each line of what it found for the log in *notes. An
  // unreadable one is kept beside it as <path>.unreadable and the queue
  // starts empty. Recordings OBS was writing when it last ran (it quit or
  // crashed) and the entries of the first release's queue get their
  // identity now, if their file passes the checks; the others are dropped
  // or kept aside as changed.
  void Load(std::vector<std::string>* notes);

  // A recording OBS begins to write at startedAt (Unix seconds), in the file
  // before this returns: a crash of OBS while it records leaves it for the
  // next start. *id names it.
  bool AddRecording(const std::string& file, int64_t startedAt, uint64_t* id, std::string* error);
  // The file of a recording still being written has been seen.
  bool NoteRecordingFile(uint64_t id, const RecordingIdentity& seen, std::string* error);
  // A live upload of the entry begins, to key; from now on it goes on as one.
  bool BeginLive(uint64_t id, const std::string& key, std::string* error);
  // The recording's file is complete, at stoppedAt: its identity is taken
  // now. The entry AddRecording made for it, or a new one for a recording
  // whose start was not seen. *id names it. False with the reason if it
  // cannot be queued or the file cannot be written.
  bool EndRecording(const std::string& file, int64_t stoppedAt, uint64_t* id, std::string* error);
  // OBS quits while writing file; it finishes the file on its way down.
  bool QuitWhileRecording(const std::string& file, int64_t now, std::string* error);
  // A recording that stopped at stoppedAt, whose start was not seen.
  bool AddStopped(const std::string& file, int64_t stoppedAt, std::string* error);
  // A recording still being written while OBS quits, whose start was not seen.
  bool AddFinishing(const std::string& file, int64_t stoppedAt, std::string* error);

  std::vector<QueueRow> Rows() const;
  size_t Size() const;
  // The entry as it stands; false once it has left the queue.
  bool Find(uint64_t id, QueuedRecording* out) const;
  // Entries still being written whose file has not been seen yet.
  std::vector<QueueTurn> UnseenRecordings() const;
  bool Retry(uint64_t id);   // waiting again now
  bool Remove(uint64_t id);  // not while it uploads
  void RetryRefused();       // new settings: refused ones try again

  // The upload threads' side.
  bool NextTurn(Clock::time_point now, QueueTurn* turn) const;
  Clock::time_point NextRetry() const;  // max() if none waits for a time
  bool SetKey(uint64_t id, const std::string& key, std::string* error);
  void MarkUploading(uint64_t id);
  void MarkLive(uint64_t id);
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

  bool Add(QueuedRecording recording, uint64_t* id, std::string* error);
  // Takes what a start finds: first-release entries and unfinished recordings.
  void AdoptLoaded(std::deque<QueuedRecording> loaded, std::vector<std::string>* notes, bool* changed);
  bool SaveLocked(std::string* error) const;
  Entry* FindLocked(uint64_t id);
  Entry* RecordingOfLocked(const std::string& file);

  const std::string path_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace orvobs
