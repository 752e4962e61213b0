/*
 * Runs a self-checking demonstration of uploads and downloads against a server started on the
 * loopback address. Setup makes a temporary folder, random credentials, the server and a clip
 * whose MD5 is kept; the later phases build their plans on BaseConfig and run them through
 * Transfer. The order matters: StopAndResume stores the object that DownloadAndCompare and
 * RefusedCredential ask for, and ToolUpload stores a second one and fetches it back. Findings
 * gather in checks_ through Record, and Summary turns them into the exit status. An outside stop
 * sets interrupted_, which skips the remaining phases and makes the run fail.
 */
#include "demo.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "credentials.h"
#include "file_digest.h"
#include "interrupts.h"
#include "local_paths.h"
#include "media_file.h"
#include "orvmediaupload/OrvBaseTask.h"
#include "progress_bar.h"
#include "server_process.h"
#include "server_stats.h"
#include "temp_folder.h"
#include "transfer_controls.h"
#include "transfer_runner.h"

namespace orvcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMiB = 1024 * 1024;
// 13 parts of 5 MiB on 4 connections: the first four parts are finished
// and in the checkpoint at about 31%, before the stop at 40%, so the resume
// has something to skip.
constexpr int64_t kClipSize = 64 * kMiB;
// 64 MiB in parts of 5 MiB makes twelve full parts and a last one of 4 MiB.
constexpr int64_t kPartSize = 5 * kMiB;
constexpr int32_t kThreads = 4;
constexpr uint64_t kClipSeed = 20261222;
// Per connection. At this rate the 40% mark falls about two seconds in,
// right at the second one-second report.
constexpr int64_t kStopPhaseLimitKiB = 3456;
// A fraction of the clip: 0.40 of 64 MiB is 25.6 MiB, past the 20 MiB of the first four parts. The
// stop-phase limit allows 4 x 3456 KiB/s, or 13.5 MiB/s, which gets there in about 1.9 seconds.
constexpr float kStopAt = 0.40f;
// Generous: a stop normally takes a few milliseconds.
constexpr double kStopLatencyBoundMs = 1000;
// The two limits for the live change, per connection: over 4 connections they allow 4 MiB/s, then
// 32 MiB/s. The gap leaves room for the factor of two that the speed check asks for.
constexpr int64_t kSlowLimitKiB = 1024;
constexpr int64_t kFastLimitKiB = 8192;
// The budget of the whole run, counted from the construction of DemoRun; Transfer gives each step
// what is left of it, up to kStepTimeLimit.
constexpr auto kDemoTimeLimit = std::chrono::seconds(55);
constexpr auto kStepTimeLimit = std::chrono::seconds(20);
constexpr auto kQuietWait = std::chrono::milliseconds(5000);
// The clip, two stored objects, their parts while they upload, one download.
constexpr int64_t kSpaceNeeded = 5 * kClipSize;
constexpr char kBucket[] = "orv-demo";
constexpr char kKey[] = "media/demo-clip.mp4";
// A key of its own, so the copy sent through the tool does not replace the object of the first
// upload.
constexpr char kToolKey[] = "media/demo-clip-via-tool.mp4";

// One line of the summary. A check that fails does not end the run by itself; the phases decide
// whether to go on.
struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

// Holds the state of one run. The phases share the folder, the server, the credentials and the
// clip, which Setup must have prepared before another phase starts.
class DemoRun {
 public:
  DemoRun(const Options& options, InterruptHandlers* interrupts)
      : options_(options), interrupts_(interrupts), started_(Clock::now()), folder_("orvcp-demo-") {}

  int Run();

 private:
  // False once a step of the preparation has failed; the reason is then already recorded as a
  // failed check.
  bool Setup();
  void StopAndResume();
  // With stopFirst the download is stopped at 40% and resumed first.
  void DownloadAndCompare(const std::string& key, const std::string& label, bool stopFirst);
  void ToolUpload();
  void RefusedCredential();
  int Summary();

