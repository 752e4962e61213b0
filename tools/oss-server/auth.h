// Who sent a request: header signature V1 or a signed URL, security token,
// expiry and clock skew, each refusal with its own OSS code.
#pragma once

#include <httplib.h>

#include <map>
#include <string>

#include "credentials.h"
#include "oss_error.h"

namespace orvserver {

// bucket and key as addressed (key decoded), query decoded. OK when the
// request is signed by a known key with the right token in time.
OssError authenticate(const httplib::Request& req, const std::string& bucket, const std::string& key,
                      const std::multimap<std::string, std::string>& query,
                      const CredentialStore& credentials);

}  // namespace orvserver
