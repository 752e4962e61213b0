// Resumable upload and download against the local server: sizes around the
// part boundary, resume after a stop, damaged or stale checkpoints, changed
// files and objects, retries under injected faults, refused input, and the
// overlap of parts on a long link.

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "oss/OssClientImpl.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/download_engine.h"
#include "support/oss_assertions.h"
#include "support/portable.h"
#include "support/time_scale.h"
#include "transfer_fixture.h"

namespace osstest {
namespace {

using orvtest::kBucket;

constexpr uint64_t P = TransferTest::kPart;

TEST_F(TransferTest, UploadAndDownloadSizesAroundThePartBoundary) {
  struct Case {
    uint64_t size;
    int expectedParts;  // 0: a single PutObject
  } cases[] = {{0, 0}, {1, 0}, {P - 1, 0}, {P, 1}, {P + 1, 2}, {3 * P + 17, 4}};
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string key = "sizes/" + std::to_string(c.size) + ".mp4";
    std::string file = dir_.file(std::to_string(c.size) + ".mp4");
    std::string bytes = orvtest::writeRandomFile(file, c.size, static_cast<uint32_t>(c.size) + 1);
    server_->resetStats();

    ProgressRecorder up;
    auto request = Upload(key, file);
    request.setTransferProgress(up.Handler());
    auto uploaded = client->ResumableUploadObject(request);
    ASSERT_OSS_OK(uploaded);
    EXPECT_EQ(server_->objectBytes(kBucket, key), bytes);
    EXPECT_EQ(Requests("PutObject"), c.expectedParts == 0 ? 1 : 0);
    EXPECT_EQ(Requests("UploadPart"), c.expectedParts);
    EXPECT_TRUE(CheckpointFiles().empty());
    ASSERT_FALSE(up.Calls().empty());
    EXPECT_EQ(up.Calls().back().done, static_cast<int64_t>(c.size));
    EXPECT_EQ(up.Calls().back().total, static_cast<int64_t>(c.size));
    EXPECT_EQ(up.SumOfIncrements(), c.size);
    EXPECT_FALSE(up.WentBackwards());
    EXPECT_FALSE(up.Overlapped());
    auto head = HeadObject(*client, kBucket, key);
    ASSERT_OSS_OK(head);
    EXPECT_EQ(head.result().contentType, "video/mp4");

    ProgressRecorder down;
    std::string target = dir_.file(std::to_string(c.size) + ".back");
    auto download = Download(key, target);
    download.setTransferProgress(down.Handler());
    auto downloaded = client->ResumableDownloadObject(download);
    ASSERT_OSS_OK(downloaded);
    ASSERT_TRUE(orvtest::fileExists(target));
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
    EXPECT_TRUE(CheckpointFiles().empty());
    ASSERT_FALSE(down.Calls().empty());
    EXPECT_EQ(down.Calls().back().done, static_cast<int64_t>(c.size));
    EXPECT_EQ(down.SumOfIncrements(), c.size);
    EXPECT_FALSE(down.WentBackwards());
  }
}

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

TEST_F(TransferTest, DownloadStoppedAndResumedLeavesTargetUntouchedUntilDone) {
  const int parts = 10;
  std::string bytes = orvtest::randomBytes(parts * P - 3, 11);
  server_->putObject(kBucket, "clip.ts", bytes);
  std::string target = dir_.file("clip.ts");
  orvtest::writeFile(target, "previous content");

  // The stopped run has the CRC switch off; its parts' CRC-64s are recorded
  // all the same, and the resumed run reads those parts back against them.
  ClientConfiguration first = LimitedDownload(1000);
  first.enableCrc64 = false;
  auto client = NewClient(first);
  ProgressRecorder progress;
  std::atomic<bool> stopped{false};
  progress.SetHook([&](int64_t done) {
    if (done >= static_cast<int64_t>(3 * P) && !stopped.exchange(true)) client->DisableRequest();
  });
  auto request = Download("clip.ts", target, 2);
  request.setTransferProgress(progress.Handler());
  auto outcome = client->ResumableDownloadObject(request);
  client.reset();
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ClientError:100002");
  EXPECT_EQ(orvtest::readFile(target), "previous content");
  EXPECT_TRUE(orvtest::fileExists(DownloadTempPath(target)));
  ASSERT_EQ(CheckpointFiles().size(), 1u);
  DownloadCheckpoint checkpoint;
  std::string why;
  ASSERT_TRUE(ParseCheckpoint(orvtest::readFile(CheckpointFiles()[0]), &checkpoint, &why)) << why;
  ASSERT_FALSE(checkpoint.parts.empty());

  WaitForServerIdle();
  server_->resetStats();
  auto resumed = NewClient()->ResumableDownloadObject(Download("clip.ts", target, 2));
  ASSERT_OSS_OK(resumed);
  EXPECT_EQ(orvtest::readFile(target), bytes);
  EXPECT_EQ(Requests("GetObject"), parts - static_cast<int>(checkpoint.parts.size()));
  EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
  EXPECT_TRUE(CheckpointFiles().empty());
}

TEST_F(TransferTest, UnusableDownloadCheckpointsStartOver) {
  const int parts = 6;
  std::string bytes = orvtest::randomBytes(parts * P, 12);
  server_->putObject(kBucket, "u.mp4", bytes);
  std::string target = dir_.file("u.mp4");
  std::string temp = DownloadTempPath(target);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool needsRoot = false;
  } cases[] = {
      {"damaged checkpoint",
       [&] {
         std::string path = CheckpointFiles()[0];
         std::string text = orvtest::readFile(path);
         text[text.size() / 3] ^= 0x01;
         orvtest::writeFile(path, text);
       }},
      {"temporary file gone", [&] { std::remove(temp.c_str()); }},
      {"temporary file replaced",
       [&] {
         orvtest::writeFile(temp + ".new", orvtest::readFile(temp));  // same bytes, another file
         orvtest::replaceFile(temp + ".new", temp);
       }},
      {"temporary file damaged in place", [&] { orvtest::writeFile(temp, std::string(bytes.size(), '\0')); }},
      {"temporary file truncated", [&] { orvtest::truncateFile(temp, 10); }},
  // Same file, same size, but someone else's now: it may be read or
  // changed behind our back.
#ifndef _WIN32  // file owners are a POSIX notion here
      {"temporary file owned by another user", [&] { ASSERT_EQ(::chown(temp.c_str(), 4242, 4242), 0); },
       true},
#endif
  };
  // Both runs without the service's CRC check, as the SDK tasks run: the
  // checksums recorded for the finished parts must catch the damage alone.
  ClientConfiguration noCrc;
  noCrc.enableCrc64 = false;
  ClientConfiguration limited = LimitedDownload(1000);
  limited.enableCrc64 = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef _WIN32
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
#endif
    auto client = NewClient(limited);
    ProgressRecorder progress;
    std::atomic<bool> stopped{false};
    // Bytes of a third part with two workers: one part is recorded by then,
    // and a stop before any is leaves nothing to resume from.
    progress.SetHook([&](int64_t done) {
      if (done > static_cast<int64_t>(2 * P) && !stopped.exchange(true)) client->DisableRequest();
    });
    auto request = Download("u.mp4", target, 2);
    request.setTransferProgress(progress.Handler());
    ASSERT_FALSE(client->ResumableDownloadObject(request).isSuccess());
    client.reset();
    ASSERT_EQ(CheckpointFiles().size(), 1u);
    c.spoil();
    WaitForServerIdle();
    server_->resetStats();
    auto resumed = NewClient(noCrc)->ResumableDownloadObject(Download("u.mp4", target, 2));
    ASSERT_OSS_OK(resumed);
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_EQ(Requests("GetObject"), parts);
    std::remove(target.c_str());
  }
}

