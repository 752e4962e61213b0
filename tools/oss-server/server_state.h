// Everything the calls of one running server share: its options, the
// stores, the credentials it accepts, the scripted faults, the counters.
#pragma once

#include <atomic>

#include "credentials.h"
#include "faults.h"
#include "multipart.h"
#include "options.h"
#include "stats.h"
#include "storage.h"

namespace orvserver {

struct ServerState {
  explicit ServerState(ServerOptions o)
      : options(std::move(o)), storage(options.root, options.syncWrites), uploads(storage) {}

  ServerOptions options;
  Storage storage;
  MultipartStore uploads;
  CredentialStore credentials;
  FaultTable faults;
  Stats stats;
  std::atomic<bool> stopping{false};
};

}  // namespace orvserver
