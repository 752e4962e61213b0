#pragma once

// Where requests go: scheme, host and port from the configured endpoint, and
// the addressing style (path style for IP literals and localhost, where a
// bucket name cannot prefix the host).

#include <string>
#include <vector>

#include "oss/auth/signer.h"

namespace AlibabaCloud {
namespace OSS {

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written, IPv6 literals with brackets
  std::string port;    // empty when none was given
  bool pathStyle = false;
  bool valid = false;
};

// defaultScheme applies when the endpoint names none.
Endpoint ParseEndpoint(const std::string& endpoint, const std::string& defaultScheme);

// RFC 3986 unreserved characters stay, everything else becomes %XX; with
// keepSlash the '/' separators of an object key stay as they are.
std::string PercentEncode(const std::string& text, bool keepSlash);

// Host header value (with a non-empty port) for a bucket.
std::string HostFor(const Endpoint& endpoint, const std::string& bucket);

// Full URL: scheme://host[:port]/[bucket/]key?query
std::string UrlFor(const Endpoint& endpoint, const std::string& bucket, const std::string& key,
                   const std::vector<QueryParameter>& query);

}  // namespace OSS
}  // namespace AlibabaCloud
