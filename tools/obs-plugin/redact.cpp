/*
 * Replaces the secrets one after another, in the order given, in its own copy of the text, which
 * it then returns.
 */
#include "redact.h"

namespace orvobs {

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  static const std::string kMask = "***";
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), kMask);
      at += kMask.size();
    }
  }
  return text;
}

}  // namespace orvobs
