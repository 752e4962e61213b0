#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "orvmediaupload/OrvBaseTask.h"

// Upload by running the vendor's command-line tool as a hidden child process
// and reading its console output for progress and success.
// Thread rule: mutex_ guards stopRequested_, the stop-time use of processId_
// and every write of config_ (setTrafficLimit may come from any thread); it
// is never held while the pipe is read or a report runs.
class ORV_API OrvOssUtilUpload : public OrvBaseUpload {
 public:
  OrvOssUtilUpload();
  ~OrvOssUtilUpload() override;

  int32_t startUpload(const OrvUploadConfig& config) override;
  int32_t startUploadForLog(const OrvUploadConfig& config) override;
  int32_t pauseUpload() override;
  int32_t resumeUpload() override;
  int32_t stopUpload() override;
  void reset() override;
  int32_t getUploadErrorInfo(std::string& code, std::string& message) override;
  void setTrafficLimit(uint64_t limit) override;

 protected:
  int32_t runExe(const std::wstring& commandLine, std::string& output);
  bool parseOssUtilResult(std::string chunk, int64_t& totalSize, int64_t& okSize, double& percent,
                          double& speed);

 private:
  uint32_t processId_;
  std::string errorCode_;
  std::string errorMessage_;
  bool stopRequested_;
  std::mutex mutex_;
};
