#include "oss/transfer/checkpoint_log.h"

#include "oss/model/client_errors.h"

namespace AlibabaCloud {
namespace OSS {

bool CheckpointLog::Start(orv::platform::FileService& files, const std::string& path,
                          const std::string& document, OssError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset();
  if (!WriteFileAtomically(files, path, document, error)) return false;
  orv::platform::IoStatus status =
      files.OpenForWriting(path, orv::platform::CreateMode::kOpenExisting, &file_);
  if (!status.ok()) {
    file_.reset();
    *error = FileError("open", path, status);
    return false;
  }
  path_ = path;
  key_ = RecordKeyOf(document);
  end_ = document.size();
  return true;
}

void CheckpointLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset();
}

bool CheckpointLog::Started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

bool CheckpointLog::AppendLine(const std::string& line, OssError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return true;
  // A failed write does not move end_: the next record overwrites what it
  // left, so a torn piece never turns into a line of its own.
  orv::platform::IoStatus status = file_->WriteAt(end_, line.data(), line.size());
  if (!status.ok()) {
    *error = FileError("write", path_, status);
    return false;
  }
  end_ += line.size();
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
