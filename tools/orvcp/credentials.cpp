#include "credentials.h"

#include <cctype>
#include <cstdlib>

namespace orvcp {
namespace {

constexpr size_t kMaxShownText = 2000;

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
  Credentials found;
  found.accessKeyId = Variable("ORV_ACCESS_KEY_ID");
  found.accessKeySecret = Variable("ORV_ACCESS_KEY_SECRET");
  found.securityToken = Variable("ORV_SECURITY_TOKEN");
  found.endpoint = endpointOverride.empty() ? Variable("ORV_ENDPOINT") : endpointOverride;
  std::string missing;
  auto need = [&](const std::string& value, const char* what) {
    if (!value.empty()) return;
    if (!missing.empty()) missing += ", ";
    missing += what;
  };
  need(found.accessKeyId, "ORV_ACCESS_KEY_ID");
  need(found.accessKeySecret, "ORV_ACCESS_KEY_SECRET");
  if (needToken) need(found.securityToken, "ORV_SECURITY_TOKEN");
  need(found.endpoint, "ORV_ENDPOINT (or --endpoint)");
  if (!missing.empty()) {
    *error = "missing credentials in the environment: " + missing;
    return false;
  }
  *out = found;
  return true;
}

std::string RedactSecrets(const std::string& text, const std::vector<std::string>& secrets) {
  std::string shown = text;
  for (const std::string& secret : secrets) ReplaceAll(&shown, secret, "***");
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
