#include "orvmediaupload/OrvOssUtilUpload.h"

#include <util/base.h>

#include <array>
#include <chrono>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/conversions.h"
#include "platform/process.h"
#include "tool/cp_command_line.h"
#include "tool/kept_output.h"
#include "tool/output_parser.h"
#include "tool/secret_filter.h"
#include "tool/tool_location.h"
#include "tool/word_watch.h"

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

using Clock = std::chrono::steady_clock;

// How long a silent pass waits for output before it looks at the stop flag
// and at the tool again; a stop takes effect within about this time even when
// the tool's output is held open by a process it started outside its group.
constexpr std::chrono::milliseconds kPassWait(50);
// Once the tool has ended (or has closed its output), how long what it left
// behind may still print, or the tool take to exit, before the run ends.
constexpr std::chrono::milliseconds kExitGrace(1000);

// What the error message keeps of a failed run's output: its first and its
// last stretch, with a marker line for what lies between.
constexpr size_t kKeptHeadBytes = 32 * 1024;
constexpr size_t kKeptTailBytes = 32 * 1024;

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

// The words the run looks for in the tool's output: the success word first,
// then the error names in table order.
constexpr size_t kSuccessWordIndex = 0;
std::vector<std::string> WatchedWords() {
  std::vector<std::string> words = {"Succeed"};
  words.insert(words.end(), std::begin(kOssErrorNames), std::end(kOssErrorNames));
  return words;
}

// Error names that occurred in the part of the output the kept text leaves
// out: the marker line names them so that the failure is still classified.
std::string ErrorNamesLeftOut(const orv::tool::WordWatch& words, const orv::tool::KeptOutput& kept) {
  const std::string text = kept.Text();
  std::string names;
  for (size_t index = 0; index < sizeof(kOssErrorNames) / sizeof(kOssErrorNames[0]); ++index) {
    if (words.Seen(kSuccessWordIndex + 1 + index) && text.find(kOssErrorNames[index]) == std::string::npos) {
      names += (names.empty() ? "it named " : ", ") + std::string(kOssErrorNames[index]);
    }
  }
  return names;
}

// Gives an ended run's tool the grace to exit, then ends it and whatever it
// started that still runs (a child it left behind would otherwise outlive
// the run, and the host), and waits until the tool has ended.
void EndTheRunsProcesses(orv::platform::OutputProcess& process, std::chrono::milliseconds grace) {
  const Clock::time_point deadline = Clock::now() + grace;
  while (!process.HasExited() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process.TerminateTree();
  process.WaitForExit();
}

}  // namespace

OrvOssUtilUpload::OrvOssUtilUpload() : processId_(0), stopRequested_(false) {}

OrvOssUtilUpload::~OrvOssUtilUpload() = default;

int32_t OrvOssUtilUpload::startUpload(const OrvUploadConfig& config) {
  {
    // setTrafficLimit may write limitSpeed from another thread meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
  }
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

void OrvOssUtilUpload::setTrafficLimit(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  OrvBaseUpload::setTrafficLimit(limit);
}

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
  // The parser sees every chunk as read; the log, the kept text and the word
  // search see it with the credentials masked.
  orv::tool::SecretFilter secrets({config_.accessKeySecret, config_.securityToken});
  orv::tool::KeptOutput kept(kKeptHeadBytes, kKeptTailBytes);
  orv::tool::KeptOutput accepted(kKeptHeadBytes, kKeptTailBytes);
  orv::tool::WordWatch words(WatchedWords());

  // A silent pass ends after kPassWait so that a stop is seen even when
  // something outside the tool's process group holds the output open; once
  // the tool has ended, whatever still holds it gets kExitGrace to finish.
  Clock::time_point lastExitCheck = Clock::now();
  bool toolEnded = false;
  Clock::time_point endedAt;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopRequested_) {
        blog(kLogLevel, "runExe stop ");
        if (processId_ != 0 && orv::platform::TerminateProcessById(processId_)) processId_ = 0;
        break;
      }
    }
    const bool ready = process.WaitForOutput(static_cast<int>(kPassWait.count()));
    const Clock::time_point now = Clock::now();
    if (!toolEnded && (!ready || now - lastExitCheck >= kPassWait)) {
      lastExitCheck = now;
      if (process.HasExited()) {
        toolEnded = true;
        endedAt = now;
      }
    }
    if (toolEnded && now - endedAt >= kExitGrace) {
      blog(kLogLevel, "ossutil output still open %d ms after the tool ended; reading stops",
           static_cast<int>(kExitGrace.count()));
      break;
    }
    if (!ready) continue;
    buffer.fill(0);
    const long count = process.Read(buffer.data(), kReadChunkSize);
    if (count <= 0) {
      blog(kLogLevel, "ossutil output ReadFile Failed");
      break;
    }
    // A zero byte in the output ends the chunk; the buffer is larger than any
    // read, so there is always one.
    const std::string chunk(buffer.data());
    const std::string logged = secrets.ForLog(chunk);
    blog(kLogLevel, "ossutil output in OrvOssUtilUpload %s", logged.c_str());
    const std::string passed = secrets.Pass(chunk);
    kept.Append(passed);
    words.Feed(passed);
    if (orv::tool::ParseProgressStatement(chunk, totalSize, okSize, percent, speed)) {
      const OrvUploadPrgInfo info = orv::tool::MakeProgressReport(totalSize, okSize, percent, speed);
      if (progressHandler_.handler) progressHandler_.handler(info, progressHandler_.userData);
      accepted.Append(logged);
      buffer.fill(0);
    } else {
      blog(kLogLevel, "Can't ParseOssUtilResult %s", logged.c_str());
    }
  }

  process.CloseOutput();
  const std::string rest = secrets.Flush();
  kept.Append(rest);
  words.Feed(rest);
  output += accepted.Text();
  // A tool that closed its output but lingers gets the same grace, then is
  // ended; its id stays reserved (a stop may still signal it) until it is
  // withdrawn just before the reap.
  EndTheRunsProcesses(process, toolEnded ? std::chrono::milliseconds(0) : kExitGrace);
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

  if (!words.Seen(kSuccessWordIndex)) {
    errorCode_ = kNoSuccessCode;
    errorMessage_ = kept.Text(ErrorNamesLeftOut(words, kept));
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
  orv::tool::SecretFilter secrets({config_.accessKeySecret, config_.securityToken});
  blog(kLogLevel, "Can't ParseOssUtilResult %s", secrets.ForLog(chunk).c_str());
  return false;
}
