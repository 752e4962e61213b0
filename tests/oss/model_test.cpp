// XML bodies, CRC-64, Content-Type, part planning and progress accounting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oss/model/content_type.h"
#include "oss/model/crc64.h"
#include "oss/model/decimal.h"
#include "oss/model/xml_bodies.h"
#include "oss/transfer/part_plan.h"
#include "oss/transfer/progress.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

TEST(ErrorBody, ParsesTheFourTextsExactly) {
  // The body has line breaks and indentation between elements, plus an element the test never asks
  // about. Neither may disturb the four values, which must come back without surrounding white
  // space.
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>InvalidAccessKeyId</Code>\n"
      "  <Message>The OSS Access Key Id you provided does not exist in our records.</Message>\n"
      "  <RequestId>5C3D9175B6FC201293AD****</RequestId>\n  <HostId>bk.127.0.0.1</HostId>\n"
      "  <OSSAccessKeyId>x</OSSAccessKeyId>\n</Error>";
  OssError error;
  ASSERT_TRUE(ParseErrorBody(body, &error));
  EXPECT_EQ(error.Code(), "InvalidAccessKeyId");
  EXPECT_EQ(error.Message(), "The OSS Access Key Id you provided does not exist in our records.");
  EXPECT_EQ(error.RequestId(), "5C3D9175B6FC201293AD****");
  EXPECT_EQ(error.HostId(), "bk.127.0.0.1");
}

TEST(ErrorBody, RejectsWhatIsNotAnErrorDocument) {
  // In order: an empty body, a gateway's HTML page, an error without a Code, a document cut off
  // inside a closing tag, and plain text. The third shows that Code is required even when the root
  // element is right.
  for (const char* body : {"", "<html>502 Bad Gateway</html>", "<Error><Message>m</Message></Error>",
                           "<Error><Code>X</Code", "not xml at all"}) {
    OssError error;
    EXPECT_FALSE(ParseErrorBody(body, &error)) << body;
  }
}

TEST(ResultBodies, InitiateAndComplete) {
  std::string id;
  ASSERT_TRUE(
      ParseInitiateMultipartUpload("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</"
                                   "Key><UploadId>0004B9894A22E5B1888A1E29F823****"
                                   "</UploadId></InitiateMultipartUploadResult>",
                                   &id));
  EXPECT_EQ(id, "0004B9894A22E5B1888A1E29F823****");
  // A well-formed result without an UploadId must fail, since the later part requests would have
  // no upload to name.
  EXPECT_FALSE(ParseInitiateMultipartUpload("<InitiateMultipartUploadResult/>", &id));
  std::string eTag;
  ASSERT_TRUE(ParseCompleteMultipartUpload(
      "<CompleteMultipartUploadResult><ETag>\"097DE458AD02B5F89F9D0530231876-3\"</ETag>"
      "</CompleteMultipartUploadResult>",
      &eTag));
  // The quotes around the ETag in the XML are not part of the parsed value. The "-3" suffix stays.
  EXPECT_EQ(eTag, "097DE458AD02B5F89F9D0530231876-3");
}

TEST(ResultBodies, ListPartsPages) {
  ListPartsPage page;
  // The page is marked as truncated, so its marker, 2, is where the next listing goes on. It
  // equals the number of the last part listed here.
  ASSERT_TRUE(ParseListParts(
      "<ListPartsResult><UploadId>u</UploadId><NextPartNumberMarker>2</NextPartNumberMarker>"
      "<IsTruncated>true</IsTruncated>"
      "<Part><PartNumber>1</PartNumber><ETag>\"AA\"</ETag><Size>102400</Size></Part>"
      "<Part><PartNumber>2</PartNumber><ETag>\"bb\"</ETag><Size>7</Size></Part></ListPartsResult>",
      &page));
  ASSERT_EQ(page.parts.size(), 2u);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.nextPartNumberMarker, 2);
  // Parsing strips the quotes but keeps the letter case. Comparing without regard to case is left
  // to SameETag.
  EXPECT_EQ(page.parts[0].eTag, "AA");
  EXPECT_EQ(page.parts[1].size, 7u);
  // In order: a truncated page with no marker to continue from, a part number of 0 where numbering
  // starts at 1, a negative size, and a different root element. One bad part makes the whole page
  // fail.
  for (const char* bad :
       {"<ListPartsResult><IsTruncated>true</IsTruncated></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber>0</PartNumber><Size>1</Size></Part></ListPartsResult>",
        "<ListPartsResult><Part><PartNumber>1</PartNumber><Size>-1</Size></Part></ListPartsResult>",
        "<Other/>"}) {
    EXPECT_FALSE(ParseListParts(bad, &page)) << bad;
  }
}

