// TLS in front of the plain HTTP server: each accepted connection finishes
// its handshake here, and only then is a connection opened to the server's
// own loopback listener and the decrypted bytes relayed both ways. A peer
// that fails the handshake (it refused the certificate, or it speaks plain
// HTTP) never reaches the server, so the server's statistics show that not
// one request byte arrived.
#pragma once

#include <memory>
#include <string>

namespace orvserver {

class TlsFront {
 public:
  TlsFront();
  ~TlsFront();  // stops
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // Loads the certificate chain and its key (PEM) and binds host:port (port 0
  // picks one). Connections are relayed to backendHost:backendPort, at most
  // maxConnections at a time. Returns the bound port, or -1 with a reason.
  int bind(const std::string& certFile, const std::string& keyFile, const std::string& host, int port,
           const std::string& backendHost, int backendPort, int maxConnections, std::string* error);
  // Accepts and relays on threads of its own until stop().
  void start();
  // Safe from any thread; waits (bounded) for the relays to end.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvserver
