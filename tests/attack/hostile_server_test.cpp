// A service that lies, as a table: wrong ranges and totals, bodies cut
// short, answers changing between requests, broken or empty XML, garbage
// instead of HTTP, silence. The client layer, configured as the tasks
// configure it, must end every case in bounded time with an identical copy
// or a clear error and no copy; an upload must never report success the
// service did not give.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "oss/OssClient.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/download_engine.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "support/time_scale.h"

namespace {

using namespace orvtest;
using namespace AlibabaCloud::OSS;
using namespace std::chrono_literals;
using Request = ScriptedServer::Request;
using Reply = ScriptedServer::Reply;

constexpr uint64_t kPart = 102400;
// A fixed value that does not follow the bytes sent, which lets a case below use it as a wrong
// part ETag.
const std::string kETag = "\"0123456789ABCDEF0123456789ABCDEF\"";
const std::string kModified = "Tue, 22 Dec 2026 17:00:00 GMT";

struct Object {
  // 511,997 bytes: with kPart that makes four full parts and a last one of 102,397, so the runs
  // meet a short last part too.
  std::string bytes = randomBytes(5 * kPart - 3, 77);
};

// The answers an honest service gives; the cases change one thing.
bool honestHead(const Object& o, Reply& reply, const std::string& eTag = kETag) {
  return reply.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(o.bytes.size()) + "\r\nETag: " +
                    eTag + "\r\nLast-Modified: " + kModified + "\r\nx-oss-request-id: HOSTILE\r\n\r\n");
}

// True only for a range with both bounds, such as "bytes=0-102399"; an open one like "bytes=5-"
// fills first and still gives false.
bool parseRange(const Request& r, uint64_t* first, uint64_t* last) {
  return std::sscanf(r.header("range").c_str(), "bytes=%lu-%lu", first, last) == 2;
}

// Answers a range with 206, or the whole object with 200 when no range with both bounds was asked
// for. shift, zero or negative, moves the bytes and the Content-Range together, so the answer
// agrees with itself and has to be compared with the request; totalDelta alters just the total
// after the slash.
bool honestGet(const Object& o, const Request& r, Reply& reply, int64_t shift = 0, int64_t totalDelta = 0,
               const std::string& eTag = kETag) {
  uint64_t first = 0, last = o.bytes.size() - 1;
  if (!parseRange(r, &first, &last))
    return reply.send(httpAnswer("200 OK", {"ETag: " + eTag, "Last-Modified: " + kModified}, o.bytes));
  last = std::min<uint64_t>(last, o.bytes.size() - 1);
  // With shift -1 a request for 102400-204799 gives from 102399 and, as from - first wraps to -1
  // in unsigned arithmetic, to 204798: still 102,400 bytes. A range starting at 0 has no earlier
  // byte and is answered unshifted.
  const uint64_t from = first >= static_cast<uint64_t>(-shift) ? first + shift : first;
  const uint64_t to = std::min<uint64_t>(last + (from - first), o.bytes.size() - 1);
  return reply.send(httpAnswer("206 Partial Content",
                               {"Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) +
                                    "/" + std::to_string(o.bytes.size() + totalDelta),
                                "ETag: " + eTag, "Last-Modified: " + kModified},
                               o.bytes.substr(from, to - from + 1)));
}

bool honestObject(const Object& o, const Request& r, Reply& reply) {
  return r.method == "HEAD" ? honestHead(o, reply) : honestGet(o, r, reply);
}

// Multipart answers, honest.
bool honestUpload(const Request& r, Reply& reply) {
  // Initiate and complete are both POSTs, so the one with the uploads parameter must be tested
  // first. Later requests are not checked for the upload id and nothing is stored: a part just
  // gets the MD5 of its body back as ETag.
  if (r.method == "POST" && r.hasParameter("uploads"))
    return reply.send(
        httpAnswer("200 OK", {},
                   "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>UP1</"
                   "UploadId></InitiateMultipartUploadResult>"));
  if (r.method == "PUT" && r.hasParameter("partNumber"))
    return reply.send(httpAnswer("200 OK", {"ETag: \"" + md5Hex(r.body) + "\""}, ""));
  if (r.method == "POST")
    return reply.send(httpAnswer("200 OK", {},
                                 "<CompleteMultipartUploadResult><ETag>\"X-5\"</ETag></"
                                 "CompleteMultipartUploadResult>"));
  if (r.method == "DELETE") return reply.send("HTTP/1.1 204 No Content\r\n\r\n");
  if (r.method == "PUT") return reply.send(httpAnswer("200 OK", {"ETag: \"" + md5Hex(r.body) + "\""}, ""));
  return reply.send(httpAnswer("404 Not Found", {}, ""));
}

