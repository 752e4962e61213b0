// Masks credentials in text that is about to reach a log line or the
// dialog: the service's messages do not carry them, but an endpoint that
// echoes request headers could.
#pragma once

#include <string>
#include <vector>

namespace orvobs {

// Every occurrence of each non-empty secret becomes "***". The search goes on
// after the inserted mask, so a secret that the mask itself contains ("*",
// "**") is masked once per occurrence and the call always ends.
std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace orvobs
