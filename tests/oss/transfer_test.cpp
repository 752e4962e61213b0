// Whole transfers against the local server: sizes around the part boundary,
// keys as named, the overlap of parts on a long link, the proxy, and the
// single-request object calls.

#include <algorithm>

#include "oss/OssClientImpl.h"
#include "oss/transfer/download_engine.h"
#include "support/oss_assertions.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

constexpr uint64_t P = TransferTest::kPart;

TEST_F(TransferTest, UploadAndDownloadSizesAroundThePartBoundary) {
  struct Case {
    uint64_t size;
    int expectedParts;  // 0: a single PutObject
  } cases[] = {{0, 0}, {1, 0}, {P - 1, 0}, {P, 1}, {P + 1, 2}, {3 * P + 17, 4}};
  auto client = NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    std::string key = "sizes/" + std::to_string(c.size) + ".mp4";
    std::string file = dir_.file(std::to_string(c.size) + ".mp4");
    std::string bytes = orvtest::writeRandomFile(file, c.size, static_cast<uint32_t>(c.size) + 1);
    server_->resetStats();

    ProgressRecorder up;
    auto request = Upload(key, file);
    request.setTransferProgress(up.Handler());
    auto uploaded = client->ResumableUploadObject(request);
    ASSERT_OSS_OK(uploaded);
    EXPECT_EQ(server_->objectBytes(kBucket, key), bytes);
    EXPECT_EQ(Requests("PutObject"), c.expectedParts == 0 ? 1 : 0);
    EXPECT_EQ(Requests("UploadPart"), c.expectedParts);
    EXPECT_TRUE(CheckpointFiles().empty());
    ASSERT_FALSE(up.Calls().empty());
    EXPECT_EQ(up.Calls().back().done, static_cast<int64_t>(c.size));
    EXPECT_EQ(up.Calls().back().total, static_cast<int64_t>(c.size));
    EXPECT_EQ(up.SumOfIncrements(), c.size);
    EXPECT_FALSE(up.WentBackwards());
    EXPECT_FALSE(up.Overlapped());
    auto head = HeadObject(*client, kBucket, key);
    ASSERT_OSS_OK(head);
    EXPECT_EQ(head.result().contentType, "video/mp4");

    ProgressRecorder down;
    std::string target = dir_.file(std::to_string(c.size) + ".back");
    auto download = Download(key, target);
    download.setTransferProgress(down.Handler());
    auto downloaded = client->ResumableDownloadObject(download);
    ASSERT_OSS_OK(downloaded);
    ASSERT_TRUE(orvtest::fileExists(target));
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
    EXPECT_TRUE(CheckpointFiles().empty());
    ASSERT_FALSE(down.Calls().empty());
    EXPECT_EQ(down.Calls().back().done, static_cast<int64_t>(c.size));
    EXPECT_EQ(down.SumOfIncrements(), c.size);
    EXPECT_FALSE(down.WentBackwards());
  }
}

// "." and ".." are legal in object names. The request path is sent as
// built: were they removed on the way, another object would be named (or
// the signature, made for the real name, refused).
TEST_F(TransferTest, KeysWithDotSegmentsReachTheServiceAsNamed) {
  const std::string keys[] = {"a/../b.mp4", "a/./b.mp4", "../x.mp4",        "./x.mp4",
                              "a/..",       "..",        "dir/../../up.mp4"};
  auto client = NewClient();
  int n = 0;
  for (const std::string& key : keys) {
    for (uint64_t size : {uint64_t{1000}, 2 * P + 1}) {  // one PutObject, then parts
      SCOPED_TRACE(key + ", " + std::to_string(size) + " bytes");
      const std::string file = dir_.file("dots" + std::to_string(n++));
      const std::string bytes = orvtest::writeRandomFile(file, size, static_cast<uint32_t>(n));
      auto uploaded = client->ResumableUploadObject(Upload(key, file));
      ASSERT_OSS_OK(uploaded);
      EXPECT_TRUE(server_->objectBytes(kBucket, key) == bytes);
      auto downloaded = client->ResumableDownloadObject(Download(key, file + ".back"));
      ASSERT_OSS_OK(downloaded);
      EXPECT_TRUE(orvtest::readFile(file + ".back") == bytes);
    }
  }
  // Nothing went to a name without the dots.
  for (const char* other : {"b.mp4", "x.mp4", "up.mp4", "a", "a/b.mp4"}) {
    EXPECT_FALSE(server_->objectExists(kBucket, other)) << other;
  }
}

