#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "options.h"
#include "server.h"
#include "tls_front.h"

int main(int argc, char** argv) {
  orvserver::ServerOptions options;
  std::string error;
  switch (orvserver::parseOptions(argc, argv, &options, &error)) {
    case orvserver::ParseResult::kHelp:
      std::cout << orvserver::helpText();
      return 0;
    case orvserver::ParseResult::kError:
      std::cerr << "orv-oss-server: " << error << "\n";
      return 2;
    case orvserver::ParseResult::kRun:
      break;
  }

  // Block the stop signals in every thread; one thread waits for them, so the
  // stop runs outside a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A peer that vanishes mid-response must not kill the server.
  signal(SIGPIPE, SIG_IGN);

  // With TLS the server itself listens on a free loopback port, reached only
  // through the TLS front on the address the user asked for.
  const bool tls = !options.tlsCert.empty();
  orvserver::ServerOptions serverOptions = options;
  if (tls) {
    serverOptions.listenHost = options.listenHost.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    serverOptions.listenPort = 0;
  }
  orvserver::OssServer server(serverOptions);
  int port = server.bind(&error);
  if (port < 0) {
    std::cerr << "orv-oss-server: " << error << "\n";
    return 1;
  }
  orvserver::TlsFront front;
  if (tls) {
    port = front.bind(options.tlsCert, options.tlsKey, options.listenHost, options.listenPort,
                      serverOptions.listenHost, port, options.threads, &error);
    if (port < 0) {
      std::cerr << "orv-oss-server: " << error << "\n";
      return 1;
    }
    front.start();
  }
  std::string host =
      options.listenHost.find(':') != std::string::npos ? "[" + options.listenHost + "]" : options.listenHost;
  std::printf("listening on %s://%s:%d\n", tls ? "https" : "http", host.c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // The server's stop ends every connection, the relays' too, so the front's stop finds them done.
    server.stop();
    front.stop();
    // A connection accepted just before the stop would otherwise sit until its read timeout.
    while (!done) {
      server.closeConnections();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool ok = server.run();
  done = true;
  // run() may also end on its own (listen failure); wake the waiter then.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return ok ? 0 : 1;
}
