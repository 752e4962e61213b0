// The live upload against the local server: a file written while it is
// sent, rewritten at its end as a muxer does, stopped, refused, abandoned,
// cut short or replaced, and resumed by the next run.

#include "oss/LiveUpload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "oss/OssOperations.h"
#include "oss/model/client_errors.h"
#include "support/oss_assertions.h"
#include "support/portable.h"
#include "support/recording_writer.h"
#include "support/time_scale.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

using orvtest::RecordingWriter;
using Clock = std::chrono::steady_clock;

// One run on a thread of its own, as a host runs it.
class LiveRunner {
 public:
  // before runs on the control first: what the host asked before the start.
  LiveRunner(std::unique_ptr<OssClient> client, LiveUploadRequest request,
             const std::function<void(LiveUploadControl&)>& before = {})
      : client_(std::move(client)), request_(std::move(request)) {
    if (before) before(control_);
    done_ = std::async(std::launch::async, [this] {
      PutObjectOutcome outcome = LiveUploadObject(*client_, request_, control_, &stats_);
      returnedAt_ = Clock::now();
      return outcome;
    });
  }
  ~LiveRunner() {
    if (done_.valid()) {
      client_->DisableRequest();
      done_.wait();
    }
  }

  LiveUploadControl& control() { return control_; }
  OssClient& client() { return *client_; }
  // The run's outcome, failing the test if it takes longer than timeoutMs.
  PutObjectOutcome outcome(int64_t timeoutMs = 20000) {
    if (done_.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the live upload did not end within " << timeoutMs << " ms";
      client_->DisableRequest();
    }
    return done_.get();
  }
  const LiveUploadStats& stats() const { return stats_; }  // once outcome() returned
  Clock::time_point returnedAt() const { return returnedAt_; }

 private:
  std::unique_ptr<OssClient> client_;
  LiveUploadRequest request_;
  LiveUploadControl control_;
  LiveUploadStats stats_;
  Clock::time_point returnedAt_;
  std::future<PutObjectOutcome> done_;
};

class LiveUploadTest : public TransferTest {
 protected:
  static constexpr const char* kKey = "live/recording.mkv";

  void SetUp() override {
    TransferTest::SetUp();
    path_ = dir_.file("recording.mkv");
  }

  LiveUploadRequest Live(uint32_t threads = 2) {
    LiveUploadRequest request(orvtest::kBucket, kKey, path_, checkpoints_);
    request.setPartSize(kPart);
    request.setThreadNum(threads);
    request.setPollIntervalMs(5);
    request.setTransferProgress(progress_.Handler());
    return request;
  }

  std::unique_ptr<LiveRunner> Start(LiveUploadRequest request) {
    return std::make_unique<LiveRunner>(NewClient(), std::move(request));
  }
  // A run on a file the host has already said is complete.
  std::unique_ptr<LiveRunner> StartFinished(LiveUploadRequest request) {
    return std::make_unique<LiveRunner>(NewClient(), std::move(request),
                                        [](LiveUploadControl& control) { control.Finish(); });
  }

