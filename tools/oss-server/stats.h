// Counters that tests read through the admin path to see what a client
// really sent: which operations, how many bytes, how much concurrency, and
// each part as it arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvserver {

class Stats {
 public:
  void countRequest(const std::string& op);
  void addBytesIn(uint64_t n) { bytesIn_ += n; }
  void addBytesOut(uint64_t n) { bytesOut_ += n; }
  void connectionOpened();
  void connectionClosed() { --connections_; }
  // Connections a worker is serving now, idle keep-alive ones included.
  int64_t openConnections() const { return connections_.load(); }
  void uploadPartStarted();
  void uploadPartFinished() { --uploadParts_; }
  void recordPart(const std::string& uploadId, int partNumber, uint64_t size);

  nlohmann::json toJson() const;
  // Clears counts; peaks restart from what is open now.
  void reset();

 private:
  static void raisePeak(std::atomic<int64_t>& peak, int64_t now);

  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> requests_;  // guarded by mutex_
  struct Part {
    std::string uploadId;
    int partNumber;
    uint64_t size;
  };
  std::vector<Part> parts_;  // guarded by mutex_
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> bytesOut_{0};
  std::atomic<int64_t> connections_{0};
  std::atomic<int64_t> peakConnections_{0};
  std::atomic<int64_t> uploadParts_{0};
  std::atomic<int64_t> peakUploadParts_{0};
};

}  // namespace orvserver
