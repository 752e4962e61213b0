// Scripted misbehaviour for tests: the Nth request matching a rule answers
// with an error, stalls, is throttled, or loses its connection part-way.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvserver {

// Holds requests until a given number of them wait at once, then lets every
// one through: tests that need overlap get it however slowly clients arrive.
class HoldGate {
 public:
  explicit HoldGate(int count) : count_(count) {}
  // Waits until the gate opens, `stopping` turns true or `limit` passes;
  // true if the gate opened. Once open it stays open.
  bool wait(const std::atomic<bool>& stopping, std::chrono::milliseconds limit);

 private:
  const int count_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int held_ = 0;       // guarded by mutex_
  bool open_ = false;  // guarded by mutex_
};

// What a firing rule does to one request. Several effects may combine.
struct FaultAction {
  int status = 0;    // answer with this status instead of serving
  std::string code;  // OSS error code for that answer
  std::string message;
  int64_t dropAfterRequestBytes = -1;   // close after reading this many body bytes
  int64_t dropAfterResponseBytes = -1;  // close after sending this many body bytes
  int64_t stallMs = 0;                  // wait before serving
  int64_t throttleBytesPerSecond = 0;   // pace body bytes both ways
  std::shared_ptr<HoldGate> hold;       // wait here after the stall
  bool withoutCrc64 = false;            // answer without x-oss-hash-crc64ecma, as some proxies do
};

struct FaultRule {
  std::string op;      // operation name ("PutObject", "UploadPart", ...) or empty for any
  std::string bucket;  // empty: any
  std::string key;     // empty: any
  int partNumber = 0;  // 0: any
  int nth = 1;         // fire from the nth matching request on
  int times = 1;       // number of firings; 0 means every match from nth on
  FaultAction action;
  int holdUntil = 0;  // size of action.hold's gate; 0 without one
  int matched = 0;
  int fired = 0;
};

class FaultTable {
 public:
  // Accepts one rule object or an array of them. On error nothing is added.
  bool add(const nlohmann::json& spec, std::string* error);
  void clear();
  // Counts the request against every rule; returns the combined action of those that fire.
  std::optional<FaultAction> match(const std::string& op, const std::string& bucket, const std::string& key,
                                   int partNumber);
  nlohmann::json toJson() const;

 private:
  static bool parseRule(const nlohmann::json& j, FaultRule* rule, std::string* error);

  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;  // guarded by mutex_
};

}  // namespace orvserver
