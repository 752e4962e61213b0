// Answers that a broken proxy or a hostile server may give: ranges other
// than the one asked for, part lists that never end, bodies that never end
// or come a byte at a time, silence. Each must end in a clear error within
// a bounded time, never in a wrong file reported as success.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>

#include "oss/OssClient.h"
#include "oss/OssOperations.h"
#include "oss/model/client_errors.h"
#include "support/oss_assertions.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "support/time_scale.h"

namespace orvtest {
namespace {

using namespace AlibabaCloud::OSS;
using orvtest::httpAnswer;
using orvtest::ScriptedServer;
using Request = ScriptedServer::Request;
using Reply = ScriptedServer::Reply;
using Clock = std::chrono::steady_clock;

constexpr char kBucket[] = "test-bucket";

// The time bounds of the last test follow from these values: a connection may stay silent for 1 s,
// and an answer must average 256 KiB/s. Raising either one means raising the bounds there as well.
ClientConfiguration ShortTimeouts(int retries) {
  ClientConfiguration configuration;
  configuration.connectTimeoutMs = 500;
  configuration.requestTimeoutMs = 1000;
  configuration.minAverageBytesPerSecond = 256 * 1024;
  configuration.maxErrorRetry = retries;
  return configuration;
}

// The client talks to the given server, so the tests declare the server first; locals are
// destroyed in reverse order, and the client is gone before the server it may still be connected
// to.
std::unique_ptr<OssClient> ClientOf(const ScriptedServer& server, const ClientConfiguration& configuration) {
  return std::make_unique<OssClient>(server.endpoint(), "id", "secret", configuration);
}

// Runs op; a call still running after `watchdog` is stopped (so the test
// ends even when the code under test would wait for ever) and fails.
template <typename F>
auto Bounded(OssClient& client, std::chrono::milliseconds watchdog, F op, int64_t* elapsedMs) {
  auto start = Clock::now();
  // The explicit launch policy matters: a deferred call would not start until get(), and wait_for
  // would report it as not ready at once.
  auto future = std::async(std::launch::async, op);
  if (future.wait_for(watchdog) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << watchdog.count() << " ms; stopped";
    // Disabling the client is what makes the stuck call return. Merely giving up on it would not
    // help, because get(), and even the destructor of a future from std::async, waits for the call
    // to end.
    client.DisableRequest();
  }
  auto result = future.get();
  *elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return result;
}

// --- ranged answers -------------------------------------------------------

TEST(HostileAnswersTest, ARangedAnswerMustHoldTheRangeAskedFor) {
  // Random content, so that bytes taken from the wrong offset differ from the right ones.
  const std::string object = orvtest::randomBytes(3000, 7);
  struct Case {
    const char* name;
    // Content-Range header line (empty: none) and body for a request of first..last.
    std::function<std::pair<std::string, std::string>(uint64_t first, uint64_t last)> answer;
    bool succeeds;
  } cases[] = {
      {"the range asked for",
       [&](uint64_t a, uint64_t b) {
         // For a request of 1000..1999 this gives "bytes 1000-1999/3000" and those 1000 bytes.
         return std::make_pair(
             "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/3000",
             object.substr(a, b - a + 1));
       },
       true},
      {"always the first bytes of the object",
       [&](uint64_t a, uint64_t b) {
         // A request for 1000..1999 is answered with "bytes 0-999/3000" and the first 1000 bytes.
         // Header, body and length agree with each other, so only a comparison with the range
         // asked for shows the error. For the part that starts at 0 this answer is even correct.
         return std::make_pair("Content-Range: bytes 0-" + std::to_string(b - a) + "/3000",
                               object.substr(0, b - a + 1));
       },
       false},
      {"the range of an object of another size",
       [&](uint64_t a, uint64_t b) {
         // Range and bytes are right, but the total contradicts the 3000 bytes that the HEAD
         // answer gave.
         return std::make_pair(
             "Content-Range: bytes " + std::to_string(a) + "-" + std::to_string(b) + "/3001",
             object.substr(a, b - a + 1));
       },
       false},
      {"no Content-Range",
       [&](uint64_t a, uint64_t b) { return std::make_pair(std::string(), object.substr(a, b - a + 1)); },
       false},
      {"an unsatisfied range's form",
       [&](uint64_t a, uint64_t b) {
         // This form belongs to a 416 answer and names no range, so it cannot confirm which bytes
         // the 206 body holds.
         return std::make_pair(std::string("Content-Range: bytes */3000"), object.substr(a, b - a + 1));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Request& request, Reply& reply) {
      // HEAD and the ranges share one ETag and one date, so the object never seems to have changed
      // and a failure can come only from the range headers.
      const std::vector<std::string> common = {"ETag: \"0123456789abcdef0123456789abcdef\"",
                                               "Last-Modified: Thu, 24 Dec 2026 10:00:00 GMT"};
      if (request.method == "HEAD") {
        return reply.send("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n" + common[0] + "\r\n" + common[1] +
                          "\r\n\r\n");
      }
      uint64_t first = 0, last = 0;
      // Both ends must be present and lie inside the object. Anything else gets a 400 and never
      // reaches the case's answer, which cuts the body out of the 3000 bytes with substr.
      if (std::sscanf(request.header("Range").c_str(), "bytes=%lu-%lu", &first, &last) != 2 || last >= 3000) {
        return reply.send(httpAnswer("400 Bad Request", {}, ""));
      }
      auto answer = c.answer(first, last);
      std::vector<std::string> headers = common;
      if (!answer.first.empty()) headers.push_back(answer.first);
      return reply.send(httpAnswer("206 Partial Content", headers, answer.second));
    });
    orvtest::TempDir dir;
    std::string target = dir.file("clip.ts");
    auto client = ClientOf(server, ShortTimeouts(1));
    DownloadObjectRequest request(kBucket, "clip.ts", target, "");
    // Three ranges of 1000 bytes each: with a single one, the answer that always starts at byte 0
    // would be right and its case could not fail.
    request.setPartSize(1000);
    request.setThreadNum(2);
    int64_t elapsed = 0;
    auto outcome = Bounded(
        *client, std::chrono::seconds(20), [&] { return client->ResumableDownloadObject(request); },
        &elapsed);
    if (c.succeeds) {
      ASSERT_OSS_OK(outcome);
      EXPECT_EQ(orvtest::readFile(target), object);
    } else {
      ASSERT_FALSE(outcome.isSuccess());
      EXPECT_EQ(outcome.error().Code(), kResponseErrorCode) << outcome.error().Message();
      // Holds only because each case has its own temporary folder; a target left by the succeeding
      // case would otherwise be found here.
      EXPECT_FALSE(orvtest::fileExists(target));
    }
  }
}

// --- part lists -----------------------------------------------------------

struct Page {
  std::vector<int> parts;
  bool truncated;
  // Wider than int, so that a page can name a marker one past the largest 32-bit value.
  long long next;
};

// The marker is written only on truncated pages. Every part gets the same ETag and size, since the
// cases differ only in part numbers and markers.
std::string PageXml(const Page& page) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListPartsResult><Bucket>test-bucket</Bucket>";
  xml += std::string("<IsTruncated>") + (page.truncated ? "true" : "false") + "</IsTruncated>";
  if (page.truncated) xml += "<NextPartNumberMarker>" + std::to_string(page.next) + "</NextPartNumberMarker>";
  for (int number : page.parts) {
    xml += "<Part><PartNumber>" + std::to_string(number) +
           "</PartNumber><ETag>\"0123456789abcdef0123456789abcdef\"</ETag><Size>102400</Size></Part>";
  }
  return xml + "</ListPartsResult>";
}

TEST(HostileAnswersTest, PartListsEndAndHoldEachPartOnce) {
  struct Case {
    const char* name;
    std::function<Page(int marker)> page;
    std::set<int> listed;  // empty: the listing fails
    // Upper limit for all requests of the listing, retries included, although the client is
    // allowed three of them.
    int maxPages;
  } cases[] = {
      {"pages that repeat parts",
       [](int marker) {
         // The client asks with marker 0, then 3, then 5. Parts 2, 3 and 5 arrive twice, yet the
         // result must hold 1 to 6 once each after three requests.
         if (marker == 0) return Page{{1, 2, 3}, true, 3};
         if (marker == 3) return Page{{2, 3, 4, 5}, true, 5};
         return Page{{5, 6}, false, 0};
       },
       {1, 2, 3, 4, 5, 6},
       3},
      {"pages that bring nothing new",
       [](int marker) {
         // The marker moves on each time, 0 to 1 to 2, so checking the marker alone would never
         // end this listing. The second page has to be recognised by its lack of new parts.
         return Page{{1, 2, 3}, true, marker + 1LL};
       },
       {},
       2},
      {"a marker that stays",
       [](int) {
         // The first page moves the marker from 0 to 3; the second, asked with 3, names 3 again,
         // and the listing must stop there.
         return Page{{1, 2, 3}, true, 3};
       },
       {},
       2},
      {"a marker past the last part number",
       [](int) {
         // 2147483648 is one more than a 32-bit int can hold; cut down to that type it would turn
         // negative.
         return Page{{1}, true, 2147483648LL};
       },
       {},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Request& request, Reply& reply) {
      // A first request that carries no marker reads as 0, which is the value the first branch of
      // the pages tests for.
      int marker = std::atoi(request.parameter("part-number-marker").c_str());
      return reply.send(httpAnswer("200 OK", {"Content-Type: application/xml"}, PageXml(c.page(marker))));
    });
    auto client = ClientOf(server, ShortTimeouts(3));
    int64_t elapsed = 0;
    auto outcome = Bounded(
        *client, std::chrono::seconds(20), [&] { return ListParts(*client, kBucket, "clip.ts", "upload-1"); },
        &elapsed);
    if (c.listed.empty()) {
      ASSERT_FALSE(outcome.isSuccess());
      EXPECT_EQ(outcome.error().Code(), kResponseErrorCode) << outcome.error().Message();
    } else {
      ASSERT_OSS_OK(outcome);
      // A multiset keeps duplicates, so a part listed twice makes the comparison fail; a plain set
      // would hide it.
      std::multiset<int> numbers;
      for (const ListedPart& part : outcome.result()) numbers.insert(part.partNumber);
      EXPECT_EQ(numbers, std::multiset<int>(c.listed.begin(), c.listed.end()));
    }
    EXPECT_LE(server.requests(), c.maxPages);
  }
}

