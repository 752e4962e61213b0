#include "recording_queue.h"

#include <cstdio>

namespace orvobs {
namespace {

// OBS writes the rest of a recording that runs at a quit within moments of
// the quit; a file modified much later is something else.
constexpr int64_t kFinishingGraceS = 60;

}  // namespace

RecordingQueue::RecordingQueue(std::string path) : path_(std::move(path)) {}

void RecordingQueue::Load(std::string* note) {
  std::lock_guard<std::mutex> lock(mutex_);
  note->clear();
  std::deque<QueuedRecording> loaded;
  std::string error;
  if (!LoadUploadQueue(path_, &loaded, &error)) {
    std::string kept = path_ + ".unreadable";
    std::rename(path_.c_str(), kept.c_str());
    *note = "queue not read (" + error + "); kept as " + kept + ", starting empty";
    loaded.clear();
  }
  entries_.clear();
  bool adopted = false;
  for (QueuedRecording& r : loaded) {
    Entry e;
    e.id = nextId_++;
    if (r.state == RecordingState::kFinishing) {
      bool gone = false;
      std::string why;
      RecordingIdentity identity;
      if (ReadRecordingIdentity(r.file, &identity, &gone, &why) &&
          identity.mtimeNs / 1000000000 <= r.stoppedAt + kFinishingGraceS) {
        r.identity = identity;
        r.state = RecordingState::kStopped;
        adopted = true;
      } else {
        e.phase = EntryPhase::kChanged;
        e.lastError = why.empty() ? "the file was changed after OBS quit" : why;
      }
    }
    e.recording = std::move(r);
    entries_.push_back(std::move(e));
  }
  if (adopted && !SaveLocked(&error)) *note = "queue not saved: " + error;
}

bool RecordingQueue::AddStopped(const std::string& file, int64_t stoppedAt, std::string* error) {
  QueuedRecording r;
  r.file = file;
  r.stoppedAt = stoppedAt;
  bool gone = false;
  if (!ReadRecordingIdentity(file, &r.identity, &gone, error)) return false;
  return Add(std::move(r), error);
}

bool RecordingQueue::AddFinishing(const std::string& file, int64_t stoppedAt, std::string* error) {
  QueuedRecording r;
  r.file = file;
  r.stoppedAt = stoppedAt;
  r.state = RecordingState::kFinishing;
  return Add(std::move(r), error);
}

bool RecordingQueue::Add(QueuedRecording recording, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kMaxQueueEntries) {
    *error = std::to_string(entries_.size()) + " recordings are waiting already";
    return false;
  }
  Entry e;
  e.id = nextId_++;
  e.recording = std::move(recording);
  if (e.recording.state == RecordingState::kFinishing) e.phase = EntryPhase::kChanged;
  entries_.push_back(std::move(e));
  // Kept for this session even when the file cannot be written.
  if (!SaveLocked(error)) {
    *error = "queued, but the queue file was not written: " + *error;
    return false;
  }
  return true;
}

std::vector<QueueRow> RecordingQueue::Rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueueRow> rows;
  Clock::time_point now = Clock::now();
  for (const Entry& e : entries_) {
    QueueRow row;
    row.id = e.id;
    row.file = e.recording.file;
    row.key = e.recording.key;
    row.phase = e.phase;
    row.transferred = e.transferred;
    row.total = e.total;
    row.lastError = e.lastError;
    if (e.phase == EntryPhase::kRetrying && e.retryAt > now)
      row.retryInS = std::chrono::duration_cast<std::chrono::seconds>(e.retryAt - now).count() + 1;
    rows.push_back(std::move(row));
  }
  return rows;
}

size_t RecordingQueue::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

bool RecordingQueue::Retry(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* e = FindLocked(id);
  if (e == nullptr || e->phase == EntryPhase::kUploading) return false;
  if (e->phase == EntryPhase::kChanged) {
    // Only a file that is again what was queued goes.
    std::string why;
    if (CheckQueuedFile(e->recording, &why) != FileCheck::kSame) return false;
  }
  e->phase = EntryPhase::kWaiting;
  e->retryAt = Clock::time_point{};
  return true;
}

bool RecordingQueue::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    if (it->phase == EntryPhase::kUploading) return false;
    entries_.erase(it);
    std::string error;
    SaveLocked(&error);
    return true;
  }
  return false;
}

void RecordingQueue::RetryRefused() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (e.phase == EntryPhase::kRefused || e.phase == EntryPhase::kRetrying) {
      e.phase = EntryPhase::kWaiting;
      e.retryAt = Clock::time_point{};
    }
  }
}

bool RecordingQueue::NextTurn(Clock::time_point now, QueueTurn* turn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    bool due = e.phase == EntryPhase::kWaiting || (e.phase == EntryPhase::kRetrying && e.retryAt <= now);
    if (!due) continue;
    turn->id = e.id;
    turn->recording = e.recording;
    return true;
  }
  return false;
}

RecordingQueue::Clock::time_point RecordingQueue::NextRetry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point next = Clock::time_point::max();
  for (const Entry& e : entries_)
    if (e.phase == EntryPhase::kRetrying) next = std::min(next, e.retryAt);
  return next;
}

bool RecordingQueue::SetKey(uint64_t id, const std::string& key, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* e = FindLocked(id);
  if (e == nullptr) return true;
  e->recording.key = key;
  return SaveLocked(error);
}

void RecordingQueue::MarkUploading(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) e->phase = EntryPhase::kUploading;
}

void RecordingQueue::SetProgress(uint64_t id, int64_t transferred, int64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) {
    e->transferred = transferred;
    e->total = total;
  }
}

void RecordingQueue::MarkWaiting(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) e->phase = EntryPhase::kWaiting;
}

void RecordingQueue::MarkRetry(uint64_t id, const std::string& error, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) {
    e->phase = EntryPhase::kRetrying;
    e->lastError = error;
    e->retryAt = at;
  }
}

void RecordingQueue::MarkRefused(uint64_t id, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) {
    e->phase = EntryPhase::kRefused;
    e->lastError = error;
  }
}

void RecordingQueue::MarkChanged(uint64_t id, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) {
    e->phase = EntryPhase::kChanged;
    e->lastError = error;
  }
}

bool RecordingQueue::Drop(uint64_t id, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    entries_.erase(it);
    return SaveLocked(error);
  }
  return true;
}

bool RecordingQueue::SaveLocked(std::string* error) const {
  std::deque<QueuedRecording> queue;
  for (const Entry& e : entries_) queue.push_back(e.recording);
  return SaveUploadQueue(path_, queue, error);
}

RecordingQueue::Entry* RecordingQueue::FindLocked(uint64_t id) {
  for (Entry& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace orvobs