  OrvUploadConfig BaseConfig() const;
  TransferOutcome Transfer(TransferPlan plan);
  void Record(const std::string& name, bool ok, const std::string& detail);
  void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string Shown(const TransferOutcome& outcome) const;
  size_t CheckpointFiles(const std::string& folder) const;
  bool Interrupted() const { return interrupted_; }

  // A reference, not a copy: the Options must outlive this object.
  const Options& options_;
  InterruptHandlers* interrupts_;
  const Clock::time_point started_;
  // Declared before server_, so it is destroyed after it; the server's root and credentials file
  // lie inside this folder.
  TempFolder folder_;
  std::unique_ptr<ServerProcess> server_;
  // Complete only after the server has started, because the endpoint comes from there.
  Credentials credentials_;
  std::string clipPath_;
  std::string clipMd5_;
  std::vector<Check> checks_;
  int step_ = 0;
  // Set when a transfer was ended by something other than the demo's own stop. It makes Summary
  // report a failure even if the recorded checks passed.
  bool interrupted_ = false;
};

// Gives two hex digits for each byte, so RandomHex(6) returns 12 characters. Requests above 64
// bytes are cut to the size of the buffer.
std::string RandomHex(size_t bytes) {
  std::string out;
  unsigned char buffer[64];
  bytes = std::min(bytes, sizeof(buffer));
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  // A failed open and a short read both lead to the fallback below, so the buffer is filled before
  // it is turned into digits.
  ssize_t got = fd >= 0 ? read(fd, buffer, bytes) : -1;
  if (fd >= 0) close(fd);
  if (got != static_cast<ssize_t>(bytes)) {
    // Still unique per run; these keys only ever guard a loopback server.
    uint64_t seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ getpid();
    for (size_t i = 0; i < bytes; ++i)
      buffer[i] = static_cast<unsigned char>((seed >> ((i % 8) * 8)) + i * 131);
  }
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    out += kHex[buffer[i] >> 4];
    out += kHex[buffer[i] & 15];
  }
  return out;
}

// Flushes after each line, so progress shows at once even when stdout is a pipe. Text that is not
// a fixed format must go in through "%s", or a percent sign in it would be read as a conversion.
void DemoRun::Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Keeps the check for Summary and prints it at once, so the outcome is visible while later phases
// still run.
void DemoRun::Record(const std::string& name, bool ok, const std::string& detail) {
  checks_.push_back({name, ok, detail});
  Say("    %s %s: %s", ok ? "ok  " : "FAIL", name.c_str(), detail.c_str());
}

// The error text comes from the transfer and may repeat what it was given, so the secret and the
// token are masked before it is printed or stored in a check.
std::string DemoRun::Shown(const TransferOutcome& outcome) const {
  std::string text =
      DescribeResult(TaskKind::kUpload, outcome.result) + " (result " + std::to_string(outcome.result) + ")";
  if (!outcome.errorCode.empty() || !outcome.errorMessage.empty()) {
    text += ": [" + outcome.errorCode + "] " + outcome.errorMessage;
  }
  return RedactSecrets(text, {credentials_.accessKeySecret, credentials_.securityToken});
}

// Counts regular files directly in the folder, without going into subfolders. The error_code
// overloads keep a missing folder from throwing; it counts as 0.
size_t DemoRun::CheckpointFiles(const std::string& folder) const {
  std::error_code error;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) ++count;
  }
  return count;
}

// The settings for uploading the clip without a speed limit. Callers change what differs:
// downloads clear filePath and set downloadFilePath, and the tool upload takes its own key and
// checkpoint folder.
OrvUploadConfig DemoRun::BaseConfig() const {
  OrvUploadConfig config;
  config.accessKeyId = credentials_.accessKeyId;
  config.accessKeySecret = credentials_.accessKeySecret;
  config.securityToken = credentials_.securityToken;
  config.endpoint = credentials_.endpoint;
  config.bucket = kBucket;
  config.objectKey = kKey;
  config.filePath = clipPath_;
  config.checkpointDir = folder_.path() + "/checkpoints";
  config.threadNum = kThreads;
  config.partSize = kPartSize;
  config.limitSpeed = 0;
  return config;
}

