// Local-file failures made on purpose through a fault-injecting file service:
// a checkpoint that cannot be saved, a finished download that cannot be
// synced or renamed. Each must fail with a local-file error, keep what was
// already safe, and let a rerun finish without fetching finished parts again.

#include <functional>
#include <memory>
#include <string>

#include "oss/transfer/checkpoint.h"
#include "oss/transfer/download_engine.h"
#include "support/faulty_file_service.h"
#include "support/oss_assertions.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

using orvtest::FileCall;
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

// Every way a checkpoint write can break. A run writes its whole checkpoint
// when it starts (create, write, sync and rename of a temporary file), then
// one record per finished part, one write each: with one worker, write 3 on
// the checkpoint is the record of the second part.
struct SaveFault {
  const char* name;
  bool whenResumed;  // the document a resumed run starts with, instead of a record
  FileCall call;
  IoErrorKind error;
  size_t keepBytes;
} const kSaveFaults[] = {
    {"a record's write stops half way on a full disk", false, FileCall::kWrite, IoErrorKind::kNoSpace, 40},
    {"a record's write fails", false, FileCall::kWrite, IoErrorKind::kAccessDenied, 0},
    {"create fails", true, FileCall::kCreate, IoErrorKind::kAccessDenied, 0},
    {"write stops half way on a full disk", true, FileCall::kWrite, IoErrorKind::kNoSpace, 40},
    {"sync fails", true, FileCall::kSync, IoErrorKind::kOther, 0},
    {"rename fails", true, FileCall::kRename, IoErrorKind::kOther, 0},
};

TEST_F(FileFaultTest, AFailedCheckpointSaveKeepsThePreviousCheckpointAndTheRerunResumes) {
  const std::string file = dir_.file("movie.mp4");
  const std::string bytes = orvtest::writeRandomFile(file, kParts * P - 5, 21);
  server_->putObject(kBucket, "down.mp4", bytes);
  const std::string target = dir_.file("down.mp4");
  // Runs `run` so that the checkpoint write of `fault` fails after one part
  // was recorded; `run` returns the failed outcome's error.
  auto failOnce = [&](const SaveFault& fault, const std::function<OssError()>& run, const char* kind) {
    if (fault.whenResumed) {
      files_->FailNth(FileCall::kWrite, 3, ".ckpt", IoErrorKind::kNoSpace, 40);
      run();
      files_->Heal();
      files_->FailNth(fault.call, 1, ".ckpt", fault.error, fault.keepBytes);
    } else {
      files_->FailNth(fault.call, 3, ".ckpt", fault.error, fault.keepBytes);
    }
    OssError error = run();
    EXPECT_EQ(error.Code(), "ClientError:100004");
    EXPECT_NE(error.Message().find(kind), std::string::npos) << error.Message();
    files_->Heal();
    server_->resetStats();
  };
  for (const SaveFault& fault : kSaveFaults) {
    SCOPED_TRACE(fault.name);
    failOnce(
        fault,
        [&] {
          auto upload = FaultyClient()->ResumableUploadObject(Upload("up.mp4", file, 1));
          EXPECT_FALSE(upload.isSuccess());
          return upload.error();
        },
        ".upload.ckpt");
    EXPECT_EQ(OnlyCheckpoint<UploadCheckpoint>().parts.size(), 1u);
    auto resumed = FaultyClient()->ResumableUploadObject(Upload("up.mp4", file, 1));
    ASSERT_OSS_OK(resumed);
    EXPECT_EQ(server_->objectBytes(kBucket, "up.mp4"), bytes);
    // The part whose record failed reached the service; the resume keeps it.
    EXPECT_EQ(Requests("UploadPart"), kParts - 2);
    EXPECT_EQ(Requests("InitiateMultipartUpload"), 0);

    failOnce(
        fault,
        [&] {
          auto download = FaultyClient()->ResumableDownloadObject(Download("down.mp4", target, 1));
          EXPECT_FALSE(download.isSuccess());
          return download.error();
        },
        ".download.ckpt");
    EXPECT_EQ(OnlyCheckpoint<DownloadCheckpoint>().parts.size(), 1u);
    EXPECT_FALSE(orvtest::fileExists(target));
    auto fetched = FaultyClient()->ResumableDownloadObject(Download("down.mp4", target, 1));
    ASSERT_OSS_OK(fetched);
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
    ASSERT_OSS_OK(resumed);
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_EQ(Requests("GetObject"), 0);
    EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
    EXPECT_TRUE(CheckpointFiles().empty());
    files_ = std::make_shared<orvtest::FaultyFileService>();
  }
}

}  // namespace
}  // namespace orvtest
