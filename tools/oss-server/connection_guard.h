// Keeps connections that are not in a request from holding the workers.
// httplib gives each connection a worker thread for its whole life, idle
// keep-alive waits and header reading included, and bounds neither in
// total: idle connections or headers sent a byte at a time could take every
// worker and leave real clients queued. The guard watches every accepted
// connection and shuts down those that spent too long outside a request:
// `idle` normally, the much shorter `idleWhenFull` once every worker is
// taken. Time inside a request (body, stalls, a streamed answer) never counts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "stats.h"

namespace orvserver {

class ConnectionGuard {
 public:
  struct Limits {
    std::chrono::milliseconds idle{15000};
    std::chrono::milliseconds idleWhenFull{1000};
    std::chrono::milliseconds sweepEvery{200};
  };

  // `workers` is the number of connections that can be served at once; the
  // stats' open-connection count says how many are taken.
  ConnectionGuard(const Stats& stats, int workers, Limits limits);
  ConnectionGuard(const Stats& stats, int workers) : ConnectionGuard(stats, workers, Limits()) {}
  ~ConnectionGuard() { stop(); }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  void start();
  void stop();

  // Marks the connection from this peer as inside a request while alive.
  class InRequest {
   public:
    InRequest(ConnectionGuard* guard, std::pair<std::string, int> peer);
    ~InRequest();
    InRequest(InRequest&& o) noexcept : guard_(o.guard_), peer_(std::move(o.peer_)) { o.guard_ = nullptr; }
    InRequest(const InRequest&) = delete;
    InRequest& operator=(const InRequest&) = delete;
    InRequest& operator=(InRequest&&) = delete;

   private:
    ConnectionGuard* guard_;
    std::pair<std::string, int> peer_;
  };
  InRequest inRequest(const std::string& peerAddr, int peerPort) {
    return InRequest(this, {peerAddr, peerPort});
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::string host;
    int port = 0;
    Clock::time_point outsideSince;
  };

  void watch();
  void sweep();

  const Stats& stats_;
  const int workers_;
  const Limits limits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, int>, int> inRequest_;  // guarded by mutex_
  bool stopping_ = false;                                 // guarded by mutex_
  std::map<int, Seen> seen_;                              // by descriptor; the watcher's own
  std::thread watcher_;
};

}  // namespace orvserver
