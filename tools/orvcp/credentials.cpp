#include "credentials.h"

#include <cstdlib>
#include <regex>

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
  static const std::regex kAuthorization(R"((Authorization:\s*)[^\r\n]*)", std::regex::icase);
  static const std::regex kUrlSignature(R"(((Signature|security-token|OSSAccessKeyId)=)[^&\s"]*)",
                                        std::regex::icase);
  shown = std::regex_replace(shown, kAuthorization, "$1***");
  shown = std::regex_replace(shown, kUrlSignature, "$1***");
  if (shown.size() > kMaxShownText) shown = "..." + shown.substr(shown.size() - kMaxShownText);
  return shown;
}

}  // namespace orvcp