// A listing of unfinished uploads ends even when the pages lie about it.
TEST(HostileAnswersTest, UploadListingsEndWhenPagesDoNotAdvance) {
  // Each upload uses its key as its id, and both markers get the same value, so a case needs only
  // the key marker to choose its page.
  auto pageXml = [](const std::vector<std::string>& keys, bool truncated, const std::string& next) {
    std::string xml = "<ListMultipartUploadsResult><IsTruncated>" +
                      std::string(truncated ? "true" : "false") + "</IsTruncated><NextKeyMarker>" + next +
                      "</NextKeyMarker><NextUploadIdMarker>" + next + "</NextUploadIdMarker>";
    for (const std::string& key : keys)
      xml += "<Upload><Key>" + key + "</Key><UploadId>" + key + "</UploadId></Upload>";
    return xml + "</ListMultipartUploadsResult>";
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& marker)> page;
    size_t listed;  // 0: the listing fails
    int maxPages;
  } cases[] = {
      {"pages that advance",
       [&](const std::string& marker) {
         // No marker brings a and b, marker b brings c, and marker c falls through to the last
         // page with d: four uploads in three requests.
         if (marker.empty()) return pageXml({"a", "b"}, true, "b");
         if (marker == "b") return pageXml({"c"}, true, "c");
         return pageXml({"d"}, false, "");
       },
       4, 3},
      {"a marker that stays", [&](const std::string&) { return pageXml({"a"}, true, "a"); }, 0, 2},
      {"a marker that goes back",
       [&](const std::string& marker) { return pageXml({"z"}, true, marker.empty() ? "z" : "a"); }, 0, 2},
      {"truncated pages with no upload",
       [&](const std::string& marker) { return pageXml({}, true, marker + "x"); }, 0, 1},
  };
  // The failing cases in turn: the marker a is named again by the second page; z is followed by a,
  // which sorts before it; and an empty page that claims more is refused at once, even though its
  // marker would grow with each request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Request& request, Reply& reply) {
      return reply.send(
          httpAnswer("200 OK", {"Content-Type: application/xml"}, c.page(request.parameter("key-marker"))));
    });
    auto client = ClientOf(server, ShortTimeouts(3));
    int64_t elapsed = 0;
    auto outcome = Bounded(
        *client, std::chrono::seconds(20), [&] { return ListMultipartUploads(*client, kBucket, ""); },
        &elapsed);
    if (c.listed == 0) {
      ASSERT_FALSE(outcome.isSuccess());
      EXPECT_EQ(outcome.error().Code(), kResponseErrorCode) << outcome.error().Message();
    } else {
      ASSERT_OSS_OK(outcome);
      EXPECT_EQ(outcome.result().size(), c.listed);
    }
    EXPECT_LE(server.requests(), c.maxPages);
  }
}

