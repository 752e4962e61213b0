#include "server.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "auth.h"
#include "body_sink.h"
#include "checksum.h"
#include "connection_pool.h"
#include "connections.h"
#include "credentials.h"
#include "faults.h"
#include "file_util.h"
#include "http_text.h"
#include "multipart.h"
#include "oss_error.h"
#include "pacer.h"
#include "range.h"
#include "signature.h"
#include "stats.h"
#include "storage.h"

namespace orvserver {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMaxPutSize = 5ULL << 30;
constexpr size_t kReadChunk = 256 << 10;
constexpr size_t kMaxXmlBody = 4 << 20;
// Larger unread bodies cost more to skip than a new connection.
constexpr uint64_t kMaxDrain = 16 << 20;
// A hold that never fills lets its requests go after this, so a test that
// miscounts fails instead of hanging.
constexpr std::chrono::milliseconds kMaxHold{30000};

// What one request is about, worked out before any operation runs.
struct RequestContext {
  std::string requestId;
  std::string op;
  std::string bucket;
  std::string key;
  std::string hostId;
  std::multimap<std::string, std::string> query;
  bool isHead = false;
  int partNumber = 0;
  std::optional<FaultAction> fault;
  // Counts an UploadPart as concurrent from the moment it is accepted, stalls included.
  struct PartGauge {
    Stats* stats;
    explicit PartGauge(Stats* s) : stats(s) { stats->uploadPartStarted(); }
    ~PartGauge() { stats->uploadPartFinished(); }
    PartGauge(const PartGauge&) = delete;
    PartGauge& operator=(const PartGauge&) = delete;
  };
  std::optional<PartGauge> partGauge;

  bool has(const std::string& name) const { return query.count(name) != 0; }
  std::string param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  }
};

std::string operationName(const std::string& method, const RequestContext& c) {
  bool object = !c.key.empty();
  if (c.bucket.empty()) return method == "GET" ? "ListBuckets" : "Unsupported";
  if (method == "PUT") {
    if (!object) return "PutBucket";
    if (c.has("uploadId") || c.has("partNumber")) return "UploadPart";
    return "PutObject";
  }
  if (method == "GET") {
    if (!object) return c.has("uploads") ? "ListMultipartUploads" : "ListObjects";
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

}  // namespace

struct OssServer::Impl {
  explicit Impl(ServerOptions o)
      : options(std::move(o)), storage(options.root, options.syncWrites), uploads(storage) {}

  ServerOptions options;
  Storage storage;
  MultipartStore uploads;
  CredentialStore credentials;
  FaultTable faults;
  Stats stats;
  httplib::Server http;
  std::atomic<bool> stopping{false};
  int port = 0;

  // ---- plumbing -------------------------------------------------------------

  void sendError(const httplib::Request& req, httplib::Response& res, const RequestContext& c,
                 const OssError& e) {
    res.status = e.status;
    if (c.isHead || req.method == "HEAD") {
      res.set_header("x-oss-err-code", e.code);
      return;
    }
    std::string body = std::string(kXmlHead) + "<Error>" + xmlElem("Code", e.code) +
                       xmlElem("Message", e.message) + xmlElem("RequestId", c.requestId) +
                       xmlElem("HostId", c.hostId);
    for (const auto& [n, v] : e.extras) body += xmlElem(n, v);
    body += "</Error>\n";
    res.set_content(body, "application/xml");
    if (options.verbose) std::cerr << "  -> " << e.status << " " << e.code << "\n";
  }

  void sendXml(httplib::Response& res, const std::string& body) {
    res.status = 200;
    res.set_content(std::string(kXmlHead) + body, "application/xml");
  }

  // Addressing: bucket from the Host when it names one, else from the path.
  OssError resolveTarget(const httplib::Request& req, RequestContext* c) {
    std::string target = req.target;
    size_t qmark = target.find('?');
    std::string rawPath = target.substr(0, qmark);
    if (qmark != std::string::npos && !parseQuery(target.substr(qmark + 1), &c->query))
      return ossError(400, "InvalidURI", "Could not parse the query string.");
    std::string path;
    if (!percentDecode(rawPath, &path) || path.empty() || path[0] != '/')
      return ossError(400, "InvalidURI", "Could not parse the request path.");

    std::string host = lower(req.get_header_value("Host"));
    std::string hostName = host;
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
      size_t slash = path.find('/', 1);
      c->bucket = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      c->key = slash == std::string::npos ? "" : path.substr(slash + 1);
    }
    return {};
  }

  // Checks that need no body: addressing, credentials, bucket, key.
  OssError admit(const httplib::Request& req, RequestContext* c) {
    c->requestId = randomHex(12);
    c->isHead = req.method == "HEAD";
    OssError e = resolveTarget(req, c);
    c->op = e.ok() ? operationName(req.method, *c) : "Invalid";
    if (!e.ok()) return e;
    if (c->has("partNumber")) {
      std::string pn = c->param("partNumber");
      if (pn.size() <= 5 && !pn.empty() && pn.find_first_not_of("0123456789") == std::string::npos)
        c->partNumber = std::stoi(pn);
    }
    e = authenticate(req, c->bucket, c->key, c->query, credentials);
    if (!e.ok()) return e;
    if (c->op == "Unsupported")
      return ossError(405, "MethodNotAllowed", "The specified method is not allowed against this resource.");
    if (c->op == "ListBuckets" || c->op == "PutBucket") return {};
    if (!storage.bucketExists(c->bucket)) {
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

  void setCommonHeaders(const httplib::Request& req, httplib::Response& res, const RequestContext& c) {
    res.set_header("x-oss-request-id", c.requestId);
    res.set_header("Server", "AliyunOSS");
    res.set_header("Date", formatHttpDate(std::time(nullptr)));
    // httplib parsed Range itself; the operations read the header directly.
    const_cast<httplib::Request&>(req).ranges.clear();
  }

  // Answers "Expect: 100-continue": a request that will be refused anyway is
  // refused before the client sends its body.
  int expectContinue(const httplib::Request& req, httplib::Response& res) {
    RequestContext c;
    OssError e = admit(req, &c);
    if (e.ok()) return 100;
    setCommonHeaders(req, res, c);
    stats.countRequest(c.op);
    sendError(req, res, c, e);
    // httplib writes this early answer without a length and keeps the
    // connection; the length lets the client finish reading, the close tells
    // it not to reuse a connection whose body was never sent.
    res.set_header("Content-Length", std::to_string(res.body.size()));
    res.set_header("Connection", "close");
    return e.status;
  }

  // Common first steps; false when the answer is already set.
  bool prepare(const httplib::Request& req, httplib::Response& res, RequestContext* c) {
    OssError e = admit(req, c);
    setCommonHeaders(req, res, *c);
    stats.countRequest(c->op);
    if (options.verbose) {
      std::cerr << req.method << " " << req.path << " op=" << c->op << " bucket=" << c->bucket << "\n";
    }
    if (!e.ok()) return sendError(req, res, *c, e), false;
    if (c->op == "UploadPart") c->partGauge.emplace(&stats);
    c->fault = faults.match(c->op, c->bucket, c->key, c->partNumber);
    if (c->fault) {
      const FaultAction& f = *c->fault;
      waitMs(f.stallMs);
      if (f.hold) f.hold->wait(stopping, kMaxHold);
      if (f.status != 0 && f.dropAfterRequestBytes < 0) {
        sendError(req, res, *c, ossError(f.status, f.code, f.message));
        return false;
      }
    }
    return true;
  }

  void waitMs(int64_t ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping && Clock::now() < until) {
      auto left = until - Clock::now();
      std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
  }

  // Streams the request body into a temp file while hashing it. On failure
  // sets *error; a dropped connection leaves *dropped true and no answer.
  struct BodyResult {
    uint64_t size = 0;
    std::string md5Raw;
    uint64_t crc64 = 0;
    bool dropped = false;
    bool readFailed = false;
    bool writeFailed = false;
  };

  BodyResult receiveBody(const httplib::Request& req, const httplib::ContentReader& reader, TempFile& file,
                         const RequestContext& c) {
    BodyResult r;
    BodySink sink(file);
    int64_t dropAt = c.fault ? c.fault->dropAfterRequestBytes : -1;
    Pacer pacer(c.fault ? c.fault->throttleBytesPerSecond : 0);
    bool ok = reader([&](const char* data, size_t len) {
      if (dropAt >= 0 && sink.size() + len >= static_cast<uint64_t>(dropAt)) {
        r.dropped = true;
        return false;
      }
      stats.addBytesIn(len);
      if (!sink.append(data, len)) {
        r.writeFailed = true;
        return false;
      }
      pacer.account(len, stopping);
      return !stopping.load();
    });
    if (!sink.finish()) r.writeFailed = true;
    // A zero-length body is dropped at once when asked for at 0 bytes.
    if (ok && dropAt == 0) r.dropped = true;
    if (r.dropped) {
      dropConnection(req.remote_addr, req.remote_port);
      return r;
    }
    if (!ok && !r.writeFailed) r.readFailed = true;
    r.size = sink.size();
    r.md5Raw = sink.md5Raw();
    r.crc64 = sink.crc64();
    return r;
  }

  std::optional<OssError> checkBodyHeaders(const httplib::Request& req, uint64_t limit) {
    bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (!req.has_header("Content-Length") && !chunked)
      return ossError(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
    if (req.has_header("Content-Length")) {
      std::string len = req.get_header_value("Content-Length");
      if (len.empty() || len.size() > 19 || len.find_first_not_of("0123456789") != std::string::npos)
        return ossError(400, "InvalidArgument", "Content-Length is invalid.");
      if (std::stoull(len) > limit)
        return ossError(400, "InvalidArgument", "Your proposed upload exceeds the maximum allowed size.");
    }
    return std::nullopt;
  }

  static std::map<std::string, std::string> userMetaOf(const httplib::Request& req) {
    std::map<std::string, std::string> m;
    for (const auto& [n, v] : req.headers) {
      std::string l = lower(n);
      if (l.compare(0, 11, "x-oss-meta-") == 0) m[l] = v;
    }
    return m;
  }

  // Answers after the body was read: a body that did not fully arrive or
  // could not be stored, then what the client claimed about it. `what` names
  // the thing stored ("object", "part") in the storage failure message.
  std::optional<OssError> verifyBody(const httplib::Request& req, const BodyResult& body, const char* what) {
    if (body.readFailed)
      return ossError(400, "RequestTimeout",
                      "Your socket connection to the server was not read from or written to within "
                      "the timeout period. Idle connections will be closed.");
    if (body.writeFailed) return ossError(500, "InternalError", std::string("Cannot store the ") + what + ".");
    if (req.has_header("Content-MD5")) {
      std::string claimed;
      if (!base64Decode(req.get_header_value("Content-MD5"), &claimed) || claimed != body.md5Raw)
        return ossError(400, "InvalidDigest", msg::kInvalidDigest);
    }
    if (req.has_header("x-oss-hash-crc64ecma")) {
      if (req.get_header_value("x-oss-hash-crc64ecma") != std::to_string(body.crc64))
        return ossError(400, "InvalidCRC64", msg::kInvalidCrc);
    }
    return std::nullopt;
  }

  // ---- operations -----------------------------------------------------------

  void putObject(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                 RequestContext& c) {
    if (auto e = checkBodyHeaders(req, kMaxPutSize)) return sendError(req, res, c, *e);
    if (lower(req.get_header_value("x-oss-forbid-overwrite")) == "true" && storage.exists(c.bucket, c.key))
      return sendError(req, res, c,
                       ossError(409, "FileAlreadyExists",
                                "The object you specified already exists and can not be overwritten."));
    if (!makeDirs(storage.tempDir(c.bucket)))
      return sendError(req, res, c, ossError(500, "InternalError", "Cannot store the object."));
    TempFile file = TempFile::create(storage.tempDir(c.bucket));
    if (!file.valid())
      return sendError(req, res, c, ossError(500, "InternalError", "Cannot store the object."));
    BodyResult body = receiveBody(req, reader, file, c);
    if (body.dropped) return;
    if (auto e = verifyBody(req, body, "object")) return sendError(req, res, c, *e);
    if (c.fault && c.fault->status != 0)
      return sendError(req, res, c, ossError(c.fault->status, c.fault->code, c.fault->message));
    ObjectMeta meta;
    meta.key = c.key;
    meta.size = body.size;
    meta.etag = "\"" + hexUpper(body.md5Raw) + "\"";
    meta.crc64 = body.crc64;
    meta.contentMd5 = base64Encode(body.md5Raw);
    meta.contentType =
        req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/octet-stream";
    meta.objectType = "Normal";
    meta.lastModified = std::time(nullptr);
    meta.userMeta = userMetaOf(req);
    if (!storage.commit(c.bucket, file, meta))
      return sendError(req, res, c, ossError(500, "InternalError", "Cannot store the object."));
    res.status = 200;
    res.set_header("ETag", meta.etag);
    res.set_header("x-oss-hash-crc64ecma", std::to_string(meta.crc64));
    res.set_header("Content-MD5", meta.contentMd5);
  }

  void setObjectHeaders(httplib::Response& res, const ObjectMeta& m) {
    res.set_header("ETag", m.etag);
    res.set_header("Last-Modified", formatHttpDate(m.lastModified));
    res.set_header("x-oss-hash-crc64ecma", std::to_string(m.crc64));
    res.set_header("x-oss-object-type", m.objectType);
    res.set_header("x-oss-storage-class", "Standard");
    res.set_header("Accept-Ranges", "bytes");
    if (!m.contentMd5.empty() && m.objectType == "Normal") res.set_header("Content-MD5", m.contentMd5);
    for (const auto& [n, v] : m.userMeta) res.set_header(n, v);
  }

  bool conditionsFail(const httplib::Request& req, httplib::Response& res, RequestContext& c,
                      const ObjectMeta& m) {
    auto etagMatches = [&](const std::string& list) {
      if (list == "*") return true;
      std::string want = m.etag;
      std::stringstream ss(list);
      std::string item;
      while (std::getline(ss, item, ',')) {
        size_t s = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
        if (s == std::string::npos) continue;
        item = item.substr(s, e - s + 1);
        if (item.front() != '"') item = "\"" + item + "\"";
        if (lower(item) == lower(want)) return true;
      }
      return false;
    };
    std::time_t t = 0;
    if (req.has_header("If-Match") && !etagMatches(req.get_header_value("If-Match"))) {
      sendError(req, res, c,
                ossError(412, "PreconditionFailed",
                         "At least one of the pre-conditions you specified did not hold."));
      return true;
    }
    if (req.has_header("If-Unmodified-Since") &&
        parseHttpDate(req.get_header_value("If-Unmodified-Since"), &t) && m.lastModified > t) {
      sendError(req, res, c,
                ossError(412, "PreconditionFailed",
                         "At least one of the pre-conditions you specified did not hold."));
      return true;
    }
    if (req.has_header("If-None-Match") && etagMatches(req.get_header_value("If-None-Match"))) {
      res.status = 304;
      setObjectHeaders(res, m);
      return true;
    }
    if (req.has_header("If-Modified-Since") && parseHttpDate(req.get_header_value("If-Modified-Since"), &t) &&
        m.lastModified <= t) {
      res.status = 304;
      setObjectHeaders(res, m);
      return true;
    }
    return false;
  }

  void getObject(const httplib::Request& req, httplib::Response& res, RequestContext& c) {
    auto obj = std::make_shared<OpenObject>();
    if (!storage.open(c.bucket, c.key, obj.get())) {
      OssError e = ossError(404, "NoSuchKey", msg::kNoSuchKey);
      e.extras.emplace_back("Key", c.key);
      return sendError(req, res, c, e);
    }
    const ObjectMeta& m = obj->meta;
    if (conditionsFail(req, res, c, m)) return;
    bool standard = lower(req.get_header_value("x-oss-range-behavior")) == "standard";
    RangePlan plan;
    if (req.has_header("Range")) plan = planRange(req.get_header_value("Range"), m.size, standard);
    if (plan.unsatisfiable) {
      res.set_header("Content-Range", "bytes */" + std::to_string(m.size));
      return sendError(req, res, c, ossError(416, "InvalidRange", msg::kInvalidRange));
    }
    setObjectHeaders(res, m);
    std::string type = m.contentType;
    static const char* kOverrides[][2] = {{"response-content-type", "Content-Type"},
                                          {"response-content-language", "Content-Language"},
                                          {"response-expires", "Expires"},
                                          {"response-cache-control", "Cache-Control"},
                                          {"response-content-disposition", "Content-Disposition"},
                                          {"response-content-encoding", "Content-Encoding"}};
    for (const auto& o : kOverrides) {
      if (!c.has(o[0])) continue;
      if (std::string(o[1]) == "Content-Type")
        type = c.param(o[0]);
      else
        res.set_header(o[1], c.param(o[0]));
    }
    uint64_t first = plan.partial ? plan.first : 0;
    uint64_t length = plan.partial ? plan.last - plan.first + 1 : m.size;
    res.status = plan.partial ? 206 : 200;
    if (plan.partial)
      res.set_header("Content-Range", "bytes " + std::to_string(plan.first) + "-" +
                                          std::to_string(plan.last) + "/" + std::to_string(m.size));
    if (c.isHead) {
      res.set_header("Content-Length", std::to_string(length));
      res.set_header("Content-Type", type);
      return;
    }
    if (length == 0) {
      res.set_content("", type.c_str());
      return;
    }
    int64_t dropAt = c.fault ? c.fault->dropAfterResponseBytes : -1;
    auto pacer = std::make_shared<Pacer>(c.fault ? c.fault->throttleBytesPerSecond : 0);
    std::string peerAddr = req.remote_addr;
    int peerPort = req.remote_port;
    res.set_content_provider(static_cast<size_t>(length), type,
                             [this, obj, first, dropAt, pacer, peerAddr, peerPort](size_t offset, size_t want,
                                                                                   httplib::DataSink& sink) {
                               if (stopping) return false;
                               size_t n = std::min(want, kReadChunk);
                               if (dropAt >= 0) {
                                 if (offset >= static_cast<uint64_t>(dropAt)) {
                                   dropConnection(peerAddr, peerPort);
                                   return false;
                                 }
                                 n = std::min<size_t>(n, static_cast<size_t>(dropAt) - offset);
                               }
                               thread_local std::string buf;
                               buf.resize(n);
                               ssize_t got =
                                   ::pread(obj->fd.get(), &buf[0], n, static_cast<off_t>(first + offset));
                               if (got <= 0) return false;
                               if (!sink.write(buf.data(), static_cast<size_t>(got))) return false;
                               stats.addBytesOut(static_cast<uint64_t>(got));
                               pacer->account(static_cast<size_t>(got), stopping);
                               return true;
                             });
  }

  // ---- multipart ------------------------------------------------------------

  void initiateUpload(const httplib::Request& req, httplib::Response& res, RequestContext& c) {
    UploadInfo info;
    info.bucket = c.bucket;
    info.key = c.key;
    info.contentType =
        req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/octet-stream";
    info.userMeta = userMetaOf(req);
    info.initiated = std::time(nullptr);
    std::string id;
    OssError e = uploads.initiate(info, &id);
    if (!e.ok()) return sendError(req, res, c, e);
    bool wantUrl = c.param("encoding-type") == "url";
    std::string key = wantUrl ? urlEncode(c.key) : c.key;
    sendXml(res, "<InitiateMultipartUploadResult>" + xmlElem("Bucket", c.bucket) + xmlElem("Key", key) +
                     xmlElem("UploadId", id) + (wantUrl ? xmlElem("EncodingType", "url") : "") +
                     "</InitiateMultipartUploadResult>\n");
  }

  void uploadPart(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                  RequestContext& c) {
    std::string pn = c.param("partNumber");
    if (c.partNumber < 1 || c.partNumber > kMaxPartNumber || !c.has("uploadId"))
      return sendError(req, res, c, ossError(400, "InvalidArgument", msg::kPartNumberRange));
    if (auto e = checkBodyHeaders(req, kMaxPutSize)) return sendError(req, res, c, *e);
    UploadInfo info;
    OssError e = uploads.find(c.bucket, c.key, c.param("uploadId"), &info);
    if (!e.ok()) return sendError(req, res, c, e);
    TempFile file = uploads.partTempFile(info.uploadId);
    if (!file.valid()) return sendError(req, res, c, ossError(404, "NoSuchUpload", msg::kNoSuchUpload));
    BodyResult body = receiveBody(req, reader, file, c);
    if (body.dropped) return;
    if (auto v = verifyBody(req, body, "part")) return sendError(req, res, c, *v);
    if (c.fault && c.fault->status != 0)
      return sendError(req, res, c, ossError(c.fault->status, c.fault->code, c.fault->message));
    PartInfo part;
    part.partNumber = c.partNumber;
    part.size = body.size;
    part.etag = "\"" + hexUpper(body.md5Raw) + "\"";
    part.crc64 = body.crc64;
    part.lastModified = std::time(nullptr);
    e = uploads.commitPart(info.uploadId, file, part);
    if (!e.ok()) return sendError(req, res, c, e);
    stats.recordPart(info.uploadId, part.partNumber, part.size);
    res.status = 200;
    res.set_header("ETag", part.etag);
    res.set_header("x-oss-hash-crc64ecma", std::to_string(part.crc64));
    res.set_header("Content-MD5", base64Encode(body.md5Raw));
  }

  bool readSmallBody(const httplib::ContentReader& reader, std::string* out) {
    bool tooBig = false;
    bool ok = reader([&](const char* data, size_t len) {
      if (out->size() + len > kMaxXmlBody) {
        tooBig = true;
        return false;
      }
      out->append(data, len);
      stats.addBytesIn(len);
      return true;
    });
    return ok && !tooBig;
  }

  void completeUpload(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader, RequestContext& c) {
    std::string body;
    if (!readSmallBody(reader, &body))
      return sendError(req, res, c, ossError(400, "MalformedXML", msg::kMalformedXml));
    std::string uploadId = c.param("uploadId");
    UploadInfo info;
    OssError e = uploads.find(c.bucket, c.key, uploadId, &info);
    if (!e.ok()) return sendError(req, res, c, e);
    std::vector<CompletePart> list;
    if (lower(req.get_header_value("x-oss-complete-all")) == "yes") {
      if (!body.empty())
        return sendError(req, res, c,
                         ossError(400, "InvalidArgument", "x-oss-complete-all needs an empty body."));
      std::vector<PartInfo> parts;
      e = uploads.listParts(uploadId, &parts);
      if (!e.ok()) return sendError(req, res, c, e);
      for (const auto& p : parts) list.push_back({p.partNumber, p.etag});
    } else {
      pugi::xml_document doc;
      pugi::xml_node root;
      if (!doc.load_buffer(body.data(), body.size()) ||
          std::string((root = doc.document_element()).name()) != "CompleteMultipartUpload")
        return sendError(req, res, c, ossError(400, "MalformedXML", msg::kMalformedXml));
      for (pugi::xml_node p : root.children()) {
        if (std::string(p.name()) != "Part")
          return sendError(req, res, c, ossError(400, "MalformedXML", msg::kMalformedXml));
        std::string num = p.child_value("PartNumber");
        std::string etag = p.child_value("ETag");
        if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos ||
            etag.empty())
          return sendError(req, res, c, ossError(400, "MalformedXML", msg::kMalformedXml));
        list.push_back({std::stoi(num), etag});
      }
    }
    if (lower(req.get_header_value("x-oss-forbid-overwrite")) == "true" && storage.exists(c.bucket, c.key))
      return sendError(req, res, c,
                       ossError(409, "FileAlreadyExists",
                                "The object you specified already exists and can not be overwritten."));
    ObjectMeta meta;
    e = uploads.complete(c.bucket, c.key, uploadId, list, &meta);
    if (!e.ok()) return sendError(req, res, c, e);
    res.set_header("ETag", meta.etag);
    res.set_header("x-oss-hash-crc64ecma", std::to_string(meta.crc64));
    bool wantUrl = c.param("encoding-type") == "url";
    std::string key = wantUrl ? urlEncode(c.key) : c.key;
    sendXml(res, "<CompleteMultipartUploadResult>" +
                     (wantUrl ? xmlElem("EncodingType", "url") : std::string()) +
                     xmlElem("Location", "http://" + c.bucket + "." + c.hostId + "/" + key) +
                     xmlElem("Bucket", c.bucket) + xmlElem("Key", key) + xmlElem("ETag", meta.etag) +
                     "</CompleteMultipartUploadResult>\n");
  }

  void listParts(const httplib::Request& req, httplib::Response& res, RequestContext& c) {
    std::string uploadId = c.param("uploadId");
    UploadInfo info;
    OssError e = uploads.find(c.bucket, c.key, uploadId, &info);
    if (!e.ok()) return sendError(req, res, c, e);
    auto number = [&](const char* name, long def, long lo, long hi, long* out) {
      if (!c.has(name)) {
        *out = def;
        return true;
      }
      std::string v = c.param(name);
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return false;
      *out = std::stol(v);
      return *out >= lo && *out <= hi;
    };
    long maxParts = 1000, marker = 0;
    if (!number("max-parts", 1000, 1, 1000, &maxParts) ||
        !number("part-number-marker", 0, 0, kMaxPartNumber, &marker))
      return sendError(
          req, res, c,
          ossError(400, "InvalidArgument", "max-parts must be 1..1000 and part-number-marker 0..10000."));
    std::vector<PartInfo> parts;
    e = uploads.listParts(uploadId, &parts);
    if (!e.ok()) return sendError(req, res, c, e);
    std::string items;
    int count = 0, next = 0;
    bool truncated = false;
    for (const auto& p : parts) {
      if (p.partNumber <= marker) continue;
      if (count == maxParts) {
        truncated = true;
        break;
      }
      items += "<Part>" + xmlElem("PartNumber", std::to_string(p.partNumber)) +
               xmlElem("LastModified", formatIso8601(p.lastModified)) + xmlElem("ETag", p.etag) +
               xmlElem("Size", std::to_string(p.size)) + "</Part>";
      next = p.partNumber;
      ++count;
    }
    bool wantUrl = c.param("encoding-type") == "url";
    sendXml(res, "<ListPartsResult>" + xmlElem("Bucket", c.bucket) +
                     xmlElem("Key", wantUrl ? urlEncode(c.key) : c.key) + xmlElem("UploadId", uploadId) +
                     xmlElem("PartNumberMarker", std::to_string(marker)) +
                     xmlElem("NextPartNumberMarker", std::to_string(next)) +
                     xmlElem("MaxParts", std::to_string(maxParts)) +
                     xmlElem("IsTruncated", truncated ? "true" : "false") + items + "</ListPartsResult>\n");
  }

  void listUploads(const httplib::Request&, httplib::Response& res, RequestContext& c) {
    std::string prefix = c.param("prefix");
    std::string items;
    for (const auto& u : uploads.listUploads(c.bucket)) {
      if (u.key.compare(0, prefix.size(), prefix) != 0) continue;
      items += "<Upload>" + xmlElem("Key", u.key) + xmlElem("UploadId", u.uploadId) +
               xmlElem("Initiated", formatIso8601(u.initiated)) + "</Upload>";
    }
    sendXml(res, "<ListMultipartUploadsResult>" + xmlElem("Bucket", c.bucket) + xmlElem("KeyMarker", "") +
                     xmlElem("UploadIdMarker", "") + xmlElem("NextKeyMarker", "") +
                     xmlElem("NextUploadIdMarker", "") + xmlElem("Delimiter", "") +
                     xmlElem("Prefix", prefix) + xmlElem("MaxUploads", "1000") +
                     xmlElem("IsTruncated", "false") + items + "</ListMultipartUploadsResult>\n");
  }

  // ListObjects, both the marker form and list-type=2 with continuation tokens.
  void listObjects(const httplib::Request& req, httplib::Response& res, RequestContext& c) {
    bool v2 = c.param("list-type") == "2";
    std::string prefix = c.param("prefix"), delimiter = c.param("delimiter");
    std::string after =
        v2 ? (c.has("continuation-token") ? c.param("continuation-token") : c.param("start-after"))
           : c.param("marker");
    long maxKeys = 100;
    if (c.has("max-keys")) {
      std::string v = c.param("max-keys");
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
          (maxKeys = std::stol(v)) < 1 || maxKeys > 1000)
        return sendError(req, res, c, ossError(400, "InvalidArgument", "max-keys must be 1..1000."));
    }
    bool wantUrl = c.param("encoding-type") == "url";
    auto enc = [&](const std::string& s) { return wantUrl ? urlEncode(s) : s; };
    std::string contents, prefixes, last;
    std::string lastPrefix;
    long count = 0;
    bool truncated = false;
    for (const auto& key : storage.listKeys(c.bucket)) {
      if (key.compare(0, prefix.size(), prefix) != 0 || (!after.empty() && key <= after)) continue;
      std::string common;
      if (!delimiter.empty()) {
        size_t d = key.find(delimiter, prefix.size());
        if (d != std::string::npos) common = key.substr(0, d + delimiter.size());
      }
      // A marker that is a common prefix was listed on the previous page.
      if (!common.empty() && (common == lastPrefix || common == after)) continue;
      if (count == maxKeys) {
        truncated = true;
        break;
      }
      if (!common.empty()) {
        prefixes += "<CommonPrefixes>" + xmlElem("Prefix", enc(common)) + "</CommonPrefixes>";
        lastPrefix = common;
        last = common;
      } else {
        OpenObject obj;
        if (!storage.open(c.bucket, key, &obj)) continue;
        contents += "<Contents>" + xmlElem("Key", enc(key)) +
                    xmlElem("LastModified", formatIso8601(obj.meta.lastModified)) +
                    xmlElem("ETag", obj.meta.etag) + xmlElem("Type", obj.meta.objectType) +
                    xmlElem("Size", std::to_string(obj.meta.size)) + xmlElem("StorageClass", "Standard") +
                    "</Contents>";
        last = key;
      }
      ++count;
    }
    std::string body = "<ListBucketResult>" + xmlElem("Name", c.bucket) + xmlElem("Prefix", enc(prefix)) +
                       xmlElem("MaxKeys", std::to_string(maxKeys)) + xmlElem("Delimiter", enc(delimiter)) +
                       xmlElem("IsTruncated", truncated ? "true" : "false");
    if (v2) {
      body += xmlElem("KeyCount", std::to_string(count));
      if (c.has("continuation-token")) body += xmlElem("ContinuationToken", c.param("continuation-token"));
      if (truncated) body += xmlElem("NextContinuationToken", last);
    } else {
      body += xmlElem("Marker", enc(after));
      if (truncated) body += xmlElem("NextMarker", enc(last));
    }
    if (wantUrl) body += xmlElem("EncodingType", "url");
    sendXml(res, body + contents + prefixes + "</ListBucketResult>\n");
  }

  void listBuckets(httplib::Response& res) {
    std::string items;
    for (const auto& b : storage.listBuckets())
      items += "<Bucket>" + xmlElem("Name", b) + xmlElem("Location", "oss-local") +
               xmlElem("StorageClass", "Standard") + "</Bucket>";
    sendXml(res,
            "<ListAllMyBucketsResult><Owner><ID>local</ID><DisplayName>local</DisplayName></Owner><Buckets>" +
                items + "</Buckets></ListAllMyBucketsResult>\n");
  }

  // ---- dispatch -------------------------------------------------------------

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (reader == nullptr) return dispatch(req, res, nullptr);
    bool consumed = false;
    httplib::ContentReader watched(
        [&](httplib::ContentReceiver receiver) {
          consumed = true;
          return (*reader)(std::move(receiver));
        },
        [&](httplib::MultipartContentHeader header, httplib::ContentReceiver receiver) {
          consumed = true;
          return (*reader)(std::move(header), std::move(receiver));
        });
    dispatch(req, res, &watched);
    if (consumed) return;
    // An answer given without reading the body (a refusal, an injected error)
    // must not leave the body to be parsed as the next request.
    uint64_t declared = 0;
    std::string len = req.get_header_value("Content-Length");
    if (!len.empty() && len.size() < 19 && len.find_first_not_of("0123456789") == std::string::npos)
      declared = std::stoull(len);
    bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    if (!chunked && declared == 0) return;
    uint64_t drained = 0;
    bool ok = declared <= kMaxDrain && (*reader)([&](const char*, size_t n) {
                drained += n;
                return drained <= kMaxDrain;
              });
    if (!ok) res.set_header("Connection", "close");
  }

  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (req.path.compare(0, 6, "/_orv/") == 0 && options.admin) return admin(req, res, reader);
    RequestContext c;
    if (!prepare(req, res, &c)) return;
    if (c.op == "PutObject") return putObject(req, res, *reader, c);
    if (c.op == "UploadPart") return uploadPart(req, res, *reader, c);
    if (c.op == "GetObject" || c.op == "HeadObject" || c.op == "GetObjectMeta") {
      c.isHead = c.isHead || c.op == "GetObjectMeta";
      return getObject(req, res, c);
    }
    if (c.op == "DeleteObject") {
      storage.remove(c.bucket, c.key);
      res.status = 204;
      return;
    }
    if (c.op == "InitiateMultipartUpload") return initiateUpload(req, res, c);
    if (c.op == "CompleteMultipartUpload") return completeUpload(req, res, *reader, c);
    if (c.op == "AbortMultipartUpload") {
      OssError e = uploads.abort(c.bucket, c.key, c.param("uploadId"));
      if (!e.ok()) return sendError(req, res, c, e);
      res.status = 204;
      return;
    }
    if (c.op == "ListParts") return listParts(req, res, c);
    if (c.op == "ListMultipartUploads") return listUploads(req, res, c);
    if (c.op == "ListObjects") return listObjects(req, res, c);
    if (c.op == "ListBuckets") return listBuckets(res);
    if (c.op == "GetBucketInfo") {
      res.status = 200;
      return;
    }
    if (c.op == "PutBucket") {
      std::string error;
      if (!Storage::validBucketName(c.bucket))
        return sendError(req, res, c,
                         ossError(400, "InvalidBucketName", "The specified bucket is not valid."));
      if (!storage.init({c.bucket}, &error))
        return sendError(req, res, c, ossError(500, "InternalError", "Cannot create the bucket."));
      res.status = 200;
      return;
    }
    sendError(req, res, c,
              ossError(501, "NotImplemented", "This operation is not implemented by this server."));
  }

  void admin(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (!isLoopback(req.remote_addr)) {
      res.status = 403;
      res.set_content("{\"error\":\"admin paths answer loopback peers only\"}", "application/json");
      return;
    }
    std::string body;
    if (reader != nullptr) {
      reader->operator()([&](const char* d, size_t n) {
        if (body.size() + n > kMaxXmlBody) return false;
        body.append(d, n);
        return true;
      });
    }
    auto json = [&](int status, const nlohmann::json& j) {
      res.status = status;
      res.set_content(j.dump(), "application/json");
    };
    if (req.path == "/_orv/stats" && req.method == "GET") return json(200, stats.toJson());
    if (req.path == "/_orv/stats/reset" && req.method == "POST") {
      stats.reset();
      return json(200, {{"ok", true}});
    }
    if (req.path == "/_orv/faults") {
      if (req.method == "GET") return json(200, faults.toJson());
      if (req.method == "DELETE") {
        faults.clear();
        return json(200, {{"ok", true}});
      }
      if (req.method == "POST") {
        auto spec = nlohmann::json::parse(body, nullptr, false);
        std::string error;
        if (spec.is_discarded()) return json(400, {{"error", "fault body is not JSON"}});
        if (!faults.add(spec, &error)) return json(400, {{"error", error}});
        return json(200, {{"ok", true}});
      }
    }
    json(404, {{"error", "unknown admin path"}});
  }
};

