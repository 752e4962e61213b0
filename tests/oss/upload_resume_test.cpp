// A stopped upload resumed from its checkpoint: only the missing parts go
// again, whatever the service kept, however the path is spelt or the CRC
// switch set; parts changed since are found and sent again, and a
// checkpoint that cannot be trusted starts the upload over.

#include <set>

#include "oss/transfer/checkpoint.h"
#include "support/oss_assertions.h"
#include "support/portable.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

constexpr uint64_t P = TransferTest::kPart;

class ResumeTest : public TransferTest {
 public:
  static constexpr int kParts = 12;

  void SetUp() override {
    TransferTest::SetUp();
    file_ = dir_.file("movie.mp4");
    bytes_ = orvtest::writeRandomFile(file_, kParts * P - 5, 7);
  }

  // An upload stopped after about a third, leaving a checkpoint; returns the
  // part numbers it records.
  std::set<int> StopUpload(bool crc = true) {
    ClientConfiguration configuration = LimitedUpload(1000);
    configuration.enableCrc64 = crc;
    auto client = NewClient(configuration);
    ProgressRecorder progress;
    std::atomic<bool> stopped{false};
    progress.SetHook([&](int64_t done) {
      if (done >= static_cast<int64_t>(4 * P) && !stopped.exchange(true)) client->DisableRequest();
    });
    auto request = Upload("movie.mp4", file_, 2);
    request.setTransferProgress(progress.Handler());
    auto outcome = client->ResumableUploadObject(request);
    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.error().Code(), "ClientError:100002");
    EXPECT_EQ(outcome.error().Message(), "Disable all requests by upper.");
    // A stopped client refuses everything afterwards, at once and without a
    // request (an aborted part may still reach the server's count late, so
    // only HEAD is counted).
    server_->resetStats();
    auto later = HeadObject(*client, kBucket, "movie.mp4");
    EXPECT_EQ(later.error().Code(), "ClientError:100002");
    EXPECT_EQ(Requests("HeadObject"), 0);
    return RecordedParts();
  }

  std::string CheckpointPath() {
    auto files = CheckpointFiles();
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
  }

  std::set<int> RecordedParts() {
    UploadCheckpoint checkpoint;
    std::string why;
    EXPECT_TRUE(ParseCheckpoint(orvtest::readFile(CheckpointPath()), &checkpoint, &why)) << why;
    std::set<int> parts;
    for (const auto& part : checkpoint.parts) parts.insert(static_cast<int>(part.number));
    return parts;
  }

  // changed: parts stored on the service whose local bytes differ now; they must be sent again.
  void ExpectResumeSends(const std::set<int>& skipped, bool crc = true, const std::string& path = "",
                         const std::set<int>& changed = {}) {
    WaitForServerIdle();
    // A part of the stopped run that was in flight may have been stored
    // after the stop; the resume keeps it too.
    std::set<int> kept = skipped;
    if (!skipped.empty()) {
      UploadCheckpoint checkpoint;
      std::string why;
      ASSERT_TRUE(ParseCheckpoint(orvtest::readFile(CheckpointPath()), &checkpoint, &why)) << why;
      auto listed = ListParts(*NewClient(), kBucket, "movie.mp4", checkpoint.uploadId);
      ASSERT_OSS_OK(listed);
      for (const ListedPart& part : listed.result()) kept.insert(part.partNumber);
    }
    for (int number : changed) kept.erase(number);
    server_->resetStats();
    ProgressRecorder progress;
    auto request = Upload("movie.mp4", path.empty() ? file_ : path, 2);
    request.setTransferProgress(progress.Handler());
    ClientConfiguration configuration;
    configuration.enableCrc64 = crc;
    auto outcome = NewClient(configuration)->ResumableUploadObject(request);
    ASSERT_OSS_OK(outcome);
    EXPECT_EQ(server_->objectBytes(kBucket, "movie.mp4"), orvtest::readFile(file_));
    std::vector<int> stored = StoredParts();
    std::set<int> sent(stored.begin(), stored.end());
    EXPECT_EQ(stored.size(), sent.size()) << "a part was sent twice";
    EXPECT_EQ(sent.size(), kParts - kept.size());
    for (int number : sent) EXPECT_EQ(kept.count(number), 0u) << "part " << number << " was sent again";
    EXPECT_TRUE(CheckpointFiles().empty());
    ASSERT_FALSE(progress.Calls().empty());
    EXPECT_GE(progress.Calls().front().done, static_cast<int64_t>(skipped.size() * P));
    EXPECT_EQ(progress.Calls().back().done, progress.Calls().back().total);
  }

  std::string file_;
  std::string bytes_;
};

TEST_F(ResumeTest, ResumedUploadSendsOnlyTheMissingParts) {
  std::set<int> recorded = StopUpload();
  ASSERT_FALSE(recorded.empty());
  ASSERT_LT(recorded.size(), static_cast<size_t>(kParts));
  ExpectResumeSends(recorded);
  EXPECT_EQ(Requests("ListParts"), 1);
  EXPECT_EQ(Requests("InitiateMultipartUpload"), 0);
}

