/*
 * Gives the upload settings, progress and callback records their defaults, copies, moves and
 * validity checks. Copies duplicate the fields; moves of the settings and of the callback record
 * also leave the source in a known state, with empty strings or a null handler, while its numbers
 * and userData stay. The settings' move assignment is built on the move constructor, so that the
 * emptying is written once.
 */
#include <utility>

#include "orvmediaupload/OrvUploadConfig.h"

// The strings start empty, so a new record fails both validity checks until the host fills it in.
// 8388608 is 8 * 1024 * 1024 bytes, 8 MiB, the same value as kDefaultPartSize in OssClient.h.
OrvUploadConfig::OrvUploadConfig()
    : limitSpeed(0), threadNum(3), partSize(8388608), reservedValue1(0), reservedValue2(0),
      reservedValue3(0), reservedValue4(0) {}

OrvUploadConfig::OrvUploadConfig(const OrvUploadConfig& other) = default;

// Strings move (the source's become empty); numbers are copied and stay.
OrvUploadConfig::OrvUploadConfig(OrvUploadConfig&& other) noexcept
    : accessKeyId(std::move(other.accessKeyId)),
      accessKeySecret(std::move(other.accessKeySecret)),
      endpoint(std::move(other.endpoint)),
      bucket(std::move(other.bucket)),
      securityToken(std::move(other.securityToken)),
      objectKey(std::move(other.objectKey)),
      filePath(std::move(other.filePath)),
      reservedText1(std::move(other.reservedText1)),
      checkpointDir(std::move(other.checkpointDir)),
      downloadFilePath(std::move(other.downloadFilePath)),
      limitSpeed(other.limitSpeed),
      threadNum(other.threadNum),
      partSize(other.partSize),
      reservedValue1(other.reservedValue1),
      reservedValue2(other.reservedValue2),
      reservedValue3(other.reservedValue3),
      reservedValue4(other.reservedValue4),
      stsRegion(std::move(other.stsRegion)),
      reservedText2(std::move(other.reservedText2)) {
  // A moved-from std::string is only "valid but unspecified"; the record
  // promises empty.
  other.accessKeyId.clear();
  other.accessKeySecret.clear();
  other.endpoint.clear();
  other.bucket.clear();
  other.securityToken.clear();
  other.objectKey.clear();
  other.filePath.clear();
  other.reservedText1.clear();
  other.checkpointDir.clear();
  other.downloadFilePath.clear();
  other.stsRegion.clear();
  other.reservedText2.clear();
}

OrvUploadConfig& OrvUploadConfig::operator=(const OrvUploadConfig& other) = default;

OrvUploadConfig& OrvUploadConfig::operator=(OrvUploadConfig&& other) noexcept {
  if (this != &other) {
    // The move constructor empties other here, then the swap hands this record's old strings to
    // moved, which frees them at the end of the block.
    OrvUploadConfig moved(std::move(other));
    std::string* mine[] = {&accessKeyId, &accessKeySecret, &endpoint, &bucket, &securityToken, &objectKey,
                           &filePath, &reservedText1, &checkpointDir, &downloadFilePath, &stsRegion,
                           &reservedText2};
    // Same fields in the same order as mine: the loop pairs them by index, so an entry out of
    // place would put one setting into another.
    std::string* theirs[] = {&moved.accessKeyId, &moved.accessKeySecret, &moved.endpoint, &moved.bucket,
                             &moved.securityToken, &moved.objectKey, &moved.filePath, &moved.reservedText1,
                             &moved.checkpointDir, &moved.downloadFilePath, &moved.stsRegion,
                             &moved.reservedText2};
    for (size_t i = 0; i < sizeof(mine) / sizeof(mine[0]); ++i) mine[i]->swap(*theirs[i]);
    limitSpeed = moved.limitSpeed;
    threadNum = moved.threadNum;
    partSize = moved.partSize;
    reservedValue1 = moved.reservedValue1;
    reservedValue2 = moved.reservedValue2;
    reservedValue3 = moved.reservedValue3;
    reservedValue4 = moved.reservedValue4;
  }
  return *this;
}

OrvUploadConfig::~OrvUploadConfig() = default;

// Only emptiness is tested, not content or the numbers. An upload needs securityToken but may
// leave checkpointDir empty.
bool OrvUploadConfig::isUploadConfigValid() {
  return !accessKeyId.empty() && !accessKeySecret.empty() && !endpoint.empty() && !filePath.empty() &&
         !bucket.empty() && !objectKey.empty() && !securityToken.empty();
}

// Here the demands are reversed: checkpointDir must be set and securityToken may be empty, and
// downloadFilePath takes the place of filePath.
bool OrvUploadConfig::isDownloadConfigValid() {
  return !accessKeyId.empty() && !accessKeySecret.empty() && !endpoint.empty() && !checkpointDir.empty() &&
         !bucket.empty() && !objectKey.empty() && !downloadFilePath.empty();
}

OrvUploadPrgInfo::OrvUploadPrgInfo()
    : transferredSize(0), totalSize(0), remainingTime(0), speed(0), progress(0.0f) {}
OrvUploadPrgInfo::OrvUploadPrgInfo(const OrvUploadPrgInfo& other) = default;
OrvUploadPrgInfo& OrvUploadPrgInfo::operator=(const OrvUploadPrgInfo& other) = default;
OrvUploadPrgInfo& OrvUploadPrgInfo::operator=(OrvUploadPrgInfo&& other) noexcept = default;

OrvMediaUploadProgress::OrvMediaUploadProgress() : userData(nullptr) {}
OrvMediaUploadProgress::OrvMediaUploadProgress(const OrvMediaUploadProgress& other) = default;

OrvMediaUploadProgress::OrvMediaUploadProgress(OrvMediaUploadProgress&& other) noexcept
    : handler(std::move(other.handler)), userData(other.userData) {
  other.handler = nullptr;
}

// Builds the duplicate before releasing the old target.
OrvMediaUploadProgress& OrvMediaUploadProgress::operator=(const OrvMediaUploadProgress& other) {
  // Needs no self-assignment test: the copy is complete before the swap, and if making it throws,
  // this record is unchanged.
  Handler copy(other.handler);
  handler.swap(copy);
  userData = other.userData;
  return *this;
}

OrvMediaUploadProgress& OrvMediaUploadProgress::operator=(OrvMediaUploadProgress&& other) noexcept {
  // Without this test a self-move would null the record's own handler.
  if (this != &other) {
    handler = std::move(other.handler);
    other.handler = nullptr;
    userData = other.userData;
  }
  return *this;
}

OrvMediaUploadProgress::~OrvMediaUploadProgress() = default;
