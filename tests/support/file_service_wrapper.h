#pragma once

// Bases for test doubles of the file service: every call goes to the wrapped
// service or file, so a double overrides only the calls it changes and a
// call added to the interface later reaches the real service by default.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "platform/file_service.h"

namespace orvtest {

class WritableFileWrapper : public orv::platform::WritableFile {
 public:
  explicit WritableFileWrapper(std::unique_ptr<orv::platform::WritableFile> base) : base_(std::move(base)) {}

  orv::platform::IoStatus ReadAt(uint64_t offset, char* buffer, size_t length) override {
    return base_->ReadAt(offset, buffer, length);
  }
  orv::platform::IoStatus Identity(orv::platform::FileIdentity* identity) override {
    return base_->Identity(identity);
  }
  orv::platform::IoStatus WriteAt(uint64_t offset, const char* data, size_t length) override {
    return base_->WriteAt(offset, data, length);
  }
  orv::platform::IoStatus Resize(uint64_t length) override { return base_->Resize(length); }
  orv::platform::IoStatus Sync() override { return base_->Sync(); }
  void HintWriteBack(uint64_t offset, uint64_t length) override { base_->HintWriteBack(offset, length); }

 protected:
  orv::platform::WritableFile& base() { return *base_; }

 private:
  std::unique_ptr<orv::platform::WritableFile> base_;
};

class FileServiceWrapper : public orv::platform::FileService {
 public:
  explicit FileServiceWrapper(orv::platform::FileService& base = orv::platform::FileService::Default())
      : base_(base) {}

  orv::platform::IoStatus OpenForReading(const std::string& path,
                                         std::unique_ptr<orv::platform::ReadableFile>* file) override {
    return base_.OpenForReading(path, file);
  }
  orv::platform::IoStatus OpenForWriting(const std::string& path, orv::platform::CreateMode mode,
                                         std::unique_ptr<orv::platform::WritableFile>* file) override {
    return base_.OpenForWriting(path, mode, file);
  }
  orv::platform::IoStatus ReplaceFileAtomically(const std::string& path, const std::string& content) override {
    return base_.ReplaceFileAtomically(path, content);
  }
  orv::platform::IoStatus RenameReplacing(const std::string& from, const std::string& to) override {
    return base_.RenameReplacing(from, to);
  }
  orv::platform::IoStatus ReadSmallFile(const std::string& path, size_t maxBytes, std::string* content) override {
    return base_.ReadSmallFile(path, maxBytes, content);
  }
  orv::platform::IoStatus Remove(const std::string& path) override { return base_.Remove(path); }
  orv::platform::IoStatus MakeFolders(const std::string& path) override { return base_.MakeFolders(path); }
  orv::platform::IoStatus QueryIdentity(const std::string& path, bool followLinks,
                                        orv::platform::FileIdentity* identity) override {
    return base_.QueryIdentity(path, followLinks, identity);
  }
  std::string AbsolutePath(const std::string& path) override { return base_.AbsolutePath(path); }
  bool UtcTime(int64_t secondsSinceEpoch, std::tm* out) override { return base_.UtcTime(secondsSinceEpoch, out); }
  std::string ErrorText(const orv::platform::IoStatus& status) override { return base_.ErrorText(status); }

 protected:
  orv::platform::FileService& base() { return base_; }

 private:
  orv::platform::FileService& base_;
};

}  // namespace orvtest
