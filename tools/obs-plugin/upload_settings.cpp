#include "upload_settings.h"

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "object_key.h"

namespace orvobs {
namespace {

using nlohmann::json;

constexpr int64_t kMinPartSize = 102400;                    // the service's smallest part but the last
constexpr int64_t kMaxPartSize = 5LL * 1024 * 1024 * 1024;  // its largest
constexpr int32_t kMaxThreads = 64;

bool ReadText(const json& doc, const char* name, bool required, std::string* out, std::string* error) {
  auto it = doc.find(name);
  if (it == doc.end()) {
    if (required) *error = std::string("setting \"") + name + "\" is missing";
    return !required;
  }
  if (!it->is_string()) {
    *error = std::string("setting \"") + name + "\" must be a string";
    return false;
  }
  *out = it->get<std::string>();
  if (required && out->empty()) {
    *error = std::string("setting \"") + name + "\" is empty";
    return false;
  }
  return true;
}

bool ReadNumber(const json& doc, const char* name, int64_t low, int64_t high, int64_t* out,
                std::string* error) {
  auto it = doc.find(name);
  if (it == doc.end()) return true;
  if (!it->is_number_integer() || it->get<int64_t>() < low || it->get<int64_t>() > high) {
    *error = std::string("setting \"") + name + "\" must be a whole number from " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

// A credential from the file wins; an absent one comes from the environment.
bool ReadCredential(const json& doc, const char* name, const char* envName, const EnvLookup& env,
                    std::string* out, std::string* error) {
  if (!ReadText(doc, name, false, out, error)) return false;
  if (out->empty() && env) {
    const char* value = env(envName);
    if (value != nullptr) *out = value;
  }
  if (out->empty()) {
    *error = std::string("no \"") + name + "\" in the settings and " + envName + " is not set";
    return false;
  }
  return true;
}

}  // namespace

bool ParseUploadSettings(const std::string& text, const EnvLookup& env, UploadSettings* out,
                         std::string* error) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *error = "the settings are not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    *error = "the settings must be one JSON object";
    return false;
  }
  static const char* const kKnown[] = {"endpoint",    "bucket",          "objectKey",
                                       "accessKeyId", "accessKeySecret", "securityToken",
                                       "limitSpeed",  "threads",         "partSize"};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    bool known = false;
    for (const char* name : kKnown) known = known || it.key() == name;
    if (!known) {
      // Key names are ours, not the user's secrets, but a very long one is
      // still cut so the line stays one line.
      *error = "unknown setting \"" + it.key().substr(0, 40) + "\"";
      return false;
    }
  }
  UploadSettings s;
  s.keyTemplate = kDefaultKeyTemplate;
  int64_t threads = s.threads;
  if (!ReadText(doc, "endpoint", true, &s.endpoint, error) ||
      !ReadText(doc, "bucket", true, &s.bucket, error) ||
      !ReadText(doc, "objectKey", false, &s.keyTemplate, error) || !CheckKeyTemplate(s.keyTemplate, error) ||
      !ReadCredential(doc, "accessKeyId", "OSS_ACCESS_KEY_ID", env, &s.accessKeyId, error) ||
      !ReadCredential(doc, "accessKeySecret", "OSS_ACCESS_KEY_SECRET", env, &s.accessKeySecret, error) ||
      !ReadCredential(doc, "securityToken", "OSS_SESSION_TOKEN", env, &s.securityToken, error) ||
      !ReadNumber(doc, "limitSpeed", 0, INT32_MAX, &s.limitSpeed, error) ||
      !ReadNumber(doc, "threads", 1, kMaxThreads, &threads, error) ||
      !ReadNumber(doc, "partSize", kMinPartSize, kMaxPartSize, &s.partSize, error)) {
    return false;
  }
  s.threads = static_cast<int32_t>(threads);
  *out = s;
  return true;
}

bool LoadUploadSettings(const std::string& path, const EnvLookup& env, UploadSettings* out,
                        std::string* error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    *error = "cannot open " + path;
    return false;
  }
  std::string text(kMaxSettingsBytes + 1, '\0');
  size_t n = std::fread(&text[0], 1, text.size(), file.get());
  if (std::ferror(file.get())) {
    *error = "cannot read " + path;
    return false;
  }
  if (n > kMaxSettingsBytes) {
    *error = path + " is larger than 64 KiB";
    return false;
  }
  text.resize(n);
  if (!ParseUploadSettings(text, env, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace orvobs
