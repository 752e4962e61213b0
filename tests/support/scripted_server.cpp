/*
 * Runs a small HTTP/1.1 server on a loopback socket whose answers come from a callback. The accept
 * thread gives an accepted connection a thread of its own, which cuts requests out of a byte
 * buffer and passes them to the script one after another until the script returns false. Waits run
 * in short slices so that stopping_ is noticed soon after the destructor sets it. mutex_ guards
 * open_ and connections_, which the accept thread, the connection threads and the destructor
 * share. The script runs without that lock, so with several connections it can run on several
 * threads at once.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace orvtest {
namespace {

// How long any wait runs before it looks at the stop flag again.
constexpr int kSliceMs = 20;
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 32 * 1024 * 1024;
// A client that reconnects without end gets refused rather than a thread each.
constexpr size_t kMaxConnections = 1024;

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 may have, hence the
  // cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Waits for fd to become ready for `events`; false on an error or when the
// server stops.
bool waitFor(int fd, short events, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, kSliceMs);
    // POLLERR and POLLHUP count as ready too, so a broken socket is reported by the recv, send or
    // accept that follows.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

// Appends what the peer sent next; false when it closed, on an error or
// when the server stops.
bool readSome(int fd, std::string* buffer, const std::atomic<bool>& stopping) {
  for (;;) {
    if (!waitFor(fd, POLLIN, stopping)) return false;
    char chunk[16384];
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(got));
    return true;
  }
}

// Request line and headers (head without its blank line); false when the
// request line is not "METHOD TARGET ...".
bool parseHead(const std::string& head, ScriptedServer::Request* request) {
  size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  // For "GET /b/k?uploads HTTP/1.1" the spaces are at 3 and 16, so the target is "/b/k?uploads",
  // the path "/b/k" and the query "uploads". Without a second space the target runs to the end of
  // the line.
  const size_t space1 = first.find(' ');
  if (space1 == 0 || space1 == std::string::npos) return false;
  const size_t space2 = first.find(' ', space1 + 1);
  request->method = first.substr(0, space1);
  const std::string target =
      first.substr(space1 + 1, space2 == std::string::npos ? std::string::npos : space2 - space1 - 1);
  const size_t question = target.find('?');
  request->path = target.substr(0, question);
  if (question != std::string::npos) request->query = target.substr(question + 1);
  // The last header line has no CRLF after it, so find() gives npos there and the loop ends once
  // that line is stored.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value = colon + 1;
    while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
    // A repeated header overwrites the earlier one, so the last value wins.
    request->headers[lower(line.substr(0, colon))] = line.substr(value);
  }
  return true;
}

}  // namespace

std::string ScriptedServer::Request::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool ScriptedServer::Request::hasParameter(const std::string& name) const {
  // For "uploads&partNumber=2" the items are [0, 7) and [8, 20); begin then becomes 21, past the
  // size of 20, and the loop ends.
  for (size_t begin = 0; begin <= query.size();) {
    const size_t end = std::min(query.find('&', begin), query.size());
    const std::string item = query.substr(begin, end - begin);
    if (item.substr(0, item.find('=')) == name) return true;
    begin = end + 1;
  }
  return false;
}

std::string ScriptedServer::Request::parameter(const std::string& name) const {
  for (size_t begin = 0; begin <= query.size();) {
    const size_t end = std::min(query.find('&', begin), query.size());
    const std::string item = query.substr(begin, end - begin);
    const size_t equals = item.find('=');
    // The first item with the name wins, and its value is not percent-decoded.
    if (item.substr(0, equals) == name)
      return equals == std::string::npos ? std::string() : item.substr(equals + 1);
    begin = end + 1;
  }
  return std::string();
}

bool ScriptedServer::Reply::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (!waitFor(fd_, POLLOUT, stopping_)) return false;
    const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // send() may take only part of the bytes, so the next round continues behind them.
    done += static_cast<size_t>(sent);
  }
  return true;
}

bool ScriptedServer::Reply::pause(std::chrono::milliseconds duration) const {
  const auto until = std::chrono::steady_clock::now() + duration;
  while (!stopping_) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(kSliceMs)));
  }
  return !stopping_;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run when the constructor throws, so the descriptor has to be closed
    // here.
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  // Binding to port 0 let the system choose; getsockname() has since put the chosen port into
  // address.
  port_ = ntohs(address.sin_port);
  // Started last, because the new thread uses the listening socket and the other members at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  // The acceptor is joined before open_ and connections_ are read, so no connection can be added
  // behind the destructor's back.
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wakes a client still waiting on one of these at once.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    connections.swap(connections_);
  }
  // Joined without the lock, since serve() needs mutex_ to finish.
  for (auto& thread : connections) thread.join();
  ::close(listenFd_);
}

void ScriptedServer::acceptLoop() {
  while (waitFor(listenFd_, POLLIN, stopping_)) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors, say: try again a slice later rather than spin.
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Threads that have finished stay in connections_ until the destructor, so this limits the
    // connections served over the server's whole life, not those open at once.
    if (connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    // Listed before its thread starts, so that serve() finds the entry when it removes it.
    open_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  Reply reply(fd, stopping_);
  std::string buffer;
  bool keep = true;
  while (keep && !stopping_) {
    size_t headEnd = std::string::npos;
    // The size is checked before each read, so reading here can take the buffer up to 65536 +
    // 16384 bytes. Bytes left from the previous request are searched first, which lets pipelined
    // requests work.
    while (keep && (headEnd = buffer.find("\r\n\r\n")) == std::string::npos)
      keep = buffer.size() <= kMaxHead && readSome(fd, &buffer, stopping_);
    Request request;
    if (!keep || !parseHead(buffer.substr(0, headEnd), &request)) break;
    buffer.erase(0, headEnd + 4);
    // Such a client holds its body back until it sees this interim answer, so it must go out
    // before the body is read.
    if (lower(request.header("expect")) == "100-continue" && !reply.send("HTTP/1.1 100 Continue\r\n\r\n"))
      break;
    // A missing or non-numeric Content-Length gives 0, that is, an empty body.
    const size_t length = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
    if (length > kMaxBody) break;
    while (keep && buffer.size() < length) keep = readSome(fd, &buffer, stopping_);
    if (!keep) break;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    // Counted before the call, so a script that reads requests() sees its own request included.
    ++requests_;
    keep = script_(request, reply);
  }
  // Removing and closing under one lock keeps the destructor from shutting down a number the
  // system has already reused for another descriptor.
  std::lock_guard<std::mutex> lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

std::string httpAnswer(const std::string& status, const std::vector<std::string>& headers,
                       const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& header : headers) out += header + "\r\n";
  // Added whatever the headers hold, so a caller that passes its own Content-Length sends two.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

}  // namespace orvtest
