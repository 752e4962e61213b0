// What a start does with what it cannot foresee: a local path in bytes that
// are not UTF-8 moves and resumes like any other, and an exception inside
// the transfer (here the host's own handler throwing) ends the start with
// -4 and a message that says what failed, leaving behind only what a later
// start resumes from.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "orvmediaupload/OrvOssSDKDownload.h"
#include "orvmediaupload/OrvOssSDKLiveUpload.h"
#include "orvmediaupload/OrvOssSDKUpload.h"
#include "support/oss_server.h"
#include "support/portable.h"
#include "transfer_harness.h"

namespace {

using namespace orvtest;

constexpr int64_t kPart = 102400;
constexpr int kParts = 5;

class StartBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = OssServer::Start();
    ASSERT_NE(server_, nullptr);
  }

  OrvUploadConfig job(const std::string& folder, const std::string& key) const {
    OrvUploadConfig config = serverJob(*server_, key);
    config.filePath = folder + "/clip.mp4";
    config.downloadFilePath = folder + "/target.mp4";
    config.checkpointDir = folder + "/checkpoints";
    config.partSize = kPart;
    return config;
  }
  std::set<int> partsReceived() const {
    std::set<int> numbers;
    const nlohmann::json stats = server_->stats();
    for (const auto& part : stats["parts"]) numbers.insert(part["partNumber"].get<int>());
    return numbers;
  }
  int requests(const std::string& operation) const {
    const nlohmann::json stats = server_->stats();
    return stats["requests"].value(operation, 0);
  }
  bool uploadsPending() const {
    OssRequest list = server_->request("GET", kBucket, "");
    list.query = {{"uploads", ""}};
    const HttpResult listed = ossRequest(list);
    EXPECT_EQ(listed.status, 200) << listed.body;
    return listed.body.find("<UploadId>") != std::string::npos;
  }

  TempDir dir_;
  std::unique_ptr<OssServer> server_;
};

// A Linux folder may be named in any bytes (a Latin-1 "caf\xe9" made by an
// older program); under Windows the same bytes are the host's ANSI code
// page. A stop at part 3 and a second start must resume from the checkpoint
// that names that folder.
TEST_F(StartBoundaryTest, LocalPathsThatAreNotUtf8TransferAndResume) {
  const unsigned codePage = ansiCodePage();
  if (codePage != 0 && codePage != 1252) GTEST_SKIP() << "ANSI code page " << codePage << ", not 1252";
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"Latin-1", "caf\xe9"},
      {"cut-off UTF-8", "clip \xe8\xa7"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file(c.folder);
    ASSERT_TRUE(makeFolder(folder));
    const std::string bytes = writeRandomFile(folder + "/clip.mp4", kParts * kPart, 7),
                      key = "local/" + std::to_string(n++);
    OrvUploadConfig config = job(folder, key);
    config.threadNum = 1;

    OrvOssSDKUpload upload;
    server_->addFault({{"op", "UploadPart"}, {"partNumber", 3}, {"status", 400}, {"times", 0}});
    ASSERT_EQ(upload.startUpload(config), -4);
    server_->clearFaults();
    server_->resetStats();
    std::string code, message;
    ASSERT_EQ(upload.startUpload(config), 0)
        << (upload.getUploadErrorInfo(code, message), code + " " + message);
    EXPECT_EQ(partsReceived(), (std::set<int>{3, 4, 5}));
    EXPECT_EQ(server_->objectBytes(kBucket, key), bytes);

    OrvOssSDKDownload download;
    server_->addFault({{"op", "GetObject"}, {"nth", 3}, {"status", 400}, {"times", 0}});
    ASSERT_EQ(download.startDownload(config), -4);
    server_->clearFaults();
    server_->resetStats();
    ASSERT_EQ(download.startDownload(config), 0)
        << (download.getDownloadErrorInfo(code, message), code + " " + message);
    EXPECT_EQ(requests("GetObject"), kParts - 2);
    EXPECT_EQ(readFile(config.downloadFilePath), bytes);
    EXPECT_FALSE(fileExists(config.downloadFilePath + ".orvtmp"));
  }
}

