#include "orvmediaupload/OrvOssUtilUpload.h"

#include <util/base.h>

#include <array>
#include <cstring>
#include <string>

#include "core/conversions.h"
#include "platform/process.h"
#include "tool/command_line.h"
#include "tool/output_parser.h"
#include "tool/tool_location.h"

namespace {

constexpr int kLogLevel = 600;

// The service errors a failed tool run is classified by; a name's index
// gives its code (100 + index), and the first name present wins.
constexpr const char* kOssErrorNames[5] = {
    "InvalidAccessKeyId",   "RequestTimeout",         "SignatureDoesNotMatch",
    "SecurityTokenExpired", "ConnectionTimeoutError",
};
constexpr int kFirstErrorNameCode = 100;

constexpr const char* kStartFailedMessage = "ossutil start failed";
constexpr const char* kPipeFailedCode = "90";
constexpr const char* kProcessFailedCode = "91";
constexpr const char* kNoSuccessCode = "92";

// The task answers every failure after the configuration check with the
// same code as an invalid configuration; errorCode_ tells them apart.
constexpr int32_t kRunFailed = ORV_RESULT_INVALID_CONFIG;

constexpr size_t kReadBufferSize = 8192;
constexpr size_t kReadChunkSize = 256;

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace

OrvOssUtilUpload::OrvOssUtilUpload() : processId_(0), stopRequested_(false) {}

OrvOssUtilUpload::~OrvOssUtilUpload() = default;

int32_t OrvOssUtilUpload::startUpload(const OrvUploadConfig& config) {
  config_ = config;
  if (!config_.isUploadConfigValid()) return ORV_RESULT_INVALID_CONFIG;

  const std::string commandLine = orv::tool::BuildToolCommandLine(orv::tool::LocateTool(), config);
  std::string output;
  blog(kLogLevel, "startUpload in OrvOssUtilUpload runexe start");
  const std::wstring wideCommandLine = string2wstring(commandLine);
  const int32_t result = runExe(wideCommandLine, output);
  blog(kLogLevel, "startUpload in OrvOssUtilUpload runexe end");
  if (result == 0) return 0;

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) return ORV_RESULT_STOPPED;
  }

  // The tool names the service error on its error line, which is no progress
  // statement, so the accepted chunks alone would miss it. After a run that
  // ended without success errorMessage_ holds everything the tool printed;
  // after a start failure there is no output to search.
  const std::string& searched = errorCode_ == kNoSuccessCode ? errorMessage_ : output;
  for (size_t index = 0; index < sizeof(kOssErrorNames) / sizeof(kOssErrorNames[0]); ++index) {
    if (searched.find(kOssErrorNames[index]) != std::string::npos) {
      const std::string name = kOssErrorNames[index];
      errorCode_ = std::to_string(kFirstErrorNameCode + static_cast<int>(index));
      errorMessage_ = name;
      break;
    }
  }
  return kRunFailed;
}

int32_t OrvOssUtilUpload::startUploadForLog(const OrvUploadConfig& /*config*/) { return 0; }

int32_t OrvOssUtilUpload::pauseUpload() { return 0; }

int32_t OrvOssUtilUpload::resumeUpload() { return 0; }

int32_t OrvOssUtilUpload::stopUpload() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = true;
  blog(kLogLevel, "stopUpload in OrvOssUtilUpload start");
  // processId_ names an unreaped child of the running start (it is cleared
  // under this mutex before the child is reaped), so it can never name a
  // stranger's process here.
  if (processId_ != 0 && orv::platform::TerminateProcessById(processId_)) {
    blog(kLogLevel, "stopUpload in OrvOssUtilUpload processid is %d", static_cast<int>(processId_));
    processId_ = 0;
  }
  blog(kLogLevel, "stopUpload in OrvOssUtilUpload end");
  return 0;
}

void OrvOssUtilUpload::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopRequested_ = false;
  blog(kLogLevel, "reset in OrvOssUtilUpload");
}

int32_t OrvOssUtilUpload::getUploadErrorInfo(std::string& code, std::string& message) {
  code = errorCode_;
  message = errorMessage_;
  return 0;
}

void OrvOssUtilUpload::setTrafficLimit(uint64_t limit) { OrvBaseUpload::setTrafficLimit(limit); }

int32_t OrvOssUtilUpload::runExe(const std::wstring& commandLine, std::string& output) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) {
      blog(kLogLevel, "runExe stop ");
      return kRunFailed;
    }
  }

  orv::platform::OutputProcess process;
  const orv::platform::SpawnError spawned = orv::platform::SpawnWithJoinedOutput(commandLine, &process);
  if (spawned != orv::platform::SpawnError::kNone) {
    errorCode_ = spawned == orv::platform::SpawnError::kPipe ? kPipeFailedCode : kProcessFailedCode;
    errorMessage_ = kStartFailedMessage;
    return kRunFailed;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    processId_ = process.Id();
  }
  // Declared after the process so that, on any way out, the id is withdrawn
  // from stopUpload before the child is reaped and its id freed for reuse.
  ScopeExit withdrawId([this] {
    std::lock_guard<std::mutex> lock(mutex_);
    processId_ = 0;
  });

  std::array<char, kReadBufferSize> buffer{};
  int64_t totalSize = 0;
  int64_t okSize = 0;
  double percent = 0;
  double speed = 0;
  std::string allOutput;

  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) {
        blog(kLogLevel, "runExe stop ");
        if (processId_ != 0 && orv::platform::TerminateProcessById(processId_)) processId_ = 0;
        break;
      }
    }
    buffer.fill(0);
    const long count = process.Read(buffer.data(), kReadChunkSize);
    if (count <= 0) {
      blog(kLogLevel, "ossutil output ReadFile Failed");
      break;
    }
    blog(kLogLevel, "ossutil output in OrvOssUtilUpload %s", buffer.data());
    // A zero byte in the output ends the chunk; the buffer is larger than any
    // read, so there is always one.
    const std::string chunk(buffer.data());
    allOutput += chunk;
    if (parseOssUtilResult(chunk, totalSize, okSize, percent, speed)) {
      const OrvUploadPrgInfo info = orv::tool::MakeProgressReport(totalSize, okSize, percent, speed);
      if (progressHandler_.handler) progressHandler_.handler(info, progressHandler_.userData);
      output += chunk;
      buffer.fill(0);
    }
  }

  process.CloseOutput();
  // The tool has closed its output; wait for it to end while its id stays
  // reserved (a stop may still signal it), then withdraw the id, then reap.
  process.WaitForExit();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    processId_ = 0;
  }
  process.Reap();

  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) {
      blog(kLogLevel, "runExe stop ");
      return ORV_RESULT_STOPPED;
    }
  }

  if (allOutput.find("Succeed") == std::string::npos) {
    errorCode_ = kNoSuccessCode;
    errorMessage_ = allOutput;
    return kRunFailed;
  }

  OrvUploadPrgInfo done;
  done.transferredSize = totalSize;
  done.totalSize = totalSize;
  done.remainingTime = 0;
  done.speed = 0;
  done.progress = 1.0f;
  if (progressHandler_.handler) progressHandler_.handler(done, progressHandler_.userData);
  return 0;
}

bool OrvOssUtilUpload::parseOssUtilResult(std::string chunk, int64_t& totalSize, int64_t& okSize,
                                          double& percent, double& speed) {
  if (orv::tool::ParseProgressStatement(chunk, totalSize, okSize, percent, speed)) return true;
  blog(kLogLevel, "Can't ParseOssUtilResult %s", chunk.c_str());
  return false;
}
