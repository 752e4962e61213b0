/*
 * Splits a configured endpoint into scheme, host and port, and builds host names and request URLs
 * from the result. ParseEndpoint also settles pathStyle, which HostFor and UrlFor both follow so
 * that the bucket appears either as a host prefix or as the first path segment, not in both
 * places. It sets valid only as its last step, so callers must check that flag before using the
 * other fields, which an early return can leave partly filled.
 */
#include "oss/http/endpoint.h"

#include <cctype>

namespace AlibabaCloud {
namespace OSS {
namespace {

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Four decimal numbers 0..255 joined by dots, without leading zeros: the
// dotted-quad form that inet_pton accepts, which a host name never matches.
bool IsIpv4Literal(const std::string& host) {
  int groups = 0;
  size_t position = 0;
  while (groups < 4) {
    size_t digits = 0;
    unsigned value = 0;
    // Reading up to four digits lets "1234" be seen as too long below, while value stays far from
    // overflow.
    while (position < host.size() && std::isdigit(static_cast<unsigned char>(host[position])) && digits < 4) {
      value = value * 10 + static_cast<unsigned>(host[position] - '0');
      ++position;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // Rejects "01" but accepts a lone "0".
    if (digits > 1 && host[position - digits] == '0') return false;
    ++groups;
    if (groups < 4) {
      if (position >= host.size() || host[position] != '.') return false;
      ++position;
    }
  }
  // Text after the fourth number makes this a host name, not an address.
  return position == host.size();
}

}  // namespace

Endpoint ParseEndpoint(const std::string& endpoint, const std::string& defaultScheme) {
  Endpoint result;
  std::string rest = endpoint;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
  size_t start = 0;
  while (start < rest.size() && std::isspace(static_cast<unsigned char>(rest[start]))) ++start;
  rest = rest.substr(start);
  size_t schemeEnd = rest.find("://");
  if (schemeEnd != std::string::npos) {
    result.scheme = ToLower(rest.substr(0, schemeEnd));
    rest = rest.substr(schemeEnd + 3);
  } else {
    // Without "://" the caller's default applies, and https if that is empty too: "host:8080/x"
    // then gives https, "host" and "8080".
    result.scheme = ToLower(defaultScheme.empty() ? std::string("https") : defaultScheme);
  }
  if (result.scheme != "http" && result.scheme != "https") return result;
  // The path is cut off before the port is looked for, so a colon inside the path is not mistaken
  // for the port separator.
  size_t pathStart = rest.find_first_of("/?#");
  if (pathStart != std::string::npos) rest = rest.substr(0, pathStart);
  if (rest.empty()) return result;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the
  // bracket. The brackets stay in host because a URL needs them there.
  if (rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string::npos) return result;
    result.host = rest.substr(0, close + 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return result;
      result.port = after.substr(1);
    }
    result.pathStyle = true;
  } else {
    size_t colon = rest.rfind(':');
    if (colon != std::string::npos) {
      result.host = rest.substr(0, colon);
      result.port = rest.substr(colon + 1);
    } else {
      result.host = rest;
    }
    std::string lower = ToLower(result.host);
    // A bucket cannot be put in front of an IP address as a further label, so such hosts carry it
    // in the path; localhost is treated the same way.
    result.pathStyle = IsIpv4Literal(result.host) || lower == "localhost";
  }
  // An empty port passes, so "host:" is accepted and HostFor then writes no colon.
  for (char c : result.port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return result;
  }
  if (result.host.empty()) return result;
  result.valid = true;
  return result;
}

std::string PercentEncode(const std::string& text, bool keepSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Iterating as unsigned char keeps the table index within 0 to 15 for bytes above 0x7F: the
  // UTF-8 bytes C3 A9 become "%C3%A9". A space becomes "%20", not '+'.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string HostFor(const Endpoint& endpoint, const std::string& bucket) {
  std::string host = endpoint.host;
  if (!endpoint.pathStyle && !bucket.empty()) host = bucket + "." + host;
  // A port named in the endpoint is always written, even if it is the scheme's default.
  if (!endpoint.port.empty()) host += ":" + endpoint.port;
  return host;
}

std::string UrlFor(const Endpoint& endpoint, const std::string& bucket, const std::string& key,
                   const std::vector<QueryParameter>& query) {
  std::string url = endpoint.scheme + "://" + HostFor(endpoint, bucket) + "/";
  if (endpoint.pathStyle && !bucket.empty()) {
    url += bucket;
    url += '/';
  }
  // Slashes in the key stay as path separators: "a b/c" becomes "a%20b/c". In query names and
  // values below they are encoded as "%2F".
  url += PercentEncode(key, true);
  char separator = '?';
  for (const QueryParameter& parameter : query) {
    url += separator;
    separator = '&';
    url += PercentEncode(parameter.name, false);
    // hasValue alone decides here: an empty value is still written as "name=", and only a
    // parameter without a value goes out bare.
    if (parameter.hasValue) {
      url += '=';
      url += PercentEncode(parameter.value, false);
    }
  }
  return url;
}

}  // namespace OSS
}  // namespace AlibabaCloud
