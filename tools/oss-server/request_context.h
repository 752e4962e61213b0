// What one request is about, worked out before any operation runs: its
// bucket and key from the Host and path, its query, the operation name, and
// the checks that need no body (signature, bucket, key).
#pragma once

#include <httplib.h>

#include <map>
#include <optional>
#include <string>

#include "faults.h"
#include "oss_error.h"
#include "server_state.h"

namespace orvserver {

struct RequestContext {
  std::string requestId;
  std::string op;
  std::string bucket;
  std::string key;
  std::string hostId;
  std::multimap<std::string, std::string> query;
  bool isHead = false;
  int partNumber = 0;
  std::optional<FaultAction> fault;
  // Counts an UploadPart as concurrent from the moment it is accepted, stalls included.
  struct PartGauge {
    Stats* stats;
    explicit PartGauge(Stats* s) : stats(s) { stats->uploadPartStarted(); }
    ~PartGauge() { stats->uploadPartFinished(); }
    PartGauge(const PartGauge&) = delete;
    PartGauge& operator=(const PartGauge&) = delete;
  };
  std::optional<PartGauge> partGauge;

  bool has(const std::string& name) const { return query.count(name) != 0; }
  std::string param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

// The OSS operation a method and context name; "Unsupported" when none.
std::string operationName(const std::string& method, const RequestContext& c);

// Fills the context and runs the checks that need no body. On an error the
// context still carries what could be worked out (request id, op, host).
OssError admit(ServerState& server, const httplib::Request& req, RequestContext* c);

}  // namespace orvserver
