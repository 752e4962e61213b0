// The HTTP face of the store: addressing, authentication, operations, test hooks.
#pragma once

#include <memory>
#include <string>

#include "options.h"

namespace orvserver {

class OssServer {
 public:
  explicit OssServer(ServerOptions options);
  ~OssServer();
  OssServer(const OssServer&) = delete;
  OssServer& operator=(const OssServer&) = delete;

  // Loads credentials and faults, prepares the root, binds. Returns the bound
  // port, or -1 with a reason.
  int bind(std::string* error);
  // After bind() without --credentials: the file of shell exports holding
  // the session key it accepts and its endpoint; empty otherwise.
  const std::string& localSessionFile() const;
  // Serves until stop(); returns false if serving failed.
  bool run();
  // Safe from any thread. Ends open connections too, so run() returns promptly.
  void stop();
  // Ends every open connection (after stop(), for ones accepted meanwhile).
  void closeConnections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvserver
