#pragma once

#include <cstdint>
#include <string>

#include "orvmediaupload/OrvExport.h"
#include "orvmediaupload/OrvUploadConfig.h"

// Result codes shared by every start operation.
enum : int32_t {
  ORV_RESULT_OK = 0,
  ORV_RESULT_INVALID_CONFIG = -1,
  ORV_RESULT_FAILED = -4,
  ORV_RESULT_CREDENTIALS_REJECTED = -5,
  ORV_RESULT_STOPPED = -6,
};

// Upload task interface. Thread rule: one start at a time per task; stop,
// reset and setTrafficLimit may come from any thread while a start runs.
// setProgressHander and copy assignment only while no start runs.
//
// Progress: the handler runs on a transfer thread of the library for the
// SDK tasks (a different one from report to report, never two at once),
// and on the thread that called startUpload for the tool task. It must
// return quickly and may call stopUpload or setTrafficLimit.
//
// Stop and restart: a stop that ends a running start is used up by it for
// the SDK tasks; the tool task keeps it, so every later start returns -6 at
// once until reset(). A stop made while no start runs is kept by every task
// and ends the next start at once. So call reset() between a stop and the
// next start of the same task; it is harmless where nothing is kept.
class ORV_API OrvBaseUpload {
 public:
  OrvBaseUpload();
  OrvBaseUpload(const OrvBaseUpload& other);
  OrvBaseUpload& operator=(const OrvBaseUpload& other);
  virtual ~OrvBaseUpload();

  virtual int32_t startUpload(const OrvUploadConfig& config) = 0;
  virtual int32_t startUploadForLog(const OrvUploadConfig& config) = 0;
  // No task can pause: both do nothing and return 0 in every task, so 0
  // does not mean "paused". Stop, then start again, resumes from the
  // checkpoint instead.
  virtual int32_t pauseUpload() = 0;
  virtual int32_t resumeUpload() = 0;
  // Ends a running start soon (it returns -6); always returns 0.
  virtual int32_t stopUpload() = 0;
  // Clears a kept stop request (see above).
  virtual void reset() = 0;
  // Base: no error information kept; both strings empty, returns -1.
  virtual int32_t getUploadErrorInfo(std::string& code, std::string& message);
  // Base: stores the limit in config_.limitSpeed, nothing else.
  virtual void setTrafficLimit(uint64_t limit);

  void setProgressHander(OrvMediaUploadProgress progress);

 protected:
  // lastReportTime_ := monotonic milliseconds now, bytesSinceReport_ := 0.
  void resetTime();

 public:
  OrvUploadConfig config_;
  OrvMediaUploadProgress progressHandler_;
  int64_t lastReportTime_;
  int64_t bytesSinceReport_;
};

// Download task interface; same members and rules as OrvBaseUpload: the
// handler runs on a transfer thread of the library, a stop that ends a
// start is used up by it, and reset() clears a stop made while none ran.
class ORV_API OrvBaseDownload {
 public:
  OrvBaseDownload();
  OrvBaseDownload(const OrvBaseDownload& other);
  OrvBaseDownload& operator=(const OrvBaseDownload& other);
  virtual ~OrvBaseDownload();

  virtual int32_t startDownload(const OrvUploadConfig& config) = 0;
  // Do nothing and return 0, as for uploads: stop and start again instead.
  virtual int32_t pauseDownload() = 0;
  virtual int32_t resumeDownload() = 0;
  virtual int32_t stopDownload() = 0;
  virtual void reset() = 0;
  virtual int32_t getDownloadErrorInfo(std::string& code, std::string& message);
  virtual void setTrafficLimit(uint64_t limit);

  void setProgressHander(OrvMediaUploadProgress progress);

 protected:
  void resetTime();

 public:
  OrvUploadConfig config_;
  OrvMediaUploadProgress progressHandler_;
  int64_t lastReportTime_;
  int64_t bytesSinceReport_;
};
