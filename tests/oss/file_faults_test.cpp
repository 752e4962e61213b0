// Local-file failures made on purpose through a fault-injecting file service:
// a checkpoint that cannot be saved, a finished download that cannot be
// synced or renamed. Each must fail with a local-file error, keep what was
// already safe, and let a rerun finish without fetching finished parts again.

#include <memory>
#include <string>

#include "oss/transfer/checkpoint.h"
#include "oss/transfer/download_engine.h"
#include "support/faulty_file_service.h"
#include "transfer_fixture.h"

namespace osstest {
namespace {

using orvtest::FileCall;
using orvtest::kBucket;
using IoErrorKind = orv::platform::IoErrorKind;

constexpr uint64_t P = TransferTest::kPart;
constexpr int kParts = 6;

class FileFaultTest : public TransferTest {
 public:
  void SetUp() override {
    TransferTest::SetUp();
    files_ = std::make_shared<orvtest::FaultyFileService>();
  }

  std::unique_ptr<OssClient> FaultyClient() {
    ClientConfiguration configuration;
    configuration.fileService = files_;
    return NewClient(configuration);
  }

  // The one checkpoint in the folder, parsed (fails the test otherwise).
  template <typename Checkpoint>
  Checkpoint OnlyCheckpoint() {
    Checkpoint checkpoint;
    auto found = CheckpointFiles();
    EXPECT_EQ(found.size(), 1u);
    if (found.size() != 1) return checkpoint;
    std::string why;
    EXPECT_TRUE(ParseCheckpoint(orvtest::readFile(found[0]), &checkpoint, &why)) << why;
    return checkpoint;
  }

  std::shared_ptr<orvtest::FaultyFileService> files_;
};

// Every way the save of a checkpoint can break, at the third save of a run
// with one worker: the first save holds no part, the second one part.
struct SaveFault {
  const char* name;
  FileCall call;
  IoErrorKind error;
  size_t keepBytes;
} const kSaveFaults[] = {
    {"create fails", FileCall::kCreate, IoErrorKind::kAccessDenied, 0},
    {"write stops half way on a full disk", FileCall::kWrite, IoErrorKind::kNoSpace, 40},
    {"sync fails", FileCall::kSync, IoErrorKind::kOther, 0},
    {"rename fails", FileCall::kRename, IoErrorKind::kOther, 0},
};

TEST_F(FileFaultTest, AFailedCheckpointSaveKeepsThePreviousCheckpointAndTheRerunResumes) {
  const std::string file = dir_.file("movie.mp4");
  const std::string bytes = orvtest::writeRandomFile(file, kParts * P - 5, 21);
  server_->putObject(kBucket, "down.mp4", bytes);
  const std::string target = dir_.file("down.mp4");
  for (const SaveFault& fault : kSaveFaults) {
    SCOPED_TRACE(fault.name);
    files_->FailNth(fault.call, 3, ".ckpt", fault.error, fault.keepBytes);
    auto upload = FaultyClient()->ResumableUploadObject(Upload("up.mp4", file, 1));
    ASSERT_FALSE(upload.isSuccess());
    EXPECT_EQ(upload.error().Code(), "ClientError:100004");
    EXPECT_NE(upload.error().Message().find(".upload.ckpt"), std::string::npos) << upload.error().Message();
    EXPECT_EQ(OnlyCheckpoint<UploadCheckpoint>().parts.size(), 1u);
    files_->Heal();
    server_->resetStats();
    auto resumed = FaultyClient()->ResumableUploadObject(Upload("up.mp4", file, 1));
    ASSERT_TRUE(resumed.isSuccess()) << resumed.error().Code() << ": " << resumed.error().Message();
    EXPECT_EQ(server_->objectBytes(kBucket, "up.mp4"), bytes);
    // The part whose save failed reached the service; the resume keeps it.
    EXPECT_EQ(Requests("UploadPart"), kParts - 2);
    EXPECT_EQ(Requests("InitiateMultipartUpload"), 0);

    files_->FailNth(fault.call, 3, ".ckpt", fault.error, fault.keepBytes);
    auto download = FaultyClient()->ResumableDownloadObject(Download("down.mp4", target, 1));
    ASSERT_FALSE(download.isSuccess());
    EXPECT_EQ(download.error().Code(), "ClientError:100004");
    EXPECT_NE(download.error().Message().find(".download.ckpt"), std::string::npos)
        << download.error().Message();
    EXPECT_EQ(OnlyCheckpoint<DownloadCheckpoint>().parts.size(), 1u);
    EXPECT_FALSE(orvtest::fileExists(target));
    files_->Heal();
    server_->resetStats();
    auto fetched = FaultyClient()->ResumableDownloadObject(Download("down.mp4", target, 1));
    ASSERT_TRUE(fetched.isSuccess()) << fetched.error().Code() << ": " << fetched.error().Message();
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_EQ(Requests("GetObject"), kParts - 1);
    EXPECT_TRUE(CheckpointFiles().empty());
    std::remove(target.c_str());
  }
}

TEST_F(FileFaultTest, AFinishedDownloadThatCannotBeSyncedOrRenamedLeavesTheTargetAndResumes) {
  const std::string bytes = orvtest::randomBytes(kParts * P, 22);
  server_->putObject(kBucket, "clip.ts", bytes);
  const std::string target = dir_.file("clip.ts");
  struct Case {
    const char* name;
    FileCall call;
    const char* path;
  } cases[] = {
      {"sync of the finished temporary file", FileCall::kSync, ".orvtmp"},
      {"rename onto the target", FileCall::kRename, "/clip.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::writeFile(target, "previous content");
    files_->FailNth(c.call, 1, c.path);
    auto failed = FaultyClient()->ResumableDownloadObject(Download("clip.ts", target));
    ASSERT_FALSE(failed.isSuccess());
    EXPECT_EQ(failed.error().Code(), "ClientError:100004");
    EXPECT_EQ(files_->Failures(), 1);
    EXPECT_EQ(orvtest::readFile(target), "previous content");
    EXPECT_EQ(orvtest::readFile(DownloadTempPath(target)), bytes);
    EXPECT_EQ(OnlyCheckpoint<DownloadCheckpoint>().parts.size(), static_cast<size_t>(kParts));

    files_->Heal();
    server_->resetStats();
    auto resumed = FaultyClient()->ResumableDownloadObject(Download("clip.ts", target));
    ASSERT_TRUE(resumed.isSuccess()) << resumed.error().Code() << ": " << resumed.error().Message();
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_EQ(Requests("GetObject"), 0);
    EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
    EXPECT_TRUE(CheckpointFiles().empty());
    files_ = std::make_shared<orvtest::FaultyFileService>();
  }
}

}  // namespace
}  // namespace osstest
