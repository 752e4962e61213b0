/*
 * Decodes, encodes and checks the short texts that HTTP requests and XML replies are made of. The
 * functions keep no state between calls. Decoding reports malformed input by returning false, and
 * parseQuery passes on percentDecode's strictness for names as well as values.
 */
#include "http_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>

namespace orvserver {

namespace {

bool hexValue(char c, int* v) {
  if (c >= '0' && c <= '9')
    *v = c - '0';
  else if (c >= 'a' && c <= 'f')
    *v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    *v = c - 'A' + 10;
  else
    return false;
  return true;
}

}  // namespace

bool percentDecode(const std::string& in, std::string* out) {
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      s.push_back(in[i]);
      continue;
    }
    int hi = 0, lo = 0;
    // Both digits must be present: "%41" has size 3, so 0 + 2 is in range and gives 'A', while
    // "%4" fails.
    if (i + 2 >= in.size()) return false;
    if (!hexValue(in[i + 1], &hi) || !hexValue(in[i + 2], &lo)) return false;
    s.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  *out = std::move(s);
  return true;
}

bool parseQuery(const std::string& q, std::multimap<std::string, std::string>* out) {
  size_t pos = 0;
  while (pos < q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string::npos) amp = q.size();
    // Splitting comes before decoding, so an encoded %26 or %3D stays inside its name or value.
    // "a=1&&b" gives a=1 and an empty b. Pairs stored before a broken escape stay in *out.
    std::string item = q.substr(pos, amp - pos);
    pos = amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string name, value;
    if (!percentDecode(item.substr(0, eq), &name)) return false;
    if (eq != std::string::npos && !percentDecode(item.substr(eq + 1), &value)) return false;
    out->emplace(name, value);
  }
  return true;
}

bool isLoopback(const std::string& addr) {
  return addr.compare(0, 4, "127.") == 0 || addr == "::1" || addr.compare(0, 7, "::ffff:127.") == 0 ||
         addr.compare(0, 11, "::ffff:127.") == 0;
}

bool isIpLiteral(const std::string& host) {
  // Sized for the larger IPv6 form, so it fits both families; the parsed address is thrown away. A
  // bracketed "[::1]" is not accepted.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string urlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 127: 0xE9 becomes "%E9". '/' is
  // kept as it is.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Only the value is escaped, so name must already be a valid tag.
std::string xmlElem(const std::string& name, const std::string& value) {
  return "<" + name + ">" + xmlEscape(value) + "</" + name + ">";
}

}  // namespace orvserver
