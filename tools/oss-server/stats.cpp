/*
 * Collects request, byte, connection and part counts and renders them as one JSON object. A mutex
 * guards the request map and the part list, while the other counters are atomics changed without
 * it, so toJson during traffic can mix values from slightly different moments.
 */
#include "stats.h"

namespace orvserver {

// A failed exchange reloads seen, so the loop ends once now is stored or another thread has stored
// a value at least as large.
void Stats::raisePeak(std::atomic<int64_t>& peak, int64_t now) {
  int64_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void Stats::countRequest(const std::string& op) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++requests_[op];
}

void Stats::connectionOpened() { raisePeak(peakConnections_, ++connections_); }

void Stats::uploadPartStarted() { raisePeak(peakUploadParts_, ++uploadParts_); }

void Stats::recordPart(const std::string& uploadId, int partNumber, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  parts_.push_back(Part{uploadId, partNumber, size});
}

nlohmann::json Stats::toJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& p : parts_)
    parts.push_back({{"uploadId", p.uploadId}, {"partNumber", p.partNumber}, {"size", p.size}});
  uint64_t total = 0;
  for (const auto& [op, n] : requests_) total += n;
  return {{"requests", requests_},
          {"totalRequests", total},
          {"bytesIn", bytesIn_.load()},
          {"bytesOut", bytesOut_.load()},
          {"currentConnections", connections_.load()},
          {"peakConnections", peakConnections_.load()},
          {"peakConcurrentUploadParts", peakUploadParts_.load()},
          {"parts", parts}};
}

void Stats::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
  parts_.clear();
  bytesIn_ = 0;
  bytesOut_ = 0;
  // The gauges themselves are kept, because zeroing them would let later closes push them below
  // zero.
  peakConnections_ = connections_.load();
  peakUploadParts_ = uploadParts_.load();
}

}  // namespace orvserver
