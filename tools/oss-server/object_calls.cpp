/*
 * Stores, reads, describes and deletes whole objects over HTTP. A stored body goes through a temp
 * file and is verified before it is committed with its metadata. A read opens the object, settles
 * the conditional headers, then the range, then the response headers, and finally hands httplib a
 * callback that streams the bytes after the handler has returned. HEAD and metadata requests take
 * the same path and stop before the body.
 */
#include "object_calls.h"

#include <unistd.h>

#include <cerrno>

#include <memory>
#include <sstream>

#include "checksum.h"
#include "connections.h"
#include "http_text.h"
#include "pacer.h"
#include "range.h"
#include "request_body.h"
#include "signature.h"

namespace orvserver {
namespace {

// 262144 bytes, the most one callback reads. It bounds the buffer each thread keeps and sets how
// often a long download notices that the server is stopping.
constexpr size_t kReadChunk = 256 << 10;

// Shared by full, partial and 304 answers. Content-Type is left out because getObject may replace
// it from the query.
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

// True when If-* headers decided the answer (412 or 304), which is then set.
bool conditionsFail(Call& call, const ObjectMeta& m) {
  const httplib::Request& req = call.req;
  // Compares the object's ETag with a comma-separated header list. Spaces are trimmed, missing
  // quotes added and case ignored, so the item abc matches a stored \"ABC\". The star matches
  // outright, since the object is already known to exist.
  auto etagMatches = [&](const std::string& list) {
    if (list == "*") return true;
    std::string want = m.etag;
    std::stringstream ss(list);
    std::string item;
    while (std::getline(ss, item, ',')) {
      size_t s = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
      // Skips blank items, as between two commas; item.front() below needs at least one character.
      if (s == std::string::npos) continue;
      item = item.substr(s, e - s + 1);
      if (item.front() != '"') item = "\"" + item + "\"";
      if (lower(item) == lower(want)) return true;
    }
    return false;
  };
  std::time_t t = 0;
  // Both 412 tests come before the 304 tests, so a failed If-Match wins even when If-None-Match
  // would have matched.
  if (req.has_header("If-Match") && !etagMatches(req.get_header_value("If-Match"))) {
    call.fail(ossError(412, "PreconditionFailed",
                       "At least one of the pre-conditions you specified did not hold."));
    return true;
  }
  // A date that cannot be parsed is ignored. An object modified exactly at the given second
  // passes, as only a later change fails.
  if (req.has_header("If-Unmodified-Since") &&
      parseHttpDate(req.get_header_value("If-Unmodified-Since"), &t) && m.lastModified > t) {
    call.fail(ossError(412, "PreconditionFailed",
                       "At least one of the pre-conditions you specified did not hold."));
    return true;
  }
  if (req.has_header("If-None-Match") && etagMatches(req.get_header_value("If-None-Match"))) {
    call.res.status = 304;
    setObjectHeaders(call.res, m);
    return true;
  }
  // Here the equal second counts as unchanged: a client that sends back the Last-Modified it was
  // given gets 304.
  if (req.has_header("If-Modified-Since") && parseHttpDate(req.get_header_value("If-Modified-Since"), &t) &&
      m.lastModified <= t) {
    call.res.status = 304;
    setObjectHeaders(call.res, m);
    return true;
  }
  return false;
}

}  // namespace

void putObject(Call& call) {
  const httplib::Request& req = call.req;
  RequestContext& c = call.c;
  Storage& storage = call.server.storage;
  if (auto e = checkBodyHeaders(req, kMaxPutSize)) return call.fail(*e);
  // Asked before the body is received, so a refused object costs no temp file.
  if (lower(req.get_header_value("x-oss-forbid-overwrite")) == "true" && storage.exists(c.bucket, c.key))
    return call.fail(ossError(409, "FileAlreadyExists",
                              "The object you specified already exists and can not be overwritten."));
  TempFile file = storage.createTemp(c.bucket);
  if (!file.valid()) return call.fail(storeFailure("Cannot store the object."));
  BodyResult body = receiveBody(call, file);
  if (body.dropped) return;
  // From here back nothing has been committed, so a body that fails its checks leaves an object
  // already under this key as it was.
  if (auto e = verifyBody(call, body, "object")) return call.fail(*e);
  ObjectMeta meta;
  meta.key = c.key;
  meta.size = body.size;
  // ETag and Content-MD5 carry the same digest, once as quoted upper-case hex and once as base64.
  meta.etag = "\"" + hexUpper(body.md5Raw) + "\"";
  meta.crc64 = body.crc64;
  meta.contentMd5 = base64Encode(body.md5Raw);
  meta.contentType =
      req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/octet-stream";
  meta.objectType = "Normal";
  meta.lastModified = std::time(nullptr);
  meta.userMeta = userMetaOf(req);
  if (!storage.commit(c.bucket, file, meta)) return call.fail(storeFailure("Cannot store the object."));
  call.res.status = 200;
  call.res.set_header("ETag", meta.etag);
  call.res.set_header("x-oss-hash-crc64ecma", std::to_string(meta.crc64));
  call.res.set_header("Content-MD5", meta.contentMd5);
}

// The order of the steps decides which answer wins: a missing object first, then 412 or 304, then
// 416, and only then a body.
void getObject(Call& call) {
  const httplib::Request& req = call.req;
  httplib::Response& res = call.res;
  RequestContext& c = call.c;
  ServerState& server = call.server;
  // Shared ownership, because the streaming callback runs after this function returns and must
  // keep the object open until the response is done with it.
  auto obj = std::make_shared<OpenObject>();
  if (!server.storage.open(c.bucket, c.key, obj.get())) {
    // errno has to be looked at before any other call can change it.
    if (errno == ELOOP) return call.fail(linkRefused());
    OssError e = ossError(404, "NoSuchKey", msg::kNoSuchKey);
    e.extras.emplace_back("Key", c.key);
    return call.fail(e);
  }
  const ObjectMeta& m = obj->meta;
  if (conditionsFail(call, m)) return;
  bool standard = lower(req.get_header_value("x-oss-range-behavior")) == "standard";
  RangePlan plan;
  if (req.has_header("Range")) plan = planRange(req.get_header_value("Range"), m.size, standard);
  if (plan.unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(m.size));
    return call.fail(ossError(416, "InvalidRange", msg::kInvalidRange));
  }
  setObjectHeaders(res, m);
  // The type is kept apart from the other headers because set_content and set_content_provider set
  // Content-Type themselves; setting it here too would send it twice.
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
  // Both ends of a range are inclusive: first 100 and last 199 give 199 - 100 + 1 = 100 bytes.
  uint64_t length = plan.partial ? plan.last - plan.first + 1 : m.size;
  res.status = plan.partial ? 206 : 200;
  if (plan.partial)
    res.set_header("Content-Range", "bytes " + std::to_string(plan.first) + "-" + std::to_string(plan.last) +
                                        "/" + std::to_string(m.size));
  // Reports the length a GET would send, but sends no body.
  if (c.isHead) {
    res.set_header("Content-Length", std::to_string(length));
    res.set_header("Content-Type", type);
    return;
  }
  if (length == 0) {
    res.set_content("", type.c_str());
    return;
  }
  // -1 means no drop, while 0 is a real setting that drops before the first body byte.
  int64_t dropAt = c.fault ? c.fault->dropAfterResponseBytes : -1;
  auto pacer = std::make_shared<Pacer>(c.fault ? c.fault->throttleBytesPerSecond : 0);
  std::string peerAddr = req.remote_addr;
  int peerPort = req.remote_port;
  // A plain pointer, so the server state must outlive every response still being streamed.
  ServerState* state = &server;
  res.set_content_provider(static_cast<size_t>(length), type,
                           [state, obj, first, dropAt, pacer, peerAddr, peerPort](size_t offset, size_t want,
                                                                                  httplib::DataSink& sink) {
                             // Returning false makes httplib give up the response, so downloads do
                             // not hold up a shutdown.
                             if (state->stopping) return false;
                             size_t n = std::min(want, kReadChunk);
                             if (dropAt >= 0) {
                               if (offset >= static_cast<uint64_t>(dropAt)) {
                                 dropConnection(peerAddr, peerPort);
                                 return false;
                               }
                               // offset is below dropAt here, so the subtraction cannot wrap. With
                               // dropAt 300000 the chunks are at most 262144 and then 37856 bytes,
                               // and the next call, at offset 300000, drops the connection.
                               n = std::min<size_t>(n, static_cast<size_t>(dropAt) - offset);
                             }
                             // One buffer per worker thread, reused from chunk to chunk and
                             // between responses.
                             thread_local std::string buf;
                             buf.resize(n);
                             // offset counts from the start of the body, so the range start is
                             // added. A short read is fine: only the bytes got are written, and
                             // httplib calls again for the rest.
                             ssize_t got = obj->readAt(&buf[0], n, first + offset);
                             if (got <= 0) return false;
                             if (!sink.write(buf.data(), static_cast<size_t>(got))) return false;
                             state->stats.addBytesOut(static_cast<uint64_t>(got));
                             // Pacing comes after the write, charged with the bytes really sent;
                             // the stopping flag is passed along with them.
                             pacer->account(static_cast<size_t>(got), state->stopping);
                             return true;
                           });
}

// Marks the request as a HEAD, so that getObject stops after the headers even when the method was
// GET.
void getObjectMeta(Call& call) {
  call.c.isHead = true;
  getObject(call);
}

// No result of the removal is looked at, so a key that does not exist is answered with 204 as
// well.
void deleteObject(Call& call) {
  call.server.storage.remove(call.c.bucket, call.c.key);
  call.res.status = 204;
}

}  // namespace orvserver
