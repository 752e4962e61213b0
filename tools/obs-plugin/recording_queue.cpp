/*
 * Keeps the recordings that wait for upload, in memory and in a file, and picks the one whose turn
 * it is. Load takes over what the last run left, recordings then enter when they start, stop or
 * are cut short by a quit, NextTurn hands out a copy of the first one due, and the Mark calls move
 * its phase until Drop takes it out. One mutex guards the entries: helpers named Locked expect it
 * held, while Add takes it itself and must be called without it. Phases, progress, retry times and
 * ids are not saved.
 */
#include "recording_queue.h"

#include "owner_only_file.h"

namespace orvobs {
namespace {

// Rounds down for times before 1970 too, where plain division rounds towards zero: -1500000000 ns
// gives -1 - 1 = -2, and -1 ns gives -1.
int64_t WholeSeconds(int64_t ns) { return ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0); }

}  // namespace

RecordingQueue::RecordingQueue(std::string path) : path_(std::move(path)) {}

// A queue file that cannot be read does not stop the plugin: it is moved aside, a note says so,
// and the queue starts empty. The notes are for the caller to report.
void RecordingQueue::Load(std::vector<std::string>* notes) {
  std::lock_guard<std::mutex> lock(mutex_);
  notes->clear();
  std::deque<QueuedRecording> loaded;
  std::string error;
  if (!LoadUploadQueue(path_, &loaded, &error)) {
    std::string kept = path_ + ".unreadable";
    std::string why;
    if (!SetFileAside(path_, kept, &why)) kept += " (" + why + ")";
    notes->push_back("queue not read (" + error + "); kept as " + kept + ", starting empty");
    loaded.clear();
  }
  entries_.clear();
  bool changed = false;
  AdoptLoaded(std::move(loaded), notes, &changed);
  // Written back only if adoption altered or dropped something.
  if (changed && !SaveLocked(&error)) notes->push_back("queue not saved: " + error);
}

// Called with mutex_ held. Gives each entry a fresh id and settles the states a finished session
// cannot have left valid; a `continue` in the switch drops the recording, a `break` keeps it.
void RecordingQueue::AdoptLoaded(std::deque<QueuedRecording> loaded, std::vector<std::string>* notes,
                                 bool* changed) {
  size_t firstRelease = 0, taken = 0;
  for (QueuedRecording& r : loaded) {
    Entry e;
    e.id = nextId_++;
    std::string why;
    RecordingIdentity now;
    bool gone = false;
    switch (r.state) {
      case RecordingState::kStopped:
        break;
      case RecordingState::kFromFirstRelease:
        // That release queued a path and nothing else: only a recording of
        // this user's that is there now goes, as it is now.
        ++firstRelease;
        *changed = true;
        // Any failure drops the recording here, not just a missing file, as there is no stored
        // identity to compare it with.
        if (!ReadRecordingIdentity(r.file, &now, &gone, &why)) {
          notes->push_back("dropped " + r.file + " from the previous release's queue: " + why);
          continue;
        }
        ++taken;
        r.identity = now;
        r.stoppedAt = WholeSeconds(now.mtimeNs);
        r.state = RecordingState::kStopped;
        break;
      case RecordingState::kRecording:
      case RecordingState::kFinishing:
        *changed = true;
        // On failure the file is looked at once more: if it is gone the entry is dropped,
        // otherwise it stays as kChanged with the reason, so that it remains visible in Rows.
        if (!AdoptUnfinishedRecording(r, &now, &why)) {
          if (!ReadRecordingIdentity(r.file, &now, &gone, &why) && gone) {
            notes->push_back("dropped " + r.file + " from the queue: the file is gone");
            continue;
          }
          e.phase = EntryPhase::kChanged;
          e.lastError = why;
          break;
        }
        // After a crash the last write is when the recording ended.
        if (r.state == RecordingState::kRecording) r.stoppedAt = WholeSeconds(now.mtimeNs);
        // Set after the stop time is settled, since the test above needs the old state: a
        // kFinishing entry keeps the time noted at the quit.
        r.identity = now;
        r.state = RecordingState::kStopped;
        break;
    }
    e.recording = std::move(r);
    entries_.push_back(std::move(e));
  }
  if (firstRelease > 0) {
    notes->push_back("took " + std::to_string(taken) + " of " + std::to_string(firstRelease) +
                     " recordings from the previous release's queue");
  }
}

// The file may not exist yet, so the identity stays zero; UnseenRecordings lists the entry until
// NoteRecordingFile fills it in.
bool RecordingQueue::AddRecording(const std::string& file, int64_t startedAt, uint64_t* id,
                                  std::string* error) {
  QueuedRecording r;
  r.file = file;
  r.state = RecordingState::kRecording;
  r.startedAt = startedAt;
  return Add(std::move(r), id, error);
}

// An inode of 0 means not seen yet. The first sighting stands, because EndRecording compares the
// final file with it; later calls change nothing and still return true.
bool RecordingQueue::NoteRecordingFile(uint64_t id, const RecordingIdentity& seen, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* e = FindLocked(id);
  if (e == nullptr || e->recording.state == RecordingState::kStopped || e->recording.identity.inode != 0)
    return true;
  e->recording.identity = seen;
  return SaveLocked(error);
}

