// kill -9 at random moments: `orvcp` copies a file up or down under a speed
// limit and is killed while it runs, then run again, until a run completes.
// The copy must end identical, every rerun must continue the same multipart
// upload and keep every part the checkpoint recorded, and what a kill costs
// (bytes moved by the killed run that the next run does not keep) must stay
// within one part per connection.
//
// ORV_KILLS (default 12) kills in all, ORV_KILLS_PER_COPY (default 3) per
// copy, moments drawn from ORV_KILL_SEED (default 1).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "campaign_settings.h"
#include "orvcp_process.h"
#include "oss/transfer/checkpoint.h"
#include "support/oss_server.h"
#include "support/time_scale.h"

namespace {

using namespace orvtest;
using AlibabaCloud::OSS::DownloadCheckpoint;
using AlibabaCloud::OSS::ParseCheckpoint;
using AlibabaCloud::OSS::UploadCheckpoint;

constexpr uint64_t kPart = 102400;
constexpr uint64_t kParts = 24;
constexpr uint64_t kXmlSlack = 16384;  // initiate and complete bodies

// What the checkpoint folder says, direction-neutral: the recorded parts by
// number and their sizes, and the upload id.
struct Recorded {
  bool present = false;
  std::string uploadId;
  std::map<uint64_t, uint64_t> parts;
};

Recorded readCheckpoint(const std::string& folder, bool upload, uint64_t objectSize) {
  Recorded out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  std::string path;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".ckpt") == 0) path = folder + "/" + name;
  }
  closedir(dir);
  if (path.empty()) return out;
  std::string why;
  if (upload) {
    UploadCheckpoint c;
    if (!ParseCheckpoint(readFile(path), &c, &why)) {
      ADD_FAILURE() << "checkpoint left by a kill does not read back: " << why;
      return out;
    }
    out.uploadId = c.uploadId;
    for (const auto& part : c.parts) out.parts[part.number] = part.size;
  } else {
    DownloadCheckpoint c;
    if (!ParseCheckpoint(readFile(path), &c, &why)) {
      ADD_FAILURE() << "checkpoint left by a kill does not read back: " << why;
      return out;
    }
    for (const auto& part : c.parts) {
      const uint64_t start = part.index * c.partSize;
      out.parts[part.index] = std::min<uint64_t>(c.partSize, objectSize - std::min(objectSize, start));
    }
  }
  out.present = true;
  return out;
}

class KillCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_TRUE(server_);
  }

  // After a kill the server may still be reading what the dead process
  // sent; counts are read once it holds no connection but ours.
  void waitForServerIdle() const {
    for (int i = 0; i < 200 && server_->stats()["currentConnections"].get<int>() > 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }

  std::unique_ptr<OssServer> server_;
};

