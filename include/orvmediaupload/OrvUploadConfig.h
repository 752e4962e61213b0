#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "orvmediaupload/OrvExport.h"

// One transfer job. The same record serves uploads, log uploads and downloads;
// each task reads only the fields it needs. Strings are carried unchanged.
class ORV_API OrvUploadConfig {
 public:
  OrvUploadConfig();
  OrvUploadConfig(const OrvUploadConfig& other);
  OrvUploadConfig(OrvUploadConfig&& other) noexcept;
  OrvUploadConfig& operator=(const OrvUploadConfig& other);
  OrvUploadConfig& operator=(OrvUploadConfig&& other) noexcept;
  ~OrvUploadConfig();

  // accessKeyId, accessKeySecret, endpoint, filePath, bucket, objectKey and
  // securityToken all non-empty, tested in that order.
  bool isUploadConfigValid();
  // accessKeyId, accessKeySecret, endpoint, checkpointDir, bucket, objectKey
  // and downloadFilePath all non-empty, tested in that order.
  bool isDownloadConfigValid();

  std::string accessKeyId;
  std::string accessKeySecret;
  std::string endpoint;
  std::string bucket;
  std::string securityToken;
  std::string objectKey;
  std::string filePath;
  std::string reservedText1;
  std::string checkpointDir;
  std::string downloadFilePath;
  int64_t limitSpeed;  // KiB/s; 0 or negative = no limit
  int32_t threadNum;
  int64_t partSize;
  int32_t reservedValue1;
  int32_t reservedValue2;
  int32_t reservedValue3;
  int32_t reservedValue4;
  std::string stsRegion;
  std::string reservedText2;
};

// One progress report. Speeds are bytes per second; progress is 0.0 .. 1.0.
class ORV_API OrvUploadPrgInfo {
 public:
  OrvUploadPrgInfo();
  OrvUploadPrgInfo(const OrvUploadPrgInfo& other);
  OrvUploadPrgInfo& operator=(const OrvUploadPrgInfo& other);
  OrvUploadPrgInfo& operator=(OrvUploadPrgInfo&& other) noexcept;

  int64_t transferredSize;
  int64_t totalSize;
  int64_t remainingTime;
  int64_t speed;
  float progress;
};

// The host's progress handler and the opaque context handed back to it.
class ORV_API OrvMediaUploadProgress {
 public:
  using Handler = std::function<void(const OrvUploadPrgInfo&, void*)>;

  OrvMediaUploadProgress();
  OrvMediaUploadProgress(const OrvMediaUploadProgress& other);
  OrvMediaUploadProgress(OrvMediaUploadProgress&& other) noexcept;
  OrvMediaUploadProgress& operator=(const OrvMediaUploadProgress& other);
  OrvMediaUploadProgress& operator=(OrvMediaUploadProgress&& other) noexcept;
  ~OrvMediaUploadProgress();

  Handler handler;
  void* userData;
};
