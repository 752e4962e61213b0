// The recordings still to upload, in order, kept in a small JSON file so that
// they survive a quit or a crash of the host.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "file_identity.h"

namespace orvobs {

enum class RecordingState {
  kRecording,  // OBS writes it now; it grows. Identity: the file (device and
               // inode) and a size it has reached, once the file was seen
  kStopped,    // finished; the whole identity taken when it stopped
  kFinishing,  // OBS quit while recording and wrote the rest on its way
               // down: the whole identity is taken at the next start
  // Read from the first release's queue, which kept a file and a key only;
  // checked and given its identity at the start that reads it, never written.
  kFromFirstRelease,
};

struct QueuedRecording {
  std::string file;  // the recording's path
  RecordingState state = RecordingState::kStopped;
  int64_t startedAt = 0;  // Unix seconds; 0: not known (queued at its stop)
  int64_t stoppedAt = 0;  // Unix seconds; kStopped and kFinishing
  // kStopped: the whole identity, and only that file goes. kRecording and
  // kFinishing: the file and the size it had when seen (inode 0: not seen
  // yet), since it grows while OBS writes it.
  RecordingIdentity identity;
  // A live upload of it has begun, so its checkpoint is a live upload's: it
  // goes on as one, from that checkpoint, whatever the settings say now.
  bool live = false;
  // Empty until an upload fixes it from the template and the time (the
  // start for a live upload, else the stop); kept from then on so that a
  // resume targets the same object.
  std::string key;
};

enum class FileCheck {
  kSame,     // still the recording that was queued
  kGone,     // nothing at the path any more
  kChanged,  // something else, or the file was rewritten: not to be uploaded
};
// For a kStopped entry; *why says what differs.
FileCheck CheckQueuedFile(const QueuedRecording& recording, std::string* why);

// For a recording OBS was still writing when it last ran (kRecording after a
// crash, kFinishing after a quit): the file it left, if it is the one that
// was being written. It may have grown since it was seen, never shrunk, and
// must be the same file; one never seen must have been written after the
// recording began and, after a quit, within moments of it. True with *now
// set; false with the reason.
bool AdoptUnfinishedRecording(const QueuedRecording& recording, RecordingIdentity* now, std::string* why);

inline constexpr size_t kMaxQueueBytes = 1024 * 1024;
inline constexpr size_t kMaxQueueEntries = 1000;

// Parses the queue file's text: this version's, the one before (the same
// without recordings still being written) and the first release's. False
// (with the reason) for anything but a well-formed queue; nothing is
// half-read.
bool ParseUploadQueue(const std::string& text, std::deque<QueuedRecording>* out, std::string* error);
std::string FormatUploadQueue(const std::deque<QueuedRecording>& queue);

// A missing file is an empty queue. A file that cannot be read or parsed
// returns false; the caller decides what to keep.
bool LoadUploadQueue(const std::string& path, std::deque<QueuedRecording>* out, std::string* error);

// Replaces the file atomically, owner-only (see owner_only_file.h).
bool SaveUploadQueue(const std::string& path, const std::deque<QueuedRecording>& queue, std::string* error);

}  // namespace orvobs