bool endlessChunkedError(Reply& reply) {
  if (!reply.send("HTTP/1.1 500 Internal Error\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
  // The chunk size 400 is hexadecimal, 1024 bytes. The closing zero-size chunk is never sent and
  // data keeps coming every few milliseconds, so a limit on silence alone would not end the read.
  const std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
  while (reply.send(chunk)) reply.pause(5ms);
  return false;
}

bool drip(Reply& reply, const std::string& answer) {
  for (char c : answer) {
    if (!reply.send(std::string(1, c))) return false;
    // The half-second gap is shorter than the 1500 ms request timeout set in Run, so no single gap
    // is long enough to count as silence.
    reply.pause(500ms);
  }
  return true;
}

struct Case {
  const char* name;
  bool upload;
  std::function<bool(const Object&, const Request&, Reply&)> serve;
  // Looked at for uploads alone; a download is judged by comparing its target with the object.
  bool mayMakeACopy = true;  // false: only an error is right (the service never said yes)
};

class HostileServerTest : public ::testing::Test {
 protected:
  // Runs every case, each against a fresh server, folder and object.
  void Run(const std::vector<Case>& cases) {
    // A failing ASSERT leaves Run and skips the remaining cases, so it is kept for the setup; a
    // wrong outcome is an ADD_FAILURE, which lets the loop go on.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TempDir dir;
      ASSERT_EQ(::mkdir(dir.file("checkpoints").c_str(), 0700), 0);
      Object object;
      const std::string source = dir.file("source.bin");
      const std::string target = dir.file("target.bin");
      ASSERT_TRUE(writeFile(source, object.bytes));
      // Declared after object, which its handler reads by reference, so it is destroyed first.
      ScriptedServer peer([&](const Request& r, Reply& reply) { return c.serve(object, r, reply); });
      ClientConfiguration configuration;
      configuration.enableCrc64 = false;  // as the tasks configure it
      configuration.verifySSL = false;
      // Short, so that a case the client can end only by timing out does so well before the 30 s
      // bound below.
      configuration.requestTimeoutMs = 1500;
      configuration.maxErrorRetry = 2;
      OssClient client(peer.endpoint(), "STS.HostileKey", "HostileSecret0123456789", "HostileToken",
                       configuration);
      const auto started = std::chrono::steady_clock::now();
      // Runs on a thread of its own so that this one can keep time. It refers to the locals above,
      // so it must be over before the loop body ends, which get() below ensures.
      auto run = std::async(std::launch::async, [&] {
        OssError error;
        bool ok;
        if (c.upload) {
          UploadObjectRequest request("b", "k", source, dir.file("checkpoints"));
          request.setPartSize(kPart);
          request.setThreadNum(2);
          auto outcome = client.ResumableUploadObject(request);
          ok = outcome.isSuccess();
          error = outcome.error();
        } else {
          DownloadObjectRequest request("b", "k", target, dir.file("checkpoints"));
          request.setPartSize(kPart);
          request.setThreadNum(2);
          auto outcome = client.ResumableDownloadObject(request);
          ok = outcome.isSuccess();
          error = outcome.error();
        }
        return std::make_pair(ok, error);
      });
      if (run.wait_for(std::chrono::milliseconds(scaledMs(30000))) != std::future_status::ready) {
        ADD_FAILURE() << "still running after 30 s";
        // get() below blocks until the call returns, so a client that hangs is told to stop its
        // requests first; otherwise the test would hang with it.
        client.DisableRequest();
      }
      const auto [ok, error] = run.get();
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
              .count();
      ++cases_;
      struct stat st {};
      // lstat also finds a link that points nowhere, so a failed download may leave nothing at all
      // under the target's name.
      const bool targetExists = ::lstat(target.c_str(), &st) == 0;
      // The peer keeps no copy of an upload to compare, so a success counts only where the service
      // really said yes. A failure needs a code and a message either way; a failed download must
      // also leave no target and no temporary file that a rerun could not use.
      bool right;
      if (c.upload)
        right = ok ? c.mayMakeACopy : !error.Code().empty() && !error.Message().empty();
      else
        right = ok ? readFile(target) == object.bytes
                   : !targetExists && !error.Code().empty() && !error.Message().empty() &&
                         !leftAnUnusableTemporary(dir, target);
      std::printf("hostile server, %s: %s in %lld ms %s\n", c.name, ok ? "success" : error.Code().c_str(),
                  static_cast<long long>(ms), right ? "" : "WRONG");
      if (!right) {
        ++wrong_;
        ADD_FAILURE() << (ok ? "success" : error.Code() + ": " + error.Message());
      }
    }
  }
  void TearDown() override { std::printf("hostile server: %d cases, %d wrong\n", cases_, wrong_); }

  // A temporary file may outlive a failed download only for a rerun to
  // finish: its checkpoint must hold a finished part. Anything else is a
  // file sized to whatever the service claimed, left for nothing.
  static bool leftAnUnusableTemporary(const TempDir& dir, const std::string& target) {
    if (!fileExists(DownloadTempPath(target))) return false;
    DownloadCheckpoint checkpoint;
    std::string why;
    // Has to be built from the same folder, bucket, key and target as the request in Run; other
    // values would name another file, and a usable temporary would be taken for an unusable one.
    const std::string path = CheckpointPathFor(dir.file("checkpoints"), "download", "b", "k", target);
    return !ParseCheckpoint(readFile(path), &checkpoint, &why) || checkpoint.parts.empty();
  }

  // GoogleTest builds a new fixture for each test, so these count the cases of one test and
  // TearDown prints one line per test.
  int cases_ = 0;
  int wrong_ = 0;
};

TEST_F(HostileServerTest, EveryLieEndsInAnIdenticalCopyOrAClearError) {
  Run({
      {"honest download", false, honestObject},
      {"honest upload", true,
       [](const Object&, const Request& r, Reply& reply) { return honestUpload(r, reply); }},
      {"200 with the whole object for a range", false,
       [](const Object& o, const Request& r, Reply& reply) {
         if (r.method == "HEAD") return honestHead(o, reply);
         // The range is ignored and the body starts at byte 0, so writing it at the part's own
         // offset would spoil every part but the first.
         return reply.send(httpAnswer("200 OK", {"ETag: " + kETag, "Last-Modified: " + kModified}, o.bytes));
       }},
      {"206 cut short, then the connection closed", false,
       [](const Object& o, const Request& r, Reply& reply) {
         if (r.method == "HEAD") return honestHead(o, reply);
         uint64_t first = 0, last = 0;
         parseRange(r, &first, &last);
         const std::string whole = httpAnswer("206 Partial Content",
                                              {"Content-Range: bytes " + std::to_string(first) + "-" +
                                               std::to_string(last) + "/" + std::to_string(o.bytes.size())},
                                              o.bytes.substr(first, last - first + 1));
         // Content-Range still names the whole part while the last 1000 bytes are held back: of
         // 102,400 bytes 101,400 arrive before the close.
         reply.send(whole.substr(0, whole.size() - 1000));
         return false;
       }},
      {"ETag of the ranges differs from HEAD's", false,
       [](const Object& o, const Request& r, Reply& reply) {
         if (r.method == "HEAD") return honestHead(o, reply);
         // Bytes and range are right; just the ETag says that the object changed after HEAD, when
         // parts of two versions could end up in one file.
         return honestGet(o, r, reply, 0, 0, "\"FEDCBA9876543210FEDCBA9876543210\"");
       }},
      {"HEAD without a size", false,
       [](const Object& o, const Request& r, Reply& reply) {
         // An answer to HEAD ends with its header, so besides the missing size the zero chunk sent
         // here is surplus data on the connection.
         if (r.method == "HEAD")
           return reply.send("HTTP/1.1 200 OK\r\nETag: " + kETag +
                             "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
         return honestGet(o, r, reply);
       }},
      {"HEAD says an exbibyte", false,
       [](const Object& o, const Request& r, Reply& reply) {
         // 2^60 bytes, about 11 trillion parts of kPart, so a plan that listed each part up front
         // could not fit in memory.
         if (r.method == "HEAD")
           return reply.send("HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\nETag: " + kETag +
                             "\r\nLast-Modified: " + kModified + "\r\n\r\n");
         return honestGet(o, r, reply);
       }},
      {"HEAD says a tebibyte, the ranges the real size", false,
       [](const Object& o, const Request& r, Reply& reply) {
         // 2^40 bytes are about 10.7 million parts, few enough to be planned, while the
         // Content-Range of each part answered names the real total, 511,997.
         if (r.method == "HEAD")
           return reply.send("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\nETag: " + kETag +
                             "\r\nLast-Modified: " + kModified + "\r\n\r\n");
         uint64_t first = 0, last = 0;
         // Has to come before honestGet, whose substr throws std::out_of_range when the start lies
         // beyond the object's end.
         if (parseRange(r, &first, &last) && first >= o.bytes.size())
           return reply.send(httpAnswer("416 Range Not Satisfiable", {}, ""));
         return honestGet(o, r, reply);
       }},
      {"garbage instead of HTTP", false,
       [](const Object&, const Request&, Reply& reply) {
         reply.send("\x16\x03\x01 this is not HTTP at all\r\n\r\n");
         return false;
       }},
      {"silent after the request", false,
       [](const Object&, const Request&, Reply& reply) {
         // Twice the unscaled 30 s bound in Run, so the case rests on the client's own timeout and
         // not on the peer giving up.
         reply.pause(60s);
         return false;
       }},
      {"initiate answers broken XML", true,
       [](const Object&, const Request& r, Reply& reply) {
         // The status is 200 and the other requests are answered honestly, so the upload has to be
         // stopped by the parse of this body.
         if (r.hasParameter("uploads"))
           return reply.send(httpAnswer("200 OK", {}, "<InitiateMultipartUploadResult><UploadId>"));
         return honestUpload(r, reply);
       },
       false},
      {"initiate answers an empty upload id", true,
       [](const Object&, const Request& r, Reply& reply) {
         // Well-formed XML this time, but with an empty id. honestUpload takes parts and complete
         // without looking at the id, so a client that went on would get its yes at the end.
         if (r.hasParameter("uploads"))
           return reply.send(httpAnswer(
               "200 OK", {}, "<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>"));
         return honestUpload(r, reply);
       },
       false},
      {"a part answered without an ETag", true,
       [](const Object&, const Request& r, Reply& reply) {
         // The part is accepted without the ETag that complete has to list, and the complete
         // itself would still be answered with 200.
         if (r.method == "PUT") return reply.send(httpAnswer("200 OK", {}, ""));
         return honestUpload(r, reply);
       },
       false},
      {"a part answered with another part's ETag", true,
       [](const Object&, const Request& r, Reply& reply) {
         // kETag is not the MD5 of the part sent, and CRC-64 is switched off in Run, so comparing
         // the ETag with the part's own MD5 is what reveals the mismatch.
         if (r.method == "PUT") return reply.send(httpAnswer("200 OK", {"ETag: " + kETag}, ""));
         return honestUpload(r, reply);
       },
       false},
      {"complete answers 200 with an error document", true,
       [](const Object&, const Request& r, Reply& reply) {
         // Complete is the POST without uploads. The status line says success and the failure
         // stands only in the body, so the client has to read the document before it reports a
         // finished upload.
         if (r.method == "POST" && !r.hasParameter("uploads"))
           return reply.send(
               httpAnswer("200 OK", {},
                          "<Error><Code>InternalError</Code><Message>We encountered an internal "
                          "error.</Message></Error>"));
         return honestUpload(r, reply);
       },
       false},
  });
}

TEST_F(HostileServerTest, WrongRangesAreNeverTakenForTheObject) {
  Run({
      {"206 with the range moved by one byte", false,
       [](const Object& o, const Request& r, Reply& reply) {
         // Parts after the first come back one byte early, with the full length and the usual
         // ETag, so neither of those gives the lie away; the Content-Range does.
         return r.method == "HEAD" ? honestHead(o, reply) : honestGet(o, r, reply, -1);
       }},
      {"206 naming another total", false,
       [](const Object& o, const Request& r, Reply& reply) {
         // The bytes are right, but Content-Range gives a total of 512,002 where HEAD gave
         // 511,997.
         return r.method == "HEAD" ? honestHead(o, reply) : honestGet(o, r, reply, 0, 5);
       }},
  });
}

TEST_F(HostileServerTest, EndlessAndDrippedAnswersEndInBoundedTime) {
  Run({
      {"500 with a body that never ends", false,
       [](const Object& o, const Request& r, Reply& reply) {
         // HEAD stays honest so that the download gets as far as asking for its ranges.
         return r.method == "HEAD" ? honestHead(o, reply) : endlessChunkedError(reply);
       }},
      {"an answer dripped at 2 bytes a second", false,
       [](const Object& o, const Request& r, Reply& reply) {
         if (r.method == "HEAD") return honestHead(o, reply);
         // The 4096 bytes of body alone take 2048 s at 500 ms each, over half an hour against the
         // 30 s bound in Run.
         return drip(reply, httpAnswer("503 Slow Down", {}, std::string(4096, 'x')));
       }},
  });
}

// A resumed upload lists the parts the service holds; a listing that never
// ends, or whose pages do not advance, must be refused in bounded time and
// memory rather than collected without end.
TEST_F(HostileServerTest, AListingThatNeverEndsIsRefused) {
  enum Listing { kEndless, kStuck, kCreeping };
  for (Listing listing : {kEndless, kStuck, kCreeping}) {
    const char* name = listing == kEndless ? "endless listing"
                       : listing == kStuck ? "stuck listing"
                                           : "listing that creeps by one, the same parts again";
    SCOPED_TRACE(name);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("checkpoints").c_str(), 0700), 0);
    const std::string source = dir.file("source.bin");
    ASSERT_TRUE(writeFile(source, randomBytes(5 * kPart - 3, 78)));
    // While false, the peer refuses part 3, so the first upload fails midway; once true, that part
    // is accepted and the second upload can resume. Atomic because the handler may read it on
    // another thread while the test sets it.
    std::atomic<bool> resuming{false};
    std::atomic<int> pages{0};
    ScriptedServer peer([&](const Request& r, Reply& reply) {
      if (!resuming && r.method == "PUT" && r.parameter("partNumber") == "3")
        return reply.send(httpAnswer("400 Bad Request", {},
                                     "<Error><Code>InvalidArgument</Code><Message>No.</Message></Error>"));
      // Caught before honestUpload, which would answer a GET with 404. IsTruncated is true on each
      // page, so the listing itself never says that it is over.
      if (r.method == "GET" && r.hasParameter("uploadId")) {
        // Endless: page 0 has parts 1-1000 and marker 1000, page 1 has parts 1001-2000 and marker
        // 2000, and so on. Stuck: parts 1-1000 and marker 1000 each time. Creeping: the same parts
        // with markers 1, 2, 3, so checking that the marker moves is not enough to end it.
        const int page = pages++;
        const int first = listing == kEndless ? 1 + page * 1000 : 1;
        const int next = listing == kCreeping ? page + 1 : first + 999;
        std::string body =
            "<ListPartsResult><UploadId>UP1</UploadId><IsTruncated>true</IsTruncated>"
            "<NextPartNumberMarker>" +
            std::to_string(next) + "</NextPartNumberMarker>";
        for (int n = first; n < first + 1000; ++n)
          body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"" + std::to_string(n) +
                  "\"</ETag><Size>102400</Size></Part>";
        return reply.send(httpAnswer("200 OK", {}, body + "</ListPartsResult>"));
      }
      return honestUpload(r, reply);
    });
    ClientConfiguration configuration;
    configuration.enableCrc64 = false;
    configuration.requestTimeoutMs = 1500;
    OssClient client(peer.endpoint(), "STS.HostileKey", "HostileSecret0123456789", "HostileToken",
                     configuration);
    // One request object serves both uploads, so the second has the same source, key and
    // checkpoint folder as the first and can pick up what it left.
    UploadObjectRequest request("b", "k", source, dir.file("checkpoints"));
    request.setPartSize(kPart);
    // With one thread the parts need not overlap, so parts 1 and 2 can be done by the time part 3
    // is refused.
    request.setThreadNum(1);
    // Had the first upload succeeded, there would be nothing to resume and so no reason to ask for
    // the listing.
    ASSERT_FALSE(client.ResumableUploadObject(request).isSuccess());
    resuming = true;
    auto run = std::async(std::launch::async, [&] { return client.ResumableUploadObject(request); });
    if (run.wait_for(std::chrono::milliseconds(scaledMs(30000))) != std::future_status::ready) {
      ADD_FAILURE() << "still listing after 30 s (" << pages << " pages)";
      client.DisableRequest();
    }
    // The outcome is not judged, since what counts here is that the call ended in time and how
    // many pages it asked for. get() also makes sure the call is over before the locals it uses go
    // away.
    static_cast<void>(run.get());
    ++cases_;
    // 10,000 parts at most: eleven pages of a thousand, give or take a retry.
    EXPECT_LE(pages.load(), 16);
    std::printf("hostile server, %s: ended after %d pages\n", name, pages.load());
  }
}

}  // namespace
