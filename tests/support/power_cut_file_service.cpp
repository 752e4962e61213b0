/*
 * Tracks two lengths per path, the synced one and the written one, and on a power cut drops or
 * zeroes the tail between them. Files opened here are wrapped: each write, resize or sync goes to
 * the base file first and is then reported to the service's table. Replacing, renaming and
 * removing keep that table in step with the names. CutPower then walks the table and alters the
 * real files through the base service.
 */
#include "power_cut_file_service.h"

#include <algorithm>
#include <vector>

namespace orvtest {
namespace {

using orv::platform::IoStatus;

// Holds a plain pointer to the service and reports to it under the path given at opening, so the
// service must outlive the file.
class PowerCutWritableFile : public WritableFileWrapper {
 public:
  PowerCutWritableFile(PowerCutFileService* service, std::string path,
                       std::unique_ptr<orv::platform::WritableFile> base)
      : WritableFileWrapper(std::move(base)), service_(service), path_(std::move(path)) {}

  IoStatus WriteAt(uint64_t offset, const char* data, size_t length) override {
    IoStatus status = base().WriteAt(offset, data, length);
    // A failed write may still have stored some of it: count it all as unsynced.
    service_->Wrote(path_, offset + length);
    return status;
  }
  IoStatus Resize(uint64_t length) override {
    IoStatus status = base().Resize(length);
    if (status.ok()) service_->Resized(path_, length);
    return status;
  }
  IoStatus Sync() override {
    IoStatus status = base().Sync();
    // A failed sync promises nothing, so the tail stays counted as unsynced.
    if (status.ok()) service_->Synced(path_);
    return status;
  }

 private:
  PowerCutFileService* service_;
  std::string path_;
};

}  // namespace

IoStatus PowerCutFileService::OpenForWriting(const std::string& path, orv::platform::CreateMode mode,
                                             std::unique_ptr<orv::platform::WritableFile>* file) {
  std::unique_ptr<orv::platform::WritableFile> opened;
  IoStatus status = base().OpenForWriting(path, mode, &opened);
  if (!status.ok()) return status;
  Extent extent;
  if (mode == orv::platform::CreateMode::kOpenExisting) {
    // What was there before this service saw it is taken as on the disk.
    orv::platform::FileIdentity identity;
    if (opened->Identity(&identity).ok()) extent.synced = extent.end = identity.size;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = files_.find(path);
    // A known file opened again keeps its record. With 100 bytes synced of 150, taking the
    // measured size would count the last 50 as synced and a cut would spare them.
    if (mode != orv::platform::CreateMode::kOpenExisting || known == files_.end()) files_[path] = extent;
  }
  *file = std::make_unique<PowerCutWritableFile>(this, path, std::move(opened));
  return IoStatus::Ok();
}

IoStatus PowerCutFileService::ReplaceFileAtomically(const std::string& path, const std::string& content) {
  IoStatus status = base().ReplaceFileAtomically(path, content);
  if (status.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[path] = Extent{content.size(), content.size()};
  }
  return status;
}

IoStatus PowerCutFileService::RenameReplacing(const std::string& from, const std::string& to) {
  IoStatus status = base().RenameReplacing(from, to);
  if (status.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto moved = files_.find(from);
    if (moved != files_.end()) {
      // The unsynced tail moves along with the file: a rename does not sync it.
      files_[to] = moved->second;
      files_.erase(moved);
    } else {
      // The old record describes the file just replaced; kept, it would apply the wrong lengths to
      // the new one.
      files_.erase(to);
    }
  }
  return status;
}

IoStatus PowerCutFileService::Remove(const std::string& path) {
  IoStatus status = base().Remove(path);
  if (status.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.erase(path);
  }
  return status;
}

void PowerCutFileService::Wrote(const std::string& path, uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  Extent& extent = files_[path];
  // A write inside the file does not shorten it: with end at 100, 10 bytes written at 20 leave end
  // at 100.
  extent.end = std::max(extent.end, end);
}

void PowerCutFileService::Resized(const std::string& path, uint64_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  Extent& extent = files_[path];
  extent.end = length;
  // Shrinking from 100 synced bytes to 60 leaves 60 synced; growing to 150 keeps 100, so the added
  // 50 count as unsynced.
  extent.synced = std::min(extent.synced, length);
}

void PowerCutFileService::Synced(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Extent& extent = files_[path];
  extent.synced = extent.end;
}

bool PowerCutFileService::CutPower(LostWrites lost) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool all = true;
  for (auto& [path, extent] : files_) {
    if (extent.end <= extent.synced) continue;
    std::unique_ptr<orv::platform::WritableFile> file;
    // Opened through the base, as this class's own OpenForWriting would lock mutex_ again while it
    // is held here.
    IoStatus status = base().OpenForWriting(path, orv::platform::CreateMode::kOpenExisting, &file);
    if (status.ok() && lost == LostWrites::kCut) {
      // With 100 bytes synced of 150, kCut resizes the file to 100, while the other branch writes
      // 50 zeros at offset 100.
      status = file->Resize(extent.synced);
      extent.end = extent.synced;
    } else if (status.ok()) {
      const std::vector<char> zeros(static_cast<size_t>(extent.end - extent.synced), '\0');
      status = file->WriteAt(extent.synced, zeros.data(), zeros.size());
    }
    if (status.ok()) status = file->Sync();
    // One failure does not stop the loop; the remaining files are still set back.
    all = all && status.ok();
    extent.synced = extent.end;
  }
  return all;
}

}  // namespace orvtest