// Takes the plan by value, so the settings forced here do not reach the caller's copy.
TransferOutcome DemoRun::Transfer(TransferPlan plan) {
  plan.keys = false;
  plan.interruptNote = "stopping the demo";
  const auto left = kDemoTimeLimit - (Clock::now() - started_);
  // With 10 s used, 45 s are left and the step gets its full 20 s; with 50 s used it gets 5 s. The
  // outer bound gives a late step 1 s even when the budget is used up and left is negative.
  plan.timeLimit =
      std::max<Clock::duration>(std::min<Clock::duration>(kStepTimeLimit, left), std::chrono::seconds(1));
  return RunTransfer(plan, interrupts_);
}

bool DemoRun::Setup() {
  if (!folder_.ok()) {
    Record("temporary folder", false, folder_.error());
    return false;
  }
  if (options_.keep) folder_.Keep();
  std::string error;
  struct statvfs space;
  // If statvfs itself fails, the check is skipped and the run goes on. f_bavail counts the blocks
  // open to ordinary users, in units of f_frsize.
  if (statvfs(folder_.path().c_str(), &space) == 0) {
    const uint64_t available = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    if (available < static_cast<uint64_t>(kSpaceNeeded)) {
      Record("free space", false,
             FormatBytes(static_cast<int64_t>(available)) + " free in " + folder_.path() +
                 ", the demo needs " + FormatBytes(kSpaceNeeded) + " (set TMPDIR to a roomier folder)");
      return false;
    }
  }
  const std::string root = folder_.path() + "/server-root";
  const std::string credentialsFile = folder_.path() + "/credentials.json";
  // New values for each run. They go into the file the server reads and stay in credentials_ for
  // the transfers, so both sides agree.
  credentials_.accessKeyId = "STS.orvdemo" + RandomHex(6);
  credentials_.accessKeySecret = RandomHex(16);
  credentials_.securityToken = "orvdemo-token-" + RandomHex(16);
  {
    nlohmann::json entries = nlohmann::json::array();
    entries.push_back({{"accessKeyId", credentials_.accessKeyId},
                       {"accessKeySecret", credentials_.accessKeySecret},
                       {"securityToken", credentials_.securityToken}});
    // Mode 0600 keeps the file to its owner, and O_EXCL makes the open fail if the name is already
    // taken. A short write counts as a failure as well.
    int fd = open(credentialsFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    std::string text = entries.dump(2) + "\n";
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!written) {
      Record("credentials file", false, "cannot write " + credentialsFile);
      return false;
    }
  }
  if (!EnsureFolder(root, &error) || !EnsureFolder(folder_.path() + "/checkpoints", &error) ||
      !EnsureFolder(folder_.path() + "/tool-checkpoints", &error) ||
      !EnsureFolder(folder_.path() + "/downloads", &error)) {
    Record("folders", false, error);
    return false;
  }

  const std::string program = ExecutableFolder() + "/orv-oss-server";
  // Port 0 lets the system pick a free port, so runs side by side do not collide; the real address
  // is read back from endpoint() below. Start gets 10 seconds.
  server_ = ServerProcess::Start(program,
                                 {"--root", root, "--listen", "127.0.0.1:0", "--credentials", credentialsFile,
                                  "--bucket", kBucket, "--admin"},
                                 std::chrono::milliseconds(10000), &error);
  if (!server_) {
    Record("local server", false, error);
    return false;
  }
  credentials_.endpoint = server_->endpoint();
  Say("orvcp demo: local server %s, bucket %s, work folder %s%s", credentials_.endpoint.c_str(), kBucket,
      folder_.path().c_str(), options_.keep ? " (kept)" : "");

  clipPath_ = folder_.path() + "/demo-clip.mp4";
  Say("[%d] generate a media-like clip (%s, seed %llu)", ++step_, FormatBytes(kClipSize).c_str(),
      static_cast<unsigned long long>(kClipSeed));
  // The file must be complete before it is hashed, which the order of the || ensures. clipMd5_ is
  // the reference for the later downloads.
  if (!WriteMediaLikeFile(clipPath_, kClipSize, kClipSeed, &error) ||
      !Md5OfFile(clipPath_, &clipMd5_, &error)) {
    Record("media clip", false, error);
    return false;
  }
  Say("    %s, md5 %s", clipPath_.c_str(), clipMd5_.c_str());
  return true;
}

