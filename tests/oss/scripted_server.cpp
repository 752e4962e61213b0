/*
 * Runs a small HTTP server on a loopback port so that a test's callback can write the raw response
 * bytes itself. The constructor opens the listener and starts an accepting thread, which gives
 * each connection a thread of its own; that thread cuts requests out of the byte stream, drops
 * their bodies and calls the script until it returns false. Waits are cut into short slices that
 * recheck one shared stop flag. Scripts for different connections can run at the same time, so
 * state they share needs its own locking.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace osstest {
namespace {

constexpr int kSliceMs = 20;
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Waits for fd to become ready for `events`; false when the server stops.
bool WaitFor(int fd, short events, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, kSliceMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

std::string ScriptedRequest::Header(const std::string& name) const {
  // Lowering keeps the length, so offsets found in the copy fit head and the value keeps its case.
  // The leading line break ties the name to a line start.
  std::string lowerHead = Lower(head);
  std::string wanted = "\r\n" + Lower(name) + ":";
  size_t at = lowerHead.find(wanted);
  if (at == std::string::npos) return std::string();
  size_t begin = at + wanted.size();
  size_t end = head.find("\r\n", begin);
  std::string value = head.substr(begin, end - begin);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  return value;
}

std::string ScriptedRequest::Query(const std::string& name) const {
  size_t question = target.find('?');
  if (question == std::string::npos) return std::string();
  // The added '&' lets the first parameter match like the rest and stops id from matching inside
  // uploadId. For /k?a=1&b=2 and b, the match is at 4 and the value starts at 4 + 1 + 2 = 7.
  std::string query = "&" + target.substr(question + 1);
  size_t at = query.find("&" + name + "=");
  if (at == std::string::npos) return std::string();
  size_t begin = at + name.size() + 2;
  return query.substr(begin, query.find('&', begin) - begin);
}

bool ScriptedConnection::Send(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    if (!WaitFor(fd_, POLLOUT, *stopping_)) return false;
    ssize_t sent = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool ScriptedConnection::Pause(std::chrono::milliseconds duration) {
  auto until = std::chrono::steady_clock::now() + duration;
  while (!Stopping() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(kSliceMs, duration.count())));
  }
  return !Stopping();
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one and getsockname reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: once the acceptor is joined no connection can be added, shutdown then wakes
// threads waiting on their sockets, and the joins run outside the lock because Serve takes it to
// finish.
ScriptedServer::~ScriptedServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  for (auto& thread : connections) thread.join();
  ::close(listenFd_);
}

void ScriptedServer::AcceptLoop() {
  while (WaitFor(listenFd_, POLLIN, stopping_)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    open_.push_back(fd);
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ScriptedServer::Serve(int fd) {
  ScriptedConnection connection(fd, &stopping_);
  std::string buffer;
  bool keep = true;
  while (keep && !stopping_) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !WaitFor(fd, POLLIN, stopping_)) {
        keep = false;
        break;
      }
      char chunk[4096];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        keep = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(got));
    }
    if (!keep) break;
    ScriptedRequest request;
    // Keeps the last header's line break, which Header needs to end a value; bytes after the blank
    // line stay buffered.
    request.head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
    // The request body is read and dropped.
    size_t bodyLeft = std::strtoull(request.Header("Content-Length").c_str(), nullptr, 10);
    // With a length of 10 and 4 bytes buffered, 6 remain; if 9 arrive next, the erase below takes
    // 6 and leaves 3 for the next head.
    while (bodyLeft > buffer.size() && keep) {
      bodyLeft -= buffer.size();
      buffer.clear();
      char chunk[4096];
      if (!WaitFor(fd, POLLIN, stopping_)) break;
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0)
        keep = false;
      else
        buffer.append(chunk, static_cast<size_t>(got));
    }
    if (!keep) break;
    buffer.erase(0, std::min(bodyLeft, buffer.size()));
    ++requests_;
    keep = script_(request, connection);
  }
  // Unlisting and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has since been reused.
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

}  // namespace osstest
