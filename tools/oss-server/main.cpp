#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "options.h"
#include "server.h"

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

  orvserver::OssServer server(options);
  int port = server.bind(&error);
  if (port < 0) {
    std::cerr << "orv-oss-server: " << error << "\n";
    return 1;
  }
  std::string host =
      options.listenHost.find(':') != std::string::npos ? "[" + options.listenHost + "]" : options.listenHost;
  std::printf("listening on %s://%s:%d\n", options.tlsCert.empty() ? "http" : "https", host.c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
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
