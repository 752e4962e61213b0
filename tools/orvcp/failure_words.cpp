#include "failure_words.h"

#include "orvmediaupload/OrvBaseTask.h"

namespace orvcp {
namespace {

constexpr const char* kCredentialCodes[] = {"InvalidAccessKeyId", "SignatureDoesNotMatch",
                                            "InvalidSecurityToken", "SecurityTokenExpired"};

bool Contains(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

}  // namespace

bool IsCredentialRefusal(const std::string& errorCode) {
  for (const char* code : kCredentialCodes) {
    if (errorCode == code) return true;
  }
  return false;
}

bool EndpointHasNoScheme(const std::string& endpoint) {
  return !endpoint.empty() && endpoint.find("://") == std::string::npos;
}

FailureWords DescribeFailure(TaskKind kind, int32_t result, const std::string& errorCode,
                             const std::string& errorMessage, const std::string& endpoint) {
  FailureWords words;
  bool refused = result == ORV_RESULT_CREDENTIALS_REJECTED || IsCredentialRefusal(errorCode);
  // The tool's failure carries its console text, where the service's code
  // appears among the tool's own words.
  if (kind == TaskKind::kToolUpload) {
    for (const char* code : kCredentialCodes) refused = refused || Contains(errorMessage, code);
  }
  if (refused) words.exitStatus = kExitRefused;
  // "wrong version number" is what OpenSSL says when the peer answers a TLS
  // hello in plain HTTP.
  const bool tlsTrouble = Contains(errorMessage, "SSL") || Contains(errorMessage, "TLS") ||
                          Contains(errorMessage, "wrong version number");
  if (EndpointHasNoScheme(endpoint) && tlsTrouble) {
    words.hint = "hint: the endpoint '" + endpoint +
                 "' has no scheme, so https was used; for a plain-http server write http://" + endpoint;
  }
  return words;
}

}  // namespace orvcp
