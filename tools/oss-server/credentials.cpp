/*
 * Keeps the accepted key pairs in a map by key id, filled with one built-in pair or from a JSON
 * file and read through find. Loading collects entries in a separate map that replaces the current
 * one only after every entry has passed, so a failed load leaves the store as it was.
 */
#include "credentials.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "signature.h"

namespace orvserver {

CredentialStore CredentialStore::withDefaultKey() {
  CredentialStore store;
  store.byId_[kDefaultKeyId] = Credential{kDefaultKeyId, kDefaultKeySecret, "", std::nullopt};
  return store;
}

bool CredentialStore::loadFile(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open credentials file " + path;
    return false;
  }
  // With exceptions off, malformed text yields a discarded value, which the next test catches
  // together with a top level that is not an array. An empty array passes and leaves no keys.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) {
    *error = "credentials file " + path + " is not a JSON array";
    return false;
  }
  std::map<std::string, Credential> loaded;
  for (size_t i = 0; i < doc.size(); ++i) {
    const auto& e = doc[i];
    std::string where = "credentials entry " + std::to_string(i);
    if (!e.is_object() || !e.contains("accessKeyId") || !e["accessKeyId"].is_string() ||
        !e.contains("accessKeySecret") || !e["accessKeySecret"].is_string()) {
      *error = where + ": needs string fields accessKeyId and accessKeySecret";
      return false;
    }
    Credential c;
    c.keyId = e["accessKeyId"].get<std::string>();
    c.secret = e["accessKeySecret"].get<std::string>();
    if (c.keyId.empty() || c.secret.empty()) {
      *error = where + ": accessKeyId and accessKeySecret must not be empty";
      return false;
    }
    if (e.contains("securityToken")) {
      if (!e["securityToken"].is_string()) {
        *error = where + ": securityToken must be a string";
        return false;
      }
      c.securityToken = e["securityToken"].get<std::string>();
    }
    if (e.contains("expiration")) {
      std::time_t t = 0;
      if (!e["expiration"].is_string() || !parseRfc3339Utc(e["expiration"].get<std::string>(), &t)) {
        *error = where + ": expiration must be an RFC 3339 UTC time such as 2030-01-01T00:00:00Z";
        return false;
      }
      c.expiration = t;
    }
    // Assigning to the map would silently keep the last of two entries with the same id, so a
    // repeat fails the whole load.
    if (loaded.count(c.keyId)) {
      *error = where + ": duplicate accessKeyId " + c.keyId;
      return false;
    }
    loaded[c.keyId] = std::move(c);
  }
  byId_ = std::move(loaded);
  return true;
}

// The pointer refers into the map, so it must not be used after a successful loadFile, which
// replaces the entries.
const Credential* CredentialStore::find(const std::string& keyId) const {
  auto it = byId_.find(keyId);
  return it == byId_.end() ? nullptr : &it->second;
}

}  // namespace orvserver
