/*
 * Answers the requests of a multipart upload by turning HTTP input into calls on the upload store,
 * call.server.uploads, and its results into headers and XML. The id handed out by the first call
 * has to come back with each later part, listing, completion or abort. Sending, completing and
 * listing parts first look the id up together with bucket and key. A part body goes to a temp
 * file, is verified, and only then is committed under its number. Both listings take the store's
 * whole list and cut one page out of it here.
 */
#include "multipart_calls.h"

#include <pugixml.hpp>

#include "checksum.h"
#include "http_text.h"
#include "request_body.h"
#include "signature.h"

namespace orvserver {

// Content type and user metadata are taken from this request's headers, since completion passes
// only ids and a part list to the store. They have to be saved with the upload now or the finished
// object could not have them.
void initiateUpload(Call& call) {
  const httplib::Request& req = call.req;
  RequestContext& c = call.c;
  UploadInfo info;
  info.bucket = c.bucket;
  info.key = c.key;
  info.contentType =
      req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "application/octet-stream";
  info.userMeta = userMetaOf(req);
  info.initiated = std::time(nullptr);
  std::string id;
  OssError e = call.server.uploads.initiate(info, &id);
  if (!e.ok()) return call.fail(e);
  // XML 1.0 cannot carry some control characters that a key may hold, so a client can ask for the
  // key url-encoded. The EncodingType element then tells it to decode.
  bool wantUrl = c.param("encoding-type") == "url";
  std::string key = wantUrl ? urlEncode(c.key) : c.key;
  call.xml("<InitiateMultipartUploadResult>" + xmlElem("Bucket", c.bucket) + xmlElem("Key", key) +
           xmlElem("UploadId", id) + (wantUrl ? xmlElem("EncodingType", "url") : "") +
           "</InitiateMultipartUploadResult>\n");
}

// The cheap checks (part number, headers, upload id) come before the body is received, so a
// request that cannot succeed is refused without storing its bytes.
void uploadPart(Call& call) {
  const httplib::Request& req = call.req;
  RequestContext& c = call.c;
  ServerState& server = call.server;
  // Part numbers 1 and 10000 are accepted, 0 and 10001 are not.
  if (c.partNumber < 1 || c.partNumber > kMaxPartNumber || !c.has("uploadId"))
    return call.fail(ossError(400, "InvalidArgument", msg::kPartNumberRange));
  if (auto e = checkBodyHeaders(req, kMaxPutSize)) return call.fail(*e);
  UploadInfo info;
  OssError e = server.uploads.find(c.bucket, c.key, c.param("uploadId"), &info);
  if (!e.ok()) return call.fail(e);
  TempFile file = server.uploads.partTempFile(info.uploadId);
  // errno must be read straight after the failed creation, before another call can overwrite it.
  // ELOOP means a link was met on the path; any other failure is answered as if the upload were
  // gone, which can happen when it is aborted after find succeeded.
  if (!file.valid())
    return call.fail(errno == ELOOP ? linkRefused() : ossError(404, "NoSuchUpload", msg::kNoSuchUpload));
  BodyResult body = receiveBody(call, file);
  // A dropped connection has nobody left to answer, so neither an error nor a part results.
  if (body.dropped) return;
  // Verification has to come before commitPart: a commit replaces an earlier part of the same
  // number, and a damaged body must not displace a good one.
  if (auto v = verifyBody(call, body, "part")) return call.fail(*v);
  PartInfo part;
  part.partNumber = c.partNumber;
  part.size = body.size;
  // The quotes are part of the stored value. The same string goes into the ETag header, the part
  // listing and the list built for x-oss-complete-all.
  part.etag = "\"" + hexUpper(body.md5Raw) + "\"";
  part.crc64 = body.crc64;
  part.lastModified = std::time(nullptr);
  e = server.uploads.commitPart(info.uploadId, file, part);
  if (!e.ok()) return call.fail(e);
  // Counted only after the commit, so refused or dropped parts do not show in the statistics.
  server.stats.recordPart(info.uploadId, part.partNumber, part.size);
  call.res.status = 200;
  call.res.set_header("ETag", part.etag);
  call.res.set_header("x-oss-hash-crc64ecma", std::to_string(part.crc64));
  call.res.set_header("Content-MD5", base64Encode(body.md5Raw));
}

// Builds the part list either from the stored parts or from the XML body, then leaves assembling
// to the store. Errors found up to that point return before complete is called, so the upload is
// still there for another try.
void completeUpload(Call& call) {
  const httplib::Request& req = call.req;
  RequestContext& c = call.c;
  ServerState& server = call.server;
  std::string body;
  if (!readSmallBody(call, &body)) return call.fail(ossError(400, "MalformedXML", msg::kMalformedXml));
  std::string uploadId = c.param("uploadId");
  UploadInfo info;
  OssError e = server.uploads.find(c.bucket, c.key, uploadId, &info);
  if (!e.ok()) return call.fail(e);
  std::vector<CompletePart> list;
  // In this mode the server uses what it holds: with parts 1, 2 and 5 stored, the list is 1, 2, 5
  // with their own ETags, in the order listParts gives them.
  if (lower(req.get_header_value("x-oss-complete-all")) == "yes") {
    if (!body.empty())
      return call.fail(ossError(400, "InvalidArgument", "x-oss-complete-all needs an empty body."));
    std::vector<PartInfo> parts;
    e = server.uploads.listParts(uploadId, &parts);
    if (!e.ok()) return call.fail(e);
    for (const auto& p : parts) list.push_back({p.partNumber, p.etag});
  } else {
    pugi::xml_document doc;
    pugi::xml_node root;
    // root is assigned inside the condition, and only once parsing has succeeded. An empty body
    // has no document element, so it fails to load and is refused too.
    if (!doc.load_buffer(body.data(), body.size()) ||
        std::string((root = doc.document_element()).name()) != "CompleteMultipartUpload")
      return call.fail(ossError(400, "MalformedXML", msg::kMalformedXml));
    // Any child other than Part refuses the whole request. Stray text between the elements is a
    // node with an empty name, so it is refused as well.
    for (pugi::xml_node p : root.children()) {
      if (std::string(p.name()) != "Part")
        return call.fail(ossError(400, "MalformedXML", msg::kMalformedXml));
      std::string num = p.child_value("PartNumber");
      std::string etag = p.child_value("ETag");
      // Nine digits at most keep the number below 2147483647, so std::stoi cannot throw. This
      // checks the form only: 0 or 20000 passes and is left to complete.
      if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos ||
          etag.empty())
        return call.fail(ossError(400, "MalformedXML", msg::kMalformedXml));
      list.push_back({std::stoi(num), etag});
    }
  }
  // Tested before complete, so a refusal leaves the upload and its parts in place.
  if (lower(req.get_header_value("x-oss-forbid-overwrite")) == "true" &&
      server.storage.exists(c.bucket, c.key))
    return call.fail(ossError(409, "FileAlreadyExists",
                              "The object you specified already exists and can not be overwritten."));
  ObjectMeta meta;
  e = server.uploads.complete(c.bucket, c.key, uploadId, list, &meta);
  if (!e.ok()) return call.fail(e);
  call.res.set_header("ETag", meta.etag);
  call.res.set_header("x-oss-hash-crc64ecma", std::to_string(meta.crc64));
  bool wantUrl = c.param("encoding-type") == "url";
  std::string key = wantUrl ? urlEncode(c.key) : c.key;
  call.xml("<CompleteMultipartUploadResult>" + (wantUrl ? xmlElem("EncodingType", "url") : std::string()) +
           xmlElem("Location", "http://" + c.bucket + "." + c.hostId + "/" + key) +
           xmlElem("Bucket", c.bucket) + xmlElem("Key", key) + xmlElem("ETag", meta.etag) +
           "</CompleteMultipartUploadResult>\n");
}

