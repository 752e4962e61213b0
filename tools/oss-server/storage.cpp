/*
 * Stores each bucket as a folder and each object as one file in it, named by encodeKey, with JSON
 * metadata under .meta. An object made of parts has a short stub as its file, while its bytes stay
 * in a folder under .parts that readAt reads across. Commits, open and remove hold the key's lock,
 * so a reader pairs metadata with the matching data. Replaced part folders go through retire,
 * which puts off deletion while a reader holds a pin. init comes before other calls, as it opens
 * the root and clears leftovers.
 */
#include "storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>

#include "checksum.h"

namespace orvserver {
namespace {

// Counted in bytes, not characters, so a key of three-byte characters can have at most 341 of
// them.
constexpr size_t kMaxKeyBytes = 1023;
// Keeps escaped names well under NAME_MAX (255) after adding the .json suffix.
constexpr size_t kMaxEncodedName = 200;

// The lead byte gives the sequence length, and 0 marks a byte that cannot start one. For E2 82 AC,
// 0xE2 >> 4 is 0xE, so n is 3, and both following bytes have 0x2 as their top two bits.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Must precede the loop below, which would otherwise read past the end on a truncated
    // sequence.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    if (n == 2 && c < 0xC2) return false;  // overlong
    i += n;
  }
  return true;
}

std::string sha256Hex(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out, &len, EVP_sha256(), nullptr);
  return hexUpper(std::string(reinterpret_cast<char*>(out), len));
}

// Reads the object once to rebuild metadata for a file that was dropped into
// a bucket folder by hand.
bool describeFile(int fd, const std::string& key, ObjectMeta* meta) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  Md5 md5;
  uint64_t crc = 0;
  std::string buf(1 << 20, '\0');
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, &buf[0], buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    md5.update(buf.data(), static_cast<size_t>(n));
    crc = crc64Update(crc, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  std::string raw = md5.finishRaw();
  meta->key = key;
  // Uses the count of bytes hashed rather than st_size, so size and digests describe the same data
  // even if the file changed length during the read.
  meta->size = static_cast<uint64_t>(off);
  meta->etag = "\"" + hexUpper(raw) + "\"";
  meta->contentMd5 = base64Encode(raw);
  meta->crc64 = crc;
  meta->contentType = "application/octet-stream";
  meta->objectType = "Normal";
  meta->lastModified = st.st_mtime;
  return true;
}

// No object file can take this name or .meta: encodeKey escapes a leading dot, and listKeys skips
// names that start with one.
constexpr const char* kPartsDir = ".parts";
// A stub takes 50 bytes: 10 for "orv-parts ", 39 for the folder name and a newline. Reading up to
// this limit also shows when a file has more text than a stub.
constexpr size_t kMaxStub = 256;

std::string stubText(const std::string& partsDir) { return "orv-parts " + partsDir + "\n"; }

// Only names this server makes itself, so a damaged metadata file cannot
// point a removal anywhere else.
bool validPartsDir(const std::string& d) {
  std::string prefix = std::string(kPartsDir) + "/";
  // The prefix has 7 characters, so a valid name has 39. The hex check on the rest rules out
  // further slashes and dots.
  if (d.size() != prefix.size() + 32 || d.compare(0, prefix.size(), prefix) != 0) return false;
  return d.find_first_not_of("0123456789ABCDEF", prefix.size()) == std::string::npos;
}

}  // namespace

