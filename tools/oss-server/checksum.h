// Running digests the server returns with every object: MD5 for the ETag and
// CRC-64/XZ for x-oss-hash-crc64ecma. Both are fed chunk by chunk so a body
// never has to sit in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvserver {

// CRC-64/XZ: reflected polynomial 0xC96C5795D7870F42, register and final XOR
// all ones. crc64Update(0, ...) starts a fresh value, and passing a previous
// result continues it, so CRC(a || b) == crc64Update(crc64Update(0, a), b).
uint64_t crc64Update(uint64_t crc, const void* data, size_t size);
// The same from this file's own tables; crc64Update uses ISA-L's CRC-64
// where the build has it, and this where it does not.
uint64_t crc64UpdatePortable(uint64_t crc, const void* data, size_t size);
// CRC(a || b) from crcA = CRC(a), crcB = CRC(b) and the length of b alone, in
// O(log lengthB) steps: a multipart object's checksum comes from its parts'
// checksums without reading the object again.
uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB);

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, size_t size);
  // Raw 16-byte digest; the object is spent afterwards.
  std::string finishRaw();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string hexUpper(const std::string& bytes);
std::string base64Encode(const std::string& bytes);
// Returns false on characters outside the Base64 alphabet.
bool base64Decode(const std::string& text, std::string* out);

}  // namespace orvserver