// No find is needed here, because abort itself takes bucket and key beside the id.
void abortUpload(Call& call) {
  OssError e = call.server.uploads.abort(call.c.bucket, call.c.key, call.c.param("uploadId"));
  if (!e.ok()) return call.fail(e);
  call.res.status = 204;
}

void listParts(Call& call) {
  RequestContext& c = call.c;
  ServerState& server = call.server;
  std::string uploadId = c.param("uploadId");
  UploadInfo info;
  OssError e = server.uploads.find(c.bucket, c.key, uploadId, &info);
  if (!e.ok()) return call.fail(e);
  // Reads an optional decimal parameter. When it is absent the default is used and the call
  // succeeds; when present it must be plain digits within lo..hi. For max-parts, 1000 is accepted
  // while 0, 1001 and an empty value are refused. The nine-digit cap keeps std::stol in range even
  // where long has 32 bits.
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
    return call.fail(
        ossError(400, "InvalidArgument", "max-parts must be 1..1000 and part-number-marker 0..10000."));
  std::vector<PartInfo> parts;
  e = server.uploads.listParts(uploadId, &parts);
  if (!e.ok()) return call.fail(e);
  std::string items;
  int count = 0, next = 0;
  bool truncated = false;
  // Paging needs the parts in ascending number order. With parts 1, 2, 3, 5 and max-parts 2, the
  // first page holds 1 and 2, and meeting 3 sets truncated with next at 2. A request with marker 2
  // then returns 3 and 5 and ends untruncated, because the limit is tested only when a further
  // part turns up.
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
  call.xml(
      "<ListPartsResult>" + xmlElem("Bucket", c.bucket) + xmlElem("Key", wantUrl ? urlEncode(c.key) : c.key) +
      xmlElem("UploadId", uploadId) + xmlElem("PartNumberMarker", std::to_string(marker)) +
      xmlElem("NextPartNumberMarker", std::to_string(next)) + xmlElem("MaxParts", std::to_string(maxParts)) +
      xmlElem("IsTruncated", truncated ? "true" : "false") + items + "</ListPartsResult>\n");
}

