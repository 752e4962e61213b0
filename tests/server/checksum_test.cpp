// The object CRC-64 that Complete builds from its parts' CRCs must equal the
// CRC of the assembled bytes for any split, including empty and one-byte parts.
#include "checksum.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "test_files.h"

namespace orvserver {
namespace {

uint64_t crcOf(const std::string& bytes) { return crc64Update(0, bytes.data(), bytes.size()); }

TEST(Crc64Combine, MatchesDirectCrcForEverySplit) {
  const std::string data = orvtest::randomBytes(300007, 42);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // leading pieces; the rest of the data is one more piece
  } cases[] = {
      {"whole", {}},
      {"empty first part", {0}},
      {"empty parts between", {102400, 0, 0, 102400}},
      {"one byte first", {1}},
      {"one byte last", {300006}},
      {"one-byte parts", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {"uneven", {7, 65536, 100003, 3}},
      {"word-unaligned", {9, 17, 63, 65, 127, 129}},
      {"everything then empty last", {300007}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t combined = 0;
    size_t off = 0;
    std::vector<size_t> sizes = c.sizes;
    sizes.push_back(data.size() - std::accumulate(c.sizes.begin(), c.sizes.end(), size_t{0}));
    for (size_t size : sizes) {
      ASSERT_LE(off + size, data.size());
      combined = crc64Combine(combined, crc64Update(0, data.data() + off, size), size);
      off += size;
    }
    EXPECT_EQ(combined, crcOf(data));
  }
}

TEST(Crc64Combine, KnownValueAndLargeLengths) {
  // The catalogue check value of CRC-64/XZ, split in two.
  EXPECT_EQ(crc64Combine(crcOf("1234"), crcOf("56789"), 5), 0x995DC9BBDF1939FAULL);

  // Doubling a run of zeros by combining it with itself reaches lengths a
  // single direct pass can still check, through the higher powers of x.
  const std::string zeros(64 << 20, '\0');
  uint64_t run = crc64Update(0, zeros.data(), 4096);
  for (size_t len = 4096; len < zeros.size(); len *= 2) run = crc64Combine(run, run, len);
  EXPECT_EQ(run, crcOf(zeros));

  // Lengths near the top of the 64-bit range: combining is associative.
  const uint64_t a = crcOf("first"), b = crcOf("second"), c = crcOf("third");
  for (uint64_t lb : {uint64_t{1} << 40, (uint64_t{1} << 62) + 12345, ~uint64_t{0} >> 1}) {
    for (uint64_t lc : {uint64_t{3}, uint64_t{1} << 63}) {
      EXPECT_EQ(crc64Combine(crc64Combine(a, b, lb), c, lc), crc64Combine(a, crc64Combine(b, c, lc), lb + lc))
          << lb << " + " << lc;
    }
  }
}

TEST(Crc64Update, AgreesWithTheTableCodeOnEveryLengthAndChaining) {
  // Where the fast library serves crc64Update, it must give this file's own
  // values: unaligned starts, short tails, and a value carried across calls.
  const std::string data = orvtest::randomBytes(70000, 7);
  EXPECT_EQ(crcOf("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(crcOf(""), 0u);
  for (size_t start : {0, 1, 3, 8, 13}) {
    for (size_t len : {0, 1, 7, 8, 15, 16, 63, 64, 65, 255, 4096, 65537}) {
      EXPECT_EQ(crc64Update(0, data.data() + start, len), crc64UpdatePortable(0, data.data() + start, len))
          << start << "+" << len;
    }
  }
  uint64_t chained =
      crc64Update(crc64Update(0, data.data(), 12345), data.data() + 12345, data.size() - 12345);
  EXPECT_EQ(chained, crc64UpdatePortable(0, data.data(), data.size()));
}

}  // namespace
}  // namespace orvserver
