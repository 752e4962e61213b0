// The sink a ranged download writes through: the bytes land at the right
// offsets however the answer is cut into chunks, with or without the shared
// write turn, parts writing one file at once never mix, and the file sees
// writes of whole aligned pieces, not the chunks the network delivered.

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
constexpr size_t kPiece = FileRangeSink::kWriteBytes;

// Forwards to a real file and notes where each write went.
class RecordingFile : public orv::platform::WritableFile {
 public:
  explicit RecordingFile(orv::platform::WritableFile* base) : base_(base) {}
  orv::platform::IoStatus ReadAt(uint64_t offset, char* buffer, size_t length) override {
    return base_->ReadAt(offset, buffer, length);
  }
  orv::platform::IoStatus Identity(orv::platform::FileIdentity* identity) override {
    return base_->Identity(identity);
  }
  orv::platform::IoStatus WriteAt(uint64_t offset, const char* data, size_t length) override {
    writes.emplace_back(offset, length);
    return base_->WriteAt(offset, data, length);
  }
  orv::platform::IoStatus Resize(uint64_t length) override { return base_->Resize(length); }
  orv::platform::IoStatus Sync() override { return base_->Sync(); }
  void HintWriteBack(uint64_t offset, uint64_t length) override { base_->HintWriteBack(offset, length); }

  std::vector<std::pair<uint64_t, size_t>> writes;

 private:
  orv::platform::WritableFile* base_;
};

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

// Each write fills one aligned piece of the file, except where the range
// starts or ends inside one: the pieces follow each other in order, whatever
// the sizes of the chunks and wherever the range starts.
TEST_F(FileSinkTest, TheFileSeesWholeAlignedPiecesInOrder) {
  const struct {
    uint64_t offset;
    size_t length;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, 3 * kBlock, {256 * 1024}}, {0, 3 * kBlock, {16384 + 7, 1448}},
      {5, kBlock, {65483}},          {kPiece - 1, 2 * kBlock + 3, {3 * kBlock}},
      {8u << 20, kPiece / 2, {100}}, {kBlock + 12345, 5 * kPiece, {1, kPiece, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + ", " + std::to_string(c.length) + " bytes");
    RecordingFile recording(file_.get());
    FileRangeSink sink(&recording, path_, c.offset, c.length, BodyDigest::kNone);
    ASSERT_TRUE(Feed(&sink, orvtest::randomBytes(c.length, 5), c.chunks));
    uint64_t next = c.offset;
    for (const auto& write : recording.writes) {
      EXPECT_EQ(write.first, next);
      const uint64_t pieceEnd = (write.first / kPiece + 1) * kPiece;
      EXPECT_EQ(write.first + write.second, std::min<uint64_t>(pieceEnd, c.offset + c.length))
          << "write at " << write.first;
      next = write.first + write.second;
    }
    EXPECT_EQ(next, c.offset + c.length);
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
