// A loopback HTTP peer that answers however the test's script says: wrong
// ranges, broken XML, bodies that never end or come a byte at a time,
// garbage instead of HTTP, silence. Each request, body included, goes to the
// script with a way to write raw bytes back; the script returns false to
// close the connection. Every wait inside the server and inside Reply is cut
// short when the server is destroyed, so a script may "answer forever" and
// the test still ends: the destructor stops every connection and joins its
// thread. POSIX only, like the suites that use it.
//
//   orvtest::ScriptedServer peer([&](const ScriptedServer::Request& r, ScriptedServer::Reply& reply) {
//     if (r.method == "HEAD") return reply.send(orvtest::httpAnswer("404 Not Found", {}, ""));
//     reply.pause(std::chrono::seconds(60));  // silence
//     return false;
//   });
//   ... OssClient client(peer.endpoint(), ...) ...
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvtest {

class ScriptedServer {
 public:
  struct Request {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // after '?', as sent
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    // A header's value (any case of name), or empty.
    std::string header(const std::string& name) const;
    // Whether the query holds the parameter (with or without a value), and
    // its value as sent, or empty.
    bool hasParameter(const std::string& name) const;
    std::string parameter(const std::string& name) const;
  };

  class Reply {
   public:
    // False once the peer is gone or the server stops.
    bool send(const std::string& bytes);
    // Waits for duration; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds duration) const;
    bool stopping() const { return stopping_.load(); }

   private:
    friend class ScriptedServer;
    Reply(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    int fd_;
    const std::atomic<bool>& stopping_;
  };

  // Returns true to keep the connection for the next request.
  using Script = std::function<bool(const Request&, Reply&)>;

  // Listens on a port of 127.0.0.1 the system picks; throws when it cannot.
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests handed to the script so far.
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;                 // connections still served; guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
};

// "HTTP/1.1 <status>", the headers, a Content-Length for body, then body.
std::string httpAnswer(const std::string& status, const std::vector<std::string>& headers,
                       const std::string& body);

}  // namespace orvtest
