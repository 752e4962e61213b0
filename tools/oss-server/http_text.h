// Text helpers for the HTTP layer: strict URL decoding, query parsing,
// address checks, XML escaping.
#pragma once

#include <map>
#include <string>

namespace orvserver {

// Strict percent-decoding: '+' stays '+', a broken escape is an error.
bool percentDecode(const std::string& in, std::string* out);
// name=value pairs, both decoded; a name without '=' has an empty value.
bool parseQuery(const std::string& q, std::multimap<std::string, std::string>* out);
bool isLoopback(const std::string& addr);
bool isIpLiteral(const std::string& host);
// Object names in XML replies asked for with encoding-type=url.
std::string urlEncode(const std::string& s);
std::string lower(std::string s);
std::string xmlEscape(const std::string& s);
std::string xmlElem(const std::string& name, const std::string& value);

inline constexpr const char* kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

}  // namespace orvserver
