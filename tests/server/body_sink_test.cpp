// Bodies written through the helper threads come out byte-exact with the
// same digests as a single pass, whatever the block boundaries.
#include "body_sink.h"

#include <gtest/gtest.h>

#include "checksum.h"
#include "test_files.h"

namespace orvserver {
namespace {

// Feeds random bytes to a sink in pieces, then compares size, MD5 and CRC-64 with a single pass
// and the committed file with the input. Pieces of 4096 divide 1 MiB evenly (256 of them), while
// with 777777 the second piece crosses the 1 MiB mark after 270799 bytes. Size 0 skips the append
// loop, so finish must cope with no data.
TEST(BodySink, SizesAroundBlockBoundaries) {
  orvtest::TempDir dir;
  const size_t kBlock = 1 << 20;
  for (size_t size : {size_t{0}, size_t{1}, kBlock - 1, kBlock, kBlock + 1, 9 * kBlock + 3}) {
    for (size_t piece : {size_t{4096}, size_t{777777}}) {
      SCOPED_TRACE("size " + std::to_string(size) + " in pieces of " + std::to_string(piece));
      std::string bytes = orvtest::randomBytes(size, static_cast<uint32_t>(size));
      TempFile file = TempFile::create(dir.path());
      ASSERT_TRUE(file.valid());
      std::string target = dir.file("out");
      {
        // The inner scope destroys the sink before the file is committed.
        BodySink sink(file);
        for (size_t off = 0; off < size; off += piece)
          ASSERT_TRUE(sink.append(bytes.data() + off, std::min(piece, size - off)));
        ASSERT_TRUE(sink.finish());
        EXPECT_EQ(sink.size(), size);
        EXPECT_EQ(hexUpper(sink.md5Raw()), hexUpper([&] {
                    Md5 m;
                    m.update(bytes.data(), bytes.size());
                    return m.finishRaw();
                  }()));
        EXPECT_EQ(sink.crc64(), crc64Update(0, bytes.data(), bytes.size()));
      }
      ASSERT_TRUE(file.commitTo(target, false));
      EXPECT_EQ(orvtest::readFile(target), bytes);
    }
  }
}

// Passes simply by returning. The sink is declared after the file, so it is destroyed first, while
// the file still exists.
TEST(BodySink, DestroyedMidBodyWithoutFinishDoesNotHang) {
  orvtest::TempDir dir;
  TempFile file = TempFile::create(dir.path());
  std::string bytes = orvtest::randomBytes(3 << 20, 1);
  BodySink sink(file);
  ASSERT_TRUE(sink.append(bytes.data(), bytes.size()));
}

}  // namespace
}  // namespace orvserver