// With ends_ empty, fd_ is the object file; otherwise fd_ is the parts folder and ends_ holds the
// running end offset of each part. One call reads from a single part at most, so callers must loop
// on short reads. For ends_ {5, 8}, offset 6 selects part 1, which starts at 5, and reads at most
// 2 bytes from position 1. Part reads change partFd_ and openPart_, so two threads must not share
// one OpenObject without their own locking.
ssize_t OpenObject::readAt(char* data, size_t size, uint64_t offset) {
  if (ends_.empty()) {
    for (;;) {
      ssize_t n = ::pread(fd_.get(), data, size, static_cast<off_t>(offset));
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  if (offset >= ends_.back()) return 0;
  // upper_bound finds the first end greater than offset, so an offset equal to a part's end
  // belongs to the next part.
  size_t part = static_cast<size_t>(std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
  uint64_t start = part == 0 ? 0 : ends_[part - 1];
  // The last part stays open, so sequential reads open a file only when they cross into another
  // part.
  if (part != openPart_) {
    std::string name = std::to_string(meta.parts[part].first) + ".part";
    partFd_.reset(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // A part of the wrong size would shift the bytes of the object, so it is refused before
    // anything is read from it.
    if (!partFd_.valid() || ::fstat(partFd_.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) != ends_[part] - start) {
      // partFd_ has already been replaced, so the remembered index must go too; the next call then
      // tries the open again.
      openPart_ = SIZE_MAX;
      return -1;
    }
    openPart_ = part;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(size, ends_[part] - offset));
  for (;;) {
    ssize_t n = ::pread(partFd_.get(), data, want, static_cast<off_t>(offset - start));
    if (n < 0 && errno == EINTR) continue;
    return n == 0 ? -1 : n;  // a part shorter than recorded is damage, not the end
  }
}

Storage::Storage(std::string root, bool syncWrites) : dir_(std::move(root)), syncWrites_(syncWrites) {}

bool Storage::init(const std::vector<std::string>& buckets, std::string* error) {
  if (!dir_.open()) {
    *error = "cannot create root folder " + root() + ": " + std::strerror(errno);
    return false;
  }
  for (const auto& b : buckets) {
    if (!validBucketName(b)) {
      *error =
          "invalid bucket name '" + b + "' (3-63 characters: a-z, 0-9, '-', not starting or ending with '-')";
      return false;
    }
    if (!dir_.mkdir(b)) {
      *error = "cannot create bucket folder " + root() + "/" + b + ": " + std::strerror(errno);
      return false;
    }
  }
  // Temp files left by a run that was killed are never going to be committed,
  // nor parts whose object was replaced while they were being read.
  for (const auto& n : dir_.list("")) {
    // Bucket folders already in the root are cleaned as well, not just those named in buckets.
    if (!validBucketName(n) || !dir_.isDir(n)) continue;
    dir_.removeTree(tempDir(n));
    sweepUnusedParts(n);
  }
  return true;
}

bool Storage::validBucketName(const std::string& name) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return name.front() != '-' && name.back() != '-';
}

// Returns the message for the first broken rule, or an empty string when the key is acceptable.
// The empty test must stay ahead of key.front(), which is undefined on an empty string. listKeys
// applies the same rules to decoded file names.
std::string Storage::keyProblem(const std::string& key) {
  if (key.empty()) return "The object name must not be empty.";
  if (key.size() > kMaxKeyBytes) return "The Length of Object name must be less than 1024.";
  if (key.find('\0') != std::string::npos) return "The object name must not contain NUL.";
  if (key.find('\\') != std::string::npos) return "The object name must not contain a backslash.";
  if (key.front() == '/') return "The object name must not start with '/'.";
  if (!validUtf8(key)) return "The object name must be valid UTF-8.";
  // "." and ".." segments are legal in object names; they never reach a
  // path, as encodeKey makes every key one file name in its bucket.
  return "";
}

// Key "a/b.txt" becomes "a%2Fb.txt" and ".x" becomes "%2Ex". Once the escaped form exceeds 200
// characters, as 67 slashes do with 201, the name is "%%" plus 64 hex digits, and the key can then
// be recovered only from the metadata.
std::string Storage::encodeKey(const std::string& key) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || (c == '.' && i != 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  // "%%" never appears in an escaped name, so digests cannot collide with one.
  if (out.size() > kMaxEncodedName) out = "%%" + sha256Hex(key);
  return out;
}

bool Storage::bucketExists(const std::string& bucket) const {
  if (!validBucketName(bucket)) return false;
  struct stat st {};
  if (!dir_.stat(bucket, &st)) return false;
  // A link fails the S_ISDIR test below; errno is set because the successful stat left no reason
  // for the refusal.
  if (S_ISLNK(st.st_mode)) errno = ELOOP;
  return S_ISDIR(st.st_mode);
}

std::string Storage::objectPath(const std::string& bucket, const std::string& key) const {
  return bucket + "/" + encodeKey(key);
}

std::string Storage::metaPath(const std::string& bucket, const std::string& key) const {
  return bucket + "/.meta/" + encodeKey(key) + ".json";
}

// A key maps to the same mutex on each call, but different keys may share one. A thread holding
// one of these locks must therefore not ask for a second, or it could block on itself.
std::mutex& Storage::lockFor(const std::string& bucket, const std::string& key) {
  return locks_[std::hash<std::string>{}(bucket + "/" + key) % kLockStripes];
}

// Decides whether the stored metadata belongs to the file behind fd. A plain object must match in
// size; one made of parts must match its stub text, and its part sizes must add up to the recorded
// size. On false, meta may be partly filled, and open rebuilds it from the file.
bool Storage::currentMeta(const std::string& bucket, const std::string& key, int fd, ObjectMeta* meta) {
  std::string text;
  struct stat st {};
  if (!dir_.readWhole(metaPath(bucket, key), &text) || !metaFromJson(text, meta) || meta->key != key ||
      ::fstat(fd, &st) != 0)
    return false;
  if (meta->partsDir.empty()) return meta->size == static_cast<uint64_t>(st.st_size);
  // The stub must name the same parts, or the metadata belongs to another version.
  std::string stub(kMaxStub, '\0');
  ssize_t n = ::pread(fd, &stub[0], stub.size(), 0);
  if (n < 0 || stub.substr(0, static_cast<size_t>(n)) != stubText(meta->partsDir)) return false;
  uint64_t total = 0;
  for (const auto& p : meta->parts) total += p.second;
  return total == meta->size;
}

// Metadata is written before the data file is put in place; open takes the same lock, so no reader
// in this process sees the step between.
bool Storage::commit(const std::string& bucket, TempFile& file, const ObjectMeta& meta) {
  if (!dir_.mkdir(bucket + "/.meta")) return false;
  std::string mp = metaPath(bucket, meta.key);
  std::lock_guard<std::mutex> lock(lockFor(bucket, meta.key));
  // The old metadata must be read before it is overwritten, as it alone tells retire which parts
  // folder the previous version used.
  ObjectMeta old;
  std::string text;
  bool hadOld = dir_.readWhole(mp, &text) && metaFromJson(text, &old);
  if (!dir_.writeAtomic(mp, metaToJson(meta))) return false;
  if (!dir_.commit(file, objectPath(bucket, meta.key), syncWrites_)) return false;
  // Runs only after both writes succeeded, so a failed commit does not delete the old version's
  // parts.
  if (hadOld) retire(bucket, old);
  return true;
}

// The last component of partsFrom becomes the folder name under .parts, so it must be 32
// upper-case hex digits; anything else, or an empty part list, fails with EINVAL. The folder is
// moved rather than copied, so partsFrom is gone on success.
bool Storage::commitParts(const std::string& bucket, const std::string& partsFrom, ObjectMeta meta) {
  size_t slash = partsFrom.rfind('/');
  meta.partsDir = std::string(kPartsDir) + "/" + partsFrom.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!validPartsDir(meta.partsDir) || meta.parts.empty()) {
    errno = EINVAL;
    return false;
  }
  if (!dir_.mkdir(bucket + "/.meta") || !dir_.mkdir(bucket + "/" + kPartsDir)) return false;
  // The stub is written in full before the lock is taken, which keeps that write out of the locked
  // section.
  TempFile stub = createTemp(bucket);
  std::string text = stubText(meta.partsDir);
  if (!stub.valid() || !stub.writeAll(text.data(), text.size())) return false;
  std::string mp = metaPath(bucket, meta.key);
  std::string partsTo = bucket + "/" + meta.partsDir;
  std::lock_guard<std::mutex> lock(lockFor(bucket, meta.key));
  ObjectMeta old;
  std::string oldText;
  bool hadOld = dir_.readWhole(mp, &oldText) && metaFromJson(oldText, &old);
  // The parts go in first: metadata naming a folder that is not there yet
  // would be taken for damage, and the stub comes last, so a reader sees
  // either the old version whole or the new one.
  if (!dir_.rename(partsFrom, partsTo)) return false;
  if (!dir_.writeAtomic(mp, metaToJson(meta)) ||
      !dir_.commit(stub, objectPath(bucket, meta.key), syncWrites_)) {
    // Moving the parts back returns them to where the caller had them. errno is saved because that
    // rename can overwrite the cause of the failure.
    int saved = errno;
    dir_.rename(partsTo, partsFrom);
    errno = saved;
    return false;
  }
  // If both versions name the same folder, retiring the old one would delete the parts just moved
  // in.
  if (hadOld && old.partsDir != meta.partsDir) retire(bucket, old);
  return true;
}

// The returned shared_ptr owns no memory: its deleter lowers the count when the last copy goes.
// The deleter uses this, so the Storage must outlive every pin. partsDir here includes the bucket,
// unlike the field in ObjectMeta.
std::shared_ptr<void> Storage::pin(const std::string& partsDir) {
  std::lock_guard<std::mutex> lock(pinsMutex_);
  ++pins_[partsDir];
  return std::shared_ptr<void>(static_cast<void*>(this), [this, partsDir](void*) {
    std::lock_guard<std::mutex> lock(pinsMutex_);
    auto it = pins_.find(partsDir);
    // With two readers the first release takes the count from 2 to 1 and stops here; the second
    // reaches 0 and goes on.
    if (it == pins_.end() || --it->second > 0) return;
    pins_.erase(it);
    // The erase finds an entry only if retire ran while the folder was pinned. Otherwise the
    // folder still belongs to an object and stays.
    if (retired_.erase(partsDir) != 0) dir_.removeTree(partsDir);
  });
}

// Plain objects have an empty partsDir and return at once. Callers hold the key's lock, so open
// cannot read the old metadata and pin the folder after the check here. The lock order is key lock
// first, then pinsMutex_.
void Storage::retire(const std::string& bucket, const ObjectMeta& old) {
  if (!validPartsDir(old.partsDir)) return;
  std::string rel = bucket + "/" + old.partsDir;
  std::lock_guard<std::mutex> lock(pinsMutex_);
  if (pins_.count(rel) != 0)
    retired_.insert(rel);
  else
    dir_.removeTree(rel);
}

// Gathers the folders that metadata names, then removes the others. It looks at neither pins_ nor
// the key locks, so it belongs in init, before objects are opened.
void Storage::sweepUnusedParts(const std::string& bucket) {
  std::vector<std::string> held = dir_.list(bucket + "/" + kPartsDir);
  if (held.empty()) return;
  std::set<std::string> used;
  for (const auto& n : dir_.list(bucket + "/.meta")) {
    std::string text;
    ObjectMeta meta;
    if (dir_.readWhole(bucket + "/.meta/" + n, &text) && metaFromJson(text, &meta))
      used.insert(meta.partsDir);
  }
  for (const auto& id : held) {
    std::string d = std::string(kPartsDir) + "/" + id;
    if (used.count(d) == 0) dir_.removeTree(bucket + "/" + d);
  }
}

// The lock covers reading the file, the metadata and the pin, so all three belong to one version.
// A missing or mismatched metadata file is rebuilt by reading the whole object while the lock is
// held.
bool Storage::open(const std::string& bucket, const std::string& key, OpenObject* out) {
  std::lock_guard<std::mutex> lock(lockFor(bucket, key));
  UniqueFd fd = dir_.openFile(objectPath(bucket, key), O_RDONLY);
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = ENOENT;
    return false;
  }
  ObjectMeta meta;
  if (!currentMeta(bucket, key, fd.get(), &meta)) {
    // currentMeta may have filled some fields before it failed, and describeFile does not set them
    // all.
    meta = ObjectMeta();
    if (!describeFile(fd.get(), key, &meta)) return false;
    // A failed write is ignored, since the description in memory is complete; the next open just
    // has to compute it again.
    if (dir_.mkdir(bucket + "/.meta")) dir_.writeAtomic(metaPath(bucket, key), metaToJson(meta));
  }
  if (!meta.partsDir.empty()) {
    std::string rel = bucket + "/" + meta.partsDir;
    UniqueFd parts = dir_.openDir(rel);
    if (!parts.valid()) return false;
    out->pin_ = pin(rel);
    // The stub has done its work, and readAt needs the folder descriptor to open parts relative to
    // it.
    fd = std::move(parts);
    uint64_t end = 0;
    // Sizes 4, 4 and 2 give ends 4, 8 and 10. Values are appended, so out must be a fresh
    // OpenObject.
    for (const auto& p : meta.parts) out->ends_.push_back(end += p.second);
  }
  out->fd_ = std::move(fd);
  out->meta = std::move(meta);
  return true;
}

// Undoes the escapes of encodeKey: "a%2Fb" gives "a/b". A cut-off escape such as "a%2" fails, and
// so does a digest name, because its second '%' is not a hex digit.
bool Storage::decodeName(const std::string& name, std::string* key) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out.push_back(name[i]);
      continue;
    }
    if (i + 2 >= name.size() || !std::isxdigit(static_cast<unsigned char>(name[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(name[i + 2])))
      return false;
    out.push_back(static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  *key = std::move(out);
  return true;
}

std::vector<std::string> Storage::listBuckets() const {
  std::vector<std::string> out;
  for (const auto& n : dir_.list(""))
    if (bucketExists(n)) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Storage::listKeys(const std::string& bucket) {
  std::vector<std::string> keys;
  for (const auto& n : dir_.list(bucket)) {
    if (n.empty() || n[0] == '.') continue;
    std::string key;
    if (n.compare(0, 2, "%%") == 0) {
      // Digest names keep their key only in the metadata.
      std::string text;
      ObjectMeta meta;
      if (!dir_.readWhole(bucket + "/.meta/" + n + ".json", &text) || !metaFromJson(text, &meta)) continue;
      key = meta.key;
    } else if (!decodeName(n, &key) || !keyProblem(key).empty()) {
      continue;
    }
    if (dir_.isRegularFile(bucket + "/" + n)) keys.push_back(key);
  }
  // Escaped names order differently from keys: "a%2Fb" precedes "a-b", while the key "a/b" follows
  // "a-b". The sort therefore has to run on decoded keys.
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool Storage::exists(const std::string& bucket, const std::string& key) {
  return dir_.isRegularFile(objectPath(bucket, key));
}

bool Storage::remove(const std::string& bucket, const std::string& key) {
  std::lock_guard<std::mutex> lock(lockFor(bucket, key));
  ObjectMeta old;
  std::string text;
  bool hadOld = dir_.readWhole(metaPath(bucket, key), &text) && metaFromJson(text, &old);
  // The data file goes first: metadata left behind by an interruption has no object file, and open
  // and listKeys both start from that file.
  bool removed = dir_.unlink(objectPath(bucket, key));
  dir_.unlink(metaPath(bucket, key));
  if (hadOld) retire(bucket, old);
  return removed;
}

// The CRC is written as decimal text, because a JSON reader that stores numbers as doubles loses
// digits above 2^53. The parts fields appear only for objects made of parts.
std::string metaToJson(const ObjectMeta& m) {
  nlohmann::json j = {{"key", m.key},
                      {"size", m.size},
                      {"etag", m.etag},
                      {"crc64", std::to_string(m.crc64)},
                      {"contentType", m.contentType},
                      {"contentMd5", m.contentMd5},
                      {"objectType", m.objectType},
                      {"lastModified", static_cast<int64_t>(m.lastModified)},
                      {"userMeta", m.userMeta}};
  if (!m.partsDir.empty()) {
    j["partsDir"] = m.partsDir;
    j["parts"] = m.parts;
  }
  return j.dump();
}

// Parsing is set not to throw, but at, get and stoull still can, hence the try block. Key, size,
// etag and crc64 are required, while the other fields have defaults. On false, m may be partly
// filled.
bool metaFromJson(const std::string& text, ObjectMeta* m) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    m->key = j.at("key").get<std::string>();
    m->size = j.at("size").get<uint64_t>();
    m->etag = j.at("etag").get<std::string>();
    m->crc64 = std::stoull(j.at("crc64").get<std::string>());
    m->contentType = j.value("contentType", "application/octet-stream");
    m->contentMd5 = j.value("contentMd5", "");
    m->objectType = j.value("objectType", "Normal");
    m->lastModified = static_cast<std::time_t>(j.value("lastModified", int64_t{0}));
    m->userMeta = j.value("userMeta", std::map<std::string, std::string>{});
    m->partsDir = j.value("partsDir", "");
    m->parts = j.value("parts", std::vector<std::pair<int, uint64_t>>{});
  } catch (const std::exception&) {
    return false;
  }
  // A parts folder and a part list must come together or not at all, since open and readAt rely on
  // both.
  if (m->partsDir.empty()) return m->parts.empty();
  if (!validPartsDir(m->partsDir) || m->parts.empty()) return false;
  for (size_t i = 0; i < m->parts.size(); ++i) {
    int n = m->parts[i].first;
    // Part numbers must rise strictly within 1-10000: 1, 3, 7 passes and 2, 2 does not, so no part
    // file is used twice.
    if (n < 1 || n > 10000 || (i > 0 && n <= m->parts[i - 1].first)) return false;
  }
  return true;
}

}  // namespace orvserver
