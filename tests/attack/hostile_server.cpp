/*
 * Accepts loopback TCP connections and hands each parsed HTTP request to a test's handler, which
 * writes raw bytes back and so may break the protocol at will. One acceptor thread starts a thread
 * per connection; that thread reads a head, then a body by Content-Length, calls the handler and
 * loops until the handler returns false, the peer leaves or the server stops. Waits on sockets and
 * clocks are cut into short steps that reread the shared stopping_ flag, so the destructor can
 * join the threads. Handlers may run on several threads at once, so state they share needs its own
 * protection.
 */
#include "hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace orvtest {
namespace {

// Tested before a read, not after it, so a head may pass this limit when its end arrives in the
// last chunk.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 32 * 1024 * 1024;

// Reads what is there within 100 ms steps until `until` says enough; false
// when the peer closed or the server stops.
bool readMore(int fd, std::string* buffer, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer->append(chunk, static_cast<size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

bool HostileServer::Reply::send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && !stopping_) {
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    // The kernel may take only some of the bytes, hence the offset. Without MSG_NOSIGNAL a write
    // to a closed peer would raise SIGPIPE and end the whole test process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return done == bytes.size();
}

void HostileServer::Reply::pause(int64_t ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

HostileServer::HostileServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname below
  // reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::abort();
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HostileServer::~HostileServer() {
  stopping_ = true;
  // The acceptor goes first: once it is joined nothing adds to connections_, so the swap below
  // takes every connection thread.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

void HostileServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HostileServer::serve(int fd) {
  // Outlives a single request because one read can bring the end of a body and the start of the
  // next request; the leftover is parsed before more is read.
  std::string buffer;
  Reply reply(fd, stopping_);
  for (;;) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !readMore(fd, &buffer, stopping_)) return;
    }
    Request request;
    request.index = requests_++;
    const std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t space1 = first.find(' ');
    const size_t space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    std::string target = first.substr(space1 + 1, space2 - space1 - 1);
    const size_t question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line =
          head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      request.headers[name] = line.substr(value);
    }
    // A client that sent Expect may hold its body back until this interim answer, so it has to go
    // out before the body is awaited.
    if (request.header("expect") == "100-continue" && !reply.send("HTTP/1.1 100 Continue\r\n\r\n")) return;
    // A missing header gives an empty string, which strtoull turns into 0: the request then has no
    // body.
    const size_t length = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
    if (length > kMaxBody) return;
    while (buffer.size() < length) {
      if (!readMore(fd, &buffer, stopping_)) return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    if (!handler_(request, reply) || stopping_) return;
  }
}

std::string httpAnswer(const std::string& status, const std::vector<std::string>& headers,
                       const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

}  // namespace orvtest
