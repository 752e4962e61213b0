#pragma once

// A file service that can lose what was never synced, as a power cut does:
// bytes written after a file's last Sync either vanish (the file is cut back
// to its synced length) or stay as zeros (the length reached the disk, the
// data did not). What a sync or an atomic replace put on the disk stays.
//
//   orvtest::PowerCutFileService files;
//   ... write through files ...
//   ASSERT_TRUE(files.CutPower(orvtest::LostWrites::kZeroed));
//
// Thread-safe; cut the power once the writers have stopped.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "file_service_wrapper.h"

namespace orvtest {

enum class LostWrites {
  kCut,     // the file ends where its last sync left it
  kZeroed,  // the file keeps its length; the unsynced bytes read as zeros
};

class PowerCutFileService : public FileServiceWrapper {
 public:
  using FileServiceWrapper::FileServiceWrapper;

  // Every file written since its last sync loses those writes; later writes
  // and syncs count from there. False when a file could not be set back.
  bool CutPower(LostWrites lost);

  orv::platform::IoStatus OpenForWriting(const std::string& path, orv::platform::CreateMode mode,
                                         std::unique_ptr<orv::platform::WritableFile>* file) override;
  orv::platform::IoStatus ReplaceFileAtomically(const std::string& path, const std::string& content) override;
  orv::platform::IoStatus RenameReplacing(const std::string& from, const std::string& to) override;
  orv::platform::IoStatus Remove(const std::string& path) override;

  // Called by the files this service opened.
  void Wrote(const std::string& path, uint64_t end);
  void Resized(const std::string& path, uint64_t length);
  void Synced(const std::string& path);

 private:
  struct Extent {
    uint64_t synced = 0;  // the length the disk holds for sure
    uint64_t end = 0;     // the length the writes made
  };

  std::mutex mutex_;
  std::map<std::string, Extent> files_;  // guarded by mutex_
};

}  // namespace orvtest
