/*
 * Works out which host and port a transfer will contact, then times a throwaway connection to it.
 * Two threads share one State: a detached one resolves and connects, and a joined one waits up to
 * a second for settled to become true. Success, failure and the destructor all set that flag,
 * which silences the notice; if the second runs out first, the waiting thread sets it and calls
 * onSlow.
 */
#include "connect_notice.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvcp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlowAfter = std::chrono::seconds(1);
// The transfer's own connect timeout; the probe gives up with it.
constexpr auto kGiveUpAfter = std::chrono::seconds(10);

bool IsAddressLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

// Works on the text alone, without a lookup. Endpoint "myhost:8080" with bucket "data" gives host
// "data.myhost" and port "8080"; without a port, http means 80 and anything else 443.
bool ServiceAddressFor(const std::string& endpoint, const std::string& bucket, ServiceAddress* out) {
  std::string rest = endpoint;
  std::string scheme = "https";
  const size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string::npos) {
    scheme = rest.substr(0, schemeEnd);
    rest = rest.substr(schemeEnd + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ServiceAddress address;
  address.port = scheme == "http" ? "80" : "443";
  // Brackets keep the colons of an IPv6 address from being taken for the port separator.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    address.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') address.port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    address.host = rest.substr(0, colon);
    if (colon != std::string::npos) address.port = rest.substr(colon + 1);
  }
  if (address.host.empty() || address.port.empty()) return false;
  if (!IsAddressLiteral(address.host) && address.host != "localhost")
    address.host = bucket + "." + address.host;
  *out = address;
  return true;
}

struct ConnectNotice::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool settled = false;  // connected, refused, or the notice is no longer wanted
};

ConnectNotice::ConnectNotice(const ServiceAddress& address, std::function<void()> onSlow)
    : state_(std::make_shared<State>()) {
  std::shared_ptr<State> state = state_;
  // The attempt may sit in the resolver, which cannot be interrupted, so it
  // runs on its own and keeps the state alive; only the notice is waited for.
  std::thread([state, address] {
    const auto settle = [&state] {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->settled = true;
      state->changed.notify_all();
    };
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A failed lookup is an answer too, so it settles the wait and no slow notice follows.
    if (getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0) return settle();
    // One deadline covers all the addresses found; it starts after the lookup, however long that
    // took.
    const Clock::time_point giveUp = Clock::now() + kGiveUpAfter;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      const int fd =
          socket(entry->ai_family, entry->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, entry->ai_protocol);
      if (fd < 0) continue;
      bool connected = connect(fd, entry->ai_addr, entry->ai_addrlen) == 0;
      if (!connected && errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        for (;;) {
          {
            std::lock_guard<std::mutex> lock(state->mutex);
            // Looked at between polls of 100 ms, so the probe stops soon after the notice has
            // fired or the object is gone.
            if (state->settled) break;
          }
          const int ready = poll(&waiting, 1, 100);
          if (ready > 0) {
            int error = 0;
            socklen_t length = sizeof error;
            // A refused connection also makes the socket ready; SO_ERROR tells the two apart.
            connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            break;
          }
          if (Clock::now() >= giveUp) break;
        }
      }
      close(fd);
      if (connected) break;
    }
    freeaddrinfo(found);
    settle();
  }).detach();
  notice_ = std::thread([state, onSlow] {
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate covers a probe that settled before this wait began, as well as spurious
    // wakeups.
    if (!state->changed.wait_for(lock, kSlowAfter, [&] { return state->settled; })) {
      state->settled = true;  // one notice, and the attempt may stop
      // Unlocked first, so the callback does not hold up the probe. The destructor still waits for
      // it in join(), so onSlow must not destroy this object.
      lock.unlock();
      onSlow();
    }
  });
}

ConnectNotice::~ConnectNotice() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->settled = true;
    state_->changed.notify_all();
  }
  notice_.join();
}

}  // namespace orvcp
