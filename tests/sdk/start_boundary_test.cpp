// What a start does with what it cannot foresee: a local path in bytes that
// are not UTF-8 moves and resumes like any other, and an exception inside
// the transfer (here the host's own handler throwing) ends the start with
// -4 and a message that says what failed, leaving no multipart upload, no
// temporary file and no checkpoint behind.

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

// Every report throws, so the first one, a second into the transfer, ends
// it wherever it is: on a worker's thread, inside an exchange. The server
// paces the parts so that the transfer lasts that long.
TEST_F(StartBoundaryTest, AnExceptionInsideTheTransferIsAFailureThatLeavesNothingBehind) {
  const std::string previous = "the target as it was";
  enum class Kind { kUpload, kDownload, kLiveUpload };
  const struct {
    const char* name;
    Kind kind;
    int32_t threads;
  } cases[] = {
      {"upload, one thread", Kind::kUpload, 1},
      {"upload, three threads", Kind::kUpload, 3},
      {"download, one thread", Kind::kDownload, 1},
      {"download, three threads", Kind::kDownload, 3},
      {"live upload of a finished recording, one thread", Kind::kLiveUpload, 1},
      {"live upload of a finished recording, three threads", Kind::kLiveUpload, 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file("run" + std::to_string(n));
    const std::string key = "thrown/" + std::to_string(n++);
    ASSERT_TRUE(makeFolder(folder));
    const std::string bytes = writeRandomFile(folder + "/clip.mp4", kParts * kPart, 9);
    OrvUploadConfig config = job(folder, key);
    config.threadNum = c.threads;
    OrvMediaUploadProgress throwing;
    throwing.handler = [](const OrvUploadPrgInfo&, void*) {
      throw std::runtime_error("the host's handler broke");
    };

    server_->clearFaults();
    server_->addFault(
        {{"op", c.kind == Kind::kDownload ? "GetObject" : "UploadPart"}, {"times", 0},
         {"throttleBytesPerSecond", kPart}});

    int32_t result;
    std::string code, message;
    if (c.kind == Kind::kUpload) {
      OrvOssSDKUpload task;
      task.setProgressHander(throwing);
      result = task.startUpload(config);
      task.getUploadErrorInfo(code, message);
      EXPECT_FALSE(server_->objectExists(kBucket, key));
      EXPECT_FALSE(uploadsPending()) << "the multipart upload was left behind";
    } else if (c.kind == Kind::kLiveUpload) {
      OrvOssSDKLiveUpload task;
      task.setProgressHander(throwing);
      task.finish();
      result = task.startUpload(config);
      task.getUploadErrorInfo(code, message);
      EXPECT_FALSE(server_->objectExists(kBucket, key));
      EXPECT_FALSE(uploadsPending()) << "the multipart upload was left behind";
    } else {
      server_->putObject(kBucket, key, bytes);
      ASSERT_TRUE(writeFile(config.downloadFilePath, previous));
      OrvOssSDKDownload task;
      task.setProgressHander(throwing);
      result = task.startDownload(config);
      task.getDownloadErrorInfo(code, message);
      EXPECT_EQ(readFile(config.downloadFilePath), previous);
      EXPECT_FALSE(fileExists(config.downloadFilePath + ".orvtmp"));
    }
    EXPECT_EQ(result, -4);
    EXPECT_FALSE(code.empty());
    EXPECT_NE(message.find("the host's handler broke"), std::string::npos) << message;
    EXPECT_TRUE(std::filesystem::is_empty(config.checkpointDir)) << "a checkpoint was left behind";
  }
}

}  // namespace
