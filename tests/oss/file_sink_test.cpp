// The sink a ranged download writes through: the bytes land at the right
// offsets however the answer is cut into chunks, with or without the shared
// write turn that gathers them into blocks, and parts writing one file at
// once never mix.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oss/http/bodies.h"
#include "oss/model/crc64.h"
#include "platform/file_service.h"
#include "support/test_files.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

constexpr size_t kBlock = FileRangeSink::kBlockBytes;

class FileSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("target.bin");
    ASSERT_TRUE(orv::platform::FileService::Default()
                    .OpenForWriting(path_, orv::platform::CreateMode::kCreateOrTruncate, &file_)
                    .ok());
  }

  // Feeds data to sink in chunks of the given sizes, cycling through them.
  static bool Feed(FileRangeSink* sink, const std::string& data, const std::vector<size_t>& chunks) {
    std::string error;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      size_t size = std::min(chunks[i % chunks.size()], data.size() - at);
      if (!sink->Write(data.data() + at, size, &error)) return false;
      at += size;
    }
    return sink->Finish(&error);
  }

  orvtest::TempDir dir_;
  std::string path_;
  std::unique_ptr<orv::platform::WritableFile> file_;
};

TEST_F(FileSinkTest, BytesLandAtTheirOffsetsHoweverTheyAreCut) {
  const std::string data = orvtest::randomBytes(3 * kBlock + 777, 3);
  const struct {
    const char* name;
    std::vector<size_t> chunks;
  } cuts[] = {
      {"curl-sized chunks", {256 * 1024}},       {"chunks that straddle every block end", {kBlock - 1, 3}},
      {"odd small chunks", {1, 4095, 16384, 7}}, {"one chunk larger than two blocks", {2 * kBlock + 5}},
      {"exactly one block", {kBlock}},
  };
  for (bool withTurn : {false, true}) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string(cut.name) + (withTurn ? ", with a write turn" : ""));
      ASSERT_TRUE(file_->Resize(0).ok());
      std::mutex turn;
      FileRangeSink sink(file_.get(), path_, 5, data.size(), BodyDigest::kCrc64, withTurn ? &turn : nullptr);
      // A first attempt cut off half way, as a retry after a lost connection.
      std::string error;
      ASSERT_TRUE(sink.Write(data.data(), kBlock + 10, &error)) << error;
      sink.Restart();
      ASSERT_TRUE(Feed(&sink, data, cut.chunks));
      EXPECT_EQ(sink.Written(), data.size());
      EXPECT_EQ(sink.Crc64(), Crc64Update(0, data.data(), data.size()));
      EXPECT_EQ(orvtest::readFile(path_), std::string(5, '\0') + data);
    }
  }
}

TEST_F(FileSinkTest, AnAnswerLongerThanTheRangeIsRefused) {
  std::mutex turn;
  FileRangeSink sink(file_.get(), path_, 0, 100, BodyDigest::kNone, &turn);
  std::string error;
  const std::string data(101, 'x');
  EXPECT_TRUE(sink.Write(data.data(), 60, &error));
  EXPECT_FALSE(sink.Write(data.data(), 41, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(FileSinkTest, PartsSharingATurnWriteOneFileWithoutMixing) {
  const size_t part = 2 * kBlock + 12345;
  const int parts = 8;
  const std::string data = orvtest::randomBytes(part * parts, 4);
  std::mutex turn;
  std::vector<std::thread> workers;
  for (int i = 0; i < parts; ++i) {
    workers.emplace_back([&, i] {
      FileRangeSink sink(file_.get(), path_, i * part, part, BodyDigest::kCrc64, &turn);
      EXPECT_TRUE(Feed(&sink, data.substr(i * part, part), {65536 + static_cast<size_t>(i) * 1000}));
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_TRUE(orvtest::readFile(path_) == data);
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