// Uploads with a stop at 40%, then runs the same upload again and uses the server's counters to
// show that finished parts were not sent twice. The second run also raises its speed limit on the
// way. Both runs use the same key, file, part size and checkpoint folder, and only the limits and
// callbacks differ.
void DemoRun::StopAndResume() {
  const std::string checkpoints = folder_.path() + "/checkpoints";
  std::string error;

  Say("[%d] upload to oss://%s/%s: %d connections, %s parts, limit %lld KiB/s per connection; stop at %.0f%%",
      ++step_, kBucket, kKey, kThreads, FormatBytes(kPartSize).c_str(),
      static_cast<long long>(kStopPhaseLimitKiB), kStopAt * 100);
  TransferPlan first;
  first.kind = TaskKind::kUpload;
  first.label = "upload";
  first.config = BaseConfig();
  first.config.limitSpeed = kStopPhaseLimitKiB;
  float stoppedAt = 0;
  // Asks for the stop once, at the first report at or past 40% that is not yet complete. stoppedAt
  // stays 0 if that never happens, which the code below uses to tell this stop from one that came
  // from outside.
  first.onReport = [&stoppedAt](const OrvUploadPrgInfo& info, TransferControls& controls) {
    if (info.progress >= kStopAt && info.transferredSize < info.totalSize && !controls.stopRequested()) {
      stoppedAt = info.progress;
      controls.RequestStop("");
    }
  };
  TransferOutcome stopped = Transfer(first);
  // A timeout, or a stop the callback did not ask for, ends the whole demo.
  if (stopped.timedOut || (stopped.stopped && stoppedAt == 0)) {
    interrupted_ = true;
    Record("stop", false, "interrupted: " + Shown(stopped));
    return;
  }
  const bool stopOk = stopped.result == ORV_RESULT_STOPPED && stoppedAt > 0;
  char text[256];
  std::snprintf(text, sizeof(text), "stopped at %.1f%%, start returned %.1f ms after the stop, %s",
                stoppedAt * 100, stopped.stopLatencyMs, Shown(stopped).c_str());
  Record("stop at ~40%", stopOk && stopped.stopLatencyMs < kStopLatencyBoundMs, text);
  // Counted before the second run, which uses the checkpoint and should leave none behind.
  const size_t kept = CheckpointFiles(checkpoints);
  Record("checkpoint kept", kept > 0, std::to_string(kept) + " checkpoint file(s) in " + checkpoints);
  // Without a proper stop there is nothing to resume. The failed check is already recorded, and
  // interrupted_ stays false, so the later phases still run.
  if (!stopOk) return;

  // The order of these steps matters: wait until the server is idle, read the parts of the first
  // run, then reset, so that the next reading covers the second run.
  WaitForServerIdle(credentials_.endpoint, kQuietWait);
  nlohmann::json before;
  std::string firstUploadId;
  size_t partsBefore = 0;
  if (FetchServerStats(credentials_.endpoint, &before, &error)) {
    // Takes the upload id of the last part listed and counts the parts, for comparison with the
    // resumed run.
    for (const auto& part : before.value("parts", nlohmann::json::array())) {
      firstUploadId = part.value("uploadId", std::string());
      ++partsBefore;
    }
  }
  ResetServerStats(credentials_.endpoint, &error);

  Say("[%d] run the same upload again: it resumes from the checkpoint at %lld KiB/s per connection,\n"
      "    and the limit is raised live to %lld KiB/s",
      ++step_, static_cast<long long>(kSlowLimitKiB), static_cast<long long>(kFastLimitKiB));
  TransferPlan second;
  second.kind = TaskKind::kUpload;
  second.label = "upload";
  second.config = BaseConfig();
  second.config.limitSpeed = kSlowLimitKiB;
  std::mutex mutex;
  int64_t speedBefore = 0;
  int64_t doneAtChange = 0;
  Clock::time_point changedAt;
  // Acts on the first report with a speed above 0 while bytes remain. speedBefore doubles as the
  // mark that this has happened, and the lock keeps the test and the three writes together.
  second.onReport = [&](const OrvUploadPrgInfo& info, TransferControls& controls) {
    std::lock_guard<std::mutex> lock(mutex);
    if (speedBefore == 0 && info.speed > 0 && info.transferredSize < info.totalSize) {
      speedBefore = info.speed;
      doneAtChange = info.transferredSize;
      changedAt = Clock::now();
      controls.ChangeLimit(kFastLimitKiB);
    }
  };
  TransferOutcome resumed = Transfer(second);
  const Clock::time_point secondEnd = Clock::now();
  // This plan does not ask for a stop itself, so a stop here came from outside.
  if (resumed.stopped) interrupted_ = true;
  Record("resume", resumed.result == ORV_RESULT_OK, Shown(resumed));
  if (resumed.result != ORV_RESULT_OK) return;

  nlohmann::json after;
  if (FetchServerStats(credentials_.endpoint, &after, &error)) {
    int64_t bytesIn = after.value("bytesIn", int64_t{0});
    std::set<std::string> uploadIds;
    // Distinct numbers: a part of the stopped run that was on its way may
    // be stored late and then sent again, which is right.
    std::set<int64_t> partNumbers;
    for (const auto& part : after.value("parts", nlohmann::json::array())) {
      uploadIds.insert(part.value("uploadId", std::string()));
      partNumbers.insert(part.value("partNumber", int64_t{0}));
    }
    const size_t partsSent = partNumbers.size();
    // The resumed parts must all belong to one multipart upload, and it must be the one the first
    // run started.
    const bool sameUpload = uploadIds.size() == 1 && *uploadIds.begin() == firstUploadId;
    std::snprintf(
        text, sizeof(text),
        "the resume sent %zu parts, %s of %s; %zu part(s) came from the checkpoint; %s multipart upload",
        partsSent, FormatBytes(bytesIn).c_str(), FormatBytes(kClipSize).c_str(), partsBefore,
        sameUpload ? "same" : "a different");
    // If four parts were stored before the stop, nine remain: eight of 5 MiB and the last of 4
    // MiB, about 44 of the 64 MiB. Receiving the full clip size would mean that nothing was
    // skipped.
    Record("resume skipped finished parts", partsBefore > 0 && bytesIn < kClipSize && sameUpload, text);
  } else {
    Record("resume skipped finished parts", false, error);
  }

  if (speedBefore > 0) {
    const double afterSeconds = std::chrono::duration<double>(secondEnd - changedAt).count();
    // The average from the limit change to the end of the transfer: the bytes still missing at the
    // change, divided by the time since.
    const double speedAfter =
        afterSeconds > 0 ? static_cast<double>(kClipSize - doneAtChange) / afterSeconds : 0;
    // Half as much again as the limit allows: 4 MiB/s over the four connections gives a ceiling of
    // 6 MiB/s. The check also wants more than double the first speed, so after 4 MiB/s the rest
    // must average above 8 MiB/s.
    const double slowCeiling = 1.5 * kSlowLimitKiB * 1024.0 * kThreads;
    std::snprintf(text, sizeof(text), "%s/s under %lld KiB/s x%d, then %s/s under %lld KiB/s x%d",
                  FormatBytes(speedBefore).c_str(), static_cast<long long>(kSlowLimitKiB), kThreads,
                  FormatBytes(static_cast<int64_t>(speedAfter)).c_str(),
                  static_cast<long long>(kFastLimitKiB), kThreads);
    Record("live speed limit", speedBefore <= slowCeiling && speedAfter > 2.0 * speedBefore, text);
  } else {
    Record("live speed limit", false, "no progress report came before the upload finished");
  }
  const size_t left = CheckpointFiles(checkpoints);
  Record("checkpoint removed", left == 0, std::to_string(left) + " checkpoint file(s) left after success");
}