// A run that ends after the service stored a part but before the answer
// came back has the part on the service and not in its checkpoint.
TEST_F(ResumeTest, APartTheServiceStoredButTheCheckpointMissesIsNotSentAgain) {
  std::set<int> recorded = StopUpload();
  ASSERT_FALSE(recorded.empty());
  const std::string path = CheckpointPath();
  UploadCheckpoint checkpoint;
  std::string why;
  ASSERT_TRUE(ParseCheckpoint(orvtest::readFile(path), &checkpoint, &why)) << why;
  checkpoint.parts.pop_back();
  orvtest::writeFile(path, SerializeCheckpoint(checkpoint));
  ExpectResumeSends(recorded);
  EXPECT_EQ(Requests("InitiateMultipartUpload"), 0);
}

TEST_F(ResumeTest, AnotherSpellingOfThePathFindsTheCheckpoint) {
  std::set<int> recorded = StopUpload();
  ASSERT_FALSE(recorded.empty());
  ExpectResumeSends(recorded, true, dir_.path() + "/./checkpoints/../movie.mp4");
}

// The client's CRC switch may differ between the stopped run and the resumed
// one; the parts' CRC-64s are kept either way.
TEST_F(ResumeTest, ResumeMayTurnTheCrcCheckOnOrOff) {
  for (bool firstWithCrc : {false, true}) {
    SCOPED_TRACE(firstWithCrc ? "CRC on, then off" : "CRC off, then on");
    std::set<int> recorded = StopUpload(firstWithCrc);
    ASSERT_FALSE(recorded.empty());
    ExpectResumeSends(recorded, !firstWithCrc);
  }
}

#ifndef _WIN32  // stat times and an in-place write with the times put back: POSIX calls
// A file rewritten in place with its size and modification time put back
// passes every identity check; the CRC-64 recorded for each sent part finds
// the part whose bytes differ, and only that one is sent again. (CRC check
// off, as the SDK tasks run.)
TEST_F(ResumeTest, APartRewrittenInPlaceSinceTheStopIsSentAgain) {
  std::set<int> recorded = StopUpload(false);
  ASSERT_GE(recorded.size(), 1u);
  const int changed = *recorded.rbegin();
  struct stat before;
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  const off_t at = static_cast<off_t>((changed - 1) * P + 17);
  char byte = static_cast<char>(bytes_[static_cast<size_t>(at)] ^ 0x5a);
  int fd = ::open(file_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &byte, 1, at), 1);
  ::close(fd);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  std::set<int> skipped = recorded;
  skipped.erase(changed);
  ExpectResumeSends(skipped, false, "", {changed});
}
#endif

// A crash in the middle of appending a part's record: that part is sent
// again, the others recorded before it are not.
TEST_F(ResumeTest, ATornLastRecordResendsOnlyItsPart) {
  std::set<int> recorded = StopUpload();
  ASSERT_FALSE(recorded.empty());
  std::string path = CheckpointPath();
  std::string text = orvtest::readFile(path);
  size_t lastStart = text.rfind('\n', text.size() - 2) + 1;
  orvtest::writeFile(path, text.substr(0, lastStart + (text.size() - lastStart) / 2));
  std::set<int> kept = RecordedParts();
  ASSERT_EQ(kept.size(), recorded.size() - 1);
  ExpectResumeSends(kept);
  EXPECT_EQ(Requests("InitiateMultipartUpload"), 0);
}

TEST_F(ResumeTest, UnusableCheckpointsStartOver) {
  struct Case {
    const char* name;
    std::function<void(ResumeTest*)> spoil;
  } cases[] = {
      {"damaged bytes",
       [](ResumeTest* t) {
         std::string path = t->CheckpointPath();
         std::string text = orvtest::readFile(path);
         text[text.size() / 2] ^= 0x20;
         orvtest::writeFile(path, text);
       }},
      {"not JSON", [](ResumeTest* t) { orvtest::writeFile(t->CheckpointPath(), "\x01garbage"); }},
      {"foreign file identity",
       [](ResumeTest* t) {
         std::string path = t->CheckpointPath();
         UploadCheckpoint checkpoint;
         std::string why;
         ASSERT_TRUE(ParseCheckpoint(orvtest::readFile(path), &checkpoint, &why));
         checkpoint.file.fileId += 1;  // a well-formed checkpoint of another file
         orvtest::writeFile(path, SerializeCheckpoint(checkpoint));
       }},
      {"recorded ETag not on the service",
       [](ResumeTest* t) {
         std::string path = t->CheckpointPath();
         UploadCheckpoint checkpoint;
         std::string why;
         ASSERT_TRUE(ParseCheckpoint(orvtest::readFile(path), &checkpoint, &why));
         checkpoint.parts[0].eTag = "0123456789ABCDEF0123456789ABCDEF";
         orvtest::writeFile(path, SerializeCheckpoint(checkpoint));
       }},
      {"upload aborted on the service",
       [](ResumeTest* t) {
         UploadCheckpoint checkpoint;
         std::string why;
         ASSERT_TRUE(ParseCheckpoint(orvtest::readFile(t->CheckpointPath()), &checkpoint, &why));
         ASSERT_OSS_OK(AbortMultipartUpload(*t->NewClient(), kBucket, "movie.mp4", checkpoint.uploadId));
       }},
      {"local file rewritten",
       [](ResumeTest* t) {
         // Same size, new content and modification time: a stale checkpoint.
         orvtest::writeRandomFile(t->file_, t->bytes_.size(), 99);
         orvtest::setModifiedTime(t->file_, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clearFaults();
    ASSERT_FALSE(StopUpload().empty());
    c.spoil(this);
    if (HasFatalFailure()) return;
    ExpectResumeSends({});
    EXPECT_EQ(Requests("InitiateMultipartUpload"), 1);
  }
}

}  // namespace
}  // namespace orvtest
