#pragma once

// A loopback HTTP peer that answers each request with whatever the test's
// script writes: wrong ranges, endless or dripped bodies, silence. Every
// wait inside it is cut short when the server is destroyed, so a script may
// "answer forever" and the test still ends.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace osstest {

struct ScriptedRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::string head;    // the whole request head, lower-case header names not enforced

  // Value of a header (case-insensitive name), or empty.
  std::string Header(const std::string& name) const;
  // Value of a query parameter, or empty.
  std::string Query(const std::string& name) const;
};

class ScriptedConnection {
 public:
  ScriptedConnection(int fd, const std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {}
  // False once the peer is gone or the server stops.
  bool Send(const std::string& data);
  // Sleeps; false when the server stops meanwhile.
  bool Pause(std::chrono::milliseconds duration);
  bool Stopping() const { return stopping_->load(); }

 private:
  int fd_;
  const std::atomic<bool>* stopping_;
};

class ScriptedServer {
 public:
  // Returns true to keep the connection for the next request.
  using Script = std::function<bool(const ScriptedRequest&, ScriptedConnection&)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Script script_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;                 // guarded by mutex_
  std::vector<std::thread> connections_;  // guarded by mutex_
};

}  // namespace osstest
