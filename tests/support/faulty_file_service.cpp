#include "faulty_file_service.h"

#include <algorithm>

namespace orvtest {
namespace {

using orv::platform::IoStatus;

// A status a test made up carries no system number; the service's text then
// names the kind.
IoStatus Injected(orv::platform::IoErrorKind kind) { return IoStatus::Error(kind, 0); }

class FaultyWritableFile : public WritableFileWrapper {
 public:
  FaultyWritableFile(FaultyFileService* service, std::string path,
                     std::unique_ptr<orv::platform::WritableFile> base)
      : WritableFileWrapper(std::move(base)), service_(service), path_(std::move(path)) {}

  IoStatus WriteAt(uint64_t offset, const char* data, size_t length) override {
    size_t keep = 0;
    IoStatus decided = service_->Decide(FileCall::kWrite, path_, length, &keep);
    if (decided.ok()) return base().WriteAt(offset, data, length);
    if (keep > 0) static_cast<void>(base().WriteAt(offset, data, std::min(keep, length)));
    return decided;
  }
  IoStatus Sync() override {
    size_t keep = 0;
    IoStatus decided = service_->Decide(FileCall::kSync, path_, 0, &keep);
    return decided.ok() ? base().Sync() : decided;
  }

 private:
  FaultyFileService* service_;
  std::string path_;
};

}  // namespace

void FaultyFileService::FailNth(FileCall call, int nth, const std::string& pathPart, IoErrorKind error,
                                size_t keepBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({call, pathPart, nth, error, keepBytes, 0, 0});
}

void FaultyFileService::FillDiskAfter(uint64_t budget, const std::string& pathPart) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({FileCall::kWrite, pathPart, 0, IoErrorKind::kNoSpace, 0, budget, 0});
}

void FaultyFileService::Heal() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

int FaultyFileService::Calls(FileCall call, const std::string& pathPart) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const Count& c) {
    return c.call == call && c.path.find(pathPart) != std::string::npos;
  }));
}

int FaultyFileService::Failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

IoStatus FaultyFileService::Decide(FileCall call, const std::string& path, size_t length, size_t* keepBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back({call, path});
  *keepBytes = 0;
  for (Rule& rule : rules_) {
    if (rule.call != call || path.find(rule.pathPart) == std::string::npos) continue;
    if (rule.nth == 0) {
      if (length <= rule.budget) {
        rule.budget -= length;
        continue;
      }
      *keepBytes = static_cast<size_t>(rule.budget);
      rule.budget = 0;
      ++failures_;
      return Injected(rule.error);
    }
    if (++rule.seen == rule.nth) {
      *keepBytes = rule.keepBytes;
      ++failures_;
      return Injected(rule.error);
    }
  }
  return IoStatus::Ok();
}

IoStatus FaultyFileService::OpenForWriting(const std::string& path, orv::platform::CreateMode mode,
                                           std::unique_ptr<orv::platform::WritableFile>* file) {
  size_t keep = 0;
  IoStatus decided = Decide(FileCall::kCreate, path, 0, &keep);
  if (!decided.ok()) return decided;
  std::unique_ptr<orv::platform::WritableFile> opened;
  IoStatus status = base().OpenForWriting(path, mode, &opened);
  if (!status.ok()) return status;
  *file = std::make_unique<FaultyWritableFile>(this, path, std::move(opened));
  return IoStatus::Ok();
}

IoStatus FaultyFileService::ReplaceFileAtomically(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".tmp";
  std::unique_ptr<orv::platform::WritableFile> file;
  IoStatus status = OpenForWriting(temporary, orv::platform::CreateMode::kCreateOrTruncate, &file);
  if (!status.ok()) return status;
  status = file->WriteAt(0, content.data(), content.size());
  if (status.ok()) status = file->Sync();
  file.reset();
  if (status.ok()) status = RenameReplacing(temporary, path);
  if (!status.ok()) static_cast<void>(base().Remove(temporary));
  return status;
}

IoStatus FaultyFileService::RenameReplacing(const std::string& from, const std::string& to) {
  size_t keep = 0;
  // A rename is matched by where it goes: the checkpoint or the target.
  IoStatus decided = Decide(FileCall::kRename, to, 0, &keep);
  return decided.ok() ? base().RenameReplacing(from, to) : decided;
}

}  // namespace orvtest