  // True once the server has stored `count` parts since the last stats
  // reset; parts go as the file grows, so this is how far the run has got.
  bool WaitForStoredParts(size_t count) const {
    const auto until = Clock::now() + orvtest::scaled(std::chrono::milliseconds(10000));
    while (Clock::now() < until) {
      if (StoredParts().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string UploadIdOfStoredParts() const {
    const nlohmann::json stats = server_->stats();
    return stats["parts"].empty() ? std::string() : stats["parts"][0]["uploadId"].get<std::string>();
  }

  bool UploadExists(const std::string& uploadId) {
    auto client = NewClient();
    return ListParts(*client, orvtest::kBucket, kKey, uploadId).isSuccess();
  }

  static std::string Bytes(uint64_t size, uint32_t seed) { return orvtest::randomBytes(size, seed); }

  std::string path_;
  ProgressRecorder progress_;
};

// The main road: parts go while the file grows; at the end the writer
// rewrites a header in the first part and a size in a middle part and
// appends the tail, and only those two parts go again.
TEST_F(LiveUploadTest, GrowingFileRewrittenAtItsEndMakesTheFinalObject) {
  RecordingWriter writer(path_);
  writer.append(Bytes(350 * 1024, 1));  // parts 1 and 2 are a part past their end
  auto run = Start(Live());
  ASSERT_TRUE(WaitForStoredParts(2));
  writer.append(Bytes(300 * 1024, 2));
  ASSERT_TRUE(WaitForStoredParts(5));
  writer.rewrite(10, "segment size");
  writer.rewrite(250 * 1024, "cluster size");
  writer.append(Bytes(70 * 1024, 3));
  writer.close();
  run->control().Finish();

  const PutObjectOutcome outcome = run->outcome();
  ASSERT_OSS_OK(outcome);
  EXPECT_EQ(orvtest::md5Hex(server_->objectBytes(orvtest::kBucket, kKey)), orvtest::md5Hex(writer.content()));
  const LiveUploadStats& stats = run->stats();
  EXPECT_GE(stats.partsSentWhileGrowing, 5u);
  EXPECT_EQ(stats.partsReadBack, stats.partsSentWhileGrowing);
  EXPECT_EQ(stats.partsSentAgain, 2u);
  EXPECT_EQ(stats.partsSentWhileGrowing + stats.partsSentAtFinish, 8u);
  EXPECT_EQ(Requests("InitiateMultipartUpload"), 1);
  EXPECT_TRUE(CheckpointFiles().empty());

  // Progress follows the bytes known so far and ends at the final size.
  const auto calls = progress_.Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_FALSE(progress_.Overlapped());
  EXPECT_FALSE(progress_.WentBackwards());
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].total, calls[i - 1].total) << "call " << i;
  for (const auto& call : calls) {
    if (&call != &calls.back()) {
      EXPECT_LT(call.done, call.total);
    }
  }
  EXPECT_EQ(calls.back().done, static_cast<int64_t>(writer.size()));
  EXPECT_EQ(calls.back().total, static_cast<int64_t>(writer.size()));
  EXPECT_EQ(progress_.SumOfIncrements(), writer.size());
}

// A recording shorter than one part never starts a multipart upload: one
// request at the end. A longer file said to be complete before the run
// begins goes like a finished file, read once.
TEST_F(LiveUploadTest, FileThatIsCompleteOrShortGoesWithoutReadingBack) {
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    uint64_t size;
    bool finishedBeforeStart;
    bool oneRequest;
    uint64_t partSize;
  } cases[] = {
      {0, false, true, kPart},
      {1, false, true, kPart},
      {kPart - 1, true, true, kPart},
      {kPart - 1, false, true, kPart},
      {3 * kPart + 512, true, false, kPart},
      // Longer than the small first part, and than it and the margin, but
      // shorter than one part of the job's size.
      {3 * kMiB, false, true, 4 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in parts of " + std::to_string(c.partSize) + ", finished " +
                 (c.finishedBeforeStart ? "before" : "after") + " the start");
    server_->resetStats();
    RecordingWriter writer(path_);
    LiveUploadRequest request = Live();
    request.setPartSize(c.partSize);
    request.setTransferProgress({});
    std::unique_ptr<LiveRunner> run;
    if (!c.finishedBeforeStart) run = Start(request);
    writer.append(Bytes(c.size, 7));
    // Polls of the grown file (one each 5 ms) before the end.
    if (!c.finishedBeforeStart) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writer.close();
    if (c.finishedBeforeStart) {
      run = StartFinished(request);
    } else {
      run->control().Finish();
    }
    const PutObjectOutcome outcome = run->outcome();
    ASSERT_OSS_OK(outcome);
    EXPECT_EQ(orvtest::md5Hex(server_->objectBytes(orvtest::kBucket, kKey)),
              orvtest::md5Hex(writer.content()));
    EXPECT_EQ(run->stats().oneRequest, c.oneRequest);
    EXPECT_EQ(Requests("InitiateMultipartUpload"), c.oneRequest ? 0 : 1);
    EXPECT_EQ(Requests("PutObject"), c.oneRequest ? 1 : 0);
    EXPECT_EQ(run->stats().partsReadBack, 0u);
  }
}

