// The recordings still to upload, in order, kept in a small JSON file so that
// they survive a quit or a crash of the host.
#pragma once

#include <deque>
#include <string>

namespace orvobs {

struct QueuedRecording {
  std::string file;  // the recording's path
  std::string key;   // its object key, fixed when it was queued so a resume targets the same object
};

inline constexpr size_t kMaxQueueBytes = 1024 * 1024;
inline constexpr size_t kMaxQueueEntries = 1000;

// Parses the queue file's text. False (with the reason) for anything but a
// well-formed queue; nothing is half-read.
bool ParseUploadQueue(const std::string& text, std::deque<QueuedRecording>* out, std::string* error);
std::string FormatUploadQueue(const std::deque<QueuedRecording>& queue);

// A missing file is an empty queue. A file that cannot be read or parsed
// returns false; the caller decides what to keep.
bool LoadUploadQueue(const std::string& path, std::deque<QueuedRecording>* out, std::string* error);

// Writes a temporary file beside path, flushes it to disk and renames it over
// path, so a reader sees the old queue or the new one, never a mix.
bool SaveUploadQueue(const std::string& path, const std::deque<QueuedRecording>& queue, std::string* error);

}  // namespace orvobs
