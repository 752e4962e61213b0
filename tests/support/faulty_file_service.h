#pragma once

// A FileService that forwards to the system's and fails the calls a test asks
// for, so that every local-file failure path of a transfer can be made to
// happen on purpose:
//
//   auto files = std::make_shared<orvtest::FaultyFileService>();
//   files->FailNth(orvtest::FileCall::kRename, 1, ".ckpt");   // the first checkpoint rename
//   files->FillDiskAfter(3 * kPart, ".orvtmp");                // then a full disk for the data
//   configuration.fileService = files;
//
// Calls are counted per rule from the moment it is added, only those whose
// path contains the rule's text. Thread-safe: transfer workers write at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_service_wrapper.h"

namespace orvtest {

enum class FileCall {
  kCreate,  // OpenForWriting, any mode (also the temporary file of an atomic replace)
  kWrite,   // WritableFile::WriteAt
  kSync,    // WritableFile::Sync
  kRename,  // RenameReplacing (also the last step of an atomic replace)
};

class FaultyFileService : public FileServiceWrapper {
 public:
  using IoErrorKind = orv::platform::IoErrorKind;
  using FileServiceWrapper::FileServiceWrapper;

  // The nth call (1-based) of that kind on a path containing pathPart fails
  // with error. A failing write first stores keepBytes of its buffer, as a
  // write cut short by the disk would.
  void FailNth(FileCall call, int nth, const std::string& pathPart = "",
               IoErrorKind error = IoErrorKind::kOther, size_t keepBytes = 0);
  // After budget more bytes written to paths containing pathPart, the disk is
  // full: the write that crosses it stores what fits, it and every later
  // write there fail with kNoSpace.
  void FillDiskAfter(uint64_t budget, const std::string& pathPart = "");
  // Removes every rule; the counts go on.
  void Heal();

  // Calls of that kind seen on paths containing pathPart, and how many failed.
  int Calls(FileCall call, const std::string& pathPart = "") const;
  int Failures() const;

  orv::platform::IoStatus OpenForWriting(const std::string& path, orv::platform::CreateMode mode,
                                         std::unique_ptr<orv::platform::WritableFile>* file) override;
  // Built from this service's own calls, so that each step can fail.
  orv::platform::IoStatus ReplaceFileAtomically(const std::string& path, const std::string& content) override;
  orv::platform::IoStatus RenameReplacing(const std::string& from, const std::string& to) override;

  // What the next call of that kind on path does: ok, or the failure (and for
  // a write the bytes of `length` to store first). Used by the file wrapper.
  orv::platform::IoStatus Decide(FileCall call, const std::string& path, size_t length, size_t* keepBytes);

 private:
  struct Rule {
    FileCall call;
    std::string pathPart;
    int nth;  // 0: a disk budget instead
    IoErrorKind error;
    size_t keepBytes;
    uint64_t budget;
    int seen;
  };
  struct Count {
    FileCall call;
    std::string path;
  };

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;   // guarded by mutex_
  std::vector<Count> calls_;  // guarded by mutex_
  int failures_ = 0;          // guarded by mutex_
};

}  // namespace orvtest
