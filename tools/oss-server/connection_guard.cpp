#include "connection_guard.h"

#include <sys/socket.h>

#include <cstring>
#include <set>

#include "connections.h"

namespace orvserver {
namespace {

// A request whose header block has fully arrived but that no worker has
// read yet: it is waiting for a worker, not stalling.
bool completeHeaderWaiting(int fd) {
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  static const char kEnd[] = "\r\n\r\n";
  return std::search(buf, buf + n, kEnd, kEnd + 4) != buf + n;
}

// Checked again just before the shutdown: the worker may have closed the
// connection since the scan and the descriptor been reused by a new one.
bool samePeer(int fd, const std::string& host, int port) {
  std::string h;
  int p = 0;
  return peerOf(fd, &h, &p) && h == host && p == port;
}

}  // namespace

ConnectionGuard::ConnectionGuard(const Stats& stats, int workers, Limits limits)
    : stats_(stats), workers_(workers), limits_(limits) {}

void ConnectionGuard::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (watcher_.joinable() || stopping_) return;
  watcher_ = std::thread([this] { watch(); });
}

void ConnectionGuard::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

ConnectionGuard::InRequest::InRequest(ConnectionGuard* guard, std::pair<std::string, int> peer)
    : guard_(guard), peer_(std::move(peer)) {
  std::lock_guard<std::mutex> lock(guard_->mutex_);
  ++guard_->inRequest_[peer_];
}

ConnectionGuard::InRequest::~InRequest() {
  if (guard_ == nullptr) return;
  std::lock_guard<std::mutex> lock(guard_->mutex_);
  auto it = guard_->inRequest_.find(peer_);
  if (it != guard_->inRequest_.end() && --it->second == 0) guard_->inRequest_.erase(it);
}

void ConnectionGuard::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    cv_.wait_for(lock, limits_.sweepEvery, [&] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    sweep();
    lock.lock();
  }
}

void ConnectionGuard::sweep() {
  auto now = Clock::now();
  bool full = stats_.openConnections() >= workers_;
  auto limit = full ? limits_.idleWhenFull : limits_.idle;
  std::set<int> present;
  forEachConnection([&](int fd, const std::string& host, int port) {
    present.insert(fd);
    Seen& s = seen_[fd];
    if (s.host != host || s.port != port) s = Seen{host, port, now};  // a new connection on this descriptor
    bool busy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy = inRequest_.count({host, port}) != 0;
    }
    if (busy) {
      s.outsideSince = now;
    } else if (now - s.outsideSince > limit && !completeHeaderWaiting(fd) && samePeer(fd, host, port)) {
      ::shutdown(fd, SHUT_RDWR);
    }
    return false;
  });
  for (auto it = seen_.begin(); it != seen_.end();)
    it = present.count(it->first) ? std::next(it) : seen_.erase(it);
}

}  // namespace orvserver
