// Seeded server faults against the SDK tasks: each seed picks a file, a
// thread count and a handful of faults (5xx answers, resets part-way through
// a request or an answer, stalls, throttled bodies, refusals), then runs an
// upload and a download through them. Every run must end with a
// byte-identical copy or with -4 and a message, never with a wrong or
// half-written copy; a fault-free run after it must then complete.
//
// The seed also picks where the copy lives and what the object is called:
// now and then a folder named in bytes that are not UTF-8 and a key with
// dot segments, so the faults meet those too.
//
// ORV_FAULT_SEEDS (default 12, 4 in the Windows build) seeds are run from
// ORV_FAULT_FIRST_SEED (default 1); a failure names its seed, which reruns
// alone with ORV_FAULT_SEEDS=1 ORV_FAULT_FIRST_SEED=<seed>.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "campaign_settings.h"
#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "sdk/transfer_harness.h"
#include "support/oss_server.h"
#include "support/portable.h"
#include "support/time_scale.h"

namespace {

using namespace orvtest;

constexpr int64_t kPart = 102400;

struct Plan {
  uint32_t seed;
  size_t size;
  int32_t threads;
  nlohmann::json faults = nlohmann::json::array();
  std::string folder;  // under the run's folder, "" for the folder itself
  std::string key;
};

// A Latin-1 name and a cut-off UTF-8 sequence: file names on Linux, the
// ANSI code page's characters on Windows (which the 1252 page has).
std::string folderFor(uint32_t seed) {
  const unsigned codePage = ansiCodePage();
  if (codePage != 0 && codePage != 1252) return "";
  static const char* const kFolders[] = {"", "caf\xe9", "clip \xe8\xa7"};
  return kFolders[seed % 3];
}

std::string keyFor(uint32_t seed, bool upload) {
  static const char* const kPrefixes[] = {"campaign/", "campaign/../", "./campaign/", "../campaign/./"};
  return kPrefixes[seed / 3 % 4] + std::to_string(seed) + (upload ? ".up" : ".down");
}

// One fault of the kinds a real service or network shows, aimed at one of
// the operations the transfer makes.
nlohmann::json randomFault(std::mt19937& rng, bool upload, size_t size) {
  auto pick = [&](uint32_t n) { return static_cast<int>(rng() % n); };
  const int parts = static_cast<int>(size / kPart) + 1;
  static const char* kMultipartOps[] = {"InitiateMultipartUpload", "UploadPart", "UploadPart", "UploadPart",
                                        "CompleteMultipartUpload"};
  std::string op;
  if (!upload)
    op = pick(4) == 0 ? "HeadObject" : "GetObject";
  else
    op = size < static_cast<size_t>(kPart) ? "PutObject" : kMultipartOps[pick(5)];
  const bool manyMatches = op == "UploadPart" || op == "GetObject";
  nlohmann::json fault{
      {"op", op}, {"nth", 1 + (manyMatches ? pick(std::min(parts, 4)) : 0)}, {"times", 1 + pick(3)}};
  const bool sendsBody = op == "UploadPart" || op == "PutObject" || op == "CompleteMultipartUpload";
  const bool answersBody = op != "HeadObject" && op != "UploadPart" && op != "PutObject";
  switch (pick(7)) {
    case 0:
      fault["status"] = 500 + pick(4);  // 500..503
      break;
    case 1:
      fault["status"] = 503;
      fault["code"] = "SlowDown";
      fault["message"] = "Please reduce your request rate.";
      break;
    case 2:  // a refusal that no retry mends
      fault["status"] = 403;
      fault["code"] = "AccessDenied";
      fault["times"] = 1;
      break;
    case 3:
    case 4:  // a reset part-way, through whichever body the operation has
      if (sendsBody && (!answersBody || pick(2) == 0))
        fault["dropAfterRequestBytes"] = static_cast<int64_t>(rng() % kPart);
      else if (answersBody)
        fault["dropAfterResponseBytes"] = static_cast<int64_t>(rng() % (op == "GetObject" ? kPart : 200));
      else
        fault["dropAfterRequestBytes"] = 0;
      break;
    case 5:
      fault["stallMs"] = 100 + pick(1400);
      break;
    default:
      fault["throttleBytesPerSecond"] = 50000 + pick(350000);
      break;
  }
  return fault;
}

Plan planFor(uint32_t seed, bool upload) {
  std::mt19937 rng(seed * 2 + (upload ? 0 : 1));
  Plan plan;
  plan.seed = seed;
  // Now and then below one part: the single-request paths get faults too.
  plan.size = rng() % 5 == 0 ? rng() % kPart : (1 + rng() % 10) * kPart + rng() % kPart;
  plan.threads = 3 + static_cast<int32_t>(rng() % 6);  // 3..8
  const int count = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < count; ++i) plan.faults.push_back(randomFault(rng, upload, plan.size));
  plan.folder = folderFor(seed);
  plan.key = keyFor(seed, upload);
  return plan;
}

class FaultCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_TRUE(server_);
  }

  int firedFaults() const {
    HttpResult r = httpRequest("GET", server_->endpoint() + "/_orv/faults");
    auto rules = nlohmann::json::parse(r.body, nullptr, false);
    int fired = 0;
    if (rules.is_array())
      for (const auto& rule : rules) fired += rule.value("fired", 0);
    return fired;
  }

  OrvUploadConfig job(const Plan& plan, const std::string& folder) const {
    OrvUploadConfig config = serverJob(*server_, plan.key);
    config.partSize = kPart;
    config.threadNum = plan.threads;
    config.checkpointDir = folder + "/checkpoints";
    config.filePath = folder + "/source.bin";
    config.downloadFilePath = folder + "/target.bin";
    return config;
  }

  // Runs one start with a bound far above any fault's cost; a start that
  // outlives it is stopped and reported as a hang.
  template <typename Task>
  int32_t runBounded(Task& task, std::function<int32_t()> start, const std::string& what) {
    BackgroundStart run(std::move(start));
    if (!run.waitFor(scaledMs(90000))) {
      ADD_FAILURE() << what << ": still running after 90 s";
      if constexpr (std::is_same_v<Task, OrvOssSDKUpload>)
        task.stopUpload();
      else
        task.stopDownload();
    }
    return run.result();
  }

  std::unique_ptr<OssServer> server_;
  int seeds_ = 0;
  int firedTotal_ = 0;
  int failedRuns_ = 0;
  int wrongCopies_ = 0;
};

TEST_F(FaultCampaign, EveryRunEndsWithAnIdenticalCopyOrAClearCode) {
  const uint32_t seeds = settingOr("ORV_FAULT_SEEDS", ORV_DEFAULT_FAULT_SEEDS);
  const uint32_t first = settingOr("ORV_FAULT_FIRST_SEED", 1);
  for (uint32_t seed = first; seed < first + seeds; ++seed) {
    for (bool upload : {true, false}) {
      const Plan plan = planFor(seed, upload);
      const std::string label = "seed " + std::to_string(seed) + (upload ? " upload" : " download");
      SCOPED_TRACE(label);
      TempDir dir;
      const std::string folder = plan.folder.empty() ? dir.path() : dir.file(plan.folder);
      ASSERT_TRUE(plan.folder.empty() || makeFolder(folder));
      ASSERT_TRUE(makeFolder(folder + "/checkpoints"));
      const std::string& key = plan.key;
      const std::string bytes = randomBytes(plan.size, seed);
      const OrvUploadConfig config = job(plan, folder);
      ASSERT_TRUE(writeFile(config.filePath, bytes));
      const std::string previous = "the target as it was before the download";
      if (!upload) {
        server_->putObject(kBucket, key, bytes);
        ASSERT_TRUE(writeFile(config.downloadFilePath, previous));
      }
      server_->clearFaults();
      server_->addFault(plan.faults);

      std::string code, message;
      int32_t result;
      if (upload) {
        OrvOssSDKUpload task;
        result = runBounded(
            task, [&] { return task.startUpload(config); }, label);
        task.getUploadErrorInfo(code, message);
      } else {
        OrvOssSDKDownload task;
        result = runBounded(
            task, [&] { return task.startDownload(config); }, label);
        task.getDownloadErrorInfo(code, message);
      }
      const int fired = firedFaults();
      firedTotal_ += fired;
      std::printf(
          "%s: %zu bytes, %d threads, key %s, folder %s, %zu fault rules fired %d times %s -> %d %s\n",
          label.c_str(), plan.size, plan.threads, key.c_str(),
          nlohmann::json(plan.folder).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).c_str(),
          plan.faults.size(), fired, plan.faults.dump().c_str(), result, code.c_str());
      if (result == 0) {
        EXPECT_EQ(code, "");
      } else {
        ++failedRuns_;
        EXPECT_EQ(result, -4) << code << ": " << message;
        EXPECT_FALSE(code.empty());
        EXPECT_FALSE(message.empty()) << code;
      }
      // Success or not, no copy may be wrong: the object is whole or absent,
      // the target whole or as it was.
      bool right;
      if (upload) {
        right = !(result == 0 || server_->objectExists(kBucket, key)) ||
                server_->objectBytes(kBucket, key) == bytes;
      } else {
        right = readFile(config.downloadFilePath) == (result == 0 ? bytes : previous);
      }
      if (!right) {
        ++wrongCopies_;
        ADD_FAILURE() << "wrong copy after " << result << " " << code;
      }

      server_->clearFaults();
      if (upload) {
        OrvOssSDKUpload task;
        ASSERT_EQ(runBounded(
                      task, [&] { return task.startUpload(config); }, label + " rerun"),
                  0);
        if (server_->objectBytes(kBucket, key) != bytes) {
          ++wrongCopies_;
          ADD_FAILURE() << "wrong object after the rerun";
        }
      } else {
        OrvOssSDKDownload task;
        ASSERT_EQ(runBounded(
                      task, [&] { return task.startDownload(config); }, label + " rerun"),
                  0);
        if (readFile(config.downloadFilePath) != bytes) {
          ++wrongCopies_;
          ADD_FAILURE() << "wrong target after the rerun";
        }
      }
    }
    ++seeds_;
  }
  std::printf(
      "fault campaign: %d seeds from %u (%d runs and as many reruns), %d faults fired, "
      "%d runs ended in -4, %d wrong copies\n",
      seeds_, first, seeds_ * 2, firedTotal_, failedRuns_, wrongCopies_);
}

}  // namespace
