// The check of an upload answer against the bytes sent: CRC-64 where the
// answer carries x-oss-hash-crc64ecma, MD5 against the ETag where it does not,
// and what the client learns from it for the parts that follow; the digests
// of a file range read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include "oss/OssClientImpl.h"
#include "oss/model/client_errors.h"
#include "oss/model/crc64.h"
#include "oss/object_calls.h"
#include "oss/transfer/local_file.h"
#include "platform/file_service.h"
#include "support/test_files.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

enum class Crc { kRight, kWrong, kAbsent, kGarbage };
enum class ETag { kRightMd5, kWrongMd5, kNotMd5 };

struct Case {
  const char* name;
  BodyDigest digest;  // what the body kept while it was sent
  Crc crc;
  ETag eTag;
  bool accepted;
};

class UploadCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("part.bin");
    bytes_ = orvtest::writeRandomFile(path_, 300000, 5);
    ASSERT_TRUE(orv::platform::FileService::Default().OpenForReading(path_, &file_).ok());
  }

  // A body over bytes [7, end) of the file, read to its end as a send would.
  std::unique_ptr<FileRangeSource> SentBody(BodyDigest digest) {
    auto body = std::make_unique<FileRangeSource>(file_.get(), path_, 7, bytes_.size() - 7, digest);
    char buffer[65536];
    std::string error;
    int64_t got;
    while ((got = body->Read(buffer, sizeof buffer, &error)) > 0) {
    }
    EXPECT_EQ(got, 0) << error;
    return body;
  }

  HttpResponse Answer(Crc crc) {
    uint64_t right = Crc64Update(0, bytes_.data() + 7, bytes_.size() - 7);
    HttpResponse response;
    response.status = 200;
    if (crc == Crc::kRight) response.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(right));
    if (crc == Crc::kWrong) response.headers.emplace_back("x-oss-hash-crc64ecma", std::to_string(right ^ 1));
    if (crc == Crc::kGarbage) response.headers.emplace_back("x-oss-hash-crc64ecma", "-12x");
    return response;
  }

  std::string ETagFor(ETag eTag) {
    std::string md5 = orvtest::md5Hex(bytes_.substr(7));
    if (eTag == ETag::kWrongMd5) md5[0] = md5[0] == '0' ? '1' : '0';
    if (eTag == ETag::kNotMd5) return "5B3C1A2E4F-2";
    return md5;
  }

  orvtest::TempDir dir_;
  std::string path_;
  std::string bytes_;
  std::unique_ptr<orv::platform::ReadableFile> file_;
};

TEST_F(UploadCheckTest, TheCheapestCheckTheAnswerAllowsDecides) {
  const Case cases[] = {
      // With a CRC-64 in the answer the ETag is not looked at.
      {"crc right", BodyDigest::kCrc64, Crc::kRight, ETag::kWrongMd5, true},
      {"crc wrong", BodyDigest::kCrc64AndMd5, Crc::kWrong, ETag::kRightMd5, false},
      // Without one, MD5: kept while sending, or read again from the file.
      {"no crc, md5 kept", BodyDigest::kCrc64AndMd5, Crc::kAbsent, ETag::kRightMd5, true},
      {"no crc, md5 read back", BodyDigest::kCrc64, Crc::kAbsent, ETag::kRightMd5, true},
      {"no crc, wrong md5 kept", BodyDigest::kCrc64AndMd5, Crc::kAbsent, ETag::kWrongMd5, false},
      {"no crc, wrong md5 read back", BodyDigest::kCrc64, Crc::kAbsent, ETag::kWrongMd5, false},
      {"unreadable crc counts as none", BodyDigest::kCrc64, Crc::kGarbage, ETag::kRightMd5, true},
      // Nothing to check against: never success for unchecked bytes.
      {"no crc, etag not an md5", BodyDigest::kCrc64AndMd5, Crc::kAbsent, ETag::kNotMd5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OssClientImpl client("http://127.0.0.1:1", "id", "secret", "", ClientConfiguration());
    auto body = SentBody(c.digest);
    OssError error;
    EXPECT_EQ(VerifyUpload(client, Answer(c.crc), body.get(), ETagFor(c.eTag), &error), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(error.Code(), kIntegrityErrorCode);
      EXPECT_FALSE(error.Message().empty());
    }
  }
}

// MD5 is the expensive part: a client starts with CRC-64 alone, keeps MD5
// while sending only after an answer came without a CRC-64, and drops it
// again as soon as one carries it.
TEST_F(UploadCheckTest, MdFiveIsKeptOnlyForAServiceSeenToAnswerWithoutCrc) {
  OssClientImpl client("http://127.0.0.1:1", "id", "secret", "", ClientConfiguration());
  EXPECT_EQ(client.UploadDigest(), BodyDigest::kCrc64);
  OssError error;
  ASSERT_TRUE(VerifyUpload(client, Answer(Crc::kAbsent), SentBody(BodyDigest::kCrc64).get(),
                           ETagFor(ETag::kRightMd5), &error));
  EXPECT_EQ(client.UploadDigest(), BodyDigest::kCrc64AndMd5);
  ASSERT_TRUE(VerifyUpload(client, Answer(Crc::kRight), SentBody(BodyDigest::kCrc64AndMd5).get(),
                           ETagFor(ETag::kRightMd5), &error));
  EXPECT_EQ(client.UploadDigest(), BodyDigest::kCrc64);
}

TEST_F(UploadCheckTest, AFileThatShrankAfterTheSendFailsTheReadBack) {
  OssClientImpl client("http://127.0.0.1:1", "id", "secret", "", ClientConfiguration());
  auto body = SentBody(BodyDigest::kCrc64);
  ASSERT_EQ(::truncate(path_.c_str(), 1000), 0);
  OssError error;
  EXPECT_FALSE(VerifyUpload(client, Answer(Crc::kAbsent), body.get(), ETagFor(ETag::kRightMd5), &error));
  EXPECT_EQ(error.Code(), kIntegrityErrorCode);
}

// The read-back of a range (a recorded part against the file, a stored part
// the service kept): both digests over exactly the range, across the read
// chunk's edge, and an error for a range the file no longer holds.
TEST_F(UploadCheckTest, ARangeDigestCoversExactlyItsBytes) {
  const struct {
    const char* name;
    uint64_t offset;
    uint64_t length;
    RangeDigests digests;
  } cases[] = {
      {"empty", 300, 0, RangeDigests::kCrc64AndMd5},
      {"inside one read", 7, 1000, RangeDigests::kCrc64AndMd5},
      {"across reads, to the end", 70000, 230000, RangeDigests::kCrc64AndMd5},
      {"CRC-64 alone", 1, 299999, RangeDigests::kCrc64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRangeDigest digest;
    OssError error;
    ASSERT_TRUE(DigestOfFileRange(*file_, path_, c.offset, c.length, c.digests, &digest, &error))
        << error.Message();
    const std::string bytes = bytes_.substr(c.offset, c.length);
    EXPECT_EQ(digest.crc64, Crc64Update(0, bytes.data(), bytes.size()));
    std::string md5 = orvtest::md5Hex(bytes);
    for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(digest.md5Hex, c.digests == RangeDigests::kCrc64AndMd5 ? md5 : "");
  }
  FileRangeDigest digest;
  OssError error;
  EXPECT_FALSE(DigestOfFileRange(*file_, path_, 299000, 1001, RangeDigests::kCrc64AndMd5, &digest, &error));
  EXPECT_EQ(error.Code(), kFileErrorCode);
  EXPECT_NE(error.Message().find(path_), std::string::npos) << error.Message();
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
