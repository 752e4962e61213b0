// What orv-oss-server reads from a request before any operation runs: the
// query, percent escapes, the Range header, the Authorization header, dates,
// and the whole signature check. Input: method \x01 key \x01 query \x01
// headers (one "Name: value" a line) \x01 Range \x01 object size, with the
// first byte choosing whether the fuzzer's request is signed properly.
// Only a properly signed request may be admitted.

#include <httplib.h>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "auth.h"
#include "credentials.h"
#include "http_text.h"
#include "range.h"
#include "signature.h"

namespace {

using namespace orvserver;

// Aborts in release builds too, where assert would vanish, and the fuzzer reports the abort as a
// crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Yields one field more than there are separators, so empty input gives one empty field and
// adjacent separators give an empty field between them.
std::vector<std::string> Fields(const uint8_t* data, size_t size, char separator) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (static_cast<char>(data[i]) == separator)
      fields.emplace_back();
    else
      fields.back().push_back(static_cast<char>(data[i]));
  }
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool signProperly = data[0] & 1;
  // Short input is padded with empty fields so that indexes 0 to 5 exist; fields past the sixth
  // are ignored.
  auto fields = Fields(data + 1, size - 1, '\x01');
  while (fields.size() < 6) fields.emplace_back();

  std::multimap<std::string, std::string> query;
  const bool queryOk = parseQuery(fields[2], &query);
  std::string decoded;
  // An escape such as %41 turns three bytes into one, so decoding can never lengthen the text.
  if (percentDecode(fields[1], &decoded)) Check(decoded.size() <= fields[1].size());

  uint64_t objectSize = 0;
  // Nineteen digits at most stay below 2^64, so the sum cannot overflow. Other characters are
  // skipped: "12a3" gives 123.
  for (char c : fields[5].substr(0, 19))
    if (c >= '0' && c <= '9') objectSize = objectSize * 10 + static_cast<uint64_t>(c - '0');
  for (bool standard : {false, true}) {
    const RangePlan plan = planRange(fields[4], objectSize, standard);
    Check(!(plan.partial && plan.unsatisfiable));
    // Both ends are inclusive, so an empty object can have no partial plan.
    if (plan.partial) Check(plan.first <= plan.last && plan.last < objectSize);
  }

  std::string keyId, signature;
  parseAuthorization(fields[3], &keyId, &signature);
  std::time_t when = 0;
  parseHttpDate(fields[3], &when);
  parseRfc3339Utc(fields[3], &when);

  httplib::Request req;
  req.method = fields[0].substr(0, 16);
  size_t start = 0;
  const std::string& headers = fields[3];
  while (start < headers.size()) {
    size_t end = headers.find('\n', start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && colon > 0) {
      const std::string name = line.substr(0, colon);
      // Skips one space after the colon if there is one, so "Range: x" and "Range:x" both give x.
      if (name != "Authorization" || !signProperly)
        req.headers.emplace(name,
                            line.substr(colon + 1 + (line.size() > colon + 1 && line[colon + 1] == ' ')));
    }
    start = end + 1;
  }
  const CredentialStore credentials = CredentialStore::withDefaultKey();
  // A query that failed to parse is left unsigned, even when signing was chosen.
  if (signProperly && queryOk) {
    // The date is replaced before the headers are copied into the signed form, so the signature
    // covers the date the request carries. Authorization is added last, once the text to sign is
    // complete.
    req.headers.erase("Date");
    req.headers.erase("x-oss-date");
    req.headers.emplace("Date", formatHttpDate(std::time(nullptr)));
    SignedRequest sr;
    sr.method = req.method;
    sr.contentMd5 = req.get_header_value("Content-MD5");
    sr.contentType = req.get_header_value("Content-Type");
    sr.date = req.get_header_value("Date");
    for (const auto& [n, v] : req.headers) sr.headers.emplace_back(n, v);
    sr.bucket = "fuzz-bucket";
    sr.key = decoded;
    sr.query = query;
    req.headers.emplace("Authorization", std::string("OSS ") + kDefaultKeyId + ":" +
                                             signV1(kDefaultKeySecret, stringToSign(sr)));
  }
  const OssError verdict = authenticate(req, "fuzz-bucket", decoded, query, credentials);
  // Holds in one direction only: a signed request may still be refused, but then with an error
  // status and a code.
  if (verdict.ok()) Check(signProperly);
  if (!verdict.ok()) Check(verdict.status >= 400 && !verdict.code.empty());
  return 0;
}