OssServer::OssServer(ServerOptions options) : impl_(new Impl(std::move(options))) {}

OssServer::~OssServer() { stop(); }

int OssServer::bind(std::string* error) {
  Impl& s = *impl_;
  if (s.options.credentialsFile.empty()) {
    s.credentials = CredentialStore::withDefaultKey();
  } else if (!s.credentials.loadFile(s.options.credentialsFile, error)) {
    return -1;
  }
  if (!s.options.faultsFile.empty()) {
    std::ifstream in(s.options.faultsFile);
    auto spec = nlohmann::json::parse(in, nullptr, false);
    if (!in || spec.is_discarded()) {
      *error = "cannot read fault rules from " + s.options.faultsFile;
      return -1;
    }
    if (!s.faults.add(spec, error)) return -1;
  }
  if (!s.storage.init(s.options.buckets, error) || !s.uploads.init(error)) return -1;

  Impl* impl = impl_.get();
  size_t threads = static_cast<size_t>(s.options.threads);
  s.http.new_task_queue = [impl, threads] { return new CountingPool(threads, impl->stats); };
  s.http.set_keep_alive_max_count(100000);
  s.http.set_keep_alive_timeout(15);
  s.http.set_read_timeout(60);
  s.http.set_write_timeout(60);
  s.http.set_tcp_nodelay(true);
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res, nullptr);
  };
  auto withBody = [impl](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  s.http.Get(".*", plain);
  s.http.Put(".*", withBody);
  s.http.Post(".*", withBody);
  s.http.Delete(".*", plain);
  s.http.Options(".*", plain);
  s.http.set_expect_100_continue_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (req.path.compare(0, 6, "/_orv/") == 0 && impl->options.admin) return 100;
    return impl->expectContinue(req, res);
  });
  // httplib answers a Range header it cannot parse with 416 before routing.
  // Such a range is simply ignored by OSS, so serve the request here instead.
  s.http.set_error_handler(
      httplib::Server::HandlerWithResponse([impl](const httplib::Request& req, httplib::Response& res) {
        if (res.status != 416 || res.has_header("x-oss-request-id") ||
            (req.method != "GET" && req.method != "HEAD"))
          return httplib::Server::HandlerResponse::Unhandled;
        res.status = -1;
        impl->handle(req, res, nullptr);
        if (res.status == -1) res.status = 200;
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.http.set_exception_handler([impl](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(std::string(kXmlHead) +
                        "<Error><Code>InternalError</Code><Message>Internal error.</Message></Error>\n",
                    "application/xml");
  });
  int port =
      s.options.listenPort == 0
          ? s.http.bind_to_any_port(s.options.listenHost)
          : (s.http.bind_to_port(s.options.listenHost, s.options.listenPort) ? s.options.listenPort : -1);
  if (port < 0) {
    *error = "cannot listen on " + s.options.listenHost + ":" + std::to_string(s.options.listenPort) + ": " +
             std::strerror(errno);
    return -1;
  }
  s.port = port;
  return port;
}

bool OssServer::run() { return impl_->http.listen_after_bind(); }

void OssServer::stop() {
  impl_->stopping = true;
  impl_->http.stop();
  shutdownAllConnections();
}

void OssServer::closeConnections() { shutdownAllConnections(); }

}  // namespace orvserver
