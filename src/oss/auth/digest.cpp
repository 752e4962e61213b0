/*
 * Hashing and text encoding for the client layer: the one-shot functions hand a whole buffer to
 * OpenSSL, while Md5Stream keeps an OpenSSL context between calls so that data can arrive in
 * pieces. The one-shot MD5 helpers run through that same stream, Update and then Finish, and pass
 * the raw digest to one of the two encoders. A null context, a failed HMAC and a failed SHA-256
 * all surface as std::bad_alloc.
 */
#include "oss/auth/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <new>
#include <stdexcept>

namespace AlibabaCloud {
namespace OSS {

std::string Base64Encode(const void* data, size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  // Four characters for each started group of three bytes: length 4 reserves (4 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < length because length - 2 would wrap around for lengths 0 and 1.
  for (; i + 2 < length; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over: its 8 bits are padded with zeros to two characters, so "M" (0x4D) gives
  // indexes 19 and 16, "TQ==".
  if (i + 1 == length) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == length) {
    // Two bytes left over fill three characters, the last one padded with two zero bits: "Ma"
    // gives "TWE=".
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string HexEncode(const void* data, size_t length, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string HmacSha1(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
           &macLength) == nullptr) {
    throw std::bad_alloc();  // the only way HMAC fails with valid inputs
  }
  // The length is passed explicitly because the raw MAC may contain zero bytes.
  return std::string(reinterpret_cast<char*>(mac), macLength);
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
  return HexEncode(digest, digestLength, false);
}

struct Md5Stream::Context {
  EVP_MD_CTX* ctx = nullptr;
};

Md5Stream::Md5Stream() : context_(new Context) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) throw std::bad_alloc();
  Reset();
}

// The OpenSSL context is freed here, while context_ still points to its holder; the unique_ptr
// deletes the holder afterwards.
Md5Stream::~Md5Stream() { EVP_MD_CTX_free(context_->ctx); }

void Md5Stream::Reset() { EVP_DigestInit_ex(context_->ctx, EVP_md5(), nullptr); }

void Md5Stream::Update(const void* data, size_t length) { EVP_DigestUpdate(context_->ctx, data, length); }

std::array<unsigned char, 16> Md5Stream::Finish() {
  std::array<unsigned char, 16> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  return digest;
}

std::string Md5Base64(const std::string& data) {
  Md5Stream md5;
  md5.Update(data.data(), data.size());
  auto digest = md5.Finish();
  return Base64Encode(digest.data(), digest.size());
}

std::string Md5HexUpper(const std::string& data) {
  Md5Stream md5;
  md5.Update(data.data(), data.size());
  auto digest = md5.Finish();
  return HexEncode(digest.data(), digest.size(), true);
}

}  // namespace OSS
}  // namespace AlibabaCloud
