/*
 * Checks that a request is signed by a known key and returns an empty OssError, or the first
 * refusal met. The signature comes from the Authorization header or, without one, from the query.
 * Then follow the key lookup, the security token, the time and last the signature itself, so a
 * request with several faults gets the code of the earliest check. The string to sign is rebuilt
 * from the request with the same date text the time check used.
 */
#include "auth.h"

#include <cstdlib>
#include <ctime>

#include "signature.h"

namespace orvserver {
namespace {

// 900 seconds; the refusal below reports it as the literal 900000 milliseconds, so the two must
// change together.
constexpr long long kMaxSkewSeconds = 15 * 60;

}  // namespace

OssError authenticate(const httplib::Request& req, const std::string& bucket, const std::string& key,
                      const std::multimap<std::string, std::string>& query,
                      const CredentialStore& credentials) {
  auto has = [&](const char* name) { return query.count(name) != 0; };
  auto param = [&](const char* name) {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  std::string auth = req.get_header_value("Authorization");
  std::string keyId, signature, date;
  bool viaQuery = false;
  if (!auth.empty()) {
    if (!parseAuthorization(auth, &keyId, &signature))
      return ossError(400, "InvalidArgument", "Authorization header is invalid.");
  } else if (has("OSSAccessKeyId") || has("Signature")) {
    if (!has("OSSAccessKeyId") || !has("Signature") || !has("Expires"))
      return ossError(
          403, "AccessDenied",
          "Query-string authentication requires the Signature, Expires and OSSAccessKeyId parameters");
    keyId = param("OSSAccessKeyId");
    signature = param("Signature");
    viaQuery = true;
  } else {
    return ossError(403, "AccessDenied", "You have no right to access this object because of bucket acl.");
  }
  const Credential* cred = credentials.find(keyId);
  if (cred == nullptr) {
    OssError e = ossError(403, "InvalidAccessKeyId", msg::kInvalidAccessKeyId);
    e.extras.emplace_back("OSSAccessKeyId", keyId);
    return e;
  }
  bool headerToken = req.has_header("x-oss-security-token");
  bool queryToken = has("security-token");
  if (headerToken && queryToken)
    return ossError(400, "InvalidArgument",
                    "The security token must be given once, as a header or in the query.");
  std::string token = headerToken ? req.get_header_value("x-oss-security-token") : param("security-token");
  // Entered when either side has a token. A request that brings one for a credential without any
  // is refused by the second test below, which matters for an empty token: two empty strings would
  // compare equal.
  if (!cred->securityToken.empty() || headerToken || queryToken) {
    if (!signaturesEqual(cred->securityToken, token) || cred->securityToken.empty())
      return ossError(403, "InvalidSecurityToken", msg::kInvalidSecurityToken);
  }
  std::time_t now = std::time(nullptr);
  // The expiration second itself is already too late here, while a signed URL is still accepted
  // during its Expires second.
  if (cred->expiration && now >= *cred->expiration)
    return ossError(403, "SecurityTokenExpired", msg::kSecurityTokenExpired);

  if (viaQuery) {
    std::string expires = param("Expires");
    // At most 12 digits and nothing else, so stoll can neither throw nor overflow.
    if (expires.empty() || expires.size() > 12 ||
        expires.find_first_not_of("0123456789") != std::string::npos)
      return ossError(403, "AccessDenied", "Invalid Expires in the signed URL.");
    if (static_cast<std::time_t>(std::stoll(expires)) < now)
      return ossError(403, "AccessDenied", "Request has expired.");
    // Signature V1 puts the Expires text where a header-signed request has its date.
    date = expires;
  } else {
    // x-oss-date wins over Date. The text is kept as received, because the client signed that text
    // and not the parsed time.
    date = req.has_header("x-oss-date") ? req.get_header_value("x-oss-date") : req.get_header_value("Date");
    std::time_t when = 0;
    if (date.empty() || !parseHttpDate(date, &when))
      return ossError(403, "AccessDenied", "OSS authentication requires a valid Date.");
    // The limit holds in both directions: a clock 900 seconds ahead or behind passes, 901 is
    // refused.
    if (std::llabs(static_cast<long long>(when - now)) > kMaxSkewSeconds) {
      OssError e = ossError(403, "RequestTimeTooSkewed", msg::kTimeTooSkewed);
      e.extras.emplace_back("RequestTime", date);
      e.extras.emplace_back("ServerTime", formatHttpDate(now));
      e.extras.emplace_back("MaxAllowedSkewMilliseconds", "900000");
      return e;
    }
  }

  SignedRequest sr;
  sr.method = req.method;
  sr.contentMd5 = req.get_header_value("Content-MD5");
  sr.contentType = req.get_header_value("Content-Type");
  sr.date = date;
  for (const auto& [n, v] : req.headers) sr.headers.emplace_back(n, v);
  sr.bucket = bucket;
  sr.key = key;
  for (const auto& [n, v] : query) {
    // The client adds these three around the finished signature, so they cannot be part of what it
    // signed. The other parameters, security-token among them, are handed on to stringToSign.
    if (viaQuery && (n == "OSSAccessKeyId" || n == "Signature" || n == "Expires")) continue;
    sr.query.emplace(n, v);
  }
  std::string toSign = stringToSign(sr);
  if (!signaturesEqual(signV1(cred->secret, toSign), signature)) {
    OssError e = ossError(403, "SignatureDoesNotMatch", msg::kSignatureDoesNotMatch);
    // The token is a credential and the signature half of one: the echo
    // names where the token was, not what it was, and leaves the signature out.
    static const std::string kMask = "****";
    std::string shown = toSign;
    if (!token.empty()) {
      // The search goes on behind the inserted mask; otherwise a token made of asterisks would be
      // found again in the mask and the loop would not end.
      for (size_t p = shown.find(token); p != std::string::npos; p = shown.find(token, p + kMask.size()))
        shown.replace(p, token.size(), kMask);
    }
    e.extras.emplace_back("StringToSign", shown);
    // Made from the masked text, so the hex form does not give the token away either.
    e.extras.emplace_back("StringToSignBytes", hexSpaced(shown));
    e.extras.emplace_back("OSSAccessKeyId", keyId);
    return e;
  }
  return {};
}

// Common first steps; false when the answer is already set.

}  // namespace orvserver
