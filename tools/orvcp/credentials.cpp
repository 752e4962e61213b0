#include "credentials.h"

#include <cctype>
#include <cstdlib>

namespace orvcp {
namespace {

constexpr size_t kMaxShownText = 2000;

// The shortest secret value that is masked. No credential the service issues
// is this short, and a string this short stands inside ordinary words: a
// token "tok" made "The security ***en you provided" of the service's
// message. Hiding so few characters protects nothing a guess would not find.
// The library's tool task keeps the same rule.
constexpr size_t kShortestMaskedSecret = 8;

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

void ReplaceAll(std::string* text, const std::string& needle, const std::string& with) {
  if (needle.empty()) return;
  size_t at = 0;
  while ((at = text->find(needle, at)) != std::string::npos) {
    text->replace(at, needle.size(), with);
    at += with.size();
  }
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Replaces what follows each case-insensitive marker, up to the first of
// the end characters, with "***".
void HideAfter(std::string* text, const std::string& marker, const char* endCharacters) {
  size_t from = 0;
  for (;;) {
    const size_t at = LowerCase(*text).find(marker, from);
    if (at == std::string::npos) return;
    size_t start = at + marker.size();
    while (start < text->size() && ((*text)[start] == ' ' || (*text)[start] == '\t')) ++start;
    size_t end = text->find_first_of(endCharacters, start);
    if (end == std::string::npos) end = text->size();
    if (end > start) text->replace(start, end - start, "***");
    from = start + 3;
  }
}

}  // namespace

bool LoadCredentials(bool needToken, const std::string& endpointOverride, Credentials* out,
                     std::string* error) {
  // The names the vendor's tools use win. The key, secret and token come
  // from one set only: a pair mixed from two sets would never match.
  const bool ossKey = !Variable("OSS_ACCESS_KEY_ID").empty() || !Variable("OSS_ACCESS_KEY_SECRET").empty();
  const bool orvKey = !Variable("ORV_ACCESS_KEY_ID").empty() || !Variable("ORV_ACCESS_KEY_SECRET").empty();
  const bool useOrv = !ossKey && orvKey;
  const char* const idName = useOrv ? "ORV_ACCESS_KEY_ID" : "OSS_ACCESS_KEY_ID";
  const char* const secretName = useOrv ? "ORV_ACCESS_KEY_SECRET" : "OSS_ACCESS_KEY_SECRET";
  const char* const tokenName = useOrv ? "ORV_SECURITY_TOKEN" : "OSS_SESSION_TOKEN";
  Credentials found;
  found.accessKeyId = Variable(idName);
  found.accessKeySecret = Variable(secretName);
  found.securityToken = Variable(tokenName);
  found.endpoint = endpointOverride;
  if (found.endpoint.empty()) found.endpoint = Variable("OSS_ENDPOINT");
  if (found.endpoint.empty()) found.endpoint = Variable("ORV_ENDPOINT");
  std::string missing;
  auto need = [&](const std::string& value, const std::string& what) {
    if (!value.empty()) return;
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  need(found.accessKeyId, ossKey || orvKey ? idName : "OSS_ACCESS_KEY_ID (or ORV_ACCESS_KEY_ID)");
  need(found.accessKeySecret, secretName);
  if (needToken) need(found.securityToken, tokenName);
  need(found.endpoint, "OSS_ENDPOINT (or ORV_ENDPOINT, --endpoint)");
  if (!missing.empty()) {
    *error = "missing credentials in the environment: " + missing;
    return false;
  }
  *out = found;
  return true;
}

std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::string shown = text;
  for (const std::string& secret : secrets) {
    if (secret.size() >= kShortestMaskedSecret) ReplaceAll(&shown, secret, "***");
  }
  // Header lines run to the end of the line, URL parameters to the next
  // separator.
  HideAfter(&shown, "authorization:", "\r\n");
  for (const char* parameter : {"signature=", "security-token=", "ossaccesskeyid="}) {
    HideAfter(&shown, parameter, "&\"' \t\r\n");
  }
  if (shown.size() > kMaxShownText) shown = "..." + shown.substr(shown.size() - kMaxShownText);
  return shown;
}

}  // namespace orvcp