TEST(ResultBodies, ListMultipartUploadsPages) {
  ListUploadsPage page;
  // Uploads are paged by key and upload id together, as one key can have several unfinished
  // uploads. The first entry has an Initiated time and the second has none, and both are accepted.
  ASSERT_TRUE(ParseListMultipartUploads(
      "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>b &amp; c</NextKeyMarker>"
      "<NextUploadIdMarker>U2</NextUploadIdMarker>"
      "<Upload><Key>a</Key><UploadId>U1</UploadId><Initiated>2026-01-01T00:00:00.000Z</Initiated></Upload>"
      "<Upload><Key>b &amp; c</Key><UploadId>U2</UploadId></Upload></ListMultipartUploadsResult>",
      &page));
  ASSERT_EQ(page.uploads.size(), 2u);
  EXPECT_TRUE(page.truncated);
  // The entity is decoded in the marker as well as in the key. A marker left as "b &amp; c" would
  // name another key when sent back for the next page.
  EXPECT_EQ(page.nextKeyMarker, "b & c");
  EXPECT_EQ(page.nextUploadIdMarker, "U2");
  EXPECT_EQ(page.uploads[0].initiated, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(page.uploads[1].key, "b & c");
  // In order: truncated with no markers, an upload without its id, an upload without its key, and
  // the root element of the other listing. Key and id are both needed to address an upload.
  for (const char* bad :
       {"<ListMultipartUploadsResult><IsTruncated>true</IsTruncated></ListMultipartUploadsResult>",
        "<ListMultipartUploadsResult><Upload><Key>a</Key></Upload></ListMultipartUploadsResult>",
        "<ListMultipartUploadsResult><Upload><UploadId>U</UploadId></Upload></ListMultipartUploadsResult>",
        "<ListPartsResult/>"}) {
    EXPECT_FALSE(ParseListMultipartUploads(bad, &page)) << bad;
  }
}

TEST(ResultBodies, CompleteBodyListsQuotedETagsInOrder) {
  // The ETags go in bare, as the parsers return them, and the builder adds the quotes. The search
  // looks for a substring, so text before or after the element, such as an XML declaration, would
  // not fail the test.
  std::string body = BuildCompleteMultipartUploadBody({{1, "AAA"}, {2, "BBB"}});
  EXPECT_NE(
      body.find("<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"AAA\"</ETag></Part>"
                "<Part><PartNumber>2</PartNumber><ETag>\"BBB\"</ETag></Part></CompleteMultipartUpload>"),
      std::string::npos)
      << body;
}

TEST(ETags, CompareWithoutQuotesOrCase) {
  // The first pair differs in both quotes and case and still matches. In the second, AB is a
  // prefix of ABC, so a comparison that stopped at the shorter length would wrongly accept it.
  EXPECT_TRUE(SameETag("\"D41D8CD98F00B204E9800998ECF8427E\"", "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(SameETag("\"AB\"", "\"ABC\""));
}

// Every form (ISA-L where the build has it, the carry-less-multiply folding
// where the CPU has it, and the table fallback) must give the service's
// CRC-64/XZ for every input.
using Crc64Function = uint64_t (*)(uint64_t, const void*, size_t);
// Each form shares one signature: the running CRC, the data and its length. The tests can
// therefore loop over all forms, and the name tells which one failed.
struct Crc64Form {
  const char* name;
  Crc64Function update;
};
// Crc64UpdateFolded takes the width as a fourth argument, which a Crc64Function pointer cannot
// carry, so this wrapper and the next each fix one width.
uint64_t FoldedBy128(uint64_t crc, const void* data, size_t length) {
  return Crc64UpdateFolded(crc, data, length, Crc64Folding::k128);
}
uint64_t FoldedBy256(uint64_t crc, const void* data, size_t length) {
  return Crc64UpdateFolded(crc, data, length, Crc64Folding::k256);
}

// Bit-at-a-time form of the same CRC, straight from its definition.
uint64_t ReferenceCrc64(const std::string& data) {
  // The register starts as all ones and is inverted on return, so empty input gives 0. That
  // matches the first published vector and lets callers start a running CRC from 0.
  uint64_t crc = ~0ULL;
  for (unsigned char byte : data) {
    crc ^= byte;
    // The CRC is bit-reflected: the lowest bit leaves first, the register shifts right, and the
    // constant is the polynomial in reversed bit order.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xC96C5795D7870F42ULL : crc >> 1;
  }
  return ~crc;
}

std::vector<Crc64Form> Crc64Forms() {
  std::vector<Crc64Form> forms = {{"Crc64Update", Crc64Update}, {"Crc64UpdateTable", Crc64UpdateTable}};
  // Each width the CPU runs, the narrower one too where the wider would be chosen.
  const Crc64Folding widest = Crc64WidestFolding();
  // A CPU without folding adds neither form, one limited to 128 bits adds the first, and one with
  // 256 bits adds both. Calling a width the CPU lacks could stop the test with an illegal
  // instruction.
  if (widest != Crc64Folding::kNone) forms.push_back({"Crc64UpdateFolded 128", FoldedBy128});
  if (widest == Crc64Folding::k256) forms.push_back({"Crc64UpdateFolded 256", FoldedBy256});
  return forms;
}

// A linear congruential generator with a fixed seed, so each run sees the same bytes and a failure
// can be repeated. The unsigned arithmetic wraps modulo 2^32 by design, and the top byte is taken
// because the low bits of such a generator repeat after short periods.
std::string PseudoRandom(size_t size) {
  std::string data;
  uint32_t x = 12345;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245 + 12345;
    data += static_cast<char>(x >> 24);
  }
  return data;
}

TEST(Crc64, PublishedVectorsAndCombination) {
  std::string counting;
  // The values 0 to 255, four times over.
  for (int i = 0; i < 1024; ++i) counting += static_cast<char>(i & 0xFF);
  const struct {
    std::string data;
    uint64_t crc;
  } vectors[] = {
      {"", 0},
      {"a", 0x330284772E652B05ULL},
      {"123456789", 0x995DC9BBDF1939FAULL},  // the published check value
      {"The quick brown fox jumps over the lazy dog", 0x5B5EB8C2E54AA1C4ULL},
      {std::string(4096, '\0'), 0x26D3D39425EAF0A5ULL},
      {std::string(4096, '\xff'), 0x81225F948D780652ULL},
      {counting, 0xD51FB58DC789C400ULL},
  };
  for (const auto& form : Crc64Forms()) {
    for (const auto& v : vectors) {
      // data() and size() are passed on their own because the strings of 4096 zero bytes would
      // count as empty if read as C strings.
      EXPECT_EQ(form.update(0, v.data.data(), v.data.size()), v.crc)
          << form.name << ", " << v.data.size() << " bytes";
    }
  }
  // Incremental over every split point (a running value goes into the
  // folding too, which starts at 64 bytes), and combined from separate parts.
  const std::string data = PseudoRandom(200);
  const uint64_t whole = ReferenceCrc64(data);
  // Both ends are included: at 0 the first piece is empty and at 200 the second one is. Splits up
  // to 136 leave at least 64 bytes for the second call, enough to enter the folding with a running
  // value.
  for (size_t split = 0; split <= data.size(); ++split) {
    uint64_t a = Crc64Update(0, data.data(), split);
    uint64_t b = Crc64Update(0, data.data() + split, data.size() - split);
    for (const auto& form : Crc64Forms()) {
      // Here a is carried on as the running value, while b was computed from 0 on its own.
      // Crc64Combine must reach the same result from a, b and the length of the second piece,
      // without seeing the data.
      EXPECT_EQ(form.update(a, data.data() + split, data.size() - split), whole) << form.name << " " << split;
    }
    EXPECT_EQ(Crc64Combine(a, b, data.size() - split), whole) << split;
  }
}

// The SIMD code folds 16, 64 and 128 bytes at a time and handles heads and
// tails apart, so lengths and alignments around those sizes are where it
// would go wrong.
TEST(Crc64, EveryFormMatchesTheDefinitionAtEveryLengthAndAlignment) {
  const std::string data = PseudoRandom(600);
  for (const auto& form : Crc64Forms()) {
    // Sixteen offsets in a row cover each position relative to a 16-byte boundary, wherever the
    // string's buffer starts.
    for (size_t offset = 0; offset < 16; ++offset) {
      // Each length up to 300 is tried, which passes the 128-byte step twice with every remainder.
      // After that the step is 37: from offset 0 the lengths go on as 337, 374 and so on up to
      // 596.
      for (size_t length = 0; offset + length <= data.size(); length += (length < 300 ? 1 : 37)) {
        std::string piece = data.substr(offset, length);
        // The form reads the original buffer at its offset, so the alignment under test is kept.
        // The copy in piece serves only the reference, which takes a string.
        ASSERT_EQ(form.update(0, data.data() + offset, length), ReferenceCrc64(piece))
            << form.name << " " << offset << "+" << length;
      }
    }
  }
}

TEST(Crc64, JoinerGivesTheWholeChecksumFromPartsOfAnyLengths) {
  const std::string data = PseudoRandom(5000);
  const uint64_t whole = Crc64Update(0, data.data(), data.size());
  // Runs of equal lengths (the cached operator) broken by other lengths.
  const std::vector<size_t> cuts[] = {
      {5000}, {1000, 1000, 1000, 1000, 1000}, {1, 1, 4998}, {999, 999, 3, 999, 2000}, {0, 2500, 0, 2500}};
  for (const auto& lengths : cuts) {
    Crc64Joiner joiner;
    size_t at = 0;
    for (size_t length : lengths) {
      // Parts are appended in file order, each with its own CRC started from 0 and its length. The
      // joiner needs the length to shift the checksum so far past the new bytes.
      joiner.Append(Crc64Update(0, data.data() + at, length), length);
      at += length;
    }
    EXPECT_EQ(joiner.Value(), whole) << lengths.size() << " parts";
  }
}

TEST(Crc64, FormsAgreeOverALargeUnalignedBuffer) {
  const std::string data = PseudoRandom((4 << 20) + 13);
  // The table form is the yardstick for this size, and the tests above tie it to the definition on
  // short inputs. Starting at byte 3 leaves 4 MiB and 10 bytes, so there is an uneven head and
  // tail around the long middle.
  const uint64_t table = Crc64UpdateTable(0, data.data() + 3, data.size() - 3);
  for (const auto& form : Crc64Forms()) {
    EXPECT_EQ(form.update(0, data.data() + 3, data.size() - 3), table) << form.name;
  }
}

// Every number in a header the service sends goes through one parser: a
// damaged or hostile value is refused whole, never read in part or wrapped.
TEST(Decimal, TakesDigitsWithinSixtyFourBitsOnly) {
  // The largest 64-bit value has 20 digits, and that is also the longest text taken. Twenty digits
  // with leading zeros give 1, while 21 digits are refused even though their value would be 1 as
  // well. The number after UINT64_MAX and the 20 nines have an allowed length but overflow.
  const struct {
    const char* text;
    bool parsed;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"102400", true, 102400},
      {"18446744073709551615", true, UINT64_MAX},
      {"00000000000000000001", true, 1},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"000000000000000000001", false, 0},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12a", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The 7 is a marker: after a refusal it must still be there, so a caller's default survives a
    // bad header.
    uint64_t value = 7;
    EXPECT_EQ(ParseDecimal(c.text, &value), c.parsed);
    EXPECT_EQ(value, c.parsed ? c.value : 7);
  }
}

