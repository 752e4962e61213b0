#pragma once

// Request bodies and response sinks over memory and over a range of an open
// file. File bodies stream chunk by chunk at offsets, so memory does not grow
// with the part size, and hash what they move on the way.

#include <cstdint>
#include <mutex>
#include <string>

#include "oss/auth/digest.h"
#include "oss/http/transport.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

class MemorySource : public BodySource {
 public:
  explicit MemorySource(const std::string& data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  int64_t Read(char* buffer, size_t size, std::string* error) override;
  bool Rewind() override {
    position_ = 0;
    return true;
  }

 private:
  const std::string& data_;
  size_t position_ = 0;
};

// What a file body or sink keeps over the bytes it moves. CRC-64 costs a few
// hundredths of a second per GiB and is what the service answers for an
// upload; MD5 (checked against the ETag) costs over a second per GiB, so it
// is kept only for a service seen to answer without CRC-64.
enum class BodyDigest { kCrc64, kCrc64AndMd5, kNone };

// [offset, offset + length) of file (not owned; must outlive the source).
class FileRangeSource : public BodySource {
 public:
  FileRangeSource(orv::platform::ReadableFile* file, const std::string& pathForMessages, uint64_t offset,
                  uint64_t length, BodyDigest digest)
      : file_(file), path_(pathForMessages), offset_(offset), length_(length), digest_(digest) {}
  uint64_t Size() const override { return length_; }
  int64_t Read(char* buffer, size_t size, std::string* error) override;
  bool Rewind() override;

  BodyDigest Digest() const { return digest_; }
  uint64_t Crc64() const { return crc64_; }  // of what was read (not with kNone)
  // Upper-case hex MD5 of the range: of what was read with kCrc64AndMd5 (once,
  // at the end), else read again from the file. False with *error when the
  // file cannot be read.
  bool Md5Hex(std::string* hex, std::string* error);

 private:
  orv::platform::ReadableFile* file_;
  std::string path_;
  uint64_t offset_;
  uint64_t length_;
  BodyDigest digest_;
  uint64_t position_ = 0;
  Md5Stream md5_;
  uint64_t crc64_ = 0;
};

class MemorySink : public BodySink {
 public:
  explicit MemorySink(std::string* out) : out_(out) {}
  bool Write(const char* data, size_t size, std::string* error) override;

 private:
  std::string* out_;
};

// Writes the response body at fileOffset onward in file (not owned; must
// outlive the sink) and refuses to write more than maxLength bytes (a range
// answer that is too long would overwrite the next part). Unless kNone,
// keeps the CRC-64 of what it wrote. Finish writes what is still gathered;
// only the bytes before it are sure to be in the file.
//
// The bytes gather in a block that ends on a multiple of kBlockBytes in the
// file; a full block goes out as writes of kWriteBytes, each ending on a
// multiple of kWriteBytes. The page cache sizes the memory it takes for a
// write by the write's length and alignment: the network's chunks (odd sizes
// at odd offsets) cost it a small page at a time, and writes of a megabyte
// ask for contiguous megabytes, which a machine that hands its free memory
// back to a hypervisor gives out only after faulting in and clearing each
// page of them, at several times the CPU of the rest of the transfer.
// Aligned 64 KiB writes cost neither.
//
// With a writeTurn (shared by every sink of one file), a block is written
// holding the turn, so parallel parts never write the file at once:
// concurrent writes to one file queue on its inode lock in the kernel, and
// the spinning there cost several times the CPU of the transfer itself.
class FileRangeSink : public BodySink {
 public:
  static constexpr size_t kBlockBytes = 1 << 20;
  static constexpr size_t kWriteBytes = 64 * 1024;

  FileRangeSink(orv::platform::WritableFile* file, const std::string& pathForMessages, uint64_t fileOffset,
                uint64_t maxLength, BodyDigest digest, std::mutex* writeTurn = nullptr)
      : file_(file),
        path_(pathForMessages),
        offset_(fileOffset),
        maxLength_(maxLength),
        digest_(digest),
        writeTurn_(writeTurn) {}
  bool Write(const char* data, size_t size, std::string* error) override;
  // Writes what the block still holds; false with *error when the file refuses.
  bool Finish(std::string* error);

  // Bytes taken so far, written or still in the block.
  uint64_t Written() const { return written_; }
  uint64_t Crc64() const { return crc64_; }
  void Restart() {
    written_ = 0;
    inFile_ = 0;
    crc64_ = 0;
    block_.clear();
  }

 private:
  // Writes the block at offset_ + inFile_, moves inFile_ on and empties it.
  bool WriteBlock(std::string* error);

  orv::platform::WritableFile* file_;
  std::string path_;
  uint64_t offset_;
  uint64_t maxLength_;
  BodyDigest digest_;
  std::mutex* writeTurn_;
  uint64_t written_ = 0;  // taken: inFile_ + block_.size()
  uint64_t inFile_ = 0;
  uint64_t crc64_ = 0;
  std::string block_;  // the bytes after offset_ + inFile_, not yet in the file
};

}  // namespace OSS
}  // namespace AlibabaCloud
