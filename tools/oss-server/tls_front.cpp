/*
 * Ends TLS for each client and relays the plain bytes to a backend over TCP. bind() prepares the
 * context, the backend address and the listening socket and has to succeed before start(), which
 * runs acceptLoop() on its own thread. Each admitted connection gets a detached thread that goes
 * through handshake, connectBackend() and relay(). These threads share Impl: context, backend and
 * limit are set before they start, the stopping flag is atomic, and the relay count is guarded by
 * the mutex. stop() raises the flag, joins the acceptor and waits up to five seconds for the count
 * to reach zero.
 */
#include "tls_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace orvserver {
namespace {

// Covers the whole handshake, not each single wait in it.
constexpr int kHandshakeTimeoutMs = 10000;
// Longer than the server's own read timeout and keep-alive, so that the
// server, not the relay, decides when an idle connection ends.
constexpr int kIdleTimeoutMs = 120000;
constexpr size_t kBufferBytes = 64 * 1024;

// Owns one descriptor, with -1 for none. A move leaves the source at -1, so a descriptor is closed
// by exactly one owner.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct SslContextFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Takes the first address found for the name. sockaddr_storage has room for IPv4 and IPv6 alike,
// and *len tells bind() and connect() how much of it counts.
bool resolve(const std::string& host, int port, sockaddr_storage* out, socklen_t* len) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
    return false;
  std::memcpy(out, found->ai_addr, found->ai_addrlen);
  *len = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void setNoDelay(int fd) {
  // The relay passes on small pieces as they come; with Nagle's algorithm on, a short one could
  // wait for the acknowledgement of the one before.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits for what OpenSSL asked for; false on timeout or a dead socket.
bool waitFor(int fd, int sslError, int timeoutMs) {
  // POLLHUP alone still counts as ready, so the next SSL_accept finds out what is left to read.
  pollfd p{fd, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
}

bool handshake(SSL* ssl, int fd) {
  // One deadline for all rounds, so a peer that trickles bytes gains no time: after 4000 ms of
  // talk the next wait lasts at most 6000 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
  for (;;) {
    // SSL_get_error also looks at this thread's error queue; a stale entry would make a plain
    // "want read" look like a failure.
    ERR_clear_error();
    int rc = SSL_accept(ssl);
    if (rc == 1) return true;
    int e = SSL_get_error(ssl, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return false;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitFor(fd, e, static_cast<int>(left.count()))) return false;
  }
}

}  // namespace

struct TlsFront::Impl {
  std::unique_ptr<SSL_CTX, SslContextFree> context;
  Socket listener;
  sockaddr_storage backend{};
  socklen_t backendLength = 0;
  int maxConnections = 0;
  std::thread acceptor;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable relaysDone;
  int relays = 0;  // guarded by mutex

  void acceptLoop();
  void serve(Socket client);
  Socket connectBackend();
  void relay(SSL* ssl, int client, int server);
};

TlsFront::TlsFront() : impl_(new Impl) {}

TlsFront::~TlsFront() { stop(); }

int TlsFront::bind(const std::string& certFile, const std::string& keyFile, const std::string& host, int port,
                   const std::string& backendHost, int backendPort, int maxConnections, std::string* error) {
  Impl& s = *impl_;
  s.context.reset(SSL_CTX_new(TLS_server_method()));
  if (!s.context) {
    *error = "cannot create a TLS context: " + opensslError();
    return -1;
  }
  SSL_CTX* ctx = s.context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write return once some of the data is out, which relay() counts in
  // downSent. The second mode lifts the demand that a retry pass the same buffer address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    *error = "cannot load the TLS certificate " + certFile + ": " + opensslError();
    return -1;
  }
  // OpenSSL's text for a bad key names no key material.
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot load the TLS key " + keyFile + ": " + opensslError();
    return -1;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "the TLS key " + keyFile + " does not belong to the certificate " + certFile;
    ERR_clear_error();
    return -1;
  }
  // Looked up once here; each relay later connects to this stored address without asking the
  // resolver.
  if (!resolve(backendHost, backendPort, &s.backend, &s.backendLength)) {
    *error = "cannot reach the server at " + backendHost;
    return -1;
  }
  s.maxConnections = maxConnections;