// The key and the live flag go to disk in one save, so the file never has one without the other.
// An entry that is gone counts as success.
bool RecordingQueue::BeginLive(uint64_t id, const std::string& key, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* e = FindLocked(id);
  if (e == nullptr) return true;
  e->recording.key = key;
  e->recording.live = true;
  return SaveLocked(error);
}

// Turns the entry recording to this file into a stopped one, or adds a new one if there is none.
// False can mean that there is no usable file, that the queue is full, or just that the save
// failed.
bool RecordingQueue::EndRecording(const std::string& file, int64_t stoppedAt, uint64_t* id,
                                  std::string* error) {
  RecordingIdentity now;
  bool gone = false;
  bool found = ReadRecordingIdentity(file, &now, &gone, error);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry* e = RecordingOfLocked(file);
    if (e != nullptr) {
      *id = e->id;
      if (!found) {
        // Nothing of it to upload; the reason goes to the log.
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->id != e->id) continue;
          entries_.erase(it);
          break;
        }
        // A string of its own, so that a failed save does not replace the reason already in
        // *error.
        std::string saveError;
        SaveLocked(&saveError);
        return false;
      }
      QueuedRecording& r = e->recording;
      // Compared by device and inode alone, since size and time change while recording. A file
      // never seen has nothing to compare with and passes. After a mismatch NextTurn passes over
      // the entry.
      if (r.identity.inode != 0 && !now.SameFile(r.identity)) {
        e->phase = EntryPhase::kChanged;
        e->lastError = "the path named another file when the recording stopped";
      }
      r.identity = now;
      r.stoppedAt = stoppedAt;
      r.state = RecordingState::kStopped;
      // The entry stays queued in memory and *id is set, even though the result is false.
      if (!SaveLocked(error)) {
        *error = "queued, but the queue file was not written: " + *error;
        return false;
      }
      return true;
    }
  }
  // The block above has released the mutex by now; Add locks it again, and a std::mutex cannot be
  // taken twice by one thread.
  if (!found) return false;
  QueuedRecording r;
  r.file = file;
  r.stoppedAt = stoppedAt;
  r.identity = now;
  return Add(std::move(r), id, error);
}

// The file is still being written, so its identity is not taken now: the entry is left as
// kFinishing for the next Load to adopt, with the quit as its stop time. The inner block frees the
// mutex before Add is reached.
bool RecordingQueue::QuitWhileRecording(const std::string& file, int64_t now, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (Entry* e = RecordingOfLocked(file)) {
      e->recording.state = RecordingState::kFinishing;
      e->recording.stoppedAt = now;
      return SaveLocked(error);
    }
  }
  return AddFinishing(file, now, error);
}

bool RecordingQueue::AddStopped(const std::string& file, int64_t stoppedAt, std::string* error) {
  uint64_t id = 0;
  return EndRecording(file, stoppedAt, &id, error);
}

bool RecordingQueue::AddFinishing(const std::string& file, int64_t stoppedAt, std::string* error) {
  QueuedRecording r;
  r.file = file;
  r.stoppedAt = stoppedAt;
  r.state = RecordingState::kFinishing;
  uint64_t id = 0;
  return Add(std::move(r), &id, error);
}

bool RecordingQueue::Add(QueuedRecording recording, uint64_t* id, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A full queue refuses the newcomer and leaves *id unset; what waits already is never pushed
  // out.
  if (entries_.size() >= kMaxQueueEntries) {
    *error = std::to_string(entries_.size()) + " recordings are waiting already";
    return false;
  }
  Entry e;
  e.id = nextId_++;
  e.recording = std::move(recording);
  // Taken at the next start; nothing of this session touches it.
  if (e.recording.state == RecordingState::kFinishing) e.phase = EntryPhase::kChanged;
  *id = e.id;
  entries_.push_back(std::move(e));
  // Kept for this session even when the file cannot be written.
  if (!SaveLocked(error)) {
    *error = "queued, but the queue file was not written: " + *error;
    return false;
  }
  return true;
}

// Returns copies, so the caller can use them without the lock while uploads go on changing the
// entries.
std::vector<QueueRow> RecordingQueue::Rows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueueRow> rows;
  Clock::time_point now = Clock::now();
  for (const Entry& e : entries_) {
    QueueRow row;
    row.id = e.id;
    row.file = e.recording.file;
    row.key = e.recording.key;
    row.state = e.recording.state;
    row.phase = e.phase;
    row.transferred = e.transferred;
    row.total = e.total;
    row.lastError = e.lastError;
    // The cast cuts off fractions and the 1 makes up for it: 2.4 s left shows as 3, and a pending
    // retry never shows as 0.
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

bool RecordingQueue::Find(uint64_t id, QueuedRecording* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.id != id) continue;
    *out = e.recording;
    return true;
  }
  return false;
}

