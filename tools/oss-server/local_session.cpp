/*
 * Keeps one generated session key across server starts by way of a small file of shell export
 * lines. loadOrCreateLocalSession takes the key from that file or draws a new one, but writes
 * nothing; writeLocalSession has to follow for a new key to last. The reader relies on the
 * writer's form, so the variable names and the "export " prefix must stay the same on both sides.
 */
#include "local_session.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "file_util.h"

namespace orvserver {
namespace {

constexpr const char* kIdVariable = "OSS_ACCESS_KEY_ID";
constexpr const char* kSecretVariable = "OSS_ACCESS_KEY_SECRET";
constexpr const char* kTokenVariable = "OSS_SESSION_TOKEN";
constexpr const char* kEndpointVariable = "OSS_ENDPOINT";
// Bounds what a planted file can make the server read.
constexpr size_t kMaxFileSize = 4096;

// Gives two lower-case digits per byte, 0x3F becoming "3f". Unlike randomHex it has no counter to
// fall back on, since a key must not be predictable; on failure *out is untouched.
bool secretHex(size_t bytes, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&raw[0]), static_cast<int>(bytes)) != 1) return false;
  out->clear();
  for (unsigned char c : raw) {
    out->push_back(kDigits[c >> 4]);
    out->push_back(kDigits[c & 15]);
  }
  return true;
}

// Only what this server writes: letters, digits, '.', '-', '_' (no quoting needed).
bool plainValue(const std::string& value) {
  // Rejecting an empty value is how readBack notices a variable that the file does not set.
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  }
  return true;
}

bool readBack(const std::string& path, Credential* out) {
  // With O_NOFOLLOW the open fails if the file name itself is a symlink, and the caller then draws
  // a new key.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || !readWholeFd(fd.get(), &text) || text.size() > kMaxFileSize) return false;
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string prefix = "export ";
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[line.substr(prefix.size(), equals - prefix.size())] = line.substr(equals + 1);
  }
  Credential found;
  // operator[] yields an empty string for a missing name. The endpoint is not read back, because
  // writeLocalSession is given one each time.
  found.keyId = values[kIdVariable];
  found.secret = values[kSecretVariable];
  found.securityToken = values[kTokenVariable];
  if (!plainValue(found.keyId) || !plainValue(found.secret) || !plainValue(found.securityToken)) return false;
  *out = found;
  return true;
}

}  // namespace

bool loadOrCreateLocalSession(const std::string& dir, Credential* out, std::string* error) {
  // A missing or malformed file is not an error; it leads to a new key.
  if (readBack(dir + "/" + kLocalSessionFileName, out)) return true;
  Credential fresh;
  std::string id, secret, token;
  if (!secretHex(8, &id) || !secretHex(20, &secret) || !secretHex(32, &token)) {
    *error = "cannot draw random bytes for the local session key";
    return false;
  }
  // 8 bytes make 16 digits, so the id has 28 characters; like the 40 and 64 digits of the other
  // two, it passes plainValue at the next start.
  fresh.keyId = "STS.orvlocal" + id;
  fresh.secret = secret;
  fresh.securityToken = token;
  *out = fresh;
  return true;
}

bool writeLocalSession(const std::string& path, const Credential& credential, const std::string& endpoint,
                       std::string* error) {
  std::ostringstream text;
  text << "# orv-oss-server's session key for orvcp and the tasks; load it with: . " << path << "\n"
       << "export " << kIdVariable << "=" << credential.keyId << "\n"
       << "export " << kSecretVariable << "=" << credential.secret << "\n"
       << "export " << kTokenVariable << "=" << credential.securityToken << "\n"
       << "export " << kEndpointVariable << "=" << endpoint << "\n";
  const std::string content = text.str();
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  // O_EXCL never follows a link; the secret is readable by this user only.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  bool ok = fd.valid() && writeAllFd(fd.get(), content.data(), content.size());
  fd.reset();
  // Runs only if every byte was written, so after an earlier failure the previous file at path is
  // still there.
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace orvserver
