#pragma once

// A loopback HTTP peer that answers however a test tells it to: wrong
// ranges, broken XML, bodies that never end, silence. Each request goes to
// the test's handler with a way to write raw bytes back; the handler returns
// false to close the connection. The destructor stops every connection
// (handlers must watch stopping()) and joins the threads.
//
//   HostileServer peer([&](const HostileServer::Request& r, HostileServer::Reply& reply) {
//     reply.send("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
//     return true;
//   });
//   ... endpoint peer.endpoint() ...

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvtest {

class HostileServer {
 public:
  struct Request {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // after '?', raw
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    int index = 0;  // 0-based count of requests the server has seen
    std::string header(const std::string& lowerName) const {
      auto it = headers.find(lowerName);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  class Reply {
   public:
    // False once the peer is gone or the server stops.
    bool send(const std::string& bytes);
    bool stopping() const { return stopping_; }
    // Waits up to ms, returning early when the server stops.
    void pause(int64_t ms) const;

   private:
    friend class HostileServer;
    Reply(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    int fd_;
    const std::atomic<bool>& stopping_;
  };
  using Handler = std::function<bool(const Request&, Reply&)>;

  explicit HostileServer(Handler handler);
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;  // guarded by mutex_
  std::vector<int> fds_;                  // guarded by mutex_
};

// "HTTP/1.1 <status>\r\n" + headers + Content-Length + body.
std::string httpAnswer(const std::string& status, const std::vector<std::string>& headers,
                       const std::string& body);

}  // namespace orvtest