TEST(ContentType, ExtensionTable) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/v/movie.mp4", "video/mp4"},
      {"C:\\v\\MOVIE.MP4", "video/mp4"},
      {"live/index.m3u8", "application/vnd.apple.mpegurl"},
      {"live/seg-001.ts", "video/mp2t"},
      {"a.mov", "video/quicktime"},
      {"a.flv", "video/x-flv"},
      {"a.mkv", "video/x-matroska"},
      {"song.mp3", "audio/mpeg"},
      {"a.aac", "audio/aac"},
      {"cover.JPG", "image/jpeg"},
      {"a.png", "image/png"},
      {"app.log", "text/plain"},
      {"notes.txt", "text/plain"},
      {"a.json", "application/json"},
      {"archive.unknownext", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"dir.v2/file", "application/octet-stream"},
      {"trailingdot.", "application/octet-stream"},
  };
  // The extension is matched without regard to case. Only a dot in the last path component counts,
  // so "dir.v2/file" has no extension, and neither a trailing dot nor an unknown extension is an
  // error: both get the general binary type.
  for (const Case& c : cases) EXPECT_EQ(ContentTypeForPath(c.path), c.type) << c.path;
}

// The multipart column separates uploads, which must keep the service's part limits, from
// downloads by range. An empty file is a valid plan of zero parts. In the case that grows,
// 1024000001 bytes over 10000 parts need at least 102401 each. The next multiple of 4096 is
// 106496, and dividing by that gives 9616 parts.
TEST(PartPlanning, Table) {
  struct Case {
    uint64_t total, requested;
    bool multipart;
    bool ok;
    uint64_t partSize, count;
  } cases[] = {
      {0, 8388608, true, true, 8388608, 0},
      {1, 8388608, true, true, 8388608, 1},
      {8388608, 8388608, true, true, 8388608, 1},
      {8388609, 8388608, true, true, 8388608, 2},
      {300 * 1024, 102400, true, true, 102400, 3},
      {300 * 1024, 102399, true, false, 0, 0},  // below the service minimum, several parts
      {50000, 50000, true, true, 50000, 1},     // one small part is allowed
      {10, 0, true, false, 0, 0},               // zero part size
      {10, 0, false, false, 0, 0},
      {300 * 1024, 1000, false, true, 1000, 308},                 // downloads have no minimum
      {10000ULL * 102400 + 1, 102400, true, true, 106496, 9616},  // grows to fit 10000 parts, 4 KiB multiple
      {6ULL << 30, 6ULL << 30, true, false, 0, 0},                // above 5 GiB per part
  };
  for (const Case& c : cases) {
    PartPlan plan;
    std::string error;
    bool ok = PlanParts(c.total, c.requested, c.multipart, &plan, &error);
    EXPECT_EQ(ok, c.ok) << c.total << "/" << c.requested << " " << error;
    // A refused plan must come with a message, and its other fields are not looked at.
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(plan.partSize, c.partSize) << c.total << "/" << c.requested;
    EXPECT_EQ(plan.partCount, c.count) << c.total << "/" << c.requested;
    EXPECT_LE(plan.partCount, kMaxPartCount);
    // The last part must end exactly at the total: for 8388609 bytes it starts at 8388608 and
    // holds 1 byte. A plan without parts has no last one, and partCount - 1 would wrap around.
    if (plan.partCount > 0) {
      EXPECT_EQ(plan.OffsetOf(plan.partCount - 1) + plan.SizeOf(plan.partCount - 1), c.total);
    }
  }
}

// Parts of a file that grows: placed by index alone, doubling every
// kPartsPerTier parts up to the service maximum, never past 10000 parts.
TEST(PartPlanning, GrowingLayout) {
  constexpr uint64_t kTier = GrowingPartLayout::kPartsPerTier;
  GrowingPartLayout layout;
  std::string error;
  ASSERT_TRUE(GrowingPartLayout::Make(102400, &layout, &error)) << error;
  // The last row follows from the doubling: nine full tiers hold parts of 1, 2, 4 up to 256 times
  // the base, which add up to 511. The final part is the last of the tenth tier, at 512 times the
  // base, with kTier - 1 parts of that size before it.
  struct Case {
    uint64_t index, offset, size;
  } cases[] = {
      {0, 0, 102400},
      {1, 102400, 102400},
      {kTier - 1, (kTier - 1) * 102400, 102400},
      {kTier, kTier * 102400, 204800},
      {2 * kTier, kTier * (102400 + 204800), 409600},
      {kMaxPartCount - 1, kTier * 102400 * 511 + (kTier - 1) * 102400 * 512, 102400 * 512},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout.OffsetOf(c.index), c.offset) << "part index " << c.index;
    EXPECT_EQ(layout.FullSizeOf(c.index), c.size) << "part index " << c.index;
    // Each part must end where the next begins, also across a tier boundary. Parts are sent before
    // the file's final size is known, so an offset can never be moved later.
    EXPECT_EQ(layout.OffsetOf(c.index) + layout.FullSizeOf(c.index), layout.OffsetOf(c.index + 1))
        << "part index " << c.index << " and the next one leave a gap";
  }
  // A part's size is cut at the end of the file: 150000 - 102400 leaves 47600 bytes for part 1,
  // and part 2, which would start beyond the end, gets 0.
  EXPECT_EQ(layout.SizeOf(1, 150000), 150000u - 102400u);  // the last part of a finished file
  EXPECT_EQ(layout.SizeOf(2, 150000), 0u);

  // The end of the last allowed part is the largest file this base can hold. The table below
  // checks that size and one byte more.
  const uint64_t capacity = layout.OffsetOf(kMaxPartCount - 1) + layout.FullSizeOf(kMaxPartCount - 1);
  struct Count {
    uint64_t fileSize;
    bool fits;
    uint64_t parts;
  } counts[] = {
      {0, true, 0},
      {1, true, 1},
      {102400, true, 1},
      {102401, true, 2},
      {kTier * 102400 + 1, true, kTier + 1},
      {capacity, true, kMaxPartCount},
      {capacity + 1, false, 0},
  };
  for (const Count& c : counts) {
    uint64_t parts = 0;
    EXPECT_EQ(layout.PartsFor(c.fileSize, &parts), c.fits) << c.fileSize << " bytes";
    if (c.fits) {
      EXPECT_EQ(parts, c.parts) << c.fileSize << " bytes";
    }
  }

  // A larger base keeps the first part small: the header a muxer rewrites.
  ASSERT_TRUE(GrowingPartLayout::Make(8 << 20, &layout, &error)) << error;
  // With this base only part 0 has the head size. Part 1 follows directly at the full 8 MiB, so
  // the rest of the first tier is shifted: it ends after the head and kTier - 1 full parts, and
  // the second tier starts there with 16 MiB parts.
  EXPECT_EQ(layout.FullSizeOf(0), GrowingPartLayout::kHeadPartSize);
  EXPECT_EQ(layout.OffsetOf(1), GrowingPartLayout::kHeadPartSize);
  EXPECT_EQ(layout.OffsetOf(2), GrowingPartLayout::kHeadPartSize + (8 << 20));
  EXPECT_EQ(layout.FullSizeOf(kTier), 16u << 20);
  EXPECT_EQ(layout.OffsetOf(kTier), GrowingPartLayout::kHeadPartSize + (kTier - 1) * (8 << 20));
  uint64_t parts = 0;
  // One byte beyond the head must already count as a second part.
  ASSERT_TRUE(layout.PartsFor(GrowingPartLayout::kHeadPartSize + 1, &parts));
  EXPECT_EQ(parts, 2u);

  // Tiers stop growing at the service's 5 GiB; the base must be a size the
  // service takes for a part other than the last.
  ASSERT_TRUE(GrowingPartLayout::Make(1ULL << 30, &layout, &error)) << error;
  // From 1 GiB the tiers go to 2 and 4 GiB. The fourth would be 8 GiB and is held at 5 GiB, as are
  // all tiers after it.
  EXPECT_EQ(layout.FullSizeOf(3 * kTier), kMaxPartSize);
  EXPECT_EQ(layout.FullSizeOf(kMaxPartCount - 1), kMaxPartSize);
  // One byte below the smallest allowed size and one above the largest: Make refuses both instead
  // of rounding them.
  EXPECT_FALSE(GrowingPartLayout::Make(102399, &layout, &error));
  EXPECT_FALSE(GrowingPartLayout::Make(kMaxPartSize + 1, &layout, &error));
}

TEST(PartPlanning, WorkerCount) {
  // The arguments are the threads asked for and the parts to move. The smaller one wins, but the
  // result stays between 1 and kMaxTransferThreads, so zero threads or zero parts still give one
  // worker.
  EXPECT_EQ(WorkerCount(3, 10), 3u);
  EXPECT_EQ(WorkerCount(8, 2), 2u);
  EXPECT_EQ(WorkerCount(0, 5), 1u);
  EXPECT_EQ(WorkerCount(1000, 10000), kMaxTransferThreads);
  EXPECT_EQ(WorkerCount(3, 0), 1u);
}

struct Call {
  uint32_t increment;
  int64_t done, total;
};

// The user pointer must be the vector passed with this function to the reporter, and the vector
// must outlive the reporter's calls.
void Record(uint32_t increment, int64_t done, int64_t total, void* user) {
  static_cast<std::vector<Call>*>(user)->push_back({increment, done, total});
}

TEST(Progress, ResentBytesCountOnceAndTotalComesOnlyAtFinish) {
  std::vector<Call> calls;
  TransferProgressReporter reporter({Record, &calls}, 100, 0);
  PartProgress part(&reporter);
  part.OnBytes(40);
  part.NewAttempt();  // the part fails and is sent again from its start
  part.OnBytes(30);   // already counted
  part.OnBytes(30);   // 10 new bytes
  part.OnBytes(40);   // reaches the end: held back until Finish
  // Four reports of bytes make three calls, because the 30 bytes of the second attempt lie below
  // the 40 already counted. That attempt then reaches 60, and 60 - 40 gives the increment of 20.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].done, 40);
  EXPECT_EQ(calls[1].done, 60);
  EXPECT_EQ(calls[1].increment, 20u);
  // The part has reached 100, but one byte is held back so that done equals total only once the
  // transfer has succeeded. This call adds 39, and Finish adds the last 1.
  EXPECT_EQ(calls[2].done, 99);
  reporter.Finish();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].done, 100);
  EXPECT_EQ(calls[3].total, 100);
  EXPECT_EQ(calls[3].increment, 1u);
  uint64_t sum = 0;
  for (const Call& c : calls) sum += c.increment;
  // 40 + 20 + 39 + 1: a host that adds up the increments gets the size, in spite of the repeated
  // bytes.
  EXPECT_EQ(sum, 100u);
}

TEST(Progress, EmptyTransferReportsZeroOfZeroOnce) {
  std::vector<Call> calls;
  TransferProgressReporter reporter({Record, &calls}, 0, 0);
  reporter.Finish();
  // With nothing to send, no bytes arrive to cause a call, so Finish makes the only one and the
  // host still learns of the end.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].done, 0);
  EXPECT_EQ(calls[0].total, 0);
}

// A file sent while it grows: the total follows the bytes known so far,
// and done stays below it until the end.
TEST(Progress, GrowingTotalHoldsDoneBelowItUntilFinish) {
  std::vector<Call> calls;
  TransferProgressReporter reporter({Record, &calls}, 50, 0);
  PartProgress part(&reporter);
  part.OnBytes(50);
  reporter.GrowTotal(120);
  reporter.GrowTotal(80);  // never shrinks
  part.OnBytes(50);
  reporter.Finish(130);
  // GrowTotal makes no call of its own: the new total shows in the next report of bytes.
  ASSERT_EQ(calls.size(), 3u);
  // All 50 known bytes are sent, but 49 is reported while the file may still grow. Once the total
  // is 120, the real count of 100 lies below it and goes out in full, including the byte held
  // back.
  EXPECT_EQ(calls[0].done, 49);
  EXPECT_EQ(calls[0].total, 50);
  EXPECT_EQ(calls[1].done, 100);
  EXPECT_EQ(calls[1].total, 120);
  // Finish takes the final size, 130, for both done and total, though only 100 bytes were reported
  // by the part.
  EXPECT_EQ(calls[2].done, 130);
  EXPECT_EQ(calls[2].total, 130);
}

TEST(Progress, ResumedTransferStartsFromWhatWasDone) {
  std::vector<Call> calls;
  // The last argument is what an earlier run had already moved. Those 60 bytes are included in
  // done, but no call is made for them.
  TransferProgressReporter reporter({Record, &calls}, 100, 60);
  PartProgress part(&reporter);
  part.OnBytes(10);
  reporter.Finish();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].done, 70);
  EXPECT_EQ(calls[1].done, 100);
  // The part reported only 10 bytes, so Finish closes the gap from 70 to 100 in one step. The
  // increments of this run add up to 40, the bytes missing at its start.
  EXPECT_EQ(calls[1].increment, 30u);
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
