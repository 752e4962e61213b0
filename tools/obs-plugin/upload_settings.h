// The plugin's settings file: where recordings go, with which credentials,
// how fast and in how many parallel parts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvobs {

struct UploadSettings {
  std::string endpoint;
  std::string bucket;
  std::string keyTemplate;  // see object_key.h
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string securityToken;
  int64_t limitSpeed = 0;  // KiB/s; 0 = no limit
  int32_t threads = 3;
  int64_t partSize = 8388608;
};

inline constexpr const char kDefaultKeyTemplate[] = "recordings/{date}/{file}";

// Returns the value of an environment variable, or null.
using EnvLookup = std::function<const char*(const char* name)>;

// Parses a settings document. Credentials missing from it come from
// OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET and OSS_SESSION_TOKEN. On failure
// returns false and puts one line saying what is wrong in *error; the line
// never quotes a value, so it cannot carry a secret.
bool ParseUploadSettings(const std::string& text, const EnvLookup& env, UploadSettings* out,
                         std::string* error);

// Reads the file (at most kMaxSettingsBytes) and parses it.
bool LoadUploadSettings(const std::string& path, const EnvLookup& env, UploadSettings* out,
                        std::string* error);

inline constexpr size_t kMaxSettingsBytes = 64 * 1024;

}  // namespace orvobs
