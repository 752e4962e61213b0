/*
 * Holds what upload and download tasks have in common, as the same set of functions once for each
 * direction. A task keeps a progress handler, a speed limit inside its configuration, and a time
 * and byte count for the span since the last report. The error getters have no record to give
 * here, so they clear both strings and return -1.
 */
#include "core/monotonic_clock.h"
#include "orvmediaupload/OrvBaseTask.h"

OrvBaseUpload::OrvBaseUpload() : lastReportTime_(0), bytesSinceReport_(0) {}
OrvBaseUpload::OrvBaseUpload(const OrvBaseUpload& other) = default;
OrvBaseUpload& OrvBaseUpload::operator=(const OrvBaseUpload& other) = default;
OrvBaseUpload::~OrvBaseUpload() = default;

int32_t OrvBaseUpload::getUploadErrorInfo(std::string& code, std::string& message) {
  code.clear();
  message.clear();
  return -1;
}

void OrvBaseUpload::setTrafficLimit(uint64_t limit) { config_.limitSpeed = static_cast<int64_t>(limit); }

void OrvBaseUpload::setProgressHander(OrvMediaUploadProgress progress) { progressHandler_ = std::move(progress); }

// Time and count restart together so that both describe the same span; the constructor's 0 is not
// a clock reading.
void OrvBaseUpload::resetTime() {
  lastReportTime_ = static_cast<int64_t>(orv::MonotonicNowMs());
  bytesSinceReport_ = 0;
}

OrvBaseDownload::OrvBaseDownload() : lastReportTime_(0), bytesSinceReport_(0) {}
OrvBaseDownload::OrvBaseDownload(const OrvBaseDownload& other) = default;
OrvBaseDownload& OrvBaseDownload::operator=(const OrvBaseDownload& other) = default;
OrvBaseDownload::~OrvBaseDownload() = default;

int32_t OrvBaseDownload::getDownloadErrorInfo(std::string& code, std::string& message) {
  code.clear();
  message.clear();
  return -1;
}

void OrvBaseDownload::setTrafficLimit(uint64_t limit) { config_.limitSpeed = static_cast<int64_t>(limit); }

void OrvBaseDownload::setProgressHander(OrvMediaUploadProgress progress) {
  progressHandler_ = std::move(progress);
}

void OrvBaseDownload::resetTime() {
  // A monotonic clock does not jump when the system time is set, so a later reading is never below
  // this one.
  lastReportTime_ = static_cast<int64_t>(orv::MonotonicNowMs());
  bytesSinceReport_ = 0;
}