// Fetches key into downloads/<label>.mp4 and compares its MD5 with that of the clip, so the object
// must hold the clip's bytes.
void DemoRun::DownloadAndCompare(const std::string& key, const std::string& label, bool stopFirst) {
  std::string error;
  const std::string target = folder_.path() + "/downloads/" + label + ".mp4";
  TransferPlan plan;
  plan.kind = TaskKind::kDownload;
  plan.label = "download";
  plan.config = BaseConfig();
  plan.config.filePath.clear();
  plan.config.objectKey = key;
  plan.config.downloadFilePath = target;
  char text[256];
  if (stopFirst) {
    // A copy, so the limit and the callback set here do not carry over to the resumed download,
    // which uses plan as it is.
    TransferPlan first = plan;
    first.config.limitSpeed = kStopPhaseLimitKiB;
    float stoppedAt = 0;
    first.onReport = [&stoppedAt](const OrvUploadPrgInfo& info, TransferControls& controls) {
      if (info.progress >= kStopAt && info.transferredSize < info.totalSize && !controls.stopRequested()) {
        stoppedAt = info.progress;
        controls.RequestStop("");
      }
    };
    TransferOutcome stopped = Transfer(first);
    if (stopped.timedOut || (stopped.stopped && stoppedAt == 0)) {
      interrupted_ = true;
      Record("download stop", false, "interrupted: " + Shown(stopped));
      return;
    }
    // A stopped download must leave nothing under the final name, where it could be taken for a
    // finished file.
    const bool noTarget = !PathExists(target);
    std::snprintf(text, sizeof(text), "stopped at %.1f%% (%s), %.1f ms after the stop; %s", stoppedAt * 100,
                  Shown(stopped).c_str(), stopped.stopLatencyMs,
                  noTarget ? "no partial file at the target" : "a PARTIAL FILE is at the target");
    Record("download stop",
           stopped.result == ORV_RESULT_STOPPED && stoppedAt > 0 && noTarget &&
               stopped.stopLatencyMs < kStopLatencyBoundMs,
           text);
    // As after the stopped upload: wait for quiet, then reset, so that bytesOut below belongs to
    // the resumed download.
    WaitForServerIdle(credentials_.endpoint, kQuietWait);
    ResetServerStats(credentials_.endpoint, &error);
    Say("    run the same download again, without a limit: it resumes");
  }
  TransferOutcome outcome = Transfer(plan);
  if (outcome.stopped) interrupted_ = true;
  // The MD5 is compared only after a successful download; a failed one is recorded and ends this
  // phase.
  if (outcome.result != ORV_RESULT_OK) {
    Record("download " + label, false, Shown(outcome));
    return;
  }
  if (stopFirst) {
    nlohmann::json stats;
    if (FetchServerStats(credentials_.endpoint, &stats, &error)) {
      const int64_t bytesOut = stats.value("bytesOut", int64_t{0});
      std::snprintf(text, sizeof(text), "the resume fetched %s of %s", FormatBytes(bytesOut).c_str(),
                    FormatBytes(kClipSize).c_str());
      // Fewer bytes sent than the clip holds means that some of it was kept from the stopped run.
      Record("download resume", bytesOut < kClipSize, text);
    } else {
      Record("download resume", false, error);
    }
  }
  std::string md5;
  if (!Md5OfFile(target, &md5, &error)) {
    Record("md5 " + label, false, error);
    return;
  }
  std::snprintf(text, sizeof(text), "%s in %.2f s, md5 %s %s the clip", FormatBytes(kClipSize).c_str(),
                outcome.seconds, md5.c_str(), md5 == clipMd5_ ? "matches" : "DIFFERS from");
  Record("md5 " + label, md5 == clipMd5_, text);
  // Compared; only a kept work folder needs the copy.
  if (!options_.keep) unlink(target.c_str());
}

