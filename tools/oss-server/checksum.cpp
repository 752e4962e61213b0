#include "checksum.h"

#include <openssl/evp.h>

#ifdef ORV_SERVER_HAVE_ISAL
#include <isa-l/crc64.h>
#endif

#include <array>
#include <new>

namespace orvserver {
namespace {

constexpr uint64_t kCrc64Poly = 0xC96C5795D7870F42ULL;

// Slice-by-8 tables: one table lookup per byte would cap a single upload at
// a few hundred MB/s, below what loopback transfers reach.
struct Crc64Tables {
  std::array<std::array<uint64_t, 256>, 8> t;
  Crc64Tables() {
    for (int i = 0; i < 256; ++i) {
      uint64_t c = static_cast<uint64_t>(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrc64Poly : c >> 1;
      t[0][i] = c;
    }
    for (int i = 0; i < 256; ++i) {
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const Crc64Tables& tables() {
  static const Crc64Tables kTables;
  return kTables;
}

// Polynomials mod P in the reflected bit order the CRC uses: the top bit is
// x^0, the lowest x^63.
constexpr uint64_t kXPower0 = 1ULL << 63;

uint64_t multiplyModP(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  for (uint64_t m = kXPower0; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kCrc64Poly : b >> 1;  // b *= x
  }
  return product;
}

// x^(2^k) mod P for k = 0..66, enough for x^(8n) with any 64-bit byte count n.
struct XPowers {
  std::array<uint64_t, 67> p;
  XPowers() {
    p[0] = kXPower0 >> 1;  // x^1
    for (size_t k = 1; k < p.size(); ++k) p[k] = multiplyModP(p[k - 1], p[k - 1]);
  }
};

const XPowers& xPowers() {
  static const XPowers kPowers;
  return kPowers;
}

}  // namespace

uint64_t crc64UpdatePortable(uint64_t crc, const void* data, size_t size) {
  const auto& t = tables().t;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint64_t c = ~crc;
  while (size >= 8) {
    uint64_t v = static_cast<uint64_t>(p[0]) | static_cast<uint64_t>(p[1]) << 8 |
                 static_cast<uint64_t>(p[2]) << 16 | static_cast<uint64_t>(p[3]) << 24 |
                 static_cast<uint64_t>(p[4]) << 32 | static_cast<uint64_t>(p[5]) << 40 |
                 static_cast<uint64_t>(p[6]) << 48 | static_cast<uint64_t>(p[7]) << 56;
    c ^= v;
    c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][(c >> 24) & 0xFF] ^
        t[3][(c >> 32) & 0xFF] ^ t[2][(c >> 40) & 0xFF] ^ t[1][(c >> 48) & 0xFF] ^ t[0][c >> 56];
    p += 8;
    size -= 8;
  }
  while (size-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint64_t crc64Update(uint64_t crc, const void* data, size_t size) {
#ifdef ORV_SERVER_HAVE_ISAL
  // The same CRC with carry-less multiplies: about ten times the table code,
  // which alone took a sixth of the server's CPU per uploaded byte.
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), size);
#else
  return crc64UpdatePortable(crc, data, size);
#endif
}

uint64_t crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB) {
  // The all-ones start and final XOR cancel out between the two halves, so
  // only crcA has to be moved past lengthB zero bytes: times x^(8 lengthB).
  const auto& powers = xPowers().p;
  uint64_t shift = kXPower0;
  for (size_t k = 3; lengthB != 0; lengthB >>= 1, ++k)
    if (lengthB & 1) shift = multiplyModP(powers[k], shift);
  return multiplyModP(shift, crcA) ^ crcB;
}

struct Md5::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Md5::Md5() : impl_(new Impl) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(impl_->ctx);
    throw std::bad_alloc();
  }
}

Md5::~Md5() { EVP_MD_CTX_free(impl_->ctx); }

void Md5::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Md5::finishRaw() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hexUpper(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string base64Encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool base64Decode(const std::string& text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  std::string buf(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&buf[0]),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes; drop them.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  buf.resize(len);
  *out = std::move(buf);
  return true;
}

}  // namespace orvserver
