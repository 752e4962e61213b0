#pragma once

#include <string>

#include "transfer_runner.h"

namespace orvcp {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;
inline constexpr int kExitStopped = 130;

// The service's codes for a key, secret or token it will not take. The
// library's tasks call only some of them "credentials rejected" (-5); to a
// user of orvcp each is the same mistake, with the same exit status.
bool IsCredentialRefusal(const std::string& errorCode);

struct FailureWords {
  int exitStatus = kExitFailed;
  std::string hint;  // a further line for the user, or empty
};

// The exit status of a failed transfer, and a hint where the failure has a
// likely cause the service's words do not tell: an endpoint written without
// a scheme (so https) that reached a plain-http server.
FailureWords DescribeFailure(TaskKind kind, int32_t result, const std::string& errorCode,
                             const std::string& errorMessage, const std::string& endpoint);

// True when the endpoint names no scheme, which the library reads as https.
bool EndpointHasNoScheme(const std::string& endpoint);

}  // namespace orvcp