// Sends the same clip through the tool and fetches it back with an ordinary download, so the
// comparison covers what the tool stored.
void DemoRun::ToolUpload() {
  Say("[%d] upload through the stand-in tool beside orvcp (ossutil64/ossutil32) to oss://%s/%s", ++step_,
      kBucket, kToolKey);
  TransferPlan plan;
  plan.kind = TaskKind::kToolUpload;
  plan.label = "tool";
  plan.config = BaseConfig();
  plan.config.objectKey = kToolKey;
  // Kept apart from the SDK's checkpoints, because the tool writes its own format.
  plan.config.checkpointDir = folder_.path() + "/tool-checkpoints";
  TransferOutcome outcome = Transfer(plan);
  if (outcome.stopped) interrupted_ = true;
  char text[512];
  std::snprintf(text, sizeof(text), "%s in %.2f s, %d progress report(s)", Shown(outcome).c_str(),
                outcome.seconds, outcome.reports);
  Record("tool upload", outcome.result == ORV_RESULT_OK, text);
  if (outcome.result != ORV_RESULT_OK) return;
  Say("    download it back and compare");
  DownloadAndCompare(kToolKey, "via-tool", false);
}

// Changes only the access key id; the secret, the token and the object key stay those of the
// working transfers. The check wants the result for rejected credentials in particular, and no
// file at the target.
void DemoRun::RefusedCredential() {
  Say("[%d] bad input: a download with an access key id the server does not know", ++step_);
  const std::string target = folder_.path() + "/downloads/refused.mp4";
  TransferPlan plan;
  plan.kind = TaskKind::kDownload;
  plan.label = "download";
  plan.config = BaseConfig();
  plan.config.filePath.clear();
  plan.config.accessKeyId = "STS.orvdemo-unknown";
  plan.config.downloadFilePath = target;
  TransferOutcome outcome = Transfer(plan);
  if (outcome.stopped) interrupted_ = true;
  const bool nothingWritten = !PathExists(target);
  Record("refused credential", outcome.result == ORV_RESULT_CREDENTIALS_REJECTED && nothingWritten,
         Shown(outcome) + (nothingWritten ? "; no target file written" : "; a target file appeared"));
}

