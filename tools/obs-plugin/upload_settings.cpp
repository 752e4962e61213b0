/*
 * Reads, checks, completes and writes the upload settings, and works out the rate limit per
 * connection. Parsing checks the document alone and fills in defaults; completing then demands
 * what an upload needs and takes missing credentials from the environment. ParseUploadSettings and
 * LoadUploadSettings run both steps in that order, while LoadSettingsDocument stops after the
 * first. These functions hand a result to the caller only once every step has succeeded.
 */
#include "upload_settings.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "credentials_command.h"
#include "object_key.h"
#include "owner_only_file.h"

namespace orvobs {
namespace {

using nlohmann::json;

// A name missing here makes the parser refuse the whole document, so a new setting has to be added
// here as well as to the parser and to FormatSettingsDocument.
constexpr const char* kKnownNames[] = {
    "endpoint",   "bucket",     "objectKey", "accessKeyId", "accessKeySecret",    "securityToken",
    "limitSpeed", "limitScope", "threads",   "partSize",    "credentialsCommand", "credentialsTimeout",
    "uploadMode"};

// An absent setting succeeds and leaves *out at the default the caller put there.
bool ReadText(const json& doc, const char* name, std::string* out, std::string* error) {
  auto it = doc.find(name);
  if (it == doc.end()) return true;
  if (!it->is_string()) {
    *error = std::string("setting \"") + name + "\" must be a string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool ReadNumber(const json& doc, const char* name, int64_t low, int64_t high, int64_t* out,
                std::string* error) {
  auto it = doc.find(name);
  if (it == doc.end()) return true;
  // The order matters: the type is tested before get, which throws on a value such as a string.
  // The unsigned test comes before the signed reads, since 18446744073709551615 would otherwise be
  // read as -1.
  bool inRange = it->is_number_integer() &&
                 !(it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) &&
                 it->get<int64_t>() >= low && it->get<int64_t>() <= high;
  if (!inRange) {
    *error = std::string("setting \"") + name + "\" must be a whole number from " + std::to_string(low) +
             " to " + std::to_string(high);
    return false;
  }
  *out = it->get<int64_t>();
  return true;
}

bool Require(const std::string& value, const char* name, std::string* error) {
  if (!value.empty()) return true;
  *error = std::string("setting \"") + name + "\" is missing or empty";
  return false;
}

// A credential from the file wins; an absent one comes from the environment.
bool FillCredential(const char* name, const char* envName, const EnvLookup& env, std::string* value,
                    std::string* error) {
  // An empty EnvLookup means no environment to ask; calling it would throw. An empty string in the
  // document or in the environment counts as absent.
  if (value->empty() && env) {
    const char* fromEnv = env(envName);
    if (fromEnv != nullptr) *value = fromEnv;
  }
  if (value->empty()) {
    *error = std::string("no \"") + name + "\" in the settings and " + envName + " is not set";
    return false;
  }
  return true;
}

}  // namespace

// Example: 1000 KiB/s in total with 3 threads and 2 uploads is 1000 / 6 = 166 for each connection.
// Rounding down keeps the sum, 996, within the total.
int64_t PerConnectionLimit(const UploadSettings& settings, int32_t uploads) {
  if (settings.limitSpeed <= 0) return 0;
  if (settings.limitScope == LimitScope::kPerConnection) return settings.limitSpeed;
  // Thread and upload counts below 1 count as 1, so the division below cannot be by zero. The
  // product is taken in 64 bits.
  int64_t connections =
      static_cast<int64_t>(std::max<int32_t>(settings.threads, 1)) * std::max<int32_t>(uploads, 1);
  int64_t share = settings.limitSpeed / connections;
  // A limit of 2 over 6 connections divides to 0, which would mean no limit at all; it is raised
  // to 1, even though the sum then exceeds the total.
  return std::max<int64_t>(share, 1);
}

// Works on a local copy, so *out is untouched on failure. Unknown names are refused before any
// value is read, which makes a misspelt setting an error instead of a silently used default.
bool ParseSettingsDocument(const std::string& text, UploadSettings* out, std::string* error) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *error = "the settings are not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    *error = "the settings must be one JSON object";
    return false;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    bool known = false;
    for (const char* name : kKnownNames) known = known || it.key() == name;
    if (!known) {
      // Key names are ours, not the user's secrets, but a very long one is
      // still cut so the line stays one line.
      *error = "unknown setting \"" + it.key().substr(0, 40) + "\"";
      return false;
    }
  }
  UploadSettings s;
  s.keyTemplate = kDefaultKeyTemplate;
  // ReadNumber writes 64-bit values, so these two 32-bit settings pass through locals. Their upper
  // bounds, 64 and 120, make the narrowing at the end lossless.
  int64_t threads = s.threads;
  int64_t timeout = s.credentialsTimeoutS;
  std::string scope = "total";
  std::string mode = "afterStop";
  // The chain stops at the first failure, so *error describes that one. CheckKeyTemplate has to
  // follow the read of "objectKey"; with none given it checks the default template.
  if (!ReadText(doc, "endpoint", &s.endpoint, error) || !ReadText(doc, "bucket", &s.bucket, error) ||
      !ReadText(doc, "objectKey", &s.keyTemplate, error) || !CheckKeyTemplate(s.keyTemplate, error) ||
      !ReadText(doc, "accessKeyId", &s.accessKeyId, error) ||
      !ReadText(doc, "accessKeySecret", &s.accessKeySecret, error) ||
      !ReadText(doc, "securityToken", &s.securityToken, error) ||
      !ReadText(doc, "credentialsCommand", &s.credentialsCommand, error) ||
      !ReadNumber(doc, "credentialsTimeout", 1, kMaxCredentialsTimeoutS, &timeout, error) ||
      !ReadNumber(doc, "limitSpeed", 0, INT32_MAX, &s.limitSpeed, error) ||
      !ReadText(doc, "limitScope", &scope, error) || !ReadText(doc, "uploadMode", &mode, error) ||
      !ReadNumber(doc, "threads", 1, kMaxThreads, &threads, error) ||
      !ReadNumber(doc, "partSize", kMinPartSize, kMaxPartSize, &s.partSize, error)) {
    return false;
  }
  if (scope == "total") {
    s.limitScope = LimitScope::kTotal;
  } else if (scope == "connection") {
    s.limitScope = LimitScope::kPerConnection;
  } else {
    *error = "setting \"limitScope\" must be \"total\" or \"connection\"";
    return false;
  }
  if (mode == "afterStop") {
    s.mode = UploadMode::kAfterStop;
  } else if (mode == "live") {
    s.mode = UploadMode::kLive;
  } else {
    *error = "setting \"uploadMode\" must be \"afterStop\" or \"live\"";
    return false;
  }
  // The split arguments are thrown away: splitting here only makes a malformed command line fail
  // when the settings are read instead of when credentials are first needed.
  std::vector<std::string> argv;
  if (!s.credentialsCommand.empty() && !SplitCommandLine(s.credentialsCommand, &argv, error)) {
    *error = "setting \"credentialsCommand\": " + *error;
    return false;
  }
  s.threads = static_cast<int32_t>(threads);
  s.credentialsTimeoutS = static_cast<int32_t>(timeout);
  *out = s;
  return true;
}

