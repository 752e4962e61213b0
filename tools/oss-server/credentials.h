// The key pairs the server accepts, loaded once at start.
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace orvserver {

struct Credential {
  std::string keyId;
  std::string secret;
  std::string securityToken;  // empty: a permanent key that must not carry a token
  std::optional<std::time_t> expiration;
};

// Stands in when no --credentials file is given. Local testing only: anyone
// who reads --help knows it.
inline constexpr const char* kDefaultKeyId = "orv-local-key";
inline constexpr const char* kDefaultKeySecret = "orv-local-secret-for-testing-only";

class CredentialStore {
 public:
  static CredentialStore withDefaultKey();
  // JSON array of {accessKeyId, accessKeySecret, securityToken?, expiration?}.
  // On failure returns false and says why in *error (never quoting a secret).
  bool loadFile(const std::string& path, std::string* error);

  // Accepts one more key (a key id already known is replaced).
  void add(Credential credential) { byId_[credential.keyId] = std::move(credential); }
  const Credential* find(const std::string& keyId) const;
  size_t size() const { return byId_.size(); }

 private:
  std::map<std::string, Credential> byId_;
};

}  // namespace orvserver