void listUploads(Call& call) {
  RequestContext& c = call.c;
  const std::string prefix = c.param("prefix");
  const std::string keyMarker = c.param("key-marker");
  // The upload-id marker counts only beside a key marker, as on the service.
  const std::string idMarker = keyMarker.empty() ? std::string() : c.param("upload-id-marker");
  int maxUploads = 1000;
  if (c.has("max-uploads")) {
    const std::string text = c.param("max-uploads");
    // The order of these tests matters: std::stoi runs only on one to four digits, so it can
    // neither throw nor overflow.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) < 1 || std::stoi(text) > 1000)
      return call.fail(ossError(400, "InvalidArgument", "max-uploads must be between 1 and 1000."));
    maxUploads = std::stoi(text);
  }
  std::string items, nextKey, nextId;
  int listed = 0;
  bool truncated = false;
  // Sorted by key, then upload id: a page starts after the marker pair.
  for (const auto& u : call.server.uploads.listUploads(c.bucket)) {
    // An empty prefix matches every key, and a key shorter than the prefix compares unequal and is
    // skipped.
    if (u.key.compare(0, prefix.size(), prefix) != 0) continue;
    // Key and id are compared as a pair. After the marker pair (b, id2), key a is skipped, as are
    // id1 and id2 of key b, and the page starts at id3 of key b.
    if (!keyMarker.empty() && (u.key < keyMarker || (u.key == keyMarker && u.uploadId <= idMarker))) continue;
    if (listed == maxUploads) {
      truncated = true;
      break;
    }
    items += "<Upload>" + xmlElem("Key", u.key) + xmlElem("UploadId", u.uploadId) +
             xmlElem("Initiated", formatIso8601(u.initiated)) + "</Upload>";
    nextKey = u.key;
    nextId = u.uploadId;
    ++listed;
  }
  // Next markers are given only when more uploads follow, so the last page offers no place to
  // continue from.
  if (!truncated) {
    nextKey.clear();
    nextId.clear();
  }
  call.xml("<ListMultipartUploadsResult>" + xmlElem("Bucket", c.bucket) + xmlElem("KeyMarker", keyMarker) +
           xmlElem("UploadIdMarker", idMarker) + xmlElem("NextKeyMarker", nextKey) +
           xmlElem("NextUploadIdMarker", nextId) + xmlElem("Delimiter", "") + xmlElem("Prefix", prefix) +
           xmlElem("MaxUploads", std::to_string(maxUploads)) +
           xmlElem("IsTruncated", truncated ? "true" : "false") + items + "</ListMultipartUploadsResult>\n");
}

}  // namespace orvserver