// Numbers and choices are written even at their defaults, and the words for scope and mode must be
// exactly those ParseSettingsDocument accepts.
std::string FormatSettingsDocument(const UploadSettings& s) {
  json doc = {{"endpoint", s.endpoint},
              {"bucket", s.bucket},
              {"objectKey", s.keyTemplate},
              {"limitSpeed", s.limitSpeed},
              {"limitScope", s.limitScope == LimitScope::kTotal ? "total" : "connection"},
              {"uploadMode", s.mode == UploadMode::kLive ? "live" : "afterStop"},
              {"threads", s.threads},
              {"partSize", s.partSize},
              {"credentialsTimeout", s.credentialsTimeoutS}};
  // Empty credentials stay out, so the environment can still supply them.
  const std::pair<const char*, const std::string*> optional[] = {
      {"accessKeyId", &s.accessKeyId},
      {"accessKeySecret", &s.accessKeySecret},
      {"securityToken", &s.securityToken},
      {"credentialsCommand", &s.credentialsCommand}};
  for (const auto& [name, value] : optional)
    if (!value->empty()) doc[name] = *value;
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// Fills *s in place, so after a failure some credentials may already be set; the callers here pass
// a local copy and drop it then.
bool CompleteUploadSettings(const EnvLookup& env, UploadSettings* s, std::string* error) {
  if (!Require(s->endpoint, "endpoint", error) || !Require(s->bucket, "bucket", error)) return false;
  // The command supplies the credentials at upload time, so neither the fixed ones nor the
  // environment are consulted.
  if (!s->credentialsCommand.empty()) return true;
  return FillCredential("accessKeyId", "OSS_ACCESS_KEY_ID", env, &s->accessKeyId, error) &&
         FillCredential("accessKeySecret", "OSS_ACCESS_KEY_SECRET", env, &s->accessKeySecret, error) &&
         FillCredential("securityToken", "OSS_SESSION_TOKEN", env, &s->securityToken, error);
}

bool ParseUploadSettings(const std::string& text, const EnvLookup& env, UploadSettings* out,
                         std::string* error) {
  UploadSettings s;
  if (!ParseSettingsDocument(text, &s, error) || !CompleteUploadSettings(env, &s, error)) return false;
  *out = s;
  return true;
}

bool LoadSettingsDocument(const std::string& path, UploadSettings* out, bool* missing, std::string* error) {
  std::string text;
  // A failed read returns the reader's own message and *missing; only parse errors, which do not
  // know the file, get the path put in front.
  if (!ReadSmallFile(path, kMaxSettingsBytes, &text, missing, error)) return false;
  if (!ParseSettingsDocument(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool LoadUploadSettings(const std::string& path, const EnvLookup& env, UploadSettings* out,
                        std::string* error) {
  UploadSettings s;
  bool missing = false;
  // A missing file is a failure here too, since without an endpoint and a bucket nothing can be
  // uploaded. The message already names the file if parsing failed, so only the completion error
  // below adds the path.
  if (!LoadSettingsDocument(path, &s, &missing, error)) return false;
  if (!CompleteUploadSettings(env, &s, error)) {
    *error = path + ": " + *error;
    return false;
  }
  *out = s;
  return true;
}

bool SaveSettingsDocument(const std::string& path, const UploadSettings& settings, std::string* error) {
  return ReplaceOwnerOnlyFile(path, FormatSettingsDocument(settings), error);
}

}  // namespace orvobs
