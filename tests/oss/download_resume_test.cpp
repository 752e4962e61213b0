// A stopped download resumed from its checkpoint: the target stays as it was
// until the copy is whole, a checkpoint or an object that changed starts it
// over, records that prove nothing are fetched again, and a link planted at
// the temporary path is never written through.

#include <cstdio>

#include "oss/transfer/checkpoint.h"
#include "oss/transfer/download_engine.h"
#include "support/oss_assertions.h"
#include "support/portable.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

constexpr uint64_t P = TransferTest::kPart;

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

}  // namespace
}  // namespace orvtest