  sockaddr_storage address{};
  socklen_t length = 0;
  if (!resolve(host, port, &address, &length)) {
    *error = "cannot listen on " + host + ": unknown host";
    return -1;
  }
  Socket listener(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener.get() < 0 || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return -1;
  }
  // Reads the address back because port 0 lets the kernel choose; the caller gets the port really
  // bound.
  length = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
  s.listener = std::move(listener);
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

void TlsFront::start() {
  Impl* s = impl_.get();
  // The thread works on a bare Impl pointer, so Impl has to stay alive until stop() has joined it.
  s->acceptor = std::thread([s] { s->acceptLoop(); });
}

void TlsFront::stop() {
  Impl& s = *impl_;
  // Only the first call goes on; a repeat, such as the destructor's after an explicit stop(),
  // returns at once.
  if (s.stopping.exchange(true)) return;
  // Wakes the blocked accept; the descriptor closes when the loop has ended.
  if (s.listener.get() >= 0) ::shutdown(s.listener.get(), SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.relaysDone.wait_for(lock, std::chrono::seconds(5), [&] { return s.relays == 0; });
}

void TlsFront::Impl::acceptLoop() {
  while (!stopping) {
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern one call or one client that left early; the listener itself still works.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory, accept would fail again at once while the client stays
      // queued. The pause keeps the loop from spinning until a relay gives something back.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // The shutdown in stop() also leads here, as accept then fails with an error not listed
      // above.
      break;
    }
    Socket client(fd);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Counted before the thread exists, so stop() cannot see zero while an admitted client is
      // about to be served. With a limit of 2 and two relays running, a third client is closed
      // without a handshake.
      if (relays >= maxConnections) continue;  // closes it
      ++relays;
    }
    std::thread([this, c = std::move(client)]() mutable {
      serve(std::move(c));
      std::lock_guard<std::mutex> lock(mutex);
      // Notifying under the mutex holds the waiter in stop() back until notify_all has returned,
      // so Impl is not destroyed during the call.
      if (--relays == 0) relaysDone.notify_all();
    }).detach();
  }
}

// The server finds connections by their peer address when a fault asks it
// to reset one. Binding the relay's end to a port of its own first keeps that
// address from ever equalling a client's, which connect() alone may reuse.
Socket TlsFront::Impl::connectBackend() {
  Socket s(::socket(backend.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return s;
  // The port stays 0, so bind() picks a free one before connect() runs. The local address is the
  // backend's own, which suits a backend on this machine.
  sockaddr_storage local{};
  local.ss_family = backend.ss_family;
  if (backend.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = reinterpret_cast<sockaddr_in6*>(&backend)->sin6_addr;
  } else {
    reinterpret_cast<sockaddr_in*>(&local)->sin_addr = reinterpret_cast<sockaddr_in*>(&backend)->sin_addr;
  }
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), backendLength) != 0 ||
      ::connect(s.get(), reinterpret_cast<sockaddr*>(&backend), backendLength) != 0) {
    s.reset();
  }
  return s;
}

void TlsFront::Impl::serve(Socket client) {
  // Declared after the client parameter and therefore freed before that socket closes. SSL_set_fd
  // does not take ownership, so the descriptor stays with Socket.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
  if (!ssl || SSL_set_fd(ssl.get(), client.get()) != 1) return;
  // Both the handshake deadline and the single-threaded relay depend on calls that return instead
  // of blocking.
  setNonBlocking(client.get());
  setNoDelay(client.get());
  if (!handshake(ssl.get(), client.get())) return;
  Socket server = connectBackend();
  if (server.get() < 0) return;
  setNonBlocking(server.get());
  setNoDelay(server.get());
  relay(ssl.get(), client.get(), server.get());
}