// Recordings in progress whose file has not been identified yet, as copies; NoteRecordingFile
// takes them off this list.
std::vector<QueueTurn> RecordingQueue::UnseenRecordings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<QueueTurn> unseen;
  for (const Entry& e : entries_)
    if (e.recording.state == RecordingState::kRecording && e.recording.identity.inode == 0)
      unseen.push_back({e.id, e.recording});
  return unseen;
}

// Puts an entry back in line at once, whatever its retry time. One that is being uploaded is
// refused, since a second upload of it could start beside the first.
bool RecordingQueue::Retry(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* e = FindLocked(id);
  if (e == nullptr || e->phase == EntryPhase::kUploading || e->phase == EntryPhase::kLive) return false;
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
    // A running upload still reports to this entry by id, so it cannot be removed under it.
    if (it->phase == EntryPhase::kUploading || it->phase == EntryPhase::kLive) return false;
    entries_.erase(it);
    std::string error;
    // The result is ignored because the entry has left memory anyway, and each save writes the
    // whole queue, so the next one that succeeds leaves it out.
    SaveLocked(&error);
    return true;
  }
  return false;
}

// Lifts refusals and cuts retry waits short. Entries in kChanged stay put: they need the file
// check that Retry makes.
void RecordingQueue::RetryRefused() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Entry& e : entries_) {
    if (e.phase == EntryPhase::kRefused || e.phase == EntryPhase::kRetrying) {
      e.phase = EntryPhase::kWaiting;
      e.retryAt = Clock::time_point{};
    }
  }
}

// Goes through the entries in queue order, but one that waits for its retry does not hold up those
// behind it: with the first due in 30 s and the second waiting, the second is returned. Nothing is
// marked here, so until the caller changes the phase the same entry comes back.
bool RecordingQueue::NextTurn(Clock::time_point now, QueueTurn* turn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.recording.state != RecordingState::kStopped) continue;
    bool due = e.phase == EntryPhase::kWaiting || (e.phase == EntryPhase::kRetrying && e.retryAt <= now);
    if (!due) continue;
    turn->id = e.id;
    turn->recording = e.recording;
    return true;
  }
  return false;
}

// Gives time_point::max() when nothing is set to retry; adding a duration to that would overflow.
RecordingQueue::Clock::time_point RecordingQueue::NextRetry() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point next = Clock::time_point::max();
  for (const Entry& e : entries_)
    if (e.phase == EntryPhase::kRetrying) next = std::min(next, e.retryAt);
  return next;
}

// An entry removed in the meantime is no error, so an unknown id returns true. A false result
// still leaves the new key in memory.
bool RecordingQueue::SetKey(uint64_t id, const std::string& key, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry* e = FindLocked(id);
  if (e == nullptr) return true;
  e->recording.key = key;
  return SaveLocked(error);
}

// From here on NextTurn passes over the entry, and Retry and Remove refuse it, until another Mark
// call moves it on.
void RecordingQueue::MarkUploading(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) e->phase = EntryPhase::kUploading;
}

void RecordingQueue::MarkLive(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) e->phase = EntryPhase::kLive;
}

// Kept in memory alone, so frequent reports cost no disk writes.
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

// NextTurn skips the entry until `at`, and NextRetry counts it in, which tells a waiting caller
// when to look again.
void RecordingQueue::MarkRetry(uint64_t id, const std::string& error, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) {
    e->phase = EntryPhase::kRetrying;
    e->lastError = error;
    e->retryAt = at;
  }
}

// No time brings this entry back by itself; it waits for Retry or RetryRefused.
void RecordingQueue::MarkRefused(uint64_t id, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) {
    e->phase = EntryPhase::kRefused;
    e->lastError = error;
  }
}

// Stricter than a refusal: RetryRefused leaves it alone, and Retry lets it go only if the file
// again matches what was queued.
void RecordingQueue::MarkChanged(uint64_t id, const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Entry* e = FindLocked(id)) {
    e->phase = EntryPhase::kChanged;
    e->lastError = error;
  }
}

// Unlike Remove, takes an entry out in any phase, a running upload included, and reports a failed
// save. An id already gone is a success.
bool RecordingQueue::Drop(uint64_t id, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id != id) continue;
    entries_.erase(it);
    return SaveLocked(error);
  }
  return true;
}

// The caller holds mutex_. The whole queue is written each time, in order, and of each entry only
// its recording.
bool RecordingQueue::SaveLocked(std::string* error) const {
  std::deque<QueuedRecording> queue;
  for (const Entry& e : entries_) queue.push_back(e.recording);
  return SaveUploadQueue(path_, queue, error);
}

// The caller holds mutex_, and the pointer is good only until the lock is released or entries_
// changes.
RecordingQueue::Entry* RecordingQueue::FindLocked(uint64_t id) {
  for (Entry& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

// The newest, should a path have been recorded to twice.
RecordingQueue::Entry* RecordingQueue::RecordingOfLocked(const std::string& file) {
  // Entries already stopped do not match, so recording to the same path again leaves the earlier
  // entry alone.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (it->recording.state == RecordingState::kRecording && it->recording.file == file) return &*it;
  return nullptr;
}

}  // namespace orvobs