TEST_F(TransferTest, DownloadOfAnObjectChangedSinceTheCheckpointStartsOver) {
  server_->putObject(kBucket, "v.mp4", orvtest::randomBytes(8 * P, 1));
  std::string target = dir_.file("v.mp4");
  auto client = NewClient(LimitedDownload(1000));
  ProgressRecorder progress;
  std::atomic<bool> stopped{false};
  progress.SetHook([&](int64_t done) {
    if (done > static_cast<int64_t>(2 * P) && !stopped.exchange(true)) client->DisableRequest();
  });
  auto request = Download("v.mp4", target, 2);
  request.setTransferProgress(progress.Handler());
  ASSERT_FALSE(client->ResumableDownloadObject(request).isSuccess());
  client.reset();
  ASSERT_EQ(CheckpointFiles().size(), 1u);

  std::string second = orvtest::randomBytes(8 * P, 2);  // same size, new content
  server_->putObject(kBucket, "v.mp4", second);
  WaitForServerIdle();
  server_->resetStats();
  auto resumed = NewClient()->ResumableDownloadObject(Download("v.mp4", target, 2));
  ASSERT_OSS_OK(resumed);
  EXPECT_EQ(orvtest::readFile(target), second);
  EXPECT_EQ(Requests("GetObject"), 8);
}

