// "Test connection": one signed request that proves the endpoint answers,
// the bucket is there and the service takes the credentials, with the
// service's own answer for the user to read.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "credentials_command.h"

namespace orvobs {

enum class ProbeVerdict {
  kConnected,
  kUnreachable,  // no HTTP answer: name, connection, TLS or time-out
  kBadEndpoint,  // the endpoint setting cannot be a URL
  kUnknownKey,   // InvalidAccessKeyId
  kWrongSecret,  // SignatureDoesNotMatch
  kBadToken,     // InvalidSecurityToken, SecurityTokenExpired
  kNoSuchBucket,
  kAccessDenied,  // the credentials are known but may not read the bucket's details
  kOtherAnswer,
};

struct ProbeResult {
  ProbeVerdict verdict = ProbeVerdict::kOtherAnswer;
  long status = 0;      // HTTP status, 0 without an answer
  std::string code;     // the service's error code
  std::string message;  // its message, or the transport's text; free of secrets
  std::string requestId;
};

// A signed GetBucketInfo (GET /?bucketInfo). The endpoint is used as the
// library uses it: https unless it names a scheme, path style for an IP
// address or localhost. Ends within timeout, or soon after cancelled()
// turns true.
ProbeResult ProbeConnection(const std::string& endpoint, const std::string& bucket,
                            const Credentials& credentials, std::chrono::seconds timeout,
                            const std::function<bool()>& cancelled);

// The V1 signature of one request, for the test of this file.
std::string SignRequest(const std::string& secret, const std::string& stringToSign);

}  // namespace orvobs
