/*
 * Makes repeatable fixture data, puts it on disk and hashes it with OpenSSL's MD5. Both
 * random-file writers go through generate, which fills one buffer, writes it and feeds the same
 * bytes to the digest in a single pass. randomBytes uses the same generator, so an equal seed and
 * size give equal bytes in memory and on disk. A fixture that cannot be written fails the running
 * test, while the read helpers only return an empty string.
 */
#include "test_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

#include "portable.h"

namespace orvtest {
namespace {

std::string toHex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0xF]);
  }
  return out;
}

// A small, fast generator so multi-GiB fixtures do not dominate test time.
class ByteStream {
 public:
  // The seed reaches only the low 32 bits, and the constant's upper half is not zero, so the state
  // can never start at zero. From zero the shifts and xors in fill would yield zeros for ever.
  explicit ByteStream(uint32_t seed) : state_(0x9E3779B97F4A7C15ULL ^ seed) {}
  void fill(char* p, size_t n) {
    while (n > 0) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      // Each step gives eight bytes, lowest first, and a shorter tail throws the rest of its step
      // away. Split calls therefore match one long call only if every call but the last asks for a
      // multiple of eight.
      size_t k = std::min<size_t>(n, 8);
      for (size_t i = 0; i < k; ++i) p[i] = static_cast<char>(state_ >> (8 * i));
      p += k;
      n -= k;
    }
  }

 private:
  uint64_t state_;
};

std::string generate(const std::string& path, uint64_t size, uint32_t seed, std::string* keep) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    ADD_FAILURE() << "cannot create " << path;
    return "";
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  ByteStream gen(seed);
  // 1 MiB is a multiple of eight, so the chunks join into one unbroken stream. Memory use stays
  // flat for any size unless keep collects the bytes.
  std::string buf(1 << 20, '\0');
  bool ok = true;
  for (uint64_t left = size; left > 0 && ok;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    gen.fill(&buf[0], n);
    ok = std::fwrite(buf.data(), 1, n, f) == n;
    EVP_DigestUpdate(ctx, buf.data(), n);
    if (keep != nullptr) keep->append(buf.data(), n);
    left -= n;
  }
  // fclose flushes what stdio still buffers, so a full disk may show only here. It stands before
  // ok so that the file is closed after a failed write too.
  ok = (std::fclose(f) == 0) && ok;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) ADD_FAILURE() << "cannot write " << path;
  return toHex(md, len);
}

}  // namespace

TempDir::TempDir() {
  path_ = makeTempFolder(tempBase());
  if (path_.empty()) ADD_FAILURE() << "cannot make a temporary folder under " << tempBase();
}

TempDir::~TempDir() { removeAll(path_); }

std::string randomBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  ByteStream gen(seed);
  gen.fill(out.empty() ? nullptr : &out[0], size);
  return out;
}

std::string writeRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
  std::string bytes;
  generate(path, size, seed, &bytes);
  return bytes;
}

std::string writeRandomFileMd5(const std::string& path, uint64_t size, uint32_t seed) {
  return generate(path, size, seed, nullptr);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The flush comes before the state is tested, so a failed open, write or flush all give false.
  return static_cast<bool>(out.flush());
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::string md5Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  return toHex(md, len);
}

std::string md5FileHex(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // No digest can be mistaken for this, as even an empty file hashes to 32 digits.
  if (f == nullptr) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::string buf(1 << 20, '\0');
  size_t n;
  while ((n = std::fread(&buf[0], 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx, buf.data(), n);
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  return toHex(md, len);
}

void removeAll(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace orvtest
