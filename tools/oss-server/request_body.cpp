/*
 * Reads request bodies through httplib's content reader and works out the answer from what
 * arrived. The header check needs no body and looks only at the declared length. receiveBody then
 * streams the data into a sink over the temp file and records the outcome in a BodyResult, which
 * verifyBody turns into an error or none. Small XML bodies go straight into a string and have no
 * such record.
 */
#include "request_body.h"

#include "body_sink.h"
#include "connections.h"
#include "http_text.h"
#include "pacer.h"

namespace orvserver {

std::optional<OssError> checkBodyHeaders(const httplib::Request& req, uint64_t limit) {
  bool chunked = lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
  if (!req.has_header("Content-Length") && !chunked)
    return ossError(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");
  if (req.has_header("Content-Length")) {
    std::string len = req.get_header_value("Content-Length");
    // The digit and length tests keep std::stoull below from throwing.
    if (len.empty() || len.size() > 19 || len.find_first_not_of("0123456789") != std::string::npos)
      return ossError(400, "InvalidArgument", "Content-Length is invalid.");
    if (std::stoull(len) > limit)
      return ossError(400, "InvalidArgument", "Your proposed upload exceeds the maximum allowed size.");
  }
  return std::nullopt;
}

BodyResult receiveBody(Call& call, TempFile& file) {
  BodyResult r;
  BodySink sink(file);
  const RequestContext& c = call.c;
  ServerState& server = call.server;
  int64_t dropAt = c.fault ? c.fault->dropAfterRequestBytes : -1;
  Pacer pacer(c.fault ? c.fault->throttleBytesPerSecond : 0);
  bool ok = (*call.reader)([&](const char* data, size_t len) {
    // The chunk that reaches the limit is not stored: with dropAt 100 and 80 bytes held, a 30-byte
    // chunk ends the read at 80.
    if (dropAt >= 0 && sink.size() + len >= static_cast<uint64_t>(dropAt)) {
      r.dropped = true;
      return false;
    }
    server.stats.addBytesIn(len);
    if (!sink.append(data, len)) {
      r.writeFailed = true;
      return false;
    }
    pacer.account(len, server.stopping);
    // A shutdown makes the reader fail, which is recorded as readFailed below.
    return !server.stopping.load();
  });
  if (!sink.finish()) r.writeFailed = true;
  // A zero-length body is dropped at once when asked for at 0 bytes.
  if (ok && dropAt == 0) r.dropped = true;
  // Size and digests keep their defaults here, and verifyBody does not look at dropped, so a
  // caller has to test it first.
  if (r.dropped) {
    dropConnection(call.req.remote_addr, call.req.remote_port);
    return r;
  }
  // A refused append also makes the reader return false, so the read is blamed only when no write
  // failed.
  if (!ok && !r.writeFailed) r.readFailed = true;
  r.size = sink.size();
  r.md5Raw = sink.md5Raw();
  r.crc64 = sink.crc64();
  return r;
}

bool readSmallBody(Call& call, std::string* out) {
  bool tooBig = false;
  bool ok = (*call.reader)([&](const char* data, size_t len) {
    // Tested before the append, so out never grows past kMaxXmlBody even when a chunked body
    // declares no length.
    if (out->size() + len > kMaxXmlBody) {
      tooBig = true;
      return false;
    }
    out->append(data, len);
    call.server.stats.addBytesIn(len);
    return true;
  });
  return ok && !tooBig;
}

std::optional<OssError> verifyBody(const Call& call, const BodyResult& body, const char* what) {
  const httplib::Request& req = call.req;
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
  const RequestContext& c = call.c;
  // prepare() has already answered a planted status without a drop limit, so this serves a fault
  // with both whose body ended below the limit.
  if (c.fault && c.fault->status != 0) return ossError(c.fault->status, c.fault->code, c.fault->message);
  return std::nullopt;
}

std::map<std::string, std::string> userMetaOf(const httplib::Request& req) {
  std::map<std::string, std::string> m;
  for (const auto& [n, v] : req.headers) {
    std::string l = lower(n);
    // Repeated headers collapse into one entry, and the last one visited wins.
    if (l.compare(0, 11, "x-oss-meta-") == 0) m[l] = v;
  }
  return m;
}

}  // namespace orvserver
