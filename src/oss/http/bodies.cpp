#include "oss/http/bodies.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "oss/model/client_errors.h"
#include "oss/model/crc64.h"

namespace AlibabaCloud {
namespace OSS {

int64_t MemorySource::Read(char* buffer, size_t size, std::string*) {
  size_t count = std::min(size, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, count);
  position_ += count;
  return static_cast<int64_t>(count);
}

int64_t FileRangeSource::Read(char* buffer, size_t size, std::string* error) {
  size_t count = static_cast<size_t>(std::min<uint64_t>(size, length_ - position_));
  size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd_, buffer + done, count - done, static_cast<off_t>(offset_ + position_ + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = FileError("read", path_, errno).Message();
      return -1;
    }
    if (got == 0) {
      // The file shrank under us: sending fewer bytes than announced would
      // corrupt the object, so stop.
      *error = "local file " + path_ + " became shorter while it was being uploaded";
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  if (digest_ == BodyDigest::kCrc64AndMd5) md5_.Update(buffer, count);
  if (digest_ != BodyDigest::kNone) crc64_ = Crc64Update(crc64_, buffer, count);
  position_ += count;
  return static_cast<int64_t>(count);
}

bool FileRangeSource::Rewind() {
  position_ = 0;
  md5_.Reset();
  crc64_ = 0;
  return true;
}

bool FileRangeSource::Md5Hex(std::string* hex, std::string* error) {
  if (digest_ != BodyDigest::kCrc64AndMd5) {
    Md5Stream md5;
    std::string buffer(256 * 1024, '\0');
    for (uint64_t done = 0; done < length_;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length_ - done));
      ssize_t got = ::pread(fd_, &buffer[0], want, static_cast<off_t>(offset_ + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *error = got < 0 ? FileError("read", path_, errno).Message()
                         : "local file " + path_ + " became shorter while it was being uploaded";
        return false;
      }
      md5.Update(buffer.data(), static_cast<size_t>(got));
      done += static_cast<uint64_t>(got);
    }
    auto digest = md5.Finish();
    *hex = HexEncode(digest.data(), digest.size(), true);
    return true;
  }
  auto digest = md5_.Finish();
  *hex = HexEncode(digest.data(), digest.size(), true);
  return true;
}

bool MemorySink::Write(const char* data, size_t size, std::string*) {
  out_->append(data, size);
  return true;
}

bool FileRangeSink::Write(const char* data, size_t size, std::string* error) {
  if (size > maxLength_ - written_) {
    *error = "the service sent more bytes than the requested range holds";
    return false;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t put = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(offset_ + written_ + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      *error = FileError("write", path_, errno).Message();
      return false;
    }
    done += static_cast<size_t>(put);
  }
  if (digest_ != BodyDigest::kNone) crc64_ = Crc64Update(crc64_, data, size);
  written_ += size;
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