// A report past the first part of every thread throws: on a worker's
// thread, inside an exchange, with at least one part finished (a worker
// reports bytes of its second part only once its first is recorded). The
// server paces the parts so that reports come before the end. What a later
// start can resume from stays for it, as after a crash; without a
// checkpoint folder nothing could, and nothing stays.
TEST_F(StartBoundaryTest, AnExceptionInsideTheTransferIsAFailureThatKeepsOnlyWhatCanResume) {
  const std::string previous = "the target as it was";
  constexpr int kManyParts = 8;
  enum class Kind { kUpload, kDownload, kLiveUpload };
  const struct {
    const char* name;
    Kind kind;
    int32_t threads;
    bool checkpoint;
  } cases[] = {
      {"upload, one thread", Kind::kUpload, 1, true},
      {"upload, three threads", Kind::kUpload, 3, true},
      {"upload without a checkpoint folder", Kind::kUpload, 3, false},
      {"download, one thread", Kind::kDownload, 1, true},
      {"download, three threads", Kind::kDownload, 3, true},
      {"live upload of a finished recording, one thread", Kind::kLiveUpload, 1, true},
      {"live upload of a finished recording, three threads", Kind::kLiveUpload, 3, true},
      {"live upload without a checkpoint folder", Kind::kLiveUpload, 3, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file("run" + std::to_string(n));
    const std::string key = "thrown/" + std::to_string(n++);
    ASSERT_TRUE(makeFolder(folder));
    const std::string bytes = writeRandomFile(folder + "/clip.mp4", kManyParts * kPart, 9);
    OrvUploadConfig config = job(folder, key);
    config.threadNum = c.threads;
    if (!c.checkpoint) config.checkpointDir.clear();
    const std::string checkpoints = folder + "/checkpoints";
    ASSERT_TRUE(makeFolder(checkpoints));
    OrvMediaUploadProgress throwing;
    const int64_t firstParts = c.threads * kPart;
    throwing.handler = [firstParts](const OrvUploadPrgInfo& info, void*) {
      if (info.transferredSize > firstParts) throw std::runtime_error("the host's handler broke");
    };
    const char* partOperation = c.kind == Kind::kDownload ? "GetObject" : "UploadPart";
    server_->clearFaults();
    server_->addFault({{"op", partOperation}, {"times", 0}, {"throttleBytesPerSecond", kPart}});

    // The start that throws, then one that goes through.
    int32_t result[2];
    std::string code[2], message[2];
    if (c.kind == Kind::kDownload) {
      server_->putObject(kBucket, key, bytes);
      ASSERT_TRUE(writeFile(config.downloadFilePath, previous));
    }
    for (int start = 0; start < 2; ++start) {
      if (start == 1) {
        server_->clearFaults();
        server_->resetStats();
      }
      if (c.kind == Kind::kUpload) {
        OrvOssSDKUpload task;
        if (start == 0) task.setProgressHander(throwing);
        result[start] = task.startUpload(config);
        task.getUploadErrorInfo(code[start], message[start]);
      } else if (c.kind == Kind::kLiveUpload) {
        OrvOssSDKLiveUpload task;
        if (start == 0) task.setProgressHander(throwing);
        task.finish();
        result[start] = task.startUpload(config);
        task.getUploadErrorInfo(code[start], message[start]);
      } else {
        OrvOssSDKDownload task;
        if (start == 0) task.setProgressHander(throwing);
        result[start] = task.startDownload(config);
        task.getDownloadErrorInfo(code[start], message[start]);
      }
      if (start == 1) break;
      EXPECT_EQ(result[0], -4);
      EXPECT_FALSE(code[0].empty());
      EXPECT_NE(message[0].find("the host's handler broke"), std::string::npos) << message[0];
      EXPECT_EQ(std::filesystem::is_empty(checkpoints), !c.checkpoint) << "the checkpoint";
      if (c.kind == Kind::kDownload) {
        EXPECT_EQ(readFile(config.downloadFilePath), previous);
        EXPECT_EQ(fileExists(config.downloadFilePath + ".orvtmp"), c.checkpoint) << "the temporary file";
      } else {
        EXPECT_FALSE(server_->objectExists(kBucket, key));
        EXPECT_EQ(uploadsPending(), c.checkpoint) << "the multipart upload";
      }
    }
    EXPECT_EQ(result[1], 0) << code[1] << " " << message[1];
    EXPECT_TRUE(std::filesystem::is_empty(checkpoints)) << "a checkpoint was left behind";
    if (c.kind == Kind::kDownload) {
      EXPECT_TRUE(readFile(config.downloadFilePath) == bytes) << "the target's bytes";
      EXPECT_FALSE(fileExists(config.downloadFilePath + ".orvtmp"));
      if (c.checkpoint) {
        EXPECT_LT(requests("GetObject"), kManyParts) << "nothing was resumed";
      }
    } else {
      EXPECT_TRUE(server_->objectBytes(kBucket, key) == bytes) << "the object's bytes";
      EXPECT_FALSE(uploadsPending()) << "the multipart upload was left behind";
      if (c.checkpoint) {
        EXPECT_LT(requests("UploadPart"), kManyParts) << "nothing was resumed";
      }
    }
  }
}

}  // namespace
