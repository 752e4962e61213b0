/*
 * Moves bodies between the transport and memory or a range of an open file, hashing file bytes as
 * they pass. A source reads on from its position until Rewind sets position and digests back for a
 * resend. The file sink collects data in a block that WriteBlock puts into the file at each block
 * boundary, so Finish has to follow the last Write or the tail stays in memory.
 */
#include "oss/http/bodies.h"

#include <algorithm>
#include <cstring>

#include "oss/model/client_errors.h"
#include "oss/model/crc64.h"

namespace AlibabaCloud {
namespace OSS {

int64_t MemorySource::Read(char* buffer, size_t size, std::string*) {
  // position_ never passes the end, so the subtraction cannot wrap; at the end count is 0, which
  // reports the end of the body.
  size_t count = std::min(size, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, count);
  position_ += count;
  return static_cast<int64_t>(count);
}

int64_t FileRangeSource::Read(char* buffer, size_t size, std::string* error) {
  // The minimum is taken in 64 bits before narrowing, so a long remainder is not truncated where
  // size_t is smaller.
  size_t count = static_cast<size_t>(std::min<uint64_t>(size, length_ - position_));
  orv::platform::IoStatus status = file_->ReadAt(offset_ + position_, buffer, count);
  if (status.kind == orv::platform::IoErrorKind::kShortRead) {
    // The file shrank under us: sending fewer bytes than announced would
    // corrupt the object, so stop.
    *error = "local file " + path_ + " became shorter while it was being uploaded";
    return -1;
  }
  if (!status.ok()) {
    *error = FileError("read", path_, status).Message();
    return -1;
  }
  if (digest_ == BodyDigest::kCrc64AndMd5) md5_.Update(buffer, count);
  if (digest_ != BodyDigest::kNone) crc64_ = Crc64Update(crc64_, buffer, count);
  position_ += count;
  return static_cast<int64_t>(count);
}

bool FileRangeSource::Rewind() {
  position_ = 0;
  // The digests must restart with the position, or a resend would hash the earlier bytes twice.
  md5_.Reset();
  crc64_ = 0;
  return true;
}

// With a running MD5 this finalizes the stream, so it works once per pass. Otherwise it reads the
// range again through a local stream, leaving position_ and crc64_ untouched.
bool FileRangeSource::Md5Hex(std::string* hex, std::string* error) {
  if (digest_ != BodyDigest::kCrc64AndMd5) {
    Md5Stream md5;
    std::string buffer(256 * 1024, '\0');
    for (uint64_t done = 0; done < length_;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length_ - done));
      orv::platform::IoStatus status = file_->ReadAt(offset_ + done, &buffer[0], want);
      if (!status.ok()) {
        *error = status.kind == orv::platform::IoErrorKind::kShortRead
                     ? "local file " + path_ + " became shorter while it was being uploaded"
                     : FileError("read", path_, status).Message();
        return false;
      }
      md5.Update(buffer.data(), want);
      done += want;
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
  // Compared by subtraction so that nothing overflows; written_ never exceeds maxLength_. With a
  // limit of 100 and 90 taken, a chunk of 11 is refused whole.
  if (size > maxLength_ - written_) {
    *error = "the service sent more bytes than the requested range holds";
    return false;
  }
  if (digest_ != BodyDigest::kNone) crc64_ = Crc64Update(crc64_, data, size);
  written_ += size;
  if (block_.capacity() < kBlockBytes) block_.reserve(kBlockBytes);
  while (size > 0) {
    // The first block may be short, to reach alignment: starting at 1.5 MiB, blockEnd is 2 MiB and
    // room is 512 KiB; the next block has the full 1 MiB.
    const uint64_t blockEnd = ((offset_ + inFile_) / kBlockBytes + 1) * kBlockBytes;
    const size_t room = static_cast<size_t>(blockEnd - (offset_ + inFile_)) - block_.size();
    const size_t take = std::min(size, room);
    block_.append(data, take);
    data += take;
    size -= take;
    if (take == room && !WriteBlock(error)) return false;
  }
  return true;
}

bool FileRangeSink::Finish(std::string* error) { return block_.empty() || WriteBlock(error); }

bool FileRangeSink::WriteBlock(std::string* error) {
  std::unique_lock<std::mutex> turn;
  // The turn is held for the whole block and released on either return; without a shared mutex,
  // turn stays empty.
  if (writeTurn_ != nullptr) turn = std::unique_lock<std::mutex>(*writeTurn_);
  size_t done = 0;
  while (done < block_.size()) {
    const uint64_t at = offset_ + inFile_;
    // Ends each piece on a 64 KiB boundary: at 100000 the remainder is 34464, so the first piece
    // is at most 31072 bytes and ends at 131072.
    const size_t piece = std::min(block_.size() - done, static_cast<size_t>(kWriteBytes - at % kWriteBytes));
    orv::platform::IoStatus status = file_->WriteAt(at, block_.data() + done, piece);
    if (!status.ok()) {
      *error = FileError("write", path_, status).Message();
      return false;
    }
    // If a later piece fails, inFile_ has already moved while block_ is still full, so the sink
    // needs Restart before it is used again.
    inFile_ += piece;
    done += piece;
  }
  block_.clear();
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
