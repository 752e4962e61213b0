// What a failed transfer leaves: transient faults retried and counted once,
// client errors not retried, an upload no checkpoint names aborted (also
// within a stop), a file rewritten during its upload leaving no object, and
// a download that fails early leaving no temporary file.

#include "oss/transfer/download_engine.h"
#include "support/oss_assertions.h"
#include "support/portable.h"
#include "support/time_scale.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

// File sizes below are multiples of P, so the number of parts can be read off: 5 * P makes five
// parts, while P / 2 fits in a single request.
constexpr uint64_t P = TransferTest::kPart;

TEST_F(TransferTest, TransientFaultsAreRetriedAndCountedOnce) {
  std::string file = dir_.file("r.bin");
  std::string bytes = orvtest::writeRandomFile(file, 5 * P, 3);
  // Three transient faults hit one upload: part 2 is answered 503 twice, part 4 loses its
  // connection after 5000 request bytes, and the first completion gets a 500. Part 4 has already
  // sent data when it breaks, so its retry sends the same bytes again, which is what could make
  // progress count them twice.
  server_->addFault(nlohmann::json::array({
      {{"op", "UploadPart"},
       {"partNumber", 2},
       {"status", 503},
       {"code", "ServiceUnavailable"},
       {"message", "busy"},
       {"times", 2}},
      {{"op", "UploadPart"}, {"partNumber", 4}, {"dropAfterRequestBytes", 5000}},
      {{"op", "CompleteMultipartUpload"}, {"status", 500}, {"code", "InternalError"}, {"message", "x"}},
  }));
  ProgressRecorder progress;
  auto request = Upload("r.bin", file);
  request.setTransferProgress(progress.Handler());
  auto outcome = NewClient()->ResumableUploadObject(request);
  ASSERT_OSS_OK(outcome);
  EXPECT_EQ(server_->objectBytes(kBucket, "r.bin"), bytes);
  // The increments add up to the file size only if bytes sent again by a retry are not reported as
  // new progress.
  EXPECT_EQ(progress.SumOfIncrements(), bytes.size());
  EXPECT_FALSE(progress.WentBackwards());
  // The refused completion plus the one retry that succeeds.
  EXPECT_EQ(Requests("CompleteMultipartUpload"), 2);

  server_->clearFaults();
  server_->addFault({{"op", "GetObject"}, {"dropAfterResponseBytes", 30000}, {"times", 2}});
  // A separate recorder keeps the upload's increments out of the download's sum.
  ProgressRecorder down;
  std::string target = dir_.file("r.back");
  auto download = Download("r.bin", target);
  download.setTransferProgress(down.Handler());
  auto got = NewClient()->ResumableDownloadObject(download);
  ASSERT_OSS_OK(got);
  EXPECT_EQ(orvtest::readFile(target), bytes);
  EXPECT_EQ(down.SumOfIncrements(), bytes.size());
  EXPECT_FALSE(down.WentBackwards());
}

TEST_F(TransferTest, ClientErrorsAreNotRetriedAndKeepTheCheckpoint) {
  std::string file = dir_.file("d.bin");
  orvtest::writeRandomFile(file, 4 * P, 4);
  server_->addFault({{"op", "UploadPart"},
                     {"status", 403},
                     {"code", "AccessDenied"},
                     {"message", "You have no right to access this object."},
                     {"times", 0}});
  // With one worker the refused part is the only request under way, so the count of one UploadPart
  // below shows both that it was not retried and that no further part was started after it.
  auto outcome = NewClient()->ResumableUploadObject(Upload("d.bin", file, 1));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "AccessDenied");
  EXPECT_EQ(outcome.error().Message(), "You have no right to access this object.");
  EXPECT_FALSE(outcome.error().RequestId().empty());
  EXPECT_EQ(Requests("UploadPart"), 1);
  // The checkpoint has to survive the refusal, so that a later run can go on with the same upload
  // once access is granted.
  EXPECT_EQ(CheckpointFiles().size(), 1u);
  EXPECT_FALSE(server_->objectExists(kBucket, "d.bin"));
}

TEST_F(TransferTest, WithoutCheckpointFolderAFailedUploadIsAborted) {
  std::string file = dir_.file("n.bin");
  orvtest::writeRandomFile(file, 4 * P, 5);
  server_->addFault({{"op", "UploadPart"},
                     {"partNumber", 3},
                     {"status", 400},
                     {"code", "InvalidArgument"},
                     {"message", "no"},
                     {"times", 0}});
  // Built directly rather than through Upload(), whose failed runs leave a checkpoint as in the
  // test above. Here nothing on disk would remember the upload id after the call returns, so the
  // call itself has to abort the upload.
  UploadObjectRequest request(kBucket, "n.bin", file, "");
  request.setPartSize(P);
  auto outcome = NewClient()->ResumableUploadObject(request);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "InvalidArgument");
  EXPECT_EQ(Requests("AbortMultipartUpload"), 1);
}

