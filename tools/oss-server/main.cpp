#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "background.h"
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
  // Before any thread exists: only the forking thread survives a fork.
  if (options.background) {
    const int status = orvserver::startInBackground();
    if (status >= 0) return status;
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
  orvserver::announce(std::string("listening on ") + (options.tlsCert.empty() ? "http" : "https") + "://" +
                      host + ":" + std::to_string(port));
  const std::string& session = server.localSessionFile();
  if (options.background) {
    if (!session.empty()) orvserver::announce("credentials for orvcp and the tasks: . " + session);
    if (!orvserver::releaseCaller(options.root + "/server.log", &error)) {
      std::cerr << "orv-oss-server: " << error << "\n";
      return 1;
    }
  } else if (!session.empty()) {
    // Not on stdout: scripts read the first line there as the address.
    std::fprintf(stderr, "orv-oss-server: credentials for orvcp and the tasks: . %s\n", session.c_str());
  }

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
