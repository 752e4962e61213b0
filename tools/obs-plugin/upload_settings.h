// The plugin's settings file: where recordings go, with which credentials,
// how fast and in how many parallel parts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace orvobs {

enum class LimitScope {
  kTotal,          // limitSpeed is shared by all threads of an upload
  kPerConnection,  // each thread (each HTTP request) may use limitSpeed
};

enum class UploadMode {
  kAfterStop,  // the whole file once the recording has stopped
  kLive,       // while OBS writes it, complete moments after the stop
};

struct UploadSettings {
  std::string endpoint;
  std::string bucket;
  std::string keyTemplate;  // see object_key.h
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string securityToken;
  // A program and its arguments that prints fresh credentials; run without a
  // shell (credentials_command.h). When set, it replaces the three above.
  std::string credentialsCommand;
  int32_t credentialsTimeoutS = 10;
  int64_t limitSpeed = 0;  // KiB/s; 0 = no limit
  LimitScope limitScope = LimitScope::kTotal;
  UploadMode mode = UploadMode::kAfterStop;
  int32_t threads = 3;
  int64_t partSize = 8388608;
};

inline constexpr const char kDefaultKeyTemplate[] = "recordings/{date}/{file}";
inline constexpr size_t kMaxSettingsBytes = 64 * 1024;
inline constexpr int32_t kMaxThreads = 64;
inline constexpr int64_t kMinPartSize = 102400;                    // the service's smallest part but the last
inline constexpr int64_t kMaxPartSize = 5LL * 1024 * 1024 * 1024;  // its largest
inline constexpr int32_t kMaxCredentialsTimeoutS = 120;

// The rate the library is given: it limits every HTTP request on its own,
// so a total is shared out over the threads of every upload that runs (a
// live one beside one after a stop, or two files of a split recording), at
// least 1 KiB/s each.
int64_t PerConnectionLimit(const UploadSettings& settings, int32_t uploads = 1);

// Returns the value of an environment variable, or null.
using EnvLookup = std::function<const char*(const char* name)>;

// The document as written: names, types and ranges checked, nothing
// required, nothing taken from the environment (what the dialog edits).
// Errors are one line that never quotes a value, so they cannot carry a
// secret.
bool ParseSettingsDocument(const std::string& text, UploadSettings* out, std::string* error);
std::string FormatSettingsDocument(const UploadSettings& settings);

// Ready to upload: endpoint and bucket given, and either a credentials
// command or the three fixed credentials, those missing from the document
// taken from OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET and OSS_SESSION_TOKEN.
bool CompleteUploadSettings(const EnvLookup& env, UploadSettings* settings, std::string* error);

// ParseSettingsDocument, then CompleteUploadSettings.
bool ParseUploadSettings(const std::string& text, const EnvLookup& env, UploadSettings* out,
                         std::string* error);

// Reads the file (at most kMaxSettingsBytes). *missing tells a file that is
// not there from one that is broken.
bool LoadSettingsDocument(const std::string& path, UploadSettings* out, bool* missing, std::string* error);
bool LoadUploadSettings(const std::string& path, const EnvLookup& env, UploadSettings* out,
                        std::string* error);

// Written atomically and readable by this user only: it holds the secret.
bool SaveSettingsDocument(const std::string& path, const UploadSettings& settings, std::string* error);

}  // namespace orvobs