// Over a link with a long round trip a spare worker starts the next part on
// a connection of its own while a part waits for its answer (an upload) or
// is about to end (a download), so that no round trip leaves the link idle;
// over loopback each thread keeps to one part at a time (the SDK's upload
// tests pin that). The server takes a fifth of a second per part body here,
// so every part still runs when the next one starts.
TEST_F(TransferTest, OnALongLinkASpareWorkerOverlapsThePartsOnAConnectionOfItsOwn) {
  // Parts large enough that a paced answer arrives as a stream of chunks.
  constexpr uint64_t kBigPart = 1 << 20;
  std::string file = dir_.file("long.bin");
  const std::string bytes = orvtest::writeRandomFile(file, 8 * kBigPart, 21);
  for (uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " thread(s)");
    server_->clearFaults();
    server_->addFault({{"op", "UploadPart"}, {"times", 0}, {"throttleBytesPerSecond", 5 * kBigPart}});
    server_->resetStats();
    auto uploader = NewClient();
    uploader->impl().AssumeRoundTripForTesting(150000);
    auto upload = Upload("long.bin", file, threads);
    upload.setPartSize(kBigPart);
    auto up = uploader->ResumableUploadObject(upload);
    ASSERT_OSS_OK(up);
    EXPECT_EQ(server_->objectBytes(kBucket, "long.bin"), bytes);
    EXPECT_EQ(server_->stats()["peakConcurrentUploadParts"].get<uint32_t>(), threads + 1);
    EXPECT_EQ(uploader->impl().ConnectionsOpened(), static_cast<int>(threads + 1));
    uploader.reset();

    // Each answer's first byte comes a tenth of a second after its request,
    // as over a long link, and the next request goes before the body ends.
    server_->clearFaults();
    server_->addFault(
        {{"op", "GetObject"}, {"times", 0}, {"stallMs", 100}, {"throttleBytesPerSecond", 5 * kBigPart}});
    auto downloader = NewClient();
    downloader->impl().AssumeRoundTripForTesting(150000);
    std::string target = dir_.file("long.back");
    auto download = Download("long.bin", target, threads);
    download.setPartSize(kBigPart);
    auto down = downloader->ResumableDownloadObject(download);
    ASSERT_OSS_OK(down);
    EXPECT_EQ(orvtest::readFile(target), bytes);
    EXPECT_EQ(downloader->impl().ConnectionsOpened(), static_cast<int>(threads + 1));
  }
}

TEST_F(TransferTest, TheConfiguredProxyCarriesTheRequests) {
  ClientConfiguration configuration;
  configuration.proxyHost = "127.0.0.1";
  configuration.proxyPort = 1;  // nothing listens: the request must fail there, not reach the server
  configuration.maxErrorRetry = 0;
  OssClient client(server_->endpoint(), orvtest::kStsKeyId, orvtest::kStsKeySecret, orvtest::kStsToken,
                   configuration);
  server_->resetStats();
  std::string got;
  auto outcome = GetObjectToBuffer(client, kBucket, "any", &got);
  EXPECT_EQ(outcome.error().Code(), "ClientError:100003");
  EXPECT_EQ(server_->stats()["totalRequests"].get<int>(), 0);
}

TEST_F(TransferTest, PlainOperations) {
  auto client = NewClient();
  const std::string data = orvtest::randomBytes(3000, 9);
  ASSERT_OSS_OK(PutObjectFromBuffer(*client, kBucket, "p/a b+c.txt", data));
  std::string got;
  ASSERT_OSS_OK(GetObjectToBuffer(*client, kBucket, "p/a b+c.txt", &got));
  EXPECT_EQ(got, data);
  ASSERT_OSS_OK(GetObjectToBuffer(*client, kBucket, "p/a b+c.txt", &got, ByteRange::Of(10, 19)));
  EXPECT_EQ(got, data.substr(10, 10));
  std::string file = dir_.file("ranged.bin");
  orvtest::writeFile(file, std::string(20, 'x'));
  ASSERT_OSS_OK(GetObjectToFile(*client, kBucket, "p/a b+c.txt", file, 5, ByteRange::Of(0, 4)));
  EXPECT_EQ(orvtest::readFile(file), std::string(5, 'x') + data.substr(0, 5) + std::string(10, 'x'));

  auto initiated = InitiateMultipartUpload(*client, kBucket, "p/multi.bin", "");
  ASSERT_OSS_OK(initiated);
  const std::string id = initiated.result().uploadId;
  std::vector<CompletedPart> parts;
  std::string whole;
  for (int n = 1; n <= 3; ++n) {
    std::string piece = orvtest::randomBytes(n < 3 ? P : 10, n);
    whole += piece;
    auto part = UploadPartFromBuffer(*client, kBucket, "p/multi.bin", id, n, piece);
    ASSERT_OSS_OK(part);
    parts.push_back({n, part.result().eTag});
  }
  auto listed = ListParts(*client, kBucket, "p/multi.bin", id);
  ASSERT_OSS_OK(listed);
  EXPECT_EQ(listed.result().size(), 3u);
  std::reverse(parts.begin(), parts.end());  // sent ascending regardless
  ASSERT_OSS_OK(CompleteMultipartUpload(*client, kBucket, "p/multi.bin", id, parts));
  EXPECT_EQ(server_->objectBytes(kBucket, "p/multi.bin"), whole);
  ASSERT_OSS_OK(DeleteObject(*client, kBucket, "p/multi.bin"));
  EXPECT_EQ(HeadObject(*client, kBucket, "p/multi.bin").error().Code(), "NoSuchKey");
  EXPECT_EQ(ListParts(*client, kBucket, "p/multi.bin", id).error().Code(), "NoSuchUpload");
}

}  // namespace
}  // namespace orvtest