// A stop disables the client, yet an upload that no checkpoint names would
// stay on the service for ever: the one abort it allows goes out, and the
// stop still returns promptly.
TEST_F(TransferTest, WithoutCheckpointFolderAStoppedUploadIsAbortedWithinTheStop) {
  std::string file = dir_.file("s.bin");
  orvtest::writeRandomFile(file, 8 * P, 6);
  auto client = NewClient(LimitedUpload(200));
  ProgressRecorder progress;
  std::atomic<bool> stopped{false};
  std::chrono::steady_clock::time_point stopAt;
  // The hook runs during the transfer and stops the client once two of the eight parts are
  // reported. With two workers reports may coincide; the exchange lets a single one through, so
  // stopAt is written once, just before the stop.
  progress.SetHook([&](int64_t done) {
    if (done >= static_cast<int64_t>(2 * P) && !stopped.exchange(true)) {
      stopAt = std::chrono::steady_clock::now();
      client->DisableRequest();
    }
  });
  UploadObjectRequest request(kBucket, "s.bin", file, "");
  request.setPartSize(P);
  request.setThreadNum(2);
  request.setTransferProgress(progress.Handler());
  auto outcome = client->ResumableUploadObject(request);
  // Measured from the stop to the return of the upload call, so the time spent on the abort
  // request counts against the limit too.
  auto latency = std::chrono::steady_clock::now() - stopAt;
  client.reset();  // its kept-alive connections go with it
  // Checked before the latency is used: if the hook never fired, stopAt would still hold its
  // default value and the measured time would mean nothing.
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), kDisabledErrorCode);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count(), orvtest::scaledMs(200));
  // Requests are counted only after the server has become idle, so that one still being handled is
  // not missed.
  WaitForServerIdle();
  EXPECT_EQ(Requests("AbortMultipartUpload"), 1);
  // Asks the server itself which uploads are unfinished, with a plain request because the client
  // is gone by now. An abort that was sent but refused would pass the count above and still show
  // up in this listing.
  orvtest::OssRequest list = server_->request("GET", kBucket, "");
  list.query = {{"uploads", ""}};
  orvtest::HttpResult listed = orvtest::ossRequest(list);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find("<UploadId>"), std::string::npos) << listed.body;
}

TEST_F(TransferTest, AFileRewrittenDuringTheUploadLeavesNoObject) {
  struct Case {
    const char* name;
    uint64_t size;  // below the part size: one PutObject; above: multipart
  } cases[] = {{"single request", P / 2}, {"multipart", 4 * P}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir_.file("changing.bin");
    orvtest::writeRandomFile(file, c.size, 8);
    auto client = NewClient(LimitedUpload(400));
    ProgressRecorder progress;
    std::atomic<bool> touched{false};
    // Only the modification time changes, on the first reported progress; the bytes stay the same.
    // A checksum of the content could therefore not reveal the change, and the upload has to
    // notice it from the file's attributes.
    progress.SetHook([&](int64_t done) {
      if (done > 0 && !touched.exchange(true)) {
        orvtest::setModifiedTime(file, 12345);  // a writer updated it
      }
    });
    auto request = Upload("changing.bin", file, 2);
    request.setTransferProgress(progress.Handler());
    auto outcome = client->ResumableUploadObject(request);
    ASSERT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.error().Code(), "ClientError:100007");
    EXPECT_FALSE(server_->objectExists(kBucket, "changing.bin"));
    // Unlike after a refused part, nothing is kept: the parts already sent belong to a state of
    // the file that no longer exists. This also lets the next case start clean under the same
    // names.
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

// A download that fails before it has finished a part has nothing to resume
// from: it leaves no temporary file (sized to what the service claims, which
// may be huge) and no checkpoint.
TEST_F(TransferTest, ADownloadThatFailsBeforeAnyPartLeavesNoTemporaryFile) {
  server_->putObject(kBucket, "f.mp4", orvtest::randomBytes(4 * P, 15));
  const std::string target = dir_.file("f.mp4");
  const struct {
    const char* name;
    nlohmann::json fault;
  } cases[] = {
      {"refused at the first range", {{"op", "GetObject"}, {"status", 403}, {"code", "AccessDenied"}}},
      {"cut off in the first range", {{"op", "GetObject"}, {"times", 0}, {"dropAfterResponseBytes", 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->addFault(c.fault);
    // One worker, so no other range can finish a part while the first one fails; a finished part
    // would be worth keeping and would change what is expected below.
    auto outcome = NewClient()->ResumableDownloadObject(Download("f.mp4", target, 1));
    // Faults are cleared before the assertions, so that a fault still in force, such as the
    // repeated cut, cannot reach the next case.
    server_->clearFaults();
    ASSERT_FALSE(outcome.isSuccess());
    EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
    EXPECT_TRUE(CheckpointFiles().empty());
    EXPECT_FALSE(orvtest::fileExists(target));
  }
}

}  // namespace
}  // namespace orvtest
