/*
 * Turns the command line into ServerOptions and holds the help text. Parsing runs left to right in
 * one pass, each option writing its field at once, and the rules that concern a missing or paired
 * option are checked after the loop. The outcome tells the caller to run, to show the help or to
 * report the error string. On an error the options may already be partly filled, so they are meant
 * for use only when the result is kRun.
 */
#include "options.h"

#include <cstdlib>

#include "credentials.h"

namespace orvserver {
namespace {

// Accepts 0 to 65535 in plain digits, so signs, spaces and an empty string are refused. out is
// written only on success.
bool parsePort(const std::string& s, int* out) {
  // Five digits at most keep std::atoi far from overflow: the largest value that reaches it is
  // 99999, which the next test refuses.
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  int p = std::atoi(s.c_str());
  if (p > 65535) return false;
  *out = p;
  return true;
}

}  // namespace

std::string helpText() {
  return std::string(
             "Usage: orv-oss-server --root DIR [options]\n"
             "\n"
             "A local object-storage server speaking the OSS HTTP protocol, for tests and demos.\n"
             "Buckets are folders under DIR; objects are files in them, except that an object finished\n"
             "from a multipart upload stays as its parts (<bucket>/.parts/). Links under DIR are refused.\n"
             "\n"
             "Options:\n"
             "  --root DIR            folder holding the buckets (created if missing); required\n"
             "  --listen HOST:PORT    address to listen on (default 127.0.0.1:0; port 0 picks a free port)\n"
             "  --credentials FILE    key pairs to accept (format below)\n"
             "  --background          return once listening, leaving the server running in a process of\n"
             "                        its own (its output then goes to DIR/server.log); prints its pid\n"
             "  --bucket NAME         create this bucket at start; repeatable. Every folder under DIR\n"
             "                        whose name is a valid bucket name is a bucket too\n"
             "  --domain NAME         own domain for virtual-hosted requests (Host: <bucket>.NAME)\n"
             "  --admin               enable the test hooks under /_orv/ (loopback peers only)\n"
             "  --faults FILE         fault rules to load at start (JSON, format below)\n"
             "  --sync                fsync each object and part before it becomes visible\n"
             "  --threads N           worker threads, one per open connection (default 256); a connection\n"
             "                        may spend 15 s outside a request, 1 s once every thread is taken\n"
             "  --verbose             log one line per request on stderr (no credentials)\n"
             "  --tls-cert FILE       serve https with this PEM certificate chain (needs --tls-key)\n"
             "  --tls-key FILE        the PEM private key of --tls-cert\n"
             "  --help                show this text\n"
             "\n"
             "When ready it prints one line, 'listening on http://HOST:PORT' (https with --tls-cert),\n"
             "on stdout.\n"
             "Without --credentials it also writes DIR/credentials.env, readable by you only: shell exports\n"
             "of OSS_ACCESS_KEY_ID, OSS_ACCESS_KEY_SECRET, OSS_SESSION_TOKEN and OSS_ENDPOINT, a session\n"
             "key that every orvcp command and the library's tasks accept ('. DIR/credentials.env'). A\n"
             "later start on the same DIR keeps that key and writes its new endpoint.\n"
             "SIGTERM or SIGINT stops it cleanly.\n"
             "\n"
             "Addressing: path style (/bucket/key), or virtual-hosted: the bucket is the first label of a\n"
             "Host that is not the server's own address (bucket.127.0.0.1:PORT, bucket.<--domain>,\n"
             "bucket.oss-cn-hangzhou.aliyuncs.com).\n"
             "\n"
             "Credentials file: a JSON array of objects\n"
             "  [{\"accessKeyId\": \"ID\", \"accessKeySecret\": \"SECRET\",\n"
             "    \"securityToken\": \"TOKEN\",              (optional: requests must carry exactly this "
             "token)\n"
             "    \"expiration\": \"2030-01-01T00:00:00Z\"}]   (optional, RFC 3339 UTC: refused after this "
             "time)\n"
             "Without --credentials the session key above is accepted, and so is one throw-away key pair\n"
             "without a token, for local testing only:\n"
             "  accessKeyId     ") +
         kDefaultKeyId +
         "\n"
         "  accessKeySecret " +
         kDefaultKeySecret +
         "\n"
         "\n"
         "Requests must be signed (header signature V1, or a signed URL with OSSAccessKeyId, Expires and\n"
         "Signature); the request time may differ from the server clock by at most 15 minutes.\n"
         "\n"
         "Admin paths (with --admin; from 127.0.0.1/::1 only):\n"
         "  GET /_orv/stats          JSON: requests by operation, bytesIn, bytesOut, peakConnections,\n"
         "                           peakConcurrentUploadParts, parts [{uploadId, partNumber, size}]\n"
         "  POST /_orv/stats/reset   clear the statistics\n"
         "  GET /_orv/faults         the loaded fault rules and how often each matched and fired\n"
         "  POST /_orv/faults        add one rule (JSON object) or several (JSON array)\n"
         "  DELETE /_orv/faults      remove every rule\n"
         "\n"
         "Fault rule fields (all optional except at least one effect):\n"
         "  op          operation name: PutObject GetObject HeadObject GetObjectMeta DeleteObject\n"
         "              InitiateMultipartUpload UploadPart CompleteMultipartUpload\n"
         "              AbortMultipartUpload ListParts ListMultipartUploads ListObjects\n"
         "              ListBuckets PutBucket; empty: any\n"
         "  bucket, key, partNumber   narrow the match\n"
         "  nth         fire from the nth matching request on (default 1)\n"
         "  times       how many times to fire (default 1; 0 = every time)\n"
         "  effects (they combine; a stall comes first):\n"
         "            status + code + message       answer with this error instead (the body is\n"
         "                                          skipped, the connection stays usable)\n"
         "            dropAfterRequestBytes K       reset the connection before K body bytes are\n"
         "                                          stored (0: before any); nothing is stored\n"
         "            dropAfterResponseBytes K      reset the connection after sending K body bytes\n"
         "            stallMs T                     wait T ms before serving\n"
         "            throttleBytesPerSecond R      pace the body to R bytes/s\n"
         "            holdUntil N                   hold each matching request until N of them are held\n"
         "                                          at once, then serve them all (at most 30 s)\n"
         "            withoutCrc64 true             answer without x-oss-hash-crc64ecma\n";
}

// Fills out and returns kRun, or returns kError with a message in error. An option given twice
// keeps its last value, except --bucket, which adds to a list.
ParseResult parseOptions(int argc, char** argv, ServerOptions* out, std::string* error) {
  // Starts at 1, as argv[0] is the program name.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the value of the current option. It advances the loop's own i, so
    // the value is not read again as an option: in --root data --sync, the loop goes from --root
    // straight to --sync. When nothing follows, it sets the error and leaves v alone.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) {
        *error = a + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    // Holds values that need checking or splitting before they reach a field; plain strings are
    // written to their field directly.
    std::string v;
    // Returned at once, so help works without --root and whatever follows is not looked at. A bad
    // option before it is still reported first.
    if (a == "--help" || a == "-h") return ParseResult::kHelp;
    if (a == "--admin") {
      out->admin = true;
    } else if (a == "--sync") {
      out->syncWrites = true;
    } else if (a == "--verbose") {
      out->verbose = true;
    } else if (a == "--background") {
      out->background = true;
    } else if (a == "--root") {
      if (!value(&out->root)) return ParseResult::kError;
    } else if (a == "--credentials") {
      if (!value(&out->credentialsFile)) return ParseResult::kError;
    } else if (a == "--faults") {
      if (!value(&out->faultsFile)) return ParseResult::kError;
    } else if (a == "--tls-cert") {
      if (!value(&out->tlsCert)) return ParseResult::kError;
    } else if (a == "--tls-key") {
      if (!value(&out->tlsKey)) return ParseResult::kError;
    } else if (a == "--domain") {
      if (!value(&out->domain)) return ParseResult::kError;
    } else if (a == "--bucket") {
      // The name is only collected here; whether it is a valid bucket name is not tested during
      // parsing.
      if (!value(&v)) return ParseResult::kError;
      out->buckets.push_back(v);
    } else if (a == "--threads") {
      if (!value(&v)) return ParseResult::kError;
      // Text that does not start with a number becomes 0 in std::atoi and so falls below the
      // minimum of 4, which gives it the same error as a number out of range.
      out->threads = std::atoi(v.c_str());
      if (out->threads < 4 || out->threads > 4096) {
        *error = "--threads must be 4..4096";
        return ParseResult::kError;
      }
    } else if (a == "--listen") {
      if (!value(&v)) return ParseResult::kError;
      // Searches from the right because an IPv6 host has colons of its own. [::1]:8080 splits at
      // index 5 into [::1] and 8080.
      size_t colon = v.rfind(':');
      // Three mistakes share one message: no colon as in localhost, no host as in :8080, and a bad
      // port as in localhost:70000. Port 0 passes and asks for a free port.
      if (colon == std::string::npos || colon == 0 || !parsePort(v.substr(colon + 1), &out->listenPort)) {
        *error = "--listen wants HOST:PORT, e.g. 127.0.0.1:0";
        return ParseResult::kError;
      }
      // Set only after the port was accepted, so a refused value leaves the host as it was.
      out->listenHost = v.substr(0, colon);
      // The brackets only separate an IPv6 address from the port and are not part of it, so [::1]
      // is kept as ::1. The size test demands something between them, and a bare [] stays
      // unchanged.
      if (out->listenHost.size() > 2 && out->listenHost.front() == '[' && out->listenHost.back() == ']')
        out->listenHost = out->listenHost.substr(1, out->listenHost.size() - 2);
    } else {
      *error = "unknown option " + a + " (see --help)";
      // Stray words end up here too, since there are no positional arguments.
      return ParseResult::kError;
    }
  }
  // Can only be checked once all arguments are read, because --root may come last. An empty string
  // given as its value counts as missing.
  if (out->root.empty()) {
    *error = "--root DIR is required (see --help)";
    return ParseResult::kError;
  }
  // True when exactly one of the two is set. Both empty means plain http, both set means https; a
  // certificate without its key, or the reverse, stops the start here.
  if (out->tlsCert.empty() != out->tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return ParseResult::kError;
  }
  // Whether the named files exist or can be read has not been looked at; parsing deals with the
  // arguments alone.
  return ParseResult::kRun;
}

}  // namespace orvserver