// Every record this version writes carries its part's CRC-64. A record
// without one proves nothing about the temporary file (the seals are digests
// anyone can recompute), so its part is fetched again: also when the service
// sends no CRC-64 to check the finished file against.
TEST_F(TransferTest, DownloadRecordsWithoutACrc64AreFetchedAgain) {
  const int parts = 5;
  const std::string bytes = orvtest::randomBytes(parts * P, 14);
  server_->putObject(kBucket, "r.mp4", bytes);
  const std::string target = dir_.file("r.mp4");
  const struct {
    const char* name;
    std::vector<DownloadCheckpoint::Part> records;  // in place of those the stopped run wrote
    int fetched;
  } cases[] = {
      {"a finished part recorded without it", {{0, 0, false}, {1, 0, false}}, parts},
      {"a part never fetched recorded without it", {{2, 0, false}}, parts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parts 1 and 2 finished, one at a time.
    server_->addFault({{"op", "GetObject"}, {"nth", 3}, {"status", 400}, {"times", 0}});
    ASSERT_FALSE(NewClient()->ResumableDownloadObject(Download("r.mp4", target, 1)).isSuccess());
    server_->clearFaults();
    ASSERT_EQ(CheckpointFiles().size(), 1u);
    const std::string path = CheckpointFiles()[0];
    const std::string text = orvtest::readFile(path);
    std::string forged = text.substr(0, text.find('\n') + 1);
    const std::string key = RecordKeyOf(forged);
    for (const auto& part : c.records) forged += SerializePartRecord(key, part);
    ASSERT_TRUE(orvtest::writeFile(path, forged));

    server_->addFault({{"op", "HeadObject"}, {"withoutCrc64", true}, {"times", 0}});
    server_->addFault({{"op", "GetObject"}, {"withoutCrc64", true}, {"times", 0}});
    WaitForServerIdle();
    server_->resetStats();
    auto resumed = NewClient()->ResumableDownloadObject(Download("r.mp4", target, 1));
    server_->clearFaults();
    ASSERT_OSS_OK(resumed);
    EXPECT_TRUE(orvtest::readFile(target) == bytes) << "a wrong file";
    EXPECT_EQ(Requests("GetObject"), c.fetched);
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
    auto outcome = NewClient()->ResumableDownloadObject(Download("f.mp4", target, 1));
    server_->clearFaults();
    ASSERT_FALSE(outcome.isSuccess());
    EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
    EXPECT_TRUE(CheckpointFiles().empty());
    EXPECT_FALSE(orvtest::fileExists(target));
  }
}

// "." and ".." are legal in object names. The request path is sent as
// built: were they removed on the way, another object would be named (or
// the signature, made for the real name, refused).
TEST_F(TransferTest, KeysWithDotSegmentsReachTheServiceAsNamed) {
  const std::string keys[] = {"a/../b.mp4", "a/./b.mp4", "../x.mp4",        "./x.mp4",
                              "a/..",       "..",        "dir/../../up.mp4"};
  auto client = NewClient();
  int n = 0;
  for (const std::string& key : keys) {
    for (uint64_t size : {uint64_t{1000}, 2 * P + 1}) {  // one PutObject, then parts
      SCOPED_TRACE(key + ", " + std::to_string(size) + " bytes");
      const std::string file = dir_.file("dots" + std::to_string(n++));
      const std::string bytes = orvtest::writeRandomFile(file, size, static_cast<uint32_t>(n));
      auto uploaded = client->ResumableUploadObject(Upload(key, file));
      ASSERT_OSS_OK(uploaded);
      EXPECT_TRUE(server_->objectBytes(kBucket, key) == bytes);
      auto downloaded = client->ResumableDownloadObject(Download(key, file + ".back"));
      ASSERT_OSS_OK(downloaded);
      EXPECT_TRUE(orvtest::readFile(file + ".back") == bytes);
    }
  }
  // Nothing went to a name without the dots.
  for (const char* other : {"b.mp4", "x.mp4", "up.mp4", "a", "a/b.mp4"}) {
    EXPECT_FALSE(server_->objectExists(kBucket, other)) << other;
  }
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
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

TEST_F(TransferTest, TransientFaultsAreRetriedAndCountedOnce) {
  std::string file = dir_.file("r.bin");
  std::string bytes = orvtest::writeRandomFile(file, 5 * P, 3);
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
  EXPECT_EQ(progress.SumOfIncrements(), bytes.size());
  EXPECT_FALSE(progress.WentBackwards());
  EXPECT_EQ(Requests("CompleteMultipartUpload"), 2);

  server_->clearFaults();
  server_->addFault({{"op", "GetObject"}, {"dropAfterResponseBytes", 30000}, {"times", 2}});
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

// Over a link with a long round trip a spare worker starts the next part on
// a connection of its own while a part waits for its answer (an upload) or
// is about to end (a download), so that no round trip leaves the link idle;
// over loopback each thread keeps to one part at a time (the SDK's upload
// tests pin that). The server takes a fifth of a second per part body here,
// so every part still runs when the next one starts.
TEST_F(TransferTest, OnALongLinkASpareWorkerOverlapsThePartsOnAConnectionOfItsOwn) {
  // Parts large enough that a paced answer arrives as a stream of chunks.
  constexpr uint64_t kBigPart = 1 << 20;
  std::string file = dir_.file("long.bin");
  const std::string bytes = orvtest::writeRandomFile(file, 8 * kBigPart, 21);
  for (uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    server_->clearFaults();
    server_->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", 5 * kBigPart}});
    server_->resetStats();
    auto uploader = NewClient();
    uploader->impl().AssumeRoundTripForTesting(150000);
    auto upload = Upload("long.bin", file, threads);
    upload.setPartSize(kBigPart);
    auto up = uploader->ResumableUploadObject(upload);
    ASSERT_OSS_OK(up);
    EXPECT_EQ(server_->objectBytes(kBucket, "long.bin"), bytes);
    EXPECT_EQ(server_->stats()["peakConcurrentUploadParts"].get<uint32_t>(), threads + 1);
    EXPECT_EQ(uploader->impl().ConnectionsOpened(), static_cast<int>(threads + 1));
    uploader.reset();

    // Each answer's first byte comes a tenth of a second after its request,
    // as over a long link, and the next request goes before the body ends.
    server_->clearFaults();
    server_->addFault(
        {{"op", "GetObject"}, {"times", 0}, {"stallMs", 100}, {"throttleBytesPerSecond", 5 * kBigPart}});
    auto downloader = NewClient();
    downloader->impl().AssumeRoundTripForTesting(150000);
    std::string target = dir_.file("long.back");
    auto download = Download("long.bin", target, threads);
    download.setPartSize(kBigPart);
    auto down = downloader->ResumableDownloadObject(download);
    ASSERT_OSS_OK(down);
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_EQ(downloader->impl().ConnectionsOpened(), static_cast<int>(threads + 1));
  }
}

TEST_F(TransferTest, ClientErrorsAreNotRetriedAndKeepTheCheckpoint) {
  std::string file = dir_.file("d.bin");
  orvtest::writeRandomFile(file, 4 * P, 4);
  server_->addFault({{"op", "UploadPart"},
                     {"status", 403},
                     {"code", "AccessDenied"},
                     {"message", "You have no right to access this object."},
                     {"times", 0}});
  auto outcome = NewClient()->ResumableUploadObject(Upload("d.bin", file, 1));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "AccessDenied");
  EXPECT_EQ(outcome.error().Message(), "You have no right to access this object.");
  EXPECT_FALSE(outcome.error().RequestId().empty());
  EXPECT_EQ(Requests("UploadPart"), 1);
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
  auto latency = std::chrono::steady_clock::now() - stopAt;
  client.reset();  // its kept-alive connections go with it
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), kDisabledErrorCode);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count(), orvtest::scaledMs(200));
  WaitForServerIdle();
  EXPECT_EQ(Requests("AbortMultipartUpload"), 1);
  orvtest::OssRequest list = server_->request("GET", kBucket, "");
  list.query = {{"uploads", ""}};
  orvtest::HttpResult listed = orvtest::ossRequest(list);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find("<UploadId>"), std::string::npos) << listed.body;
}

