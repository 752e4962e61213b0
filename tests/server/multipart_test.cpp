// Multipart rules: what Complete accepts, what it refuses, and what it builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include "oss_server.h"

namespace {

using orvtest::kBucket;

// Looks only at the first element with this name, so callers that walk a list pass the rest of the
// body from the current item on. A missing opening tag gives "".
std::string xmlValue(const std::string& body, const std::string& name) {
  size_t a = body.find("<" + name + ">");
  if (a == std::string::npos) return "";
  a += name.size() + 2;
  return body.substr(a, body.find("</" + name + ">", a) - a);
}

// Wraps the steps of a multipart upload, initiate, uploadPart and complete, around a fresh server
// for each test. The upload id from the first step ties the others together, and the ETags from
// uploadPart go into the list given to complete.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = orvtest::OssServer::Start();
    ASSERT_TRUE(server_);
  }

  std::string initiate(const std::string& key) {
    auto r = server_->request("POST", kBucket, key);
    r.query = {{"uploads", ""}};
    auto res = orvtest::ossRequest(r);
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
    // After a failure the id returned is normally empty, and later steps fail as well.
    EXPECT_EQ(res.status, 200) << res.body;
    return xmlValue(res.body, "UploadId");
  }

  // Returns the answer unchecked, so the same helper serves uploads that should succeed and
  // uploads that should be refused.
  orvtest::HttpResult uploadPart(const std::string& key, const std::string& id, int n,
                                 const std::string& bytes) {
    auto r = server_->request("PUT", kBucket, key);
    r.query = {{"partNumber", std::to_string(n)}, {"uploadId", id}};
    r.body = bytes;
    return orvtest::ossRequest(r);
  }

  // Sends the list exactly as given, which lets tests pass wrong order, wrong ETags or text that
  // is not XML.
  orvtest::HttpResult complete(const std::string& key, const std::string& id, const std::string& xml) {
    auto r = server_->request("POST", kBucket, key);
    r.query = {{"uploadId", id}};
    r.headers = {{"Content-Type", "application/xml"}};
    r.body = xml;
    return orvtest::ossRequest(r);
  }

  // Uploads the pieces as parts 1..N and completes them; returns Complete's answer.
  orvtest::HttpResult putAsParts(const std::string& key, const std::vector<std::string>& pieces) {
    std::string id = initiate(key);
    std::vector<std::pair<int, std::string>> list;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Part numbers start at 1, while the index starts at 0.
      auto r = uploadPart(key, id, static_cast<int>(i + 1), pieces[i]);
      EXPECT_EQ(r.status, 200) << r.body;
      list.emplace_back(static_cast<int>(i + 1), r.header("etag"));
    }
    auto done = complete(key, id, listXml(list));
    EXPECT_EQ(done.status, 200) << done.body;
    return done;
  }

  // The folder inside the bucket where the server keeps the parts of completed objects. It may not
  // exist, which partsKept counts as zero.
  std::string partsFolder() const { return server_->root() + "/" + kBucket + "/.parts"; }
  // How many versions' parts are kept, once the server has let go of the
  // readers that just finished (it does so right after the last byte).
  long partsKept(long expected) const {
    long n = 0;
    // Looks up to 200 times with 10 ms between, so for about two seconds, and stops as soon as the
    // count is right. The last count is returned in any case, so a failing test shows the actual
    // number.
    for (int i = 0; i < 200; ++i) {
      n = std::filesystem::exists(partsFolder())
              ? std::distance(std::filesystem::directory_iterator(partsFolder()), {})
              : 0;
      if (n == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return n;
  }

  // Keeps the order of the pairs and inserts each ETag verbatim, quotes included, so the caller
  // decides both.
  static std::string listXml(const std::vector<std::pair<int, std::string>>& parts) {
    std::string x = "<CompleteMultipartUpload>";
    for (const auto& [n, e] : parts)
      x += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + e + "</ETag></Part>";
    return x + "</CompleteMultipartUpload>";
  }

  std::unique_ptr<orvtest::OssServer> server_;
};

TEST_F(MultipartTest, CompleteAssemblesListedPartsWithGaps) {
  // The first two listed parts are exactly 102400 bytes, the smallest size allowed before the last
  // part. The last one may be smaller, here 10 bytes.
  const std::string p1 = orvtest::randomBytes(102400, 1), p5 = orvtest::randomBytes(102400, 5),
                    p8 = orvtest::randomBytes(10, 8), unused = orvtest::randomBytes(200000, 3);
  std::string id = initiate("movie.mp4");
  ASSERT_EQ(id.size(), 32u);
  auto r1 = uploadPart("movie.mp4", id, 1, p1);
  auto r5 = uploadPart("movie.mp4", id, 5, p5);
  auto r8 = uploadPart("movie.mp4", id, 8, p8);
  // Part 3 is uploaded but left out of the list, so its 200000 bytes must not appear in the
  // object.
  ASSERT_EQ(uploadPart("movie.mp4", id, 3, unused).status, 200);
  ASSERT_EQ(r1.status, 200);
  // 32 characters and the two quotes around them.
  EXPECT_EQ(r1.header("etag").size(), 34u);
  EXPECT_FALSE(r1.header("x-oss-hash-crc64ecma").empty());
  EXPECT_FALSE(server_->objectExists(kBucket, "movie.mp4")) << "parts are not visible as an object";

  // The numbers 1, 5, 8 have gaps, which is allowed as long as they ascend.
  auto done = complete("movie.mp4", id,
                       listXml({{1, r1.header("etag")}, {5, r5.header("etag")}, {8, r8.header("etag")}}));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(xmlValue(done.body, "Key"), "movie.mp4");
  EXPECT_EQ(xmlValue(done.body, "Bucket"), kBucket);
  std::string whole = p1 + p5 + p8;
  EXPECT_EQ(server_->objectBytes(kBucket, "movie.mp4"), whole);

  // The CRC is of the whole object, and the single-shot PUT of the same bytes agrees.
  server_->putObject(kBucket, "same-bytes", whole);
  // Comparing with a plain PUT shows that the checksum depends only on the bytes and not on how
  // they were uploaded.
  auto head = orvtest::ossRequest(server_->request("HEAD", kBucket, "same-bytes"));
  EXPECT_EQ(done.header("x-oss-hash-crc64ecma"), head.header("x-oss-hash-crc64ecma"));
  auto mpHead = orvtest::ossRequest(server_->request("HEAD", kBucket, "movie.mp4"));
  EXPECT_EQ(mpHead.header("x-oss-object-type"), "Multipart");
  EXPECT_EQ(mpHead.header("content-length"), std::to_string(whole.size()));

  // The upload is gone afterwards.
  EXPECT_EQ(uploadPart("movie.mp4", id, 2, "x").errorCode(), "NoSuchUpload");
}

// A bitwise CRC-64/XZ, independent of the server's table-driven one.
uint64_t referenceCrc64(const std::string& bytes) {
  // Starts with all bits set and inverts the result at the end. An empty string therefore gives 0,
  // which is what the empty last part in the next test is checked against.
  uint64_t c = ~uint64_t{0};
  for (unsigned char b : bytes) {
    c ^= b;
    // Handles the bits lowest first: each step shifts right by one, and if the bit shifted out was
    // 1 the polynomial is mixed in. The constant is the bit-reversed form that fits this
    // direction.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xC96C5795D7870F42ULL : c >> 1;
  }
  return ~c;
}

TEST_F(MultipartTest, CompleteUsesTheLatestUploadOfEachPart) {
  // Re-sent parts change bytes and size; the last part is empty. The object
  // and its CRC must be those of the final parts, never a stale one.
  const std::string key = "resent.bin";
  std::string id = initiate(key);
  // Holds the ETag of the newest upload of each part number, since send overwrites the entry.
  std::map<int, std::string> etags;
  // Uploads one part, checks its CRC against the reference and remembers its ETag. An ASSERT in
  // here leaves only the lambda, so after a failure the test goes on with the old ETag.
  auto send = [&](int n, const std::string& bytes) {
    auto r = uploadPart(key, id, n, bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.header("x-oss-hash-crc64ecma"), std::to_string(referenceCrc64(bytes)));
    etags[n] = r.header("etag");
  };
  const std::string p1 = orvtest::randomBytes(102400, 11), p2 = orvtest::randomBytes(150001, 12),
                    p3 = orvtest::randomBytes(102403, 13);
  send(1, orvtest::randomBytes(102400, 1));
  // Part 2 shrinks from 250000 to 150001 bytes when it is sent again. Using the old size or
  // leaving an old tail behind would show up in both the content and the length.
  send(2, orvtest::randomBytes(250000, 2));
  // Saved now, because sending part 2 again replaces the entry in the map.
  const std::string staleEtag2 = etags[2];
  send(3, p3);
  send(4, "stale tail");
  send(1, p1);
  send(2, p2);
  // Replaces the 10 bytes of "stale tail" with nothing. The part stays in the list but adds no
  // bytes, which is why whole below is p1 + p2 + p3.
  send(4, "");

  // This attempt has to come before the good one, since a successful Complete ends the upload. It
  // also shows that a refused Complete leaves the parts in place for another try.
  auto stale = complete(key, id, listXml({{1, etags[1]}, {2, staleEtag2}, {3, etags[3]}, {4, etags[4]}}));
  EXPECT_EQ(stale.errorCode(), "InvalidPart") << "the replaced part's ETag no longer matches";
  EXPECT_FALSE(server_->objectExists(kBucket, key));

  auto done = complete(key, id, listXml({{1, etags[1]}, {2, etags[2]}, {3, etags[3]}, {4, etags[4]}}));
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string whole = p1 + p2 + p3;
  EXPECT_EQ(server_->objectBytes(kBucket, key), whole);
  // The header carries the checksum as a decimal number, so the reference value is turned into the
  // same form.
  const std::string crc = std::to_string(referenceCrc64(whole));
  EXPECT_EQ(done.header("x-oss-hash-crc64ecma"), crc);
  auto head = orvtest::ossRequest(server_->request("HEAD", kBucket, key));
  EXPECT_EQ(head.header("x-oss-hash-crc64ecma"), crc);
  EXPECT_EQ(head.header("content-length"), std::to_string(whole.size()));
}

TEST_F(MultipartTest, RangesReadAcrossPartBoundaries) {
  // The parts have 102400, 102401 and 5000 bytes, 209801 in total. The unequal sizes would expose
  // an offset computed as part index times a fixed size.
  const std::vector<std::string> pieces = {orvtest::randomBytes(102400, 21), orvtest::randomBytes(102401, 22),
                                           orvtest::randomBytes(5000, 23)};
  const std::string whole = pieces[0] + pieces[1] + pieces[2];
  auto done = putAsParts("ranged", pieces);
  const std::string crc = done.header("x-oss-hash-crc64ecma");
  ASSERT_EQ(crc, std::to_string(referenceCrc64(whole)));
  // b1 is the offset of the first byte of part 2, b2 = 102400 + 102401 that of part 3, and last =
  // 209800 is the final byte.
  const uint64_t b1 = 102400, b2 = 204801, last = whole.size() - 1;
  struct Case {
    std::string range;
    // Both offsets are inclusive, as in the Range header. The suffix of 5001 bytes starts at
    // 209800 - 5000 = 204800, the last byte of part 2, so it takes one byte from that part and all
    // of part 3.
    uint64_t first, end;  // expected bytes [first, end]
  } cases[] = {
      {"bytes=0-99", 0, 99},
      {"bytes=" + std::to_string(b1 - 1) + "-" + std::to_string(b1), b1 - 1, b1},  // the first boundary
      {"bytes=" + std::to_string(b1) + "-" + std::to_string(b2 - 1), b1, b2 - 1},  // exactly part 2
      {"bytes=100-" + std::to_string(last - 100), 100, last - 100},                // through all three
      {"bytes=" + std::to_string(b2 - 3) + "-", b2 - 3, last},                     // open end
      {"bytes=-5001", last - 5000, last},                                          // suffix over a boundary
  };
  for (const auto& c : cases) {
    auto r = server_->request("GET", kBucket, "ranged");
    r.headers = {{"Range", c.range}};
    auto res = orvtest::ossRequest(r);
    EXPECT_EQ(res.status, 206) << c.range;
    // The comparison is made inside EXPECT_TRUE so that a failure does not print up to 200 KB of
    // random bytes. The + 1 turns the inclusive end into a length.
    EXPECT_TRUE(res.body == whole.substr(c.first, c.end - c.first + 1)) << c.range;
    // For the first case this is "bytes 0-99/209801": the inclusive range and then the size of the
    // whole object.
    EXPECT_EQ(res.header("content-range"), "bytes " + std::to_string(c.first) + "-" + std::to_string(c.end) +
                                               "/" + std::to_string(whole.size()))
        << c.range;
    EXPECT_EQ(res.header("x-oss-hash-crc64ecma"), crc) << "a range carries the whole object's CRC";
  }
  EXPECT_TRUE(server_->objectBytes(kBucket, "ranged") == whole);
}

TEST_F(MultipartTest, ObjectKeptAsPartsIsReplacedAndDeletedWhole) {
  // 300007 bytes in all. At the 600000 bytes per second set below, the slow read lasts about half
  // a second, which leaves time to overwrite the object meanwhile.
  const std::vector<std::string> first = {orvtest::randomBytes(300000, 31), orvtest::randomBytes(7, 32)};
  const std::string firstWhole = first[0] + first[1];
  putAsParts("movie", first);
  // A reader that started before the overwrite still gets the version it started on.
  server_->addFault({{"op", "GetObject"}, {"throttleBytesPerSecond", 600000}});
  // Written by the reader thread and looked at only after the join.
  orvtest::HttpResult slow;
  std::thread reader([&] { slow = orvtest::ossRequest(server_->request("GET", kBucket, "movie")); });
  // The overwrite is to come after the reader has begun, so this waits until bytesOut is no longer
  // zero, for at most 200 rounds of 10 ms.
  for (int i = 0; i < 200 && server_->stats()["bytesOut"].get<uint64_t>() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server_->putObject(kBucket, "movie", "a plain object now");
  // A new reader sees the new version at once, even while the old version is still being sent to
  // the first one.
  EXPECT_EQ(server_->objectBytes(kBucket, "movie"), "a plain object now");
  reader.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_TRUE(slow.body == firstWhole)
      << "the reader got " << slow.body.size() << " bytes of another version";
  EXPECT_EQ(partsKept(0), 0) << "the replaced parts go once their last reader is done";

  // Parts over parts, then a delete.
  putAsParts("movie", first);
  const std::vector<std::string> second = {orvtest::randomBytes(102400, 33), orvtest::randomBytes(9, 34)};
  auto done = putAsParts("movie", second);
  EXPECT_EQ(server_->objectBytes(kBucket, "movie"), second[0] + second[1]);
  auto head = orvtest::ossRequest(server_->request("HEAD", kBucket, "movie"));
  EXPECT_EQ(head.header("etag"), done.header("etag"));
  // 102400 + 9 bytes, the size of the second version.
  EXPECT_EQ(head.header("content-length"), "102409");
  EXPECT_EQ(partsKept(1), 1) << "only the current version's parts are kept";
  auto del = server_->request("DELETE", kBucket, "movie");
  EXPECT_EQ(orvtest::ossRequest(del).status, 204);
  EXPECT_FALSE(server_->objectExists(kBucket, "movie"));
  EXPECT_EQ(partsKept(0), 0);
}

TEST_F(MultipartTest, CompleteRuleViolations) {
  // One byte apart on purpose: 102400 is the smallest size accepted for a part that is not the
  // last, and 102399 is just below it.
  const std::string big = orvtest::randomBytes(102400, 1), small = orvtest::randomBytes(102399, 2);
  // One broken rule per case. The XML is written out by hand because listXml cannot produce lists
  // that are malformed or lack an ETag.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> upload;  // part number -> bytes
    std::string xml;                                  // "%1" etc. replaced by that part's ETag
    std::string code;
  } cases[] = {
      {"descending",
       {{1, big}, {2, big}},
       "<CompleteMultipartUpload><Part><PartNumber>2</PartNumber><ETag>%2</ETag></Part><Part><PartNumber>1</"
       "PartNumber><ETag>%1</ETag></Part></CompleteMultipartUpload>",
       "InvalidPartOrder"},
      {"repeated number",
       {{1, big}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%1</ETag></Part><Part><PartNumber>1</"
       "PartNumber><ETag>%1</ETag></Part></CompleteMultipartUpload>",
       "InvalidPartOrder"},
      {"number 0",
       {{1, big}},
       "<CompleteMultipartUpload><Part><PartNumber>0</PartNumber><ETag>%1</ETag></Part></"
       "CompleteMultipartUpload>",
       "InvalidPartOrder"},
      {"number 10001",
       {{1, big}},
       "<CompleteMultipartUpload><Part><PartNumber>10001</PartNumber><ETag>%1</ETag></Part></"
       "CompleteMultipartUpload>",
       "InvalidPartOrder"},
      {"wrong etag",
       {{1, big}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"00000000000000000000000000000000\"</"
       "ETag></Part></CompleteMultipartUpload>",
       "InvalidPart"},
      {"never uploaded",
       {{1, big}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%1</ETag></Part><Part><PartNumber>2</"
       "PartNumber><ETag>%1</ETag></Part></CompleteMultipartUpload>",
       "InvalidPart"},
      {"small non-last part",
       {{1, small}, {2, big}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>%1</ETag></Part><Part><PartNumber>2</"
       "PartNumber><ETag>%2</ETag></Part></CompleteMultipartUpload>",
       "EntityTooSmall"},
      {"not xml", {{1, big}}, "<CompleteMultipartUpload><Part>", "MalformedXML"},
      {"wrong root",
       {{1, big}},
       "<Complete><Part><PartNumber>1</PartNumber><ETag>%1</ETag></Part></Complete>",
       "MalformedXML"},
      {"empty list", {{1, big}}, "<CompleteMultipartUpload></CompleteMultipartUpload>", "MalformedXML"},
      {"part without etag",
       {{1, big}},
       "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part></CompleteMultipartUpload>",
       "MalformedXML"},
  };
  for (const auto& c : cases) {
    // A key of its own for each case, so the check at the end cannot be affected by another case.
    std::string key = std::string("rules/") + c.name;
    std::string id = initiate(key);
    std::map<int, std::string> etags;
    for (const auto& [n, bytes] : c.upload) etags[n] = uploadPart(key, id, n, bytes).header("etag");
    std::string xml = c.xml;
    for (const auto& [n, e] : etags) {
      std::string mark = "%" + std::to_string(n);
      // Replaces every occurrence, since some lists use one ETag twice. The search restarts at the
      // beginning each time, so it ends only because an ETag does not contain the mark. Part
      // numbers in the table must stay below 10, as "%1" would also match the start of "%10".
      for (size_t p = xml.find(mark); p != std::string::npos; p = xml.find(mark))
        xml.replace(p, mark.size(), e);
    }
    auto r = complete(key, id, xml);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.errorCode(), c.code) << c.name;
    // A refused Complete must not leave an object behind, not even a partial one.
    EXPECT_FALSE(server_->objectExists(kBucket, key)) << c.name;
  }
}

TEST_F(MultipartTest, SmallLastPartAndUnquotedLowerCaseEtagsAreFine) {
  std::string id = initiate("k");
  std::string e1 = uploadPart("k", id, 1, orvtest::randomBytes(102400, 1)).header("etag");
  std::string e2 = uploadPart("k", id, 2, "tail").header("etag");
  // Drops the first and last character, the quotes. Part 1 keeps its ETag as received, so one list
  // mixes both forms.
  std::string loose = e2.substr(1, e2.size() - 2);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (auto& ch : loose) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(complete("k", id, listXml({{1, e1}, {2, loose}})).status, 200);
}

TEST_F(MultipartTest, UnknownUploadIdsAndBadPartNumbers) {
  std::string id = initiate("k");
  // Covers an id that was never issued, an id shaped like a path, which must be treated as just
  // another unknown id, and part numbers around the allowed range of 1 to 10000.
  struct Case {
    std::string uploadId, partNumber, code;
  } cases[] = {
      {std::string(32, 'A'), "1", "NoSuchUpload"},
      {"../../test-bucket", "1", "NoSuchUpload"},
      {id, "0", "InvalidArgument"},
      {id, "10001", "InvalidArgument"},
      {id, "abc", "InvalidArgument"},
  };
  for (const auto& c : cases) {
    auto r = server_->request("PUT", kBucket, "k");
    r.query = {{"partNumber", c.partNumber}, {"uploadId", c.uploadId}};
    r.body = "x";
    EXPECT_EQ(orvtest::ossRequest(r).errorCode(), c.code) << c.uploadId << " part " << c.partNumber;
  }
  // An upload id belongs to its key.
  EXPECT_EQ(uploadPart("other-key", id, 1, "x").errorCode(), "NoSuchUpload");
}

TEST_F(MultipartTest, ListPartsPagesAndAbortRemovesEverything) {
  std::string id = initiate("paged");
  // Each part has as many bytes as its number, so in the listing a size that belongs to another
  // part is easy to spot.
  for (int n : {1, 2, 3, 7, 9})
    ASSERT_EQ(uploadPart("paged", id, n, std::string(static_cast<size_t>(n), 'x')).status, 200);
  // "replaced" has 8 bytes, so part 2 must be listed once, as "2:8" and not "2:2".
  ASSERT_EQ(uploadPart("paged", id, 2, "replaced").status, 200) << "re-sending a part replaces it";
  std::vector<std::string> seen;
  // Part numbers start at 1, so marker 0 begins with the first part.
  std::string marker = "0";
  // Five parts at two per page take three pages: 1 and 2, 3 and 7, then 9. The limit of 10 only
  // keeps a wrong IsTruncated from looping forever.
  for (int page = 0; page < 10; ++page) {
    auto r = server_->request("GET", kBucket, "paged");
    r.query = {{"uploadId", id}, {"max-parts", "2"}, {"part-number-marker", marker}};
    auto res = orvtest::ossRequest(r);
    ASSERT_EQ(res.status, 200) << res.body;
    // The tag includes the closing bracket, so "<PartNumber>" does not match. Each value is then
    // read from the text starting at this part.
    for (size_t p = res.body.find("<Part>"); p != std::string::npos; p = res.body.find("<Part>", p + 1))
      seen.push_back(xmlValue(res.body.substr(p), "PartNumber") + ":" + xmlValue(res.body.substr(p), "Size"));
    if (xmlValue(res.body, "IsTruncated") != "true") break;
    marker = xmlValue(res.body, "NextPartNumberMarker");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "2:8", "3:3", "7:7", "9:9"}));

  auto abort = server_->request("DELETE", kBucket, "paged");
  abort.query = {{"uploadId", id}};
  EXPECT_EQ(orvtest::ossRequest(abort).status, 204);
  // The same request again finds nothing to abort, which shows that the first one removed the
  // upload.
  EXPECT_EQ(orvtest::ossRequest(abort).errorCode(), "NoSuchUpload");
  // This test made only one upload, so nothing may be left in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(server_->root() + "/.uploads"));
}

TEST_F(MultipartTest, ListUploadsPagesByKeyThenUploadId) {
  std::vector<std::string> expected;
  // Keys "a" and "b" get two uploads each, so the order has to be decided by the upload id as well
  // as the key.
  for (const char* key : {"b", "a", "b", "c/x", "a"})
    expected.push_back(std::string(key) + ":" + initiate(key));
  // Sorting "key:id" strings gives order by key and then by id here, because none of these keys is
  // the beginning of another.
  std::sort(expected.begin(), expected.end());
  auto page = [&](const std::string& prefix, const std::string& keyMarker, const std::string& idMarker) {
    auto r = server_->request("GET", kBucket, "");
    r.query = {{"uploads", ""}, {"max-uploads", "2"}};
    if (!prefix.empty()) r.query.push_back({"prefix", prefix});
    // The two markers go together: a key may have several uploads, so the key alone could not say
    // where between them a page ended. The first page sends neither.
    if (!keyMarker.empty())
      r.query.insert(r.query.end(), {{"key-marker", keyMarker}, {"upload-id-marker", idMarker}});
    return orvtest::ossRequest(r);
  };
  std::vector<std::string> seen;
  std::string keyMarker, idMarker;
  // Five uploads at two per page need three rounds.
  for (int n = 0; n < 10; ++n) {
    auto res = page("", keyMarker, idMarker);
    ASSERT_EQ(res.status, 200) << res.body;
    for (size_t p = res.body.find("<Upload>"); p != std::string::npos; p = res.body.find("<Upload>", p + 1))
      seen.push_back(xmlValue(res.body.substr(p), "Key") + ":" + xmlValue(res.body.substr(p), "UploadId"));
    if (xmlValue(res.body, "IsTruncated") != "true") break;
    keyMarker = xmlValue(res.body, "NextKeyMarker");
    idMarker = xmlValue(res.body, "NextUploadIdMarker");
  }
  EXPECT_EQ(seen, expected);
  auto prefixed = page("c/", "", "");
  EXPECT_EQ(xmlValue(prefixed.body, "Key"), "c/x");
  EXPECT_EQ(xmlValue(prefixed.body, "IsTruncated"), "false");
  // The values just outside the range of 1 to 1000, and one that is not a number.
  for (const char* bad : {"0", "1001", "x"}) {
    auto r = server_->request("GET", kBucket, "");
    r.query = {{"uploads", ""}, {"max-uploads", bad}};
    EXPECT_EQ(orvtest::ossRequest(r).errorCode(), "InvalidArgument") << bad;
  }
}

TEST_F(MultipartTest, StatsRecordPartsInArrivalOrder) {
  server_->resetStats();
  std::string id = initiate("s");
  // Part 3 goes first, so a list sorted by part number would differ from the arrival order checked
  // below.
  uploadPart("s", id, 3, "ccc");
  uploadPart("s", id, 1, "a");
  auto stats = server_->stats();
  ASSERT_EQ(stats["parts"].size(), 2u);
  EXPECT_EQ(stats["parts"][0]["partNumber"], 3);
  EXPECT_EQ(stats["parts"][0]["size"], 3);
  EXPECT_EQ(stats["parts"][1]["partNumber"], 1);
  EXPECT_EQ(stats["parts"][0]["uploadId"], id);
  EXPECT_EQ(stats["requests"]["UploadPart"], 2);
  EXPECT_EQ(stats["requests"]["InitiateMultipartUpload"], 1);
  // 3 + 1 bytes, the bodies of the two parts; the request that started the upload had no body.
  EXPECT_EQ(stats["bytesIn"], 4);
  server_->resetStats();
  // Resetting empties the part list too, not just the counters.
  EXPECT_TRUE(server_->stats()["parts"].empty());
}

}  // namespace
