// The download task on a disk that fills up: the host gets -4 and a
// local-file error, the previous target stays as it was, and once there is
// room again the next start finishes without fetching the saved parts again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "orvmediaupload/OrvOssSDKDownload.h"
#include "oss/OssClientImpl.h"
#include "support/faulty_file_service.h"
#include "support/oss_server.h"
#include "support/portable.h"
#include "transfer_harness.h"

namespace {

using namespace orvtest;

TEST(DiskFaults, AFullDiskDuringADownloadGivesMinusFourAndLosesNothing) {
  constexpr int64_t kPart = 102400;
  constexpr int kParts = 8;
  auto server = OssServer::Start();
  ASSERT_NE(server, nullptr);
  TempDir dir;
  const std::string checkpoints = dir.path() + "/checkpoints";
  ASSERT_TRUE(orvtest::makeFolder(checkpoints));
  const std::string target = dir.path() + "/target.mp4";
  ASSERT_TRUE(writeFile(target, "the previous file"));
  const std::string bytes = randomBytes(kParts * kPart, 31);
  server->putObject(kBucket, "media/full.mp4", bytes);

  auto files = std::make_shared<FaultyFileService>();
  AlibabaCloud::OSS::ScopedFileServiceForTesting useFiles(files);
  // Three parts fit; the fourth stops half way.
  files->FillDiskAfter(3 * kPart + kPart / 2, ".orvtmp");
  OrvUploadConfig config = serverJob(*server, "media/full.mp4");
  config.checkpointDir = checkpoints;
  config.downloadFilePath = target;
  config.partSize = kPart;
  config.threadNum = 1;

  OrvOssSDKDownload task;
  EXPECT_EQ(task.startDownload(config), -4);
  std::string code, message;
  task.getDownloadErrorInfo(code, message);
  EXPECT_EQ(code, "ClientError:100004");
  EXPECT_NE(message.find("No space left"), std::string::npos) << message;
  EXPECT_EQ(readFile(target), "the previous file");
  EXPECT_TRUE(fileExists(target + ".orvtmp"));

  files->Heal();
  server->resetStats();
  ASSERT_EQ(task.startDownload(config), 0);
  EXPECT_EQ(readFile(target), bytes);
  EXPECT_FALSE(fileExists(target + ".orvtmp"));
  EXPECT_EQ(server->stats()["requests"]["GetObject"].get<int>(), kParts - 3);
}

}  // namespace