#ifndef _WIN32  // symbolic links and lstat (wine's links are not reparse points)
// A link planted at the temporary path, before the first run or between a
// stop and the resume, is never written through, and the target ends up a
// regular file with the object's bytes.
TEST_F(TransferTest, ALinkAtTheTemporaryPathIsNeverWrittenThrough) {
  const int parts = 4;
  std::string bytes = orvtest::randomBytes(parts * P, 21);
  server_->putObject(kBucket, "l.mp4", bytes);
  std::string target = dir_.file("l.mp4");
  std::string temp = DownloadTempPath(target);
  std::string victim = dir_.file("victim.txt");
  struct Case {
    const char* name;
    bool afterStop;
  } cases[] = {{"link before the first run", false}, {"link in place of the stopped run's file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(target.c_str());
    ::unlink(temp.c_str());
    std::string victimBytes(bytes.size(), 'v');  // the size of the object, as a resume expects
    orvtest::writeFile(victim, victimBytes);
    if (c.afterStop) {
      auto client = NewClient(LimitedDownload(1000));
      ProgressRecorder progress;
      std::atomic<bool> stopped{false};
      // Into the second part: the first is recorded.
      progress.SetHook([&](int64_t done) {
        if (done > static_cast<int64_t>(P) && !stopped.exchange(true)) client->DisableRequest();
      });
      auto request = Download("l.mp4", target, 1);
      request.setTransferProgress(progress.Handler());
      ASSERT_FALSE(client->ResumableDownloadObject(request).isSuccess());
      ASSERT_EQ(CheckpointFiles().size(), 1u);
      ASSERT_EQ(::unlink(temp.c_str()), 0);
    }
    ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    WaitForServerIdle();
    auto outcome = NewClient()->ResumableDownloadObject(Download("l.mp4", target, 2));
    ASSERT_OSS_OK(outcome);
    EXPECT_EQ(orvtest::readFile(victim), victimBytes);
    struct stat st;
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_NE(::lstat(temp.c_str(), &st), 0);
  }
}
#endif

TEST_F(TransferTest, BadInputIsRefusedBeforeAnythingIsSent) {
  std::string file = dir_.file("three-parts.bin");
  orvtest::writeRandomFile(file, 3 * P, 6);
  std::string target = dir_.file("no-such-folder/out.bin");
  struct Case {
    const char* name;
    std::function<OssError(OssClient&)> run;
    const char* code;
  } cases[] = {
      {"missing local file",
       [&](OssClient& c) { return c.ResumableUploadObject(Upload("k", dir_.file("absent.bin"))).error(); },
       "ClientError:100004"},
      {"part size below the minimum",
       [&](OssClient& c) {
         auto r = Upload("k", file);
         r.setPartSize(P - 1);
         return c.ResumableUploadObject(r).error();
       },
       "ClientError:100001"},
      {"part size zero",
       [&](OssClient& c) {
         auto r = Upload("k", file);
         r.setPartSize(0);
         return c.ResumableUploadObject(r).error();
       },
       "ClientError:100001"},
      {"empty key", [&](OssClient& c) { return c.ResumableUploadObject(Upload("", file)).error(); },
       "ClientError:100001"},
      {"key with a leading slash",
       [&](OssClient& c) { return c.ResumableUploadObject(Upload("/k", file)).error(); },
       "ClientError:100001"},
      {"folder as upload source",
       [&](OssClient& c) { return c.ResumableUploadObject(Upload("k", dir_.path())).error(); },
       "ClientError:100004"},
      {"download into a missing folder",
       [&](OssClient& c) { return c.ResumableDownloadObject(Download("k", target)).error(); },
       "ClientError:100004"},
      {"download onto a folder",
       [&](OssClient& c) { return c.ResumableDownloadObject(Download("k", dir_.path())).error(); },
       "ClientError:100004"},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    server_->resetStats();
    OssError error = c.run(*client);
    EXPECT_EQ(error.Code(), c.code) << c.name << ": " << error.Message();
    EXPECT_FALSE(error.Message().empty()) << c.name;
    EXPECT_EQ(server_->stats()["totalRequests"].get<int>(), 0) << c.name;
  }
  EXPECT_FALSE(orvtest::fileExists(dir_.file("no-such-folder")));
}

TEST_F(TransferTest, ServiceErrorsReachTheCallerExactlyAndWithoutSecrets) {
  std::string file = dir_.file("s.bin");
  orvtest::writeRandomFile(file, 10, 1);
  // What the server says to a request signed with a wrong secret, asked
  // without the library.
  orvtest::OssRequest probe = server_->request("PUT", kBucket, "s.bin");
  probe.secret = "not-the-secret";
  orvtest::HttpResult expected = orvtest::ossRequest(probe);
  ASSERT_EQ(expected.status, 403);

  struct Case {
    const char* name;
    std::string id, secret, token, code, message;
  } cases[] = {
      {"wrong secret", orvtest::kStsKeyId, "not-the-secret", orvtest::kStsToken, expected.errorCode(),
       expected.errorMessage()},
      {"unknown key id", "LTAIunknown", "whatever-secret", "", "InvalidAccessKeyId", ""},
      {"token missing", orvtest::kStsKeyId, orvtest::kStsKeySecret, "", "", ""},
      {"expired token", orvtest::kExpiredKeyId, orvtest::kExpiredKeySecret, orvtest::kExpiredToken, "", ""},
  };
  for (const Case& c : cases) {
    OssClient client(server_->endpoint(), c.id, c.secret, c.token, ClientConfiguration());
    auto upload = client.ResumableUploadObject(Upload("s.bin", file));
    ASSERT_FALSE(upload.isSuccess()) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(upload.error().Code(), c.code) << c.name;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(upload.error().Message(), c.message) << c.name;
    }
    EXPECT_FALSE(upload.error().RequestId().empty()) << c.name;
    for (const std::string& text :
         {upload.error().Code(), upload.error().Message(), upload.error().HostId()}) {
      EXPECT_EQ(text.find(c.secret), std::string::npos) << c.name;
      if (!c.token.empty()) {
        EXPECT_EQ(text.find(c.token), std::string::npos) << c.name;
      }
    }
    auto download = client.ResumableDownloadObject(Download("s.bin", dir_.file("s.out")));
    EXPECT_FALSE(download.isSuccess()) << c.name;
    EXPECT_FALSE(orvtest::fileExists(dir_.file("s.out"))) << c.name;
  }
}

