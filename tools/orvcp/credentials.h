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

// Reads ORV_ACCESS_KEY_ID, ORV_ACCESS_KEY_SECRET, ORV_SECURITY_TOKEN and
// ORV_ENDPOINT; endpointOverride (from --endpoint) wins over the variable.
// The error names the missing variables, never their values.
bool LoadCredentials(bool needToken, const std::string& endpointOverride, Credentials* out,
                     std::string* error);

// Text from the library or from the tool's console may echo what it was
// handed. Every secret value, Authorization header and URL signature in it
// becomes "***", and very long text is cut, before anything is printed.
std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets);

}  // namespace orvcp
