#pragma once

// A private server, a scratch folder and a client factory for the transfer
// tests, plus a progress recorder that checks the handler's contract on
// every call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oss/OssClient.h"
#include "oss/OssOperations.h"
#include "support/oss_server.h"
#include "support/test_files.h"

namespace orvtest {

using namespace AlibabaCloud::OSS;

class TestLimiter : public RateLimiter {
 public:
  explicit TestLimiter(int rate) : rate_(rate) {}
  void setRate(int rate) override { rate_ = rate; }
  int Rate() const override { return rate_; }

 private:
  std::atomic<int> rate_;
};

// Records every progress call; flags overlap between calls and a done count
// that goes backwards. An optional hook runs inside the handler.
class ProgressRecorder {
 public:
  struct Call {
    uint32_t increment;
    int64_t done;
    int64_t total;
  };

  TransferProgress Handler() { return TransferProgress{&ProgressRecorder::OnCall, this}; }
  void SetHook(std::function<void(int64_t done)> hook) { hook_ = std::move(hook); }

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool Overlapped() const { return overlapped_; }
  bool WentBackwards() const { return backwards_; }
  uint64_t SumOfIncrements() const {
    uint64_t sum = 0;
    for (const Call& c : Calls()) sum += c.increment;
    return sum;
  }

 private:
  static void OnCall(uint32_t increment, int64_t done, int64_t total, void* user) {
    auto* self = static_cast<ProgressRecorder*>(user);
    if (self->inside_.exchange(true)) self->overlapped_ = true;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (!self->calls_.empty() && done < self->calls_.back().done) self->backwards_ = true;
      self->calls_.push_back({increment, done, total});
    }
    if (self->hook_) self->hook_(done);
    self->inside_ = false;
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::function<void(int64_t)> hook_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> backwards_{false};
};

class TransferTest : public ::testing::Test {
 public:
  static constexpr uint64_t kPart = 102400;

  void SetUp() override {
    server_ = orvtest::OssServer::Start();
    ASSERT_TRUE(server_);
    checkpoints_ = dir_.file("checkpoints");
  }

  std::unique_ptr<OssClient> NewClient(const ClientConfiguration& configuration = ClientConfiguration()) {
    return std::make_unique<OssClient>(server_->endpoint(), orvtest::kStsKeyId, orvtest::kStsKeySecret,
                                       orvtest::kStsToken, configuration);
  }

  ClientConfiguration LimitedUpload(int rate) {
    ClientConfiguration configuration;
    configuration.sendRateLimiter = std::make_shared<TestLimiter>(rate);
    return configuration;
  }

  ClientConfiguration LimitedDownload(int rate) {
    ClientConfiguration configuration;
    configuration.recvRateLimiter = std::make_shared<TestLimiter>(rate);
    return configuration;
  }

  UploadObjectRequest Upload(const std::string& key, const std::string& file, uint32_t threads = 3) {
    UploadObjectRequest request(orvtest::kBucket, key, file, checkpoints_);
    request.setPartSize(kPart);
    request.setThreadNum(threads);
    return request;
  }

  DownloadObjectRequest Download(const std::string& key, const std::string& file, uint32_t threads = 3) {
    DownloadObjectRequest request(orvtest::kBucket, key, file, checkpoints_);
    request.setPartSize(kPart);
    request.setThreadNum(threads);
    return request;
  }

  // Waits (up to 5 s) until the server holds no connection but the one that
  // asks: requests of a stopped client that were still on their way are then
  // counted, and a following resetStats() starts from a quiet server.
  void WaitForServerIdle() const {
    for (int i = 0; i < 100 && server_->stats()["currentConnections"].get<int>() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Checkpoint files currently in the checkpoint folder.
  std::vector<std::string> CheckpointFiles() const;
  int Requests(const std::string& operation) const {
    auto stats = server_->stats();
    auto it = stats["requests"].find(operation);
    return it == stats["requests"].end() ? 0 : it->get<int>();
  }
  // Part numbers the server stored since the last stats reset.
  std::vector<int> StoredParts() const {
    std::vector<int> numbers;
    nlohmann::json stats = server_->stats();  // kept alive for the loop below
    for (const auto& part : stats["parts"]) numbers.push_back(part["partNumber"].get<int>());
    return numbers;
  }

  std::unique_ptr<orvtest::OssServer> server_;
  orvtest::TempDir dir_;
  std::string checkpoints_;
};

}  // namespace orvtest
