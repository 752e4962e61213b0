/*
 * Checks local paths before a transfer and computes checksums of file ranges, turning a failed
 * FileService call into an OssError. The functions share no state: each takes the FileService or
 * an open file, returns false with *error set on failure, and hands back its result through out
 * parameters. An upload source is opened first and inspected through its open handle, while a
 * download target is judged by path alone.
 */
#include "oss/transfer/local_file.h"

#include <algorithm>
#include <optional>

#include "oss/auth/digest.h"
#include "oss/model/client_errors.h"
#include "oss/model/crc64.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

using orv::platform::IoErrorKind;
using orv::platform::IoStatus;

// Works on the text only: "a.bin" gives ".", "/a.bin" gives "/", and "/d/a.bin" gives "/d".
// Without the root case, "/a.bin" would yield an empty folder name.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// *file is assigned only after both the open and the identity query succeed. On an earlier return
// the local unique_ptr destroys the opened file.
bool OpenSourceFile(orv::platform::FileService& files, const std::string& path,
                    std::unique_ptr<orv::platform::ReadableFile>* file, orv::platform::FileIdentity* identity,
                    OssError* error) {
  if (path.empty()) {
    *error = OssError(kInvalidArgumentCode, "The local file path is empty.");
    return false;
  }
  std::unique_ptr<orv::platform::ReadableFile> opened;
  IoStatus status = files.OpenForReading(path, &opened);
  // Tested ahead of the general failure so that this kind gets its own wording.
  if (status.kind == IoErrorKind::kNotRegularFile) {
    *error = OssError(kFileErrorCode, "cannot upload " + path + ": not a regular file");
    return false;
  }
  if (!status.ok()) {
    *error = FileError("open", path, status);
    return false;
  }
  status = opened->Identity(identity);
  if (!status.ok()) {
    *error = FileError("inspect", path, status);
    return false;
  }
  *file = std::move(opened);
  return true;
}

bool CheckTargetFolder(orv::platform::FileService& files, const std::string& path, OssError* error) {
  if (path.empty()) {
    *error = OssError(kInvalidArgumentCode, "The download file path is empty.");
    return false;
  }
  // ParentOf("down/") is "down", so the folder check below could pass although the path has no
  // file name.
  if (path.back() == '/') {
    *error =
        OssError(kInvalidArgumentCode, "The download file path " + path + " names a folder, not a file.");
    return false;
  }
  std::string folder = ParentOf(path);
  orv::platform::FileIdentity identity;
  IoStatus status = files.QueryIdentity(folder, true, &identity);
  if (!status.ok()) {
    *error = OssError(kFileErrorCode, "cannot download to " + path + ": the target folder " + folder +
                                          (status.kind == IoErrorKind::kNotFound ? " does not exist"
                                                                                 : " cannot be inspected"));
    return false;
  }
  if (!identity.isDirectory) {
    *error = OssError(kFileErrorCode, "cannot download to " + path + ": " + folder + " is not a folder");
    return false;
  }
  orv::platform::FileIdentity target;
  // A failed query is no error here, since a new download usually has nothing at its target yet.
  // Only an existing folder is refused.
  if (files.QueryIdentity(path, true, &target).ok() && target.isDirectory) {
    *error = OssError(kFileErrorCode, "cannot download to " + path + ": it is a folder");
    return false;
  }
  return true;
}

// An empty name succeeds with nothing created. The query runs only after MakeFolders has failed
// and just selects the message; the result is false either way.
bool EnsureDirectory(orv::platform::FileService& files, const std::string& directory, OssError* error) {
  if (directory.empty()) return true;
  IoStatus status = files.MakeFolders(directory);
  if (status.ok()) return true;
  orv::platform::FileIdentity identity;
  if (files.QueryIdentity(directory, true, &identity).ok()) {
    *error = OssError(kFileErrorCode, "cannot use checkpoint folder " + directory + ": not a folder");
  } else {
    *error = FileError("create folder", directory, status);
  }
  return false;
}

// Reads in chunks of at most 65536 bytes, so a length of 150000 takes reads of 65536, 65536 and
// 18928. *digest is written only after the last read, and a length of 0 reads nothing and gives a
// crc64 of 0.
bool DigestOfFileRange(orv::platform::ReadableFile& file, const std::string& path, uint64_t offset,
                       uint64_t length, RangeDigests digests, FileRangeDigest* digest, OssError* error) {
  char buffer[65536];
  std::optional<Md5Stream> md5;
  if (digests == RangeDigests::kCrc64AndMd5) md5.emplace();
  uint64_t value = 0;
  uint64_t done = 0;
  while (done < length) {
    // The minimum is taken in 64 bits before the cast, so a huge remaining length can't be
    // truncated.
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - done));
    IoStatus status = file.ReadAt(offset + done, buffer, want);
    if (status.kind == IoErrorKind::kShortRead) {
      *error = OssError(kFileErrorCode, "cannot read " + path + ": the file is shorter than expected");
      return false;
    }
    if (!status.ok()) {
      *error = FileError("read", path, status);
      return false;
    }
    // Each call continues from the previous value, so chunks must be fed in file order.
    value = Crc64Update(value, buffer, want);
    if (md5) md5->Update(buffer, want);
    done += want;
  }
  digest->crc64 = value;
  if (md5) {
    const auto sum = md5->Finish();
    digest->md5Hex = HexEncode(sum.data(), sum.size(), true);
  }
  return true;
}

}  // namespace OSS
}  // namespace AlibabaCloud
