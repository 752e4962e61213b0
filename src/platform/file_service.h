#pragma once

// Every local-file and time call of the object-storage layer goes through one
// FileService, so that layer builds on any system and every failure path of
// a transfer (a failed write, flush or rename, a full disk, a short read) can
// be made to happen on purpose by a test that wraps the real service.
//
// Paths are UTF-8 at this interface; an implementation converts them to what
// its system takes (wide characters on Windows). Every open handle is owned
// by the object that names it and closed by its destructor.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "platform/file_identity.h"

namespace orv {
namespace platform {

// What went wrong, in the terms a caller decides on; the system's own number
// is kept for the error text.
enum class IoErrorKind {
  kNone,
  kNotFound,        // the file or a folder on its path does not exist
  kAlreadyExists,   // an exclusive create found something at the path
  kNoSpace,         // the disk or the quota is full
  kNotRegularFile,  // a link, a folder, a device... where a plain file was needed
  kAccessDenied,
  kShortRead,  // the file ended before the bytes asked for
  kOther,
};

struct [[nodiscard]] IoStatus {
  IoErrorKind kind = IoErrorKind::kNone;
  int systemCode = 0;  // errno on POSIX, GetLastError() on Windows; 0 when none applies

  bool ok() const { return kind == IoErrorKind::kNone; }
  static IoStatus Ok() { return IoStatus(); }
  static IoStatus Error(IoErrorKind kind, int systemCode) { return IoStatus{kind, systemCode}; }
};

// A plain text for a kind, for failures that carry no system number.
const char* IoErrorKindText(IoErrorKind kind);

// A file opened for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Reads exactly length bytes at offset; kShortRead when the file ends first.
  virtual IoStatus ReadAt(uint64_t offset, char* buffer, size_t length) = 0;
  // Identity of the opened file itself, not of whatever its path names now.
  virtual IoStatus Identity(FileIdentity* identity) = 0;
};

// A file opened for writing at offsets; it reads back as well, so code that
// only reads (a checksum of a range) takes either kind of file.
class WritableFile : public ReadableFile {
 public:
  // Writes all length bytes at offset; a short write is continued inside,
  // and a write that makes no progress is an error.
  virtual IoStatus WriteAt(uint64_t offset, const char* data, size_t length) = 0;
  // Sets the file's length (grows with zeros or cuts).
  virtual IoStatus Resize(uint64_t length) = 0;
  // Data and metadata on the disk before it returns.
  virtual IoStatus Sync() = 0;
  // Starts write-back of a range early where the system can (a hint: never fails).
  virtual void HintWriteBack(uint64_t offset, uint64_t length) = 0;
};

enum class CreateMode {
  kExclusive,     // fails with kAlreadyExists if anything, a link included, is at the path
  kOpenExisting,  // the file must exist and be a regular file, not a link
  kCreateOrTruncate,
};

class FileService {
 public:
  virtual ~FileService() = default;

  // The system's own service; lives for the whole process.
  static FileService& Default();

  virtual IoStatus OpenForReading(const std::string& path, std::unique_ptr<ReadableFile>* file) = 0;
  // Never follows a link at the last component and never opens anything but
  // a regular file.
  virtual IoStatus OpenForWriting(const std::string& path, CreateMode mode,
                                  std::unique_ptr<WritableFile>* file) = 0;

  // Writes content to a temporary file beside path, syncs it, renames it
  // over path and syncs the folder: path then holds either its old content
  // or the new, never a torn mix. The temporary file is removed on failure.
  virtual IoStatus ReplaceFileAtomically(const std::string& path, const std::string& content) = 0;
  // Renames from over to (replacing it) and syncs the folder of to.
  virtual IoStatus RenameReplacing(const std::string& from, const std::string& to) = 0;
  // Reads a whole small file; kOther when it is larger than maxBytes.
  virtual IoStatus ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content) = 0;
  // Removing what does not exist is not an error.
  virtual IoStatus Remove(const std::string& path) = 0;
  // Creates the folder and its missing parents.
  virtual IoStatus MakeFolders(const std::string& path) = 0;
  // The identity of what path names; followLinks false describes a link itself.
  virtual IoStatus QueryIdentity(const std::string& path, bool followLinks, FileIdentity* identity) = 0;
  // Absolute form with links resolved; a last component that does not exist
  // yet (a download target) is appended to its resolved folder.
  virtual std::string AbsolutePath(const std::string& path) = 0;

  // UTC broken-down time of seconds since the epoch; false when out of range.
  virtual bool UtcTime(int64_t secondsSinceEpoch, std::tm* out) = 0;
  // The system's text for a failure, in UTF-8; with systemCode 0 (a status
  // made up by a test double, or a check of our own) a text for the kind.
  virtual std::string ErrorText(const IoStatus& status) = 0;
};

}  // namespace platform
}  // namespace orv
