// ossutil64 / ossutil32: the stand-in for the vendor's command-line tool.
// Uploads one file with the library's own client layer and prints what the
// tool upload task reads: progress statements, "Succeed", or an error line
// that names the service's error code.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cp_options.h"
#include "error_line.h"
#include "oss/OssClient.h"
#include "oss/log.h"
#include "platform/executable.h"
#include "platform/file_service.h"
#include "progress_statement.h"

namespace {

namespace oss = AlibabaCloud::OSS;
using orv::ossutil::CpOptions;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

class FixedRateLimiter : public oss::RateLimiter {
 public:
  explicit FixedRateLimiter(int rate) : rate_(rate) {}
  void setRate(int rate) override { rate_.store(rate); }
  int Rate() const override { return rate_.load(); }

 private:
  std::atomic<int> rate_;
};

void Print(const std::string& text) {
  std::fputs(orv::ossutil::WithoutSuccessWord(text).c_str(), stdout);
  std::fflush(stdout);
}

// The one text that may carry the success word.
void PrintSuccess(int64_t total) {
  const std::string line = "\n" + std::string(orv::ossutil::kSuccessWord) +
                           ": Total num: 1, size: " + orv::ossutil::WithThousands(total) +
                           ". OK num: 1(upload 1 files).\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// The layer paces each request on its own; dividing the limit among the
// parts that can be in flight at once holds the whole upload to it.
// Returns the per-request rate in KiB/s (at least 1: the layer's smallest).
int PerRequestRate(const CpOptions& options, int64_t fileSize) {
  const int64_t parts = fileSize == 0 ? 1 : (fileSize - 1) / options.partSize + 1;
  const int64_t inFlight = std::max<int64_t>(1, std::min<int64_t>(options.parallel, parts));
  const int64_t rate = options.maxUpSpeed / 1024 / inFlight;
  return static_cast<int>(std::clamp<int64_t>(rate, 1, INT_MAX));
}

struct ProgressState {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
};

void OnProgress(uint32_t /*increment*/, int64_t transferred, int64_t total, void* userData) {
  auto* state = static_cast<ProgressState*>(userData);
  state->done.store(transferred);
  state->total.store(total);
}

// Prints a statement once a second from its own thread, so that a silent
// stretch (a slow part, a retry) still shows the tool is alive.
class Ticker {
 public:
  explicit Ticker(ProgressState* state) : state_(state), thread_([this] { Loop(); }) {}
  ~Ticker() { Stop(); }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    int64_t lastDone = state_->done.load();
    Clock::time_point lastAt = Clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
      const int64_t done = state_->done.load();
      const Clock::time_point now = Clock::now();
      const double seconds = std::chrono::duration<double>(now - lastAt).count();
      const double speed = seconds > 0 ? static_cast<double>(done - lastDone) / seconds : 0.0;
      Print(orv::ossutil::ProgressStatement(state_->total.load(), done, std::max(0.0, speed)));
      lastDone = done;
      lastAt = now;
    }
  }

  ProgressState* state_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The client layer's own log (OSS_SDK_LOG_LEVEL) would reach the task's pipe
// unfiltered, with whatever a server message or a key holds; it is collected
// and printed through the same filter as every other text, after the upload.
class LayerLog {
 public:
  LayerLog() : file_(std::tmpfile()) {
    if (file_ != nullptr) oss::SetLogStreamForTesting(file_);
  }
  ~LayerLog() {
    if (file_ == nullptr) return;
    oss::SetLogStreamForTesting(nullptr);
    std::rewind(file_);
    char buffer[4096];
    size_t n = 0;
    std::string text;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fclose(file_);
    std::fputs(orv::ossutil::WithoutSuccessWord(text).c_str(), stderr);
    std::fflush(stderr);
  }
  LayerLog(const LayerLog&) = delete;
  LayerLog& operator=(const LayerLog&) = delete;

 private:
  FILE* file_;
};

int Upload(const CpOptions& options) {
  orv::platform::FileService& files = orv::platform::FileService::Default();
  orv::platform::FileIdentity source;
  const orv::platform::IoStatus found = files.QueryIdentity(options.source, true, &source);
  if (!found.ok()) {
    Print("Error: cannot upload " + options.source + ": " + files.ErrorText(found) + "\n");
    return kExitFailed;
  }
  if (!source.isRegularFile) {
    Print("Error: cannot upload " + options.source + ": not a regular file\n");
    return kExitFailed;
  }
  const int64_t fileSize = static_cast<int64_t>(source.size);

  LayerLog layerLog;
  oss::InitializeSdk();
  oss::ClientConfiguration configuration;
  if (options.maxUpSpeed > 0) {
    configuration.sendRateLimiter = std::make_shared<FixedRateLimiter>(PerRequestRate(options, fileSize));
  }
  std::unique_ptr<oss::OssClient> client;
  if (options.securityToken.empty()) {
    client = std::make_unique<oss::OssClient>(options.endpoint, options.accessKeyId, options.accessKeySecret,
                                              configuration);
  } else {
    client = std::make_unique<oss::OssClient>(options.endpoint, options.accessKeyId, options.accessKeySecret,
                                              options.securityToken, configuration);
  }

  ProgressState state;
  state.total.store(fileSize);
  oss::UploadObjectRequest request(options.bucket, options.key, options.source, options.checkpointDir);
  request.setPartSize(static_cast<uint64_t>(options.partSize));
  request.setThreadNum(static_cast<uint32_t>(options.parallel));
  request.setTransferProgress({&OnProgress, &state});

  const Clock::time_point startedAt = Clock::now();
  Print(orv::ossutil::ProgressStatement(state.total.load(), 0, 0.0));
  oss::PutObjectOutcome outcome;
  {
    Ticker ticker(&state);
    outcome = client->ResumableUploadObject(request);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - startedAt).count();
  client.reset();
  oss::ShutdownSdk();

  const int64_t total = state.total.load();
  if (outcome.isSuccess()) {
    const double speed = seconds > 0 ? static_cast<double>(total) / seconds : 0.0;
    Print(orv::ossutil::ProgressStatement(total, total, speed));
    PrintSuccess(total);
    char elapsed[64];
    std::snprintf(elapsed, sizeof elapsed, "\n%.6f(s) elapsed\n", seconds);
    Print(elapsed);
    return 0;
  }
  Print(orv::ossutil::ProgressStatement(total, state.done.load(), 0.0));
  Print("\n" + orv::ossutil::ErrorLine(outcome.error(), options.accessKeySecret, options.securityToken) +
        "\n");
  return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Read once as UTF-8: every name then reaches the service and the local
  // file calls (which take UTF-8) as the task wrote it, whatever the code page.
  std::vector<std::string> args;
  if (!orv::platform::ProgramArguments(argc, argv, &args)) {
    std::fputs("Error: an argument is not valid text\n", stderr);
    return kExitUsage;
  }
  const std::string program = args.empty() ? "ossutil64" : args[0];
  const size_t slash = program.find_last_of("/\\");
  const std::string name = program.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!args.empty()) args.erase(args.begin());
  CpOptions options;
  std::string error;
  if (!orv::ossutil::ParseCpOptions(args, &options, &error)) {
    const std::string text = "Error: " + error + "\nRun \"" + name + " --help\" for the options.\n";
    std::fputs(orv::ossutil::WithoutSuccessWord(text).c_str(), stderr);
    return kExitUsage;
  }
  if (options.help) {
    Print(orv::ossutil::CpUsage(name));
    return 0;
  }
  return Upload(options);
}
