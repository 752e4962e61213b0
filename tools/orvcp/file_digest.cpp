/*
 * Hashes a file by streaming it through OpenSSL's digest interface in pieces of at most 1 MiB, so
 * memory use does not grow with the file. The descriptor and the digest context sit in owning
 * guards, so each early return releases them; on those returns *error is set and *hex is left as
 * it was.
 */
#include "file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace orvcp {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool Md5OfFile(const std::string& path, std::string* hex, std::string* error) {
  FdCloser file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    *error = "MD5 is not available";
    return false;
  }
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    ssize_t got = read(file.fd, buffer.data(), buffer.size());
    // A signal ended the read before any data came, so it is simply tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  // The high four bits go first: byte 0x3f adds "3f", and MD5's 16 bytes give 32 characters.
  for (unsigned int i = 0; i < length; ++i) {
    *hex += kHex[digest[i] >> 4];
    *hex += kHex[digest[i] & 15];
  }
  return true;
}

}  // namespace orvcp