// A run that ends before the object is complete, stopped or refused by the
// service, keeps its checkpoint; the next run, on the file finished
// meanwhile, continues the same upload and sends only what it lacks or what
// changed.
TEST_F(LiveUploadTest, InterruptedRunIsContinuedByTheNext) {
  enum class End { kStopWhileGrowing, kStopWhileFinishing, kRefusedWhileGrowing, kStopThenPartReplaced };
  struct Case {
    const char* name;
    End end;
    uint64_t readBackAndSentAgain;  // the first part, which the writer rewrote
  } cases[] = {
      {"stop while the file grows", End::kStopWhileGrowing, 1},
      {"stop while the run finishes", End::kStopWhileFinishing, 1},
      {"a part refused while the file grows", End::kRefusedWhileGrowing, 1},
      // A crash between the answer to a part sent again and its record: the
      // record names a part the service no longer holds. That part is sent
      // like one never recorded.
      {"a recorded part replaced on the service", End::kStopThenPartReplaced, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->resetStats();
    server_->clearFaults();
    RecordingWriter writer(path_);
    writer.append(Bytes(350 * 1024, 11));
    auto run = Start(Live(1));
    ASSERT_TRUE(WaitForStoredParts(2));
    Clock::time_point stoppedAt;
    if (c.end == End::kStopWhileGrowing || c.end == End::kStopThenPartReplaced) {
      stoppedAt = Clock::now();
      run->client().DisableRequest();
    } else if (c.end == End::kRefusedWhileGrowing) {
      server_->addFault({{"op", "UploadPart"},
                         {"status", 403},
                         {"code", "AccessDenied"},
                         {"message", "refused for the test"}});
      writer.append(Bytes(kPart, 12));
    } else {
      // The tail goes slowly enough to be stopped on its way.
      server_->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", 400 * 1024}});
      writer.append(Bytes(8 * kPart, 13));
      writer.rewrite(0, "header");
      run->control().Finish();
      ASSERT_TRUE(WaitForStoredParts(4));
      stoppedAt = Clock::now();
      run->client().DisableRequest();
    }
    const PutObjectOutcome first = run->outcome();
    ASSERT_FALSE(first.isSuccess());
    if (c.end == End::kRefusedWhileGrowing) {
      EXPECT_EQ(first.error().Code(), "AccessDenied");
    } else {
      EXPECT_EQ(first.error().Code(), kDisabledErrorCode);
      const int64_t latencyMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(run->returnedAt() - stoppedAt).count();
      EXPECT_LT(latencyMs, orvtest::scaledMs(200));
    }
    ASSERT_EQ(CheckpointFiles().size(), 1u);
    const std::string uploadId = UploadIdOfStoredParts();
    run.reset();
    WaitForServerIdle();
    if (c.end == End::kStopThenPartReplaced) {
      auto other = NewClient();
      ASSERT_OSS_OK(UploadPartFromBuffer(*other, orvtest::kBucket, kKey, uploadId, 1, Bytes(kPart, 15)));
    }
    server_->clearFaults();

    // The recording goes on without the upload, and ends.
    writer.append(Bytes(4 * kPart + 77, 14));
    writer.rewrite(5, "rewritten header");
    writer.close();
    server_->resetStats();
    auto next = StartFinished(Live());
    const PutObjectOutcome second = next->outcome();
    ASSERT_OSS_OK(second);
    EXPECT_EQ(orvtest::md5Hex(server_->objectBytes(orvtest::kBucket, kKey)),
              orvtest::md5Hex(writer.content()));
    EXPECT_EQ(Requests("InitiateMultipartUpload"), 0) << "the next run started a new upload";
    EXPECT_EQ(UploadIdOfStoredParts(), uploadId);
    const std::vector<int> again = StoredParts();
    EXPECT_EQ(std::set<int>(again.begin(), again.end()).count(2), 0u) << "an unchanged part went again";
    EXPECT_EQ(next->stats().partsSentAgain, c.readBackAndSentAgain);
    EXPECT_EQ(std::set<int>(again.begin(), again.end()).count(1), 1u) << "the first part did not go again";
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

// Giving the upload up aborts it on the service and forgets it, whether the
// run is under way or an earlier run left it behind.
TEST_F(LiveUploadTest, AbandonAbortsTheUploadAndRemovesTheCheckpoint) {
  for (bool whileRunning : {true, false}) {
    SCOPED_TRACE(whileRunning ? "while the run goes" : "an upload a stopped run kept");
    server_->resetStats();
    RecordingWriter writer(path_);
    writer.append(Bytes(350 * 1024, 21));
    auto run = Start(Live());
    ASSERT_TRUE(WaitForStoredParts(2));
    const std::string uploadId = UploadIdOfStoredParts();
    if (whileRunning) {
      run->control().Abandon();
    } else {
      run->client().DisableRequest();
      ASSERT_EQ(run->outcome().error().Code(), kDisabledErrorCode);
      ASSERT_EQ(CheckpointFiles().size(), 1u);
      // Asked before the run has begun: it acts on what the checkpoint names.
      run = std::make_unique<LiveRunner>(NewClient(), Live(),
                                         [](LiveUploadControl& control) { control.Abandon(); });
    }
    const PutObjectOutcome outcome = run->outcome();
    EXPECT_EQ(outcome.error().Code(), kAbandonedCode) << outcome.error().Message();
    EXPECT_FALSE(UploadExists(uploadId));
    EXPECT_TRUE(CheckpointFiles().empty());
    EXPECT_FALSE(server_->objectExists(orvtest::kBucket, kKey));
  }
}

// A file cut short or replaced while it grows is not the recording the sent
// parts came from: the run ends with a clear error, aborts the upload and
// leaves nothing for the next run to continue.
TEST_F(LiveUploadTest, FileCutShortOrReplacedWhileGrowingEndsTheUpload) {
#ifdef _WIN32
  // Under wine a rename over a file that is open fails, though the upload
  // opens the recording with delete sharing: the case is left to POSIX.
  const bool canReplaceAnOpenFile = false;
#else
  const bool canReplaceAnOpenFile = true;
#endif
  for (bool replaced : {false, true}) {
    if (replaced && !canReplaceAnOpenFile) continue;
    SCOPED_TRACE(replaced ? "replaced" : "cut short");
    server_->resetStats();
    auto writer = std::make_unique<RecordingWriter>(path_);
    writer->append(Bytes(350 * 1024, 31));
    auto run = Start(Live());
    ASSERT_TRUE(WaitForStoredParts(2));
    const std::string uploadId = UploadIdOfStoredParts();
    writer->close();
    if (replaced) {
      const std::string other = dir_.file("other.mkv");
      ASSERT_TRUE(orvtest::writeFile(other, Bytes(400 * 1024, 32)));
      ASSERT_TRUE(orvtest::replaceFile(other, path_));
    } else {
      ASSERT_TRUE(orvtest::truncateFile(path_, 150 * 1024));
    }
    const PutObjectOutcome outcome = run->outcome();
    EXPECT_EQ(outcome.error().Code(), kSourceChangedCode);
    EXPECT_NE(outcome.error().Message().find(path_), std::string::npos) << outcome.error().Message();
    EXPECT_FALSE(UploadExists(uploadId));
    EXPECT_TRUE(CheckpointFiles().empty());
  }
}

}  // namespace
}  // namespace orvtest
