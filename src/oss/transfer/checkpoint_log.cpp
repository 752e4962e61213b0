#include "oss/transfer/checkpoint_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "oss/model/client_errors.h"

namespace AlibabaCloud {
namespace OSS {

bool CheckpointLog::Start(const std::string& path, const std::string& document, OssError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_.Reset();
  if (!WriteFileAtomically(path, document, error)) return false;
  int raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) {
    *error = FileError("open", path, errno);
    return false;
  }
  fd_ = UniqueFd(raw);
  path_ = path;
  key_ = RecordKeyOf(document);
  end_ = document.size();
  return true;
}

void CheckpointLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  fd_.Reset();
}

bool CheckpointLog::AppendLine(const std::string& line, OssError* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!fd_.Valid()) return true;
  // A failed write does not move end_: the next record overwrites what it
  // left, so a torn piece never turns into a line of its own.
  for (size_t done = 0; done < line.size();) {
    ssize_t put = ::pwrite(fd_.Get(), line.data() + done, line.size() - done, static_cast<off_t>(end_ + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      *error = FileError("write", path_, put < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<size_t>(put);
  }
  end_ += line.size();
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
