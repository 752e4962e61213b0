#pragma once

// Digests the layer needs: MD5 (ETags, Content-MD5), SHA-256 (checkpoint
// digests and names), HMAC-SHA1 (request signatures), and Base64.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace AlibabaCloud {
namespace OSS {

std::string Base64Encode(const void* data, size_t length);
std::string HexEncode(const void* data, size_t length, bool upperCase);

// Raw 20-byte HMAC-SHA1 of message under key.
std::string HmacSha1(const std::string& key, const std::string& message);
std::string Sha256Hex(const std::string& data);

// Incremental MD5; lives in an OpenSSL digest context that it owns.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void Reset();
  void Update(const void* data, size_t length);
  // 16 raw bytes; the stream must be Reset before further use.
  std::array<unsigned char, 16> Finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string Md5Base64(const std::string& data);
std::string Md5HexUpper(const std::string& data);

}  // namespace OSS
}  // namespace AlibabaCloud
