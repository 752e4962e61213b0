// Checkpoints built from arbitrary bytes, as the engines build them from a
// local path and from what the service answered (ETags, upload ids, dates):
// every one writes out without throwing and reads back field for field,
// its part records included. The input is a run of fields, each one length
// byte and then that many bytes, so that every byte value can appear.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "oss/transfer/checkpoint.h"

namespace {

using namespace AlibabaCloud::OSS;

void Check(bool condition) {
  if (!condition) std::abort();
}

class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  std::string Next() {
    if (at_ >= size_) return std::string();
    // The length byte is consumed first: what remains is counted after it.
    const size_t wanted = data_[at_++];
    const size_t length = std::min(wanted, size_ - at_);
    std::string field(reinterpret_cast<const char*>(data_) + at_, length);
    at_ += length;
    return field;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

uint32_t Seed(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

template <typename Checkpoint, typename Part>
Checkpoint WrittenAndReadBack(const Checkpoint& checkpoint, const Part& recorded) {
  const std::string document = SerializeCheckpoint(checkpoint);
  Checkpoint back;
  std::string why;
  Check(ParseCheckpoint(document + SerializePartRecord(RecordKeyOf(document), recorded), &back, &why));
  return back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FieldReader fields(data, size);
  orvtest::Steps numbers(Seed(data, size));

  UploadCheckpoint upload;
  upload.bucket = fields.Next();
  upload.key = fields.Next();
  upload.filePath = fields.Next();
  upload.uploadId = "u" + fields.Next();  // never empty, as the service's never is
  upload.partSize = 1 + numbers.Next(1u << 30);
  upload.file.size = numbers.Next(~0u);
  upload.file.modifiedNs = static_cast<int64_t>(numbers.Next(~0u)) - (1 << 30);
  upload.parts.push_back({1, upload.partSize, fields.Next(), numbers.Next(~0u), numbers.Next(2) == 0});
  const UploadCheckpoint::Part uploadRecord{2, upload.partSize, fields.Next(), numbers.Next(~0u), true};
  const UploadCheckpoint upBack = WrittenAndReadBack(upload, uploadRecord);
  Check(upBack.bucket == upload.bucket && upBack.key == upload.key && upBack.filePath == upload.filePath &&
        upBack.uploadId == upload.uploadId && upBack.partSize == upload.partSize &&
        upBack.file.size == upload.file.size && upBack.file.modifiedNs == upload.file.modifiedNs);
  Check(upBack.parts.size() == 2 && upBack.parts[0].eTag == upload.parts[0].eTag &&
        upBack.parts[0].hasCrc64 == upload.parts[0].hasCrc64 && upBack.parts[1].eTag == uploadRecord.eTag &&
        upBack.parts[1].crc64 == uploadRecord.crc64);

  DownloadCheckpoint download;
  download.bucket = fields.Next();
  download.key = fields.Next();
  download.targetPath = fields.Next();
  download.eTag = fields.Next();
  download.lastModified = fields.Next();
  download.partSize = 1 + numbers.Next(1u << 30);
  download.objectSize = numbers.Next(~0u);
  const DownloadCheckpoint::Part downloadRecord{numbers.Next(10000), numbers.Next(~0u), true};
  const DownloadCheckpoint downBack = WrittenAndReadBack(download, downloadRecord);
  Check(downBack.bucket == download.bucket && downBack.key == download.key &&
        downBack.targetPath == download.targetPath && downBack.eTag == download.eTag &&
        downBack.lastModified == download.lastModified && downBack.partSize == download.partSize &&
        downBack.objectSize == download.objectSize);
  Check(downBack.parts.size() == 1 && downBack.parts[0].index == downloadRecord.index &&
        downBack.parts[0].crc64 == downloadRecord.crc64);
  return 0;
}
