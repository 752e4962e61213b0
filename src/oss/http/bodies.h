#pragma once

// Request bodies and response sinks over memory and over a range of an open
// file. File bodies stream chunk by chunk at offsets, so memory does not grow
// with the part size, and hash what they move on the way.

#include <cstdint>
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
// is kept only while the service has not been seen to answer with CRC-64.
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
// keeps the CRC-64 of what it wrote.
class FileRangeSink : public BodySink {
 public:
  FileRangeSink(orv::platform::WritableFile* file, const std::string& pathForMessages, uint64_t fileOffset,
                uint64_t maxLength, BodyDigest digest)
      : file_(file), path_(pathForMessages), offset_(fileOffset), maxLength_(maxLength), digest_(digest) {}
  bool Write(const char* data, size_t size, std::string* error) override;

  uint64_t Written() const { return written_; }
  uint64_t Crc64() const { return crc64_; }
  void Restart() {
    written_ = 0;
    crc64_ = 0;
  }

 private:
  orv::platform::WritableFile* file_;
  std::string path_;
  uint64_t offset_;
  uint64_t maxLength_;
  BodyDigest digest_;
  uint64_t written_ = 0;
  uint64_t crc64_ = 0;
};

}  // namespace OSS
}  // namespace AlibabaCloud
