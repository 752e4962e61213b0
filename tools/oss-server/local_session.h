// The ready-made session key a server started without --credentials hands to
// orvcp and the tasks through a file of shell exports, so a first upload
// needs no credentials file written by hand.
#pragma once

#include <string>

#include "credentials.h"

namespace orvserver {

// The file's name inside --root: not a bucket name, so never a bucket.
inline constexpr const char* kLocalSessionFileName = "credentials.env";

// The session key kept in dir/credentials.env by an earlier start, so that a
// shell that sourced it keeps working after a restart; a new random one when
// there is none or it cannot be read back.
bool loadOrCreateLocalSession(const std::string& dir, Credential* out, std::string* error);

// Writes the key with the endpoint as OSS_* exports, readable by this user
// only, replacing the file in one step.
bool writeLocalSession(const std::string& path, const Credential& credential, const std::string& endpoint,
                       std::string* error);

}  // namespace orvserver
