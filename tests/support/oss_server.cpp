/*
 * Launches an orv-oss-server process with credentials and options chosen by the test, then drives
 * and inspects it over HTTP. Start settles the scheme and the CA setting once, and the later calls
 * build on both through endpoint() and inspectionCa_. Stats and fault calls go unsigned to paths
 * under /_orv/, while the object calls send signed requests made by request(). Problems are
 * recorded as gtest failures and not thrown, so a test runs on with an empty or false result.
 */
#include "oss_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvtest {
namespace {

// The two expiry dates lie far from the present on either side, so which entry has expired does
// not depend on when the tests run. The plain entry has neither token nor expiry.
nlohmann::json defaultCredentials() {
  return nlohmann::json::array({
      {{"accessKeyId", kStsKeyId},
       {"accessKeySecret", kStsKeySecret},
       {"securityToken", kStsToken},
       {"expiration", "2099-01-01T00:00:00Z"}},
      {{"accessKeyId", kPlainKeyId}, {"accessKeySecret", kPlainKeySecret}},
      {{"accessKeyId", kExpiredKeyId},
       {"accessKeySecret", kExpiredKeySecret},
       {"securityToken", kExpiredToken},
       {"expiration", "2000-01-01T00:00:00Z"}},
  });
}

}  // namespace

std::unique_ptr<OssServer> OssServer::Start(ServerOptions opts) {
  nlohmann::json creds = defaultCredentials();
  for (const auto& e : opts.extraCredentials) creds.push_back(e);
  std::vector<std::string> args;
  if (opts.admin) args.push_back("--admin");
  for (const auto& b : opts.buckets) {
    args.push_back("--bucket");
    args.push_back(b);
  }
  for (const auto& a : opts.extraArgs) args.push_back(a);
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<OssServer> s(new OssServer());
  if (!opts.tls.empty()) {
    args.insert(args.end(), {"--tls-cert", opts.tls.cert, "--tls-key", opts.tls.key});
    s->scheme_ = "https";
    // Left empty, this would make httpRequest check against the system's CAs, so a missing caFile
    // has to become kNoTlsCheck explicitly.
    s->inspectionCa_ = opts.caFile.empty() ? kNoTlsCheck : opts.caFile;
  }
  std::string error;
  s->process_ = ServerProcess::Start(creds, args, &error);
  if (!s->process_) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return s;
}

OssServer::~OssServer() {
  // process_ is null when Start gave up, since the half-built object is destroyed on that path
  // too.
  if (process_ && !process_->stop()) ADD_FAILURE() << "orv-oss-server did not stop within 5 s of being asked";
}

nlohmann::json OssServer::stats() const {
  HttpResult r = httpRequest("GET", endpoint() + "/_orv/stats", {}, "", inspectionCa_);
  // With exceptions off, a body that is not JSON, such as an empty one, gives a discarded value
  // that the next check catches.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || j.is_discarded()) {
    ADD_FAILURE() << "stats request failed: " << r.status << " " << r.error;
    return nlohmann::json::object();
  }
  return j;
}

void OssServer::resetStats() {
  HttpResult r = httpRequest("POST", endpoint() + "/_orv/stats/reset", {}, "", inspectionCa_);
  if (r.status != 200) ADD_FAILURE() << "stats reset failed: " << r.status << " " << r.error;
}

void OssServer::addFault(const nlohmann::json& fault) {
  HttpResult r = httpRequest("POST", endpoint() + "/_orv/faults", {"Content-Type: application/json"},
                             fault.dump(), inspectionCa_);
  if (r.status != 200) ADD_FAILURE() << "fault refused: " << r.status << " " << r.body << r.error;
}

void OssServer::clearFaults() {
  HttpResult r = httpRequest("DELETE", endpoint() + "/_orv/faults", {}, "", inspectionCa_);
  if (r.status != 200) ADD_FAILURE() << "clearing faults failed: " << r.status << " " << r.error;
}

OssRequest OssServer::request(const std::string& method, const std::string& bucket,
                              const std::string& key) const {
  OssRequest r;
  r.endpoint = endpoint();
  r.method = method;
  r.bucket = bucket;
  r.key = key;
  r.keyId = kStsKeyId;
  r.secret = kStsKeySecret;
  r.token = kStsToken;
  r.caFile = inspectionCa_;
  return r;
}

std::string OssServer::objectBytes(const std::string& bucket, const std::string& key) const {
  HttpResult r = ossRequest(request("GET", bucket, key));
  if (r.status != 200) {
    ADD_FAILURE() << "GET " << bucket << "/" << key << " answered " << r.status << " " << r.errorCode()
                  << r.error;
    return "";
  }
  return r.body;
}

bool OssServer::objectExists(const std::string& bucket, const std::string& key) const {
  HttpResult r = ossRequest(request("HEAD", bucket, key));
  // 404 is a normal answer here. Anything else, say 403 or 0 for a failed exchange, fails the test
  // and also returns false.
  if (r.status != 200 && r.status != 404)
    ADD_FAILURE() << "HEAD " << bucket << "/" << key << " answered " << r.status;
  return r.status == 200;
}

void OssServer::putObject(const std::string& bucket, const std::string& key, const std::string& bytes) const {
  OssRequest req = request("PUT", bucket, key);
  req.body = bytes;
  HttpResult r = ossRequest(req);
  if (r.status != 200)
    ADD_FAILURE() << "PUT " << bucket << "/" << key << " answered " << r.status << " " << r.errorCode()
                  << r.error;
}

}  // namespace orvtest
