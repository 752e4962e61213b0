/*
 * Works out what a request addresses and whether it may go on, without touching its body. admit()
 * drives the steps: resolveTarget fills bucket, key and query, operationName maps those and the
 * method to a call name, and authentication, bucket and key checks follow. The first failure is
 * returned, and each step relies on context fields set by the ones before it.
 */
#include "request_context.h"

#include <cerrno>

#include "auth.h"
#include "file_util.h"
#include "http_text.h"

namespace orvserver {
namespace {

// Addressing: bucket from the Host when it names one, else from the path.
OssError resolveTarget(const ServerOptions& options, const httplib::Request& req, RequestContext* c) {
  std::string target = req.target;
  // The query is split off before decoding, so a %3F inside a key stays part of the path.
  size_t qmark = target.find('?');
  std::string rawPath = target.substr(0, qmark);
  if (qmark != std::string::npos && !parseQuery(target.substr(qmark + 1), &c->query))
    return ossError(400, "InvalidURI", "Could not parse the query string.");
  std::string path;
  if (!percentDecode(rawPath, &path) || path.empty() || path[0] != '/')
    return ossError(400, "InvalidURI", "Could not parse the request path.");

  std::string host = lower(req.get_header_value("Host"));
  std::string hostName = host;
  // A bracketed IPv6 host has colons of its own, so the port is cut at the bracket: [::1]:9000
  // becomes ::1.
  if (!hostName.empty() && hostName[0] == '[') {
    size_t close = hostName.find(']');
    hostName = hostName.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    size_t colon = hostName.rfind(':');
    if (colon != std::string::npos) hostName = hostName.substr(0, colon);
  }
  c->hostId = hostName.empty() ? options.listenHost : hostName;
  std::string hostBucket;
  std::string domain = lower(options.domain);
  bool own = hostName.empty() || hostName == "localhost" || hostName == lower(options.listenHost) ||
             isIpLiteral(hostName) || (!domain.empty() && hostName == domain);
  if (!own) {
    // With domain oss.test, photos.oss.test gives bucket photos. The dot in the comparison keeps
    // myoss.test from matching; it falls to the next branch and gives myoss.
    if (!domain.empty() && hostName.size() > domain.size() + 1 &&
        hostName.compare(hostName.size() - domain.size() - 1, std::string::npos, "." + domain) == 0) {
      hostBucket = hostName.substr(0, hostName.size() - domain.size() - 1);
    } else if (hostName.find('.') != std::string::npos) {
      hostBucket = hostName.substr(0, hostName.find('.'));
    }
  }
  if (!hostBucket.empty()) {
    c->bucket = hostBucket;
    c->key = path.substr(1);
  } else {
    // /photos/a/b.jpg gives bucket photos and key a/b.jpg, while /photos and /photos/ both leave
    // the key empty and so become bucket calls.
    size_t slash = path.find('/', 1);
    c->bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    c->key = slash == std::string::npos ? "" : path.substr(slash + 1);
  }
  return {};
}

}  // namespace

std::string operationName(const std::string& method, const RequestContext& c) {
  bool object = !c.key.empty();
  if (c.bucket.empty()) return method == "GET" ? "ListBuckets" : "Unsupported";
  if (method == "PUT") {
    if (!object) return "PutBucket";
    // Either parameter alone is enough, so an incomplete part request is not taken for a PutObject
    // on the same key.
    if (c.has("uploadId") || c.has("partNumber")) return "UploadPart";
    return "PutObject";
  }
  if (method == "GET") {
    if (!object && c.has("bucketInfo")) return "GetBucketInfo";
    if (!object) return c.has("uploads") ? "ListMultipartUploads" : "ListObjects";
    // Order matters when a query carries both names: uploadId wins over objectMeta.
    if (c.has("uploadId")) return "ListParts";
    if (c.has("objectMeta")) return "GetObjectMeta";
    return "GetObject";
  }
  if (method == "HEAD") return object ? "HeadObject" : "GetBucketInfo";
  if (method == "POST") {
    if (object && c.has("uploads")) return "InitiateMultipartUpload";
    if (object && c.has("uploadId")) return "CompleteMultipartUpload";
    return "Unsupported";
  }
  if (method == "DELETE") {
    if (!object) return "DeleteBucket";
    if (c.has("uploadId")) return "AbortMultipartUpload";
    return "DeleteObject";
  }
  return "Unsupported";
}

OssError admit(ServerState& server, const httplib::Request& req, RequestContext* c) {
  c->requestId = randomHex(12);
  c->isHead = req.method == "HEAD";
  OssError e = resolveTarget(server.options, req, c);
  // The name is set on failure too, because callers count the request by op before they look at
  // the error.
  c->op = e.ok() ? operationName(req.method, *c) : "Invalid";
  if (!e.ok()) return e;
  if (c->has("partNumber")) {
    std::string pn = c->param("partNumber");
    // Five digits fit an int, so std::stoi cannot throw. Any other value leaves partNumber at 0
    // without an error here.
    if (pn.size() <= 5 && !pn.empty() && pn.find_first_not_of("0123456789") == std::string::npos)
      c->partNumber = std::stoi(pn);
  }
  e = authenticate(req, c->bucket, c->key, c->query, server.credentials);
  if (!e.ok()) return e;
  if (c->op == "Unsupported")
    return ossError(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
  // ListBuckets names no bucket, and PutBucket may name one that does not exist yet.
  if (c->op == "ListBuckets" || c->op == "PutBucket") return {};
  // A refused link shows only as ELOOP in errno, so a value left by an earlier call must not be
  // mistaken for it.
  errno = 0;
  if (!server.storage.bucketExists(c->bucket)) {
    if (errno == ELOOP) return linkRefused();
    OssError nb = ossError(404, "NoSuchBucket", msg::kNoSuchBucket);
    nb.extras.emplace_back("BucketName", c->bucket);
    return nb;
  }
  if (!c->key.empty()) {
    std::string problem = Storage::keyProblem(c->key);
    if (!problem.empty()) return ossError(400, "InvalidObjectName", problem);
  }
  return {};
}

}  // namespace orvserver