// Returns 0 only if at least one check was recorded, all of them passed and the run was not
// interrupted. The test for an empty list keeps a run without checks from counting as a success.
int DemoRun::Summary() {
  const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  size_t passed = 0;
  for (const Check& check : checks_) passed += check.ok ? 1 : 0;
  const bool allOk = passed == checks_.size() && !checks_.empty() && !interrupted_;
  Say("%s", "");
  Say("summary: %zu of %zu checks passed in %.1f s", passed, checks_.size(), seconds);
  for (const Check& check : checks_) Say("  %-30s %s", check.name.c_str(), check.ok ? "ok" : "FAILED");
  if (interrupted_) Say("  (the demo was interrupted)");
  Say("%s", allOk ? "demo: everything matched" : "demo: FAILED");
  return allOk ? 0 : 1;
}

// Skips the phases when Setup fails but still stops the server and prints the summary. Between
// phases only an interruption ends the run, so a failed check does not hide the results of later
// ones.
int DemoRun::Run() {
  if (Setup()) {
    StopAndResume();
    if (!Interrupted()) {
      Say("[%d] download oss://%s/%s: %d connections, limit %lld KiB/s per connection; stop at %.0f%%",
          ++step_, kBucket, kKey, kThreads, static_cast<long long>(kStopPhaseLimitKiB), kStopAt * 100);
      DownloadAndCompare(kKey, "sdk-upload", true);
    }
    if (!Interrupted()) ToolUpload();
    if (!Interrupted()) RefusedCredential();
  }
  // Stops the server before the summary, while the folder it works in still exists.
  server_.reset();
  return Summary();
}

}  // namespace

// The DemoRun lives for this call only, so its temporary folder object is destroyed after the
// summary has been printed.
int RunDemo(const Options& options, InterruptHandlers* interrupts) {
  DemoRun run(options, interrupts);
  return run.Run();
}

}  // namespace orvcp