TEST_F(KillCampaign, KilledCopiesResumeIdenticallyAndLoseAtMostOnePartPerConnection) {
  ASSERT_FALSE(binDir().empty()) << "ORV_BIN_DIR is not set";
  const uint32_t kills = settingOr("ORV_KILLS", 12);
  const uint32_t perCopy = std::max<uint32_t>(1, settingOr("ORV_KILLS_PER_COPY", 3));
  const uint32_t seed = settingOr("ORV_KILL_SEED", 1);
  std::mt19937 rng(seed);
  uint32_t killed = 0, copies = 0, wrongCopies = 0;
  uint64_t resentTotal = 0, resentMax = 0;

  for (bool upload = true; killed < kills; upload = !upload, ++copies) {
    TempDir dir;
    const std::string checkpoints = dir.file("checkpoints");
    const std::string source = dir.file("source.bin");
    const std::string target = dir.file("target.bin");
    const std::string log = dir.file("orvcp.log");
    const std::string key = "kills/" + std::to_string(copies) + ".bin";
    const uint64_t size = kParts * kPart - rng() % kPart;
    const int threads = 3 + static_cast<int>(rng() % 4);
    const std::string bytes = randomBytes(size, seed * 100 + copies);
    if (upload)
      ASSERT_TRUE(writeFile(source, bytes));
    else
      server_->putObject(kBucket, key, bytes);
    std::vector<std::string> args = {upload ? "upload" : "download",
                                     upload ? source : std::string(kBucket) + "/" + key,
                                     upload ? std::string(kBucket) + "/" + key : target,
                                     "--endpoint",
                                     server_->endpoint(),
                                     "--checkpoint-dir",
                                     checkpoints,
                                     "--threads",
                                     std::to_string(threads),
                                     "--part-size",
                                     std::to_string(kPart),
                                     "--limit",
                                     "400"};
    const std::string label = std::string(upload ? "upload" : "download") + " " + key;
    SCOPED_TRACE(label);

    Recorded before;
    bool completedBeforeKill = false;
    for (uint32_t run = 0;; ++run) {
      waitForServerIdle();
      server_->resetStats();
      const bool killThisRun = run < perCopy && killed < kills;
      const int64_t moment = 5 + static_cast<int64_t>(rng() % 1500);
      const pid_t pid = spawnOrvcp(args, log);
      ASSERT_GT(pid, 0);
      int status = waitUpTo(pid, killThisRun ? moment : scaledMs(120000));
      const bool wasKilled = status == -1 && killThisRun;
      if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!wasKilled) ADD_FAILURE() << "orvcp did not finish within 120 s";
      }
      waitForServerIdle();
      const nlohmann::json stats = server_->stats();
      const uint64_t moved = stats[upload ? "bytesIn" : "bytesOut"].get<uint64_t>();
      const auto requests = stats["requests"];
      const int initiated = requests.value("InitiateMultipartUpload", 0);
      const Recorded after = readCheckpoint(checkpoints, upload, size);

      // The parts the previous run recorded are still recorded, of the same
      // upload, and none was sent again.
      if (before.present && !before.parts.empty() && after.present) {
        for (const auto& part : before.parts)
          EXPECT_EQ(after.parts.count(part.first), 1u) << "part " << part.first << " was forgotten";
      }
      // A kill that lands after the copy is whole but before orvcp exits
      // ends the copy: a rerun would rightly refuse the existing target.
      const bool whole = wasKilled && (upload ? server_->objectExists(kBucket, key) : fileExists(target));
      if (before.present && status != 0 && !whole) {
        EXPECT_TRUE(after.present) << "run " << run << " lost the checkpoint";
      }
      if (upload && before.present) {
        EXPECT_EQ(initiated, 0) << "run " << run << " started over";
        if (after.present) {
          EXPECT_EQ(after.uploadId, before.uploadId) << "run " << run << " started over";
        }
      }
      uint64_t kept = 0;
      for (const auto& part : after.parts)
        if (before.parts.count(part.first) == 0) kept += part.second;
      if (!after.present && status == 0)
        kept = size - [&] {
          uint64_t had = 0;
          for (const auto& part : before.parts) had += part.second;
          return had;
        }();
      const uint64_t resent = moved > kept ? moved - kept : 0;
      const uint64_t bound = threads * kPart + (upload ? kXmlSlack : 0);
      if (wasKilled) {
        ++killed;
        resentTotal += resent;
        resentMax = std::max(resentMax, resent);
        std::printf(
            "kill %u: %s run %u killed at %lld ms, %zu parts recorded, %llu bytes moved, %llu "
            "not kept (bound %llu)\n",
            killed, label.c_str(), run, static_cast<long long>(moment), after.parts.size(),
            static_cast<unsigned long long>(moved), static_cast<unsigned long long>(resent),
            static_cast<unsigned long long>(bound));
        EXPECT_LE(resent, bound) << "kill " << killed << " cost more than one part per connection";
        if (whole) {
          completedBeforeKill = true;
          break;
        }
        before = after;
        continue;
      }
      EXPECT_EQ(status, 0) << readFile(log);
      EXPECT_LE(resent, upload ? kXmlSlack : 0) << "the completing run sent parts it had";
      break;
    }
    const bool identical = upload ? server_->objectBytes(kBucket, key) == bytes : readFile(target) == bytes;
    if (!identical) {
      ++wrongCopies;
      ADD_FAILURE() << "the copy differs from the original";
    }
    if (!completedBeforeKill) {
      EXPECT_FALSE(readCheckpoint(checkpoints, upload, size).present) << "checkpoint left after the copy";
    }
    EXPECT_FALSE(fileExists(target + ".orvtmp")) << "temporary file left after the copy";
  }
  std::printf(
      "kill campaign (seed %u): %u kills over %u copies, %llu bytes not kept in all, at most "
      "%llu per kill (bound: threads x %llu), %u wrong copies\n",
      seed, killed, copies, static_cast<unsigned long long>(resentTotal),
      static_cast<unsigned long long>(resentMax), static_cast<unsigned long long>(kPart), wrongCopies);
}

}  // namespace