TEST_F(TransferTest, MissingObjectLeavesTargetAsItWas) {
  std::string target = dir_.file("keep.txt");
  orvtest::writeFile(target, "keep me");
  auto outcome = NewClient()->ResumableDownloadObject(Download("absent.mp4", target));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "NoSuchKey");
  EXPECT_EQ(orvtest::readFile(target), "keep me");
  EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
}

TEST_F(TransferTest, UnreachableServiceGivesANetworkErrorWithoutTheUrl) {
  ClientConfiguration configuration;
  configuration.maxErrorRetry = 1;
  configuration.connectTimeoutMs = 2000;
  OssClient client("http://127.0.0.1:1", orvtest::kStsKeyId, orvtest::kStsKeySecret, orvtest::kStsToken,
                   configuration);
  std::string file = dir_.file("u.bin");
  orvtest::writeRandomFile(file, 10, 1);
  auto outcome = client.ResumableUploadObject(Upload("u.bin", file));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "ClientError:100003");
  EXPECT_EQ(outcome.error().Message().find(orvtest::kStsToken), std::string::npos);
  EXPECT_EQ(outcome.error().Message().find("Signature"), std::string::npos);
}

TEST_F(TransferTest, TheConfiguredProxyCarriesTheRequests) {
  ClientConfiguration configuration;
  configuration.proxyHost = "127.0.0.1";
  configuration.proxyPort = 1;  // nothing listens: the request must fail there, not reach the server
  configuration.maxErrorRetry = 0;
  OssClient client(server_->endpoint(), orvtest::kStsKeyId, orvtest::kStsKeySecret, orvtest::kStsToken,
                   configuration);
  server_->resetStats();
  std::string got;
  auto outcome = GetObjectToBuffer(client, kBucket, "any", &got);
  EXPECT_EQ(outcome.error().Code(), "ClientError:100003");
  EXPECT_EQ(server_->stats()["totalRequests"].get<int>(), 0);
}