// --- bodies that never end, and silence ------------------------------------

TEST(HostileAnswersTest, EndlessDrippedOrMissingAnswersEndWithinTheirBounds) {
  // The status is captured by value because the returned script runs long after this call has
  // ended.
  auto endless = [](const std::string& status) {
    return [status](const Request&, Reply& reply) {
      if (!reply.send("HTTP/1.1 " + status + "\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
      // Chunk sizes are written in hexadecimal, so the "4000" line and the 0x4000 bytes, 16384 in
      // decimal, must be changed together. The closing chunk of size zero is never sent, and the
      // loop ends only when sending fails.
      const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
      while (reply.send(chunk)) {
      }
      return false;
    };
  };
  auto dripped = [](const std::string& status) {
    return [status](const Request&, Reply& reply) {
      // At one byte every 500 ms the announced 100000 bytes would take almost 14 hours. Each byte
      // arrives within the 1 s idle timeout, so that timeout never fires and only the required
      // average speed can end the answer.
      if (!reply.send("HTTP/1.1 " + status + "\r\nContent-Length: 100000\r\n\r\n")) return false;
      while (reply.send("x") && reply.pause(std::chrono::milliseconds(500))) {
      }
      return false;
    };
  };
  auto silent = [](const Request&, Reply& reply) {
    while (reply.pause(std::chrono::milliseconds(100))) {
    }
    return false;
  };
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    int retries;
    // For an error status the code is expected to follow from the status, although its body never
    // completes. With 200 it depends on how the answer fails: too slow is a network error, endless
    // is a response error.
    const char* code;
    int64_t boundMs;
  } cases[] = {
      {"500 with an endless chunked body", endless("500 Internal Server Error"), 1, "InternalError", 2000},
      {"503 body dripped at 2 bytes/s", dripped("503 Service Unavailable"), 0, "ServiceUnavailable", 3500},
      {"answer dripped at 2 bytes/s", dripped("200 OK"), 0, kNetworkErrorCode, 3500},
      {"endless successful answer", endless("200 OK"), 1, kResponseErrorCode, 3000},
      // Two tries of the 1 s idle timeout and one backoff, not one per retry.
      {"silent server", silent, 3, kNetworkErrorCode, 3500},
  };
  // The silent server shows how a bound is derived: two tries take 2 s plus a backoff and fit into
  // 3500 ms, whereas all four tries that three retries permit would need at least 4 s.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto client = ClientOf(server, ShortTimeouts(c.retries));
    int64_t elapsed = 0;
    // The 20 s watchdog only rescues a hanging run; the tight limit is the case's own bound,
    // compared with elapsed below.
    auto outcome = Bounded(
        *client, std::chrono::seconds(20), [&] { return ListParts(*client, kBucket, "clip.ts", "upload-1"); },
        &elapsed);
    ASSERT_FALSE(outcome.isSuccess());
    EXPECT_EQ(outcome.error().Code(), c.code) << outcome.error().Message();
    EXPECT_LT(elapsed, orvtest::scaledMs(c.boundMs));
  }
}

}  // namespace
}  // namespace orvtest