// One thread moves both directions: OpenSSL does not allow SSL_read and
// SSL_write on one connection from two threads at once.
void TlsFront::Impl::relay(SSL* ssl, int client, int server) {
  // up carries client to server, down the reverse. A buffer is refilled only after it has been
  // sent in full, so a slow receiver holds back the sender and memory stays at two buffers per
  // connection.
  std::vector<char> up(kBufferBytes), down(kBufferBytes);
  size_t upLength = 0, upSent = 0, downLength = 0, downSent = 0;
  bool clientOpen = true, serverOpen = true, serverReset = false;
  // The server stopped taking bytes (it answered early and closed): what it
  // already sent still goes to the client, then the client is reset.
  bool serverRefusesBytes = false;
  int idleMs = 0;
  while (!stopping) {
    bool moved = false;
    bool clientWantsRead = false, clientWantsWrite = false;
    if (upLength == 0 && !serverRefusesBytes) {
      ERR_clear_error();
      int n = SSL_read(ssl, up.data(), static_cast<int>(up.size()));
      if (n > 0) {
        upLength = static_cast<size_t>(n);
        upSent = 0;
        moved = true;
      } else {
        int e = SSL_get_error(ssl, n);
        if (e == SSL_ERROR_WANT_READ) {
          clientWantsRead = true;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          clientWantsWrite = true;
        } else {
          // An orderly close and an error both end up here. Reading happens only with up empty, so
          // what was read earlier has already gone to the server's socket or been dropped after a
          // refusal.
          clientOpen = false;
        }
      }
    }
    if (upSent < upLength) {
      ssize_t n = ::send(server, up.data() + upSent, upLength - upSent, MSG_NOSIGNAL);
      if (n > 0) {
        upSent += static_cast<size_t>(n);
        if (upSent == upLength) upLength = upSent = 0;
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Not the end of the relay: the receive below still collects the server's early answer.
        serverRefusesBytes = true;
        upLength = upSent = 0;
      }
    }
    if (serverOpen && downLength == 0) {
      ssize_t n = ::recv(server, down.data(), down.size(), 0);
      if (n > 0) {
        downLength = static_cast<size_t>(n);
        downSent = 0;
        moved = true;
      } else if (n == 0) {
        // down is empty at this point, so the loop ends in this same round with nothing left to
        // deliver.
        serverOpen = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        serverOpen = false;
        serverReset = true;
      }
    }
    if (clientOpen && downSent < downLength) {
      ERR_clear_error();
      int n = SSL_write(ssl, down.data() + downSent, static_cast<int>(downLength - downSent));
      if (n > 0) {
        downSent += static_cast<size_t>(n);
        if (downSent == downLength) downLength = downSent = 0;
        moved = true;
      } else {
        int e = SSL_get_error(ssl, n);
        // Either TLS call may need either direction, since protocol messages can come between
        // data; hence flags for both, set by both calls.
        if (e == SSL_ERROR_WANT_READ) {
          clientWantsRead = true;
        } else if (e == SSL_ERROR_WANT_WRITE) {
          clientWantsWrite = true;
        } else {
          clientOpen = false;
        }
      }
    }
    if (!clientOpen || serverReset || (!serverOpen && downLength == 0)) break;
    // After progress each step is tried again at once; poll is reached only when a whole round
    // moved nothing.
    if (moved) {
      idleMs = 0;
      continue;
    }
    // Bytes already taken in by OpenSSL are invisible to poll, which could sleep although data is
    // at hand.
    if (upLength == 0 && SSL_pending(ssl) > 0) continue;
    pollfd p[2] = {{client, 0, 0}, {server, 0, 0}};
    if (clientWantsRead) p[0].events |= POLLIN;
    if (clientWantsWrite) p[0].events |= POLLOUT;
    // Asked for only while down has room; otherwise unread server data would make poll return at
    // once, over and over.
    if (serverOpen && downLength == 0) p[1].events |= POLLIN;
    if (upSent < upLength) p[1].events |= POLLOUT;
    // Bounds how late a waiting relay notices stopping. Only polls that time out add to idleMs, so
    // 120 silent steps in a row reach the limit of 120000 ms.
    constexpr int kStepMs = 1000;
    int ready = ::poll(p, 2, kStepMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && (idleMs += kStepMs) >= kIdleTimeoutMs) break;
  }
  // With a linger time of zero, the close that follows in serve() discards unsent data and sends a
  // reset.
  if (serverReset || serverRefusesBytes) {
    // The server reset its end (a fault, or a refused body): the client sees a reset too.
    linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  } else if (clientOpen) {
    ERR_clear_error();
    // Sends close_notify, by which the client can tell a complete end from a cut connection; its
    // reply is not awaited. Skipped when the client side has already ended or failed.
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
}

}  // namespace orvserver
