#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace orvcp {

struct ServiceAddress {
  std::string host;  // the name the transfer connects to (bucket.endpoint when virtual-hosted)
  std::string port;
};

// Where a transfer to bucket through endpoint connects, by the library's
// rules: no scheme means https; IP and localhost endpoints are path-style,
// every other name gets the bucket in front. False for a text that names no
// host.
bool ServiceAddressFor(const std::string& endpoint, const std::string& bucket, ServiceAddress* out);

// Tells the user when reaching the service is slow: a connection of its own
// to the address the transfer uses, and if that takes more than a second,
// one call of onSlow (on a thread of its own). A silent host otherwise shows nothing until the
// transfer's own connect timeout. The destructor ends the wait (the
// connection attempt itself is left to end on its own).
class ConnectNotice {
 public:
  ConnectNotice(const ServiceAddress& address, std::function<void()> onSlow);
  ~ConnectNotice();
  ConnectNotice(const ConnectNotice&) = delete;
  ConnectNotice& operator=(const ConnectNotice&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread notice_;  // joined by the destructor, so onSlow never outlives it
};

}  // namespace orvcp
