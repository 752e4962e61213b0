/*
 * Answers the calls on buckets by building XML text from what Storage reports. Most of the work is
 * in listObjects, which makes one pass over the keys, filters by prefix and marker, folds keys
 * into common prefixes and stops at max-keys, handing out the last item as the next marker. The
 * pass relies on listKeys giving sorted keys: resuming after a marker, and comparing a common
 * prefix with just the previous one, both need that order.
 */
#include "bucket_calls.h"

#include "http_text.h"
#include "signature.h"

namespace orvserver {

void listBuckets(Call& call) {
  std::string items;
  for (const auto& b : call.server.storage.listBuckets())
    items += "<Bucket>" + xmlElem("Name", b) + xmlElem("Location", "oss-local") +
             xmlElem("StorageClass", "Standard") + "</Bucket>";
  call.xml("<ListAllMyBucketsResult><Owner><ID>local</ID><DisplayName>local</DisplayName></Owner><Buckets>" +
           items + "</Buckets></ListAllMyBucketsResult>\n");
}

void listObjects(Call& call) {
  RequestContext& c = call.c;
  Storage& storage = call.server.storage;
  bool v2 = c.param("list-type") == "2";
  std::string prefix = c.param("prefix"), delimiter = c.param("delimiter");
  // Whatever its source, the listing resumes strictly after this key. In version 2 a continuation
  // token takes precedence over start-after.
  std::string after =
      v2 ? (c.has("continuation-token") ? c.param("continuation-token") : c.param("start-after"))
         : c.param("marker");
  long maxKeys = 100;
  if (c.has("max-keys")) {
    std::string v = c.param("max-keys");
    // The order of the tests matters: stol runs only on one to five digits, so it cannot throw,
    // and its result is then held to the range. 1000 passes; 0 and 1001 are refused.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
        (maxKeys = std::stol(v)) < 1 || maxKeys > 1000)
      return call.fail(ossError(400, "InvalidArgument", "max-keys must be 1..1000."));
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
      // The search starts behind the prefix. With prefix "a/" and delimiter "/", the key
      // "a/b/c.txt" has its next delimiter at index 3 and folds into "a/b/"; "a/x.txt" has none
      // and is listed as a key.
      size_t d = key.find(delimiter, prefix.size());
      if (d != std::string::npos) common = key.substr(0, d + delimiter.size());
    }
    // A marker that is a common prefix was listed on the previous page.
    if (!common.empty() && (common == lastPrefix || common == after)) continue;
    // Tested after the filters and before adding, so truncated is set only when a further item
    // turns up. A listing of exactly maxKeys items reports false.
    if (count == maxKeys) {
      truncated = true;
      break;
    }
    if (!common.empty()) {
      prefixes += "<CommonPrefixes>" + xmlElem("Prefix", enc(common)) + "</CommonPrefixes>";
      lastPrefix = common;
      // A page may end on a common prefix, which then becomes the next marker. The keys under
      // "a/b/" sort after that marker, so the test against after above is what keeps the prefix
      // from being listed again.
      last = common;
    } else {
      OpenObject obj;
      // A key whose object does not open, for instance because it was deleted since listKeys, is
      // left out and not counted.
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
    // Counts keys and common prefixes together, as the max-keys limit does.
    body += xmlElem("KeyCount", std::to_string(count));
    if (c.has("continuation-token")) body += xmlElem("ContinuationToken", c.param("continuation-token"));
    if (truncated) body += xmlElem("NextContinuationToken", last);
  } else {
    body += xmlElem("Marker", enc(after));
    if (truncated) body += xmlElem("NextMarker", enc(last));
  }
  if (wantUrl) body += xmlElem("EncodingType", "url");
  call.xml(body + contents + prefixes + "</ListBucketResult>\n");
}

void putBucket(Call& call) {
  // Checked before storage is touched, so createBucket gets only names that pass the bucket rules.
  if (!Storage::validBucketName(call.c.bucket))
    return call.fail(ossError(400, "InvalidBucketName", "The specified bucket is not valid."));
  // Not init(): its clean-up of what a killed run left would take temp files
  // and parts that requests in flight are using.
  if (!call.server.storage.createBucket(call.c.bucket))
    return call.fail(storeFailure("Cannot create the bucket."));
  call.res.status = 200;
}

// GET /?bucketInfo answers the bucket's details; a HEAD of the bucket only
// that it exists.
void getBucketInfo(Call& call) {
  // Nothing here looks the bucket up, so the caller must have established that it exists before
  // this call.
  call.res.status = 200;
  if (call.req.method != "GET") return;
  call.xml("<BucketInfo><Bucket>" + xmlElem("Name", call.c.bucket) + xmlElem("Location", "oss-local") +
           xmlElem("StorageClass", "Standard") + "</Bucket></BucketInfo>\n");
}

}  // namespace orvserver
