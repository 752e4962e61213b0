/*
 * Keeps multipart uploads on disk, one folder per upload under kUploadsDir, and turns the chosen
 * parts into an object. upload.json describes the upload, and each part has a data file and a JSON
 * record named after its number. initiate makes the folder, partTempFile and commitPart fill it,
 * and complete or abort ends the upload. Commits, listings, completion and abort take the upload's
 * mutex from lockFor, so they do not interleave on one upload. Since state is read from the files
 * each time, uploads outlast a restart.
 */
#include "multipart.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "checksum.h"

namespace orvserver {
namespace {

std::string partPath(const std::string& dir, int n) { return dir + "/" + std::to_string(n) + ".part"; }
std::string partMetaPath(const std::string& dir, int n) { return dir + "/" + std::to_string(n) + ".json"; }

// Lets ETags compare equal whatever their quoting or case: "ab12" with quotes and AB12 without
// both become AB12.
std::string normalizeEtag(std::string e) {
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
  for (auto& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return e;
}

bool readPart(const RootedDir& root, const std::string& dir, int n, PartInfo* p) {
  std::string text;
  if (!root.readWhole(partMetaPath(dir, n), &text)) return false;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    p->partNumber = n;
    p->size = j.at("size").get<uint64_t>();
    p->etag = j.at("etag").get<std::string>();
    // The checksum is recorded as decimal text, and stoull throws on a malformed one; the catch
    // below turns that into false, as it does for missing or mistyped JSON fields.
    p->crc64 = std::stoull(j.at("crc64").get<std::string>());
    p->lastModified = static_cast<std::time_t>(j.at("lastModified").get<int64_t>());
  } catch (const std::exception&) {
    return false;
  }
  struct stat st {};
  // A record counts only if its data file has the recorded size: one saying 100 next to a file of
  // 200 bytes is treated as no part at all.
  return root.stat(partPath(dir, n), &st) && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == p->size;
}

}  // namespace

MultipartStore::MultipartStore(Storage& storage) : storage_(storage), dir_(storage.dir()) {}

bool MultipartStore::init(std::string* error) {
  if (!dir_.mkdir(kUploadsDir)) {
    *error = "cannot create " + storage_.root() + "/" + kUploadsDir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The id becomes a folder name, so the fixed length and alphabet also keep '/' and ".." out of the
// path. It matches the 16 random bytes that initiate writes as 32 upper-case digits.
bool MultipartStore::validUploadId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// locksMutex_ is held just for the lookup, so a long completion of one upload does not hold up
// others. The shared_ptr keeps the mutex alive for as long as a caller uses it.
std::shared_ptr<std::mutex> MultipartStore::lockFor(const std::string& uploadId) {
  std::lock_guard<std::mutex> lock(locksMutex_);
  auto& m = locks_[uploadId];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

bool MultipartStore::readInfo(const std::string& uploadId, UploadInfo* out) {
  if (!validUploadId(uploadId)) return false;
  std::string text;
  if (!dir_.readWhole(dirFor(uploadId) + "/upload.json", &text)) return false;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    out->uploadId = uploadId;
    out->bucket = j.at("bucket").get<std::string>();
    out->key = j.at("key").get<std::string>();
    // Only bucket and key are required; the other fields fall back to defaults when absent. A
    // field of the wrong type still throws and makes the whole record unreadable.
    out->contentType = j.value("contentType", "application/octet-stream");
    out->userMeta = j.value("userMeta", std::map<std::string, std::string>{});
    out->initiated = static_cast<std::time_t>(j.value("initiated", int64_t{0}));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

OssError MultipartStore::initiate(UploadInfo info, std::string* uploadId) {
  std::string id = randomHex(16);
  std::string dir = dirFor(id);
  UniqueFd uploads = dir_.openDir(kUploadsDir, true);
  if (!uploads.valid()) return storeFailure("Cannot create the upload.");
  // An existing folder counts as a failure, so two uploads can never share an id.
  if (::mkdirat(uploads.get(), id.c_str(), 0755) != 0) return storeFailure("Cannot create the upload.");
  nlohmann::json j = {{"bucket", info.bucket},
                      {"key", info.key},
                      {"contentType", info.contentType},
                      {"userMeta", info.userMeta},
                      {"initiated", static_cast<int64_t>(info.initiated)}};
  if (!dir_.writeAtomic(dir + "/upload.json", j.dump())) {
    // The error is built before the clean-up, whose own system calls could change errno.
    OssError e = storeFailure("Cannot record the upload.");
    dir_.removeTree(dir);
    return e;
  }
  *uploadId = id;
  return {};
}

OssError MultipartStore::find(const std::string& bucket, const std::string& key, const std::string& uploadId,
                              UploadInfo* out) {
  // Cleared because readInfo can fail without a system call, for example on a malformed id, and an
  // ELOOP left from earlier work would then be reported as a refused link.
  errno = 0;
  if (!readInfo(uploadId, out))
    return errno == ELOOP ? linkRefused() : ossError(404, "NoSuchUpload", msg::kNoSuchUpload);
  // An id used with another bucket or key gets the same answer as an unknown id.
  if (out->bucket != bucket || out->key != key) return ossError(404, "NoSuchUpload", msg::kNoSuchUpload);
  return {};
}

// Takes no lock, so a slow body does not block the upload's other requests; only commitPart does.
// The result is invalid if the folder cannot be opened. The temp name ends in neither ".part" nor
// ".json", so listings and the clean-up in complete pass over it.
TempFile MultipartStore::partTempFile(const std::string& uploadId) {
  UniqueFd dir = dir_.openDir(dirFor(uploadId));
  return dir.valid() ? TempFile::createIn(dir.get()) : TempFile();
}

OssError MultipartStore::commitPart(const std::string& uploadId, TempFile& file, const PartInfo& part) {
  auto m = lockFor(uploadId);
  std::lock_guard<std::mutex> lock(*m);
  std::string dir = dirFor(uploadId);
  // Checked again under the lock, because the upload may have been aborted or completed while the
  // body was arriving.
  if (!dir_.isRegularFile(dir + "/upload.json")) return ossError(404, "NoSuchUpload", msg::kNoSuchUpload);
  nlohmann::json j = {{"size", part.size},
                      {"etag", part.etag},
                      {"crc64", std::to_string(part.crc64)},
                      {"lastModified", static_cast<int64_t>(part.lastModified)}};
  // The part file goes in first: a reader checks the recorded size against
  // it, so a half-replaced part is never taken for a whole one.
  if (!dir_.commit(file, partPath(dir, part.partNumber), storage_.syncWrites()) ||
      !dir_.writeAtomic(partMetaPath(dir, part.partNumber), j.dump()))
    return storeFailure("Cannot store the part.");
  return {};
}

OssError MultipartStore::listParts(const std::string& uploadId, std::vector<PartInfo>* parts) {
  auto m = lockFor(uploadId);
  std::lock_guard<std::mutex> lock(*m);
  std::string dir = dirFor(uploadId);
  if (!dir_.isDir(dir)) return ossError(404, "NoSuchUpload", msg::kNoSuchUpload);
  std::vector<int> numbers;
  for (const std::string& n : dir_.list(dir)) {
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0 && n != "upload.json") {
      std::string num = n.substr(0, n.size() - 5);
      // At most five digits keeps stoi in range: "12.json" gives 12, while a name with letters is
      // ignored.
      if (num.find_first_not_of("0123456789") == std::string::npos && num.size() <= 5)
        numbers.push_back(std::stoi(num));
    }
  }
  // Numeric order puts 2 before 10, which sorting the file names would not.
  std::sort(numbers.begin(), numbers.end());
  parts->clear();
  for (int n : numbers) {
    PartInfo p;
    // A part whose record and data do not agree is left out rather than failing the listing.
    if (readPart(dir_, dir, n, &p)) parts->push_back(p);
  }
  return {};
}

OssError MultipartStore::abort(const std::string& bucket, const std::string& key,
                               const std::string& uploadId) {
  UploadInfo info;
  OssError e = find(bucket, key, uploadId, &info);
  if (!e.ok()) return e;
  // Waits for a commit or completion in progress, so the folder is not removed underneath it.
  auto m = lockFor(uploadId);
  std::lock_guard<std::mutex> lock(*m);
  dir_.removeTree(dirFor(uploadId));
  return {};
}

OssError MultipartStore::complete(const std::string& bucket, const std::string& key,
                                  const std::string& uploadId, const std::vector<CompletePart>& list,
                                  ObjectMeta* result) {
  UploadInfo info;
  OssError e = find(bucket, key, uploadId, &info);
  if (!e.ok()) return e;
  if (list.empty()) return ossError(400, "MalformedXML", msg::kMalformedXml);
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].partNumber < 1 || list[i].partNumber > kMaxPartNumber)
      return ossError(400, "InvalidPartOrder", msg::kPartNumberRange);
    // Strictly rising numbers also rule out duplicates: 1, 3, 7 is accepted with its gaps, while
    // 1, 1 and 2, 1 are refused.
    if (i > 0 && list[i].partNumber <= list[i - 1].partNumber)
      return ossError(400, "InvalidPartOrder", msg::kInvalidPartOrder);
  }
  auto m = lockFor(uploadId);
  std::lock_guard<std::mutex> lock(*m);
  std::string dir = dirFor(uploadId);
  std::vector<PartInfo> parts;
  for (const auto& want : list) {
    PartInfo p;
    // The client's ETag must match the stored one, so a part that was replaced with other content
    // since the client sent it is refused.
    if (!readPart(dir_, dir, want.partNumber, &p) || normalizeEtag(p.etag) != normalizeEtag(want.etag)) {
      OssError bad = ossError(400, "InvalidPart", msg::kInvalidPart);
      bad.extras.emplace_back("PartNumber", std::to_string(want.partNumber));
      return bad;
    }
    parts.push_back(p);
  }
  // Stopping one short exempts the last part from the minimum, and so also the only part of a
  // one-part upload.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].size < kMinPartSize) {
      OssError small = ossError(400, "EntityTooSmall", msg::kEntityTooSmall);
      small.extras.emplace_back("PartNumber", std::to_string(parts[i].partNumber));
      small.extras.emplace_back("ProposedSize", std::to_string(parts[i].size));
      small.extras.emplace_back("MinSizeAllowed", std::to_string(kMinPartSize));
      return small;
    }
  }
  // Each part's CRC-64 was taken as its body arrived, so the object's comes
  // from combining them; the parts themselves become the object's bytes.
  uint64_t crc = 0, total = 0;
  Md5 etagDigest;  // over the parts' raw MD5s, the usual multipart ETag form
  ObjectMeta meta;
  for (const auto& p : parts) {
    // Order matters, as p.size tells how many bytes follow those already covered. The starting
    // value 0 stands for no bytes yet.
    crc = crc64Combine(crc, p.crc64, p.size);
    total += p.size;
    std::string hex = normalizeEtag(p.etag), raw;
    // Turns hex pairs back into bytes, "0A1B" becoming 0x0A and 0x1B, so a 32-digit MD5 adds 16
    // bytes to the digest.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    etagDigest.update(raw.data(), raw.size());
    meta.parts.emplace_back(p.partNumber, p.size);
  }
  // Parts sent but left out of the list are not part of the object.
  std::set<std::string> listed;
  // Kept as text to be compared with file names directly: "12.part" yields "12", and if that is
  // not listed, both 12.part and 12.json go.
  for (const auto& p : parts) listed.insert(std::to_string(p.partNumber));
  for (const auto& n : dir_.list(dir)) {
    size_t dot = n.rfind(".part");
    if (dot != std::string::npos && dot + 5 == n.size() && listed.count(n.substr(0, dot)) == 0) {
      dir_.unlink(dir + "/" + n);
      dir_.unlink(dir + "/" + n.substr(0, dot) + ".json");
    }
  }
  meta.key = key;
  meta.size = total;
  meta.crc64 = crc;
  // The suffix is the number of parts, so an object made of three ends in "-3" and its ETag is not
  // the MD5 of its content.
  meta.etag = "\"" + hexUpper(etagDigest.finishRaw()) + "-" + std::to_string(parts.size()) + "\"";
  meta.contentType = info.contentType;
  meta.objectType = "Multipart";
  meta.lastModified = std::time(nullptr);
  meta.userMeta = info.userMeta;
  // Still under the upload's lock, so no part can be replaced between the checks above and this
  // step. *result is set only once it succeeds.
  if (!storage_.commitParts(bucket, dir, meta)) return storeFailure("Cannot store the object.");
  *result = meta;
  return {};
}

std::vector<UploadInfo> MultipartStore::listUploads(const std::string& bucket) {
  std::vector<UploadInfo> out;
  for (const auto& id : dir_.list(kUploadsDir)) {
    UploadInfo info;
    // No lock is taken: an upload that vanishes during the scan fails readInfo and is skipped, as
    // is any entry whose name is not an upload id.
    if (readInfo(id, &info) && info.bucket == bucket) out.push_back(info);
  }
  // One key may have several uploads, so the id breaks the tie and the order is the same on each
  // call.
  std::sort(out.begin(), out.end(), [](const UploadInfo& a, const UploadInfo& b) {
    return a.key != b.key ? a.key < b.key : a.uploadId < b.uploadId;
  });
  return out;
}

}  // namespace orvserver
