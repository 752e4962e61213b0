// Speed limit accuracy, live limit changes and the latency of a stop, each
// measured on the client's own progress calls over a real loopback transfer.

#include <chrono>
#include <thread>

#include "transfer_fixture.h"

namespace orvtest {
namespace {

using Clock = std::chrono::steady_clock;
// Progress calls with the time they arrived.
class TimedProgress {
 public:
  struct Sample {
    Clock::time_point at;
    int64_t done;
  };
  TransferProgress Handler() { return TransferProgress{&TimedProgress::OnCall, this}; }
  std::vector<Sample> Samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  // Bytes per second between two moments, from the samples nearest them.
  double RateBetween(Clock::time_point from, Clock::time_point to) const {
    auto samples = Samples();
    const Sample* first = nullptr;
    const Sample* last = nullptr;
    for (const Sample& s : samples) {
      if (s.at >= from && first == nullptr) first = &s;
      if (s.at <= to) last = &s;
    }
    if (first == nullptr || last == nullptr || last->at <= first->at) return -1;
    return (last->done - first->done) / std::chrono::duration<double>(last->at - first->at).count();
  }

 private:
  static void OnCall(uint32_t, int64_t done, int64_t, void* user) {
    auto* self = static_cast<TimedProgress*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->samples_.push_back({Clock::now(), done});
  }
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
};

struct Direction {
  const char* name;
  bool upload;
};

class LimitTest : public TransferTest, public ::testing::WithParamInterface<Direction> {};

// 100 KiB/s held within 5% over 5 s, then a raise to 300 KiB/s in force
// within a second, then a stop that returns at once.
TEST_P(LimitTest, LimitIsHeldChangedLiveAndStopReturnsPromptly) {
  const bool upload = GetParam().upload;
  auto limiter = std::make_shared<TestLimiter>(100);
  ClientConfiguration configuration;
  (upload ? configuration.sendRateLimiter : configuration.recvRateLimiter) = limiter;
  auto client = NewClient(configuration);

  const uint64_t size = 8u << 20;  // far more than the test moves
  std::string file = dir_.file("limited.bin");
  if (upload) {
    orvtest::writeRandomFile(file, size, 1);
  } else {
    server_->putObject(kBucket, "limited.bin", orvtest::randomBytes(size, 1));
  }
  TimedProgress progress;
  std::atomic<bool> returned{false};
  Clock::time_point returnedAt;
  std::thread transfer([&] {
    if (upload) {
      UploadObjectRequest request(kBucket, "limited.bin", file, "");
      request.setPartSize(size);  // one request
      request.setTransferProgress(progress.Handler());
      static_cast<void>(client->ResumableUploadObject(request));
    } else {
      DownloadObjectRequest request(kBucket, "limited.bin", dir_.file("limited.out"), "");
      request.setPartSize(size);
      request.setTransferProgress(progress.Handler());
      static_cast<void>(client->ResumableDownloadObject(request));
    }
    returnedAt = Clock::now();
    returned = true;
  });

  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_until(start + std::chrono::milliseconds(6000));
  double held =
      progress.RateBetween(start + std::chrono::milliseconds(1000), start + std::chrono::milliseconds(6000));
  limiter->setRate(300);
  const Clock::time_point changed = Clock::now();
  std::this_thread::sleep_until(changed + std::chrono::milliseconds(3000));
  double raised = progress.RateBetween(changed + std::chrono::milliseconds(1000),
                                       changed + std::chrono::milliseconds(3000));
  EXPECT_FALSE(returned) << "the transfer ended early; the limit was not applied";
  const Clock::time_point stoppedAt = Clock::now();
  client->DisableRequest();
  transfer.join();

  EXPECT_NEAR(held, 102400, 102400 * 0.05) << GetParam().name;
  EXPECT_NEAR(raised, 307200, 307200 * 0.05) << GetParam().name;
  auto stopLatency = std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - stoppedAt).count();
  EXPECT_LT(stopLatency, 500) << GetParam().name;
  if (!upload) {
    EXPECT_FALSE(orvtest::fileExists(dir_.file("limited.out")));
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, LimitTest,
                         ::testing::Values(Direction{"upload", true}, Direction{"download", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request waiting for an answer that does not come (no bytes move, so no
// pacing wait runs) still ends promptly on a stop.
TEST_F(TransferTest, StopEndsARequestWaitingForTheService) {
  server_->putObject(kBucket, "slow.bin", "0123456789");
  server_->addFault({{"op", "HeadObject"}, {"stallMs", 20000}});
  auto client = NewClient();
  Clock::time_point returnedAt;
  OssError error;
  std::thread transfer([&] {
    error = client->ResumableDownloadObject(Download("slow.bin", dir_.file("slow.out"))).error();
    returnedAt = Clock::now();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Clock::time_point stoppedAt = Clock::now();
  client->DisableRequest();
  transfer.join();
  EXPECT_EQ(error.Code(), "ClientError:100002");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - stoppedAt).count(), 500);
}

}  // namespace
}  // namespace orvtest
