#pragma once

#include <string>
#include <vector>

namespace orvcp {

struct Credentials {
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string securityToken;
  std::string endpoint;
};

// Reads OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET and OSS_SESSION_TOKEN, the
// names of the vendor's tools; only when neither OSS_ key variable is set,
// ORV_ACCESS_KEY_ID, ORV_ACCESS_KEY_SECRET and ORV_SECURITY_TOKEN instead.
// The endpoint: endpointOverride (from --endpoint), else OSS_ENDPOINT, else
// ORV_ENDPOINT. The error names the missing variables, never their values.
bool LoadCredentials(bool needToken, const std::string& endpointOverride, Credentials* out,
                     std::string* error);

// Text from the library or from the tool's console may echo what it was
// handed. Every secret value (of 8 characters or more: shorter ones are no
// credential and stand inside words), Authorization header and URL signature
// in it becomes "***", and very long text is cut, before anything is printed.
std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets);

}  // namespace orvcp