TEST_F(TransferTest, PlainOperations) {
  auto client = NewClient();
  const std::string data = orvtest::randomBytes(3000, 9);
  ASSERT_OSS_OK(PutObjectFromBuffer(*client, kBucket, "p/a b+c.txt", data));
  std::string got;
  ASSERT_OSS_OK(GetObjectToBuffer(*client, kBucket, "p/a b+c.txt", &got));
  EXPECT_EQ(got, data);
  ASSERT_OSS_OK(GetObjectToBuffer(*client, kBucket, "p/a b+c.txt", &got, ByteRange::Of(10, 19)));
  EXPECT_EQ(got, data.substr(10, 10));
  std::string file = dir_.file("ranged.bin");
  orvtest::writeFile(file, std::string(20, 'x'));
  ASSERT_OSS_OK(GetObjectToFile(*client, kBucket, "p/a b+c.txt", file, 5, ByteRange::Of(0, 4)));
  EXPECT_EQ(orvtest::readFile(file), std::string(5, 'x') + data.substr(0, 5) + std::string(10, 'x'));

  auto initiated = InitiateMultipartUpload(*client, kBucket, "p/multi.bin", "");
  ASSERT_OSS_OK(initiated);
  const std::string id = initiated.result().uploadId;
  std::vector<CompletedPart> parts;
  std::string whole;
  for (int n = 1; n <= 3; ++n) {
    std::string piece = orvtest::randomBytes(n < 3 ? P : 10, n);
    whole += piece;
    auto part = UploadPartFromBuffer(*client, kBucket, "p/multi.bin", id, n, piece);
    ASSERT_OSS_OK(part);
    parts.push_back({n, part.result().eTag});
  }
  auto listed = ListParts(*client, kBucket, "p/multi.bin", id);
  ASSERT_OSS_OK(listed);
  EXPECT_EQ(listed.result().size(), 3u);
  std::reverse(parts.begin(), parts.end());  // sent ascending regardless
  ASSERT_OSS_OK(CompleteMultipartUpload(*client, kBucket, "p/multi.bin", id, parts));
  EXPECT_EQ(server_->objectBytes(kBucket, "p/multi.bin"), whole);
  ASSERT_OSS_OK(DeleteObject(*client, kBucket, "p/multi.bin"));
  EXPECT_EQ(HeadObject(*client, kBucket, "p/multi.bin").error().Code(), "NoSuchKey");
  EXPECT_EQ(ListParts(*client, kBucket, "p/multi.bin", id).error().Code(), "NoSuchUpload");
}

}  // namespace
}  // namespace osstest
