#pragma once

// The checks made before a transfer touches a local file, and the reads it
// makes of one, each failure turned into a clear OssError. Every call goes
// through the client's FileService.

#include <cstdint>
#include <memory>
#include <string>

#include "oss/OssClient.h"
#include "platform/file_identity.h"
#include "platform/file_service.h"

namespace AlibabaCloud {
namespace OSS {

// Opens a regular file for reading and reports the identity of the file that
// was opened (not of whatever the path names a moment later).
bool OpenSourceFile(orv::platform::FileService& files, const std::string& path,
                    std::unique_ptr<orv::platform::ReadableFile>* file, orv::platform::FileIdentity* identity,
                    OssError* error);

// Checks that the folder that will hold path exists and is a folder.
bool CheckTargetFolder(orv::platform::FileService& files, const std::string& path, OssError* error);

// Creates directory (and parents) when missing.
bool EnsureDirectory(orv::platform::FileService& files, const std::string& directory, OssError* error);

enum class RangeDigests { kCrc64, kCrc64AndMd5 };

struct FileRangeDigest {
  uint64_t crc64 = 0;
  std::string md5Hex;  // upper-case; with kCrc64AndMd5 only
};

// The digests of [offset, offset + length) of an open file as it reads now,
// in small chunks; a range that cannot be read whole is an error.
bool DigestOfFileRange(orv::platform::ReadableFile& file, const std::string& path, uint64_t offset,
                       uint64_t length, RangeDigests digests, FileRangeDigest* digest, OssError* error);

}  // namespace OSS
}  // namespace AlibabaCloud
