#include "connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/resource.h>

#include <cstdlib>
#include <vector>

namespace orvserver {

bool peerOf(int fd, std::string* host, int* port) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {0};
  if (peer.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    *port = ntohs(a->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    *port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  *host = text;
  return true;
}

// The process's open descriptors, read once so that closing one while they
// are walked changes nothing.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return fds;
}

// Only accepted connections have a peer here: the server opens none itself.
void forEachConnection(const std::function<bool(int fd, const std::string& host, int port)>& fn) {
  for (int fd : openDescriptors()) {
    std::string host;
    int port = 0;
    if (!peerOf(fd, &host, &port)) continue;
    if (fn(fd, host, port)) return;
  }
}

// Ends the request's connection without closing the descriptor httplib still
// owns: the client sees the link reset, httplib sees its next I/O fail.
void dropConnection(const std::string& peerAddr, int peerPort) {
  forEachConnection([&](int fd, const std::string& host, int port) {
    if (port != peerPort || host != peerAddr) return false;
    linger lg{1, 0};  // a reset, as a broken link looks to the client
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

// Wakes connections idling between keep-alive requests, which httplib would
// otherwise wait out (up to the keep-alive timeout) before a stop completes.
void shutdownAllConnections() {
  forEachConnection([](int fd, const std::string&, int) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  });
}

void widenListenBacklog() {
  for (int fd : openDescriptors()) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0)
      ::listen(fd, SOMAXCONN);  // Linux takes a new backlog for a socket that already listens
  }
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace orvserver
