// Checkpoint files: what reads back, and every kind of damage that must read
// as "no checkpoint" instead of a wrong resume.

#include "oss/transfer/checkpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "oss/auth/digest.h"
#include "support/test_files.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

UploadCheckpoint SampleUpload() {
  UploadCheckpoint c;
  c.bucket = "bk";
  c.key = "dir/\xE8\xA7\x86 a.mp4";
  c.filePath = "/home/u/a.mp4";
  c.file.size = 300000;
  c.file.modifiedNs = 1700000000123456789;
  c.file.fileId = 42;
  c.file.deviceId = 2049;
  c.uploadId = "0004B9894A22E5B1888A1E29F823";
  c.partSize = 102400;
  c.parts = {{1, 102400, "AAAA", 18446744073709551615ULL, true}, {3, 95200, "CCCC", 0, false}};
  return c;
}

TEST(Checkpoint, UploadRoundTrip) {
  UploadCheckpoint original = SampleUpload();
  UploadCheckpoint parsed;
  std::string why;
  ASSERT_TRUE(ParseCheckpoint(SerializeCheckpoint(original), &parsed, &why)) << why;
  EXPECT_EQ(parsed.key, original.key);
  EXPECT_TRUE(parsed.file.SameFileAndContent(original.file));
  EXPECT_EQ(parsed.uploadId, original.uploadId);
  ASSERT_EQ(parsed.parts.size(), 2u);
  EXPECT_EQ(parsed.parts[0].crc64, 18446744073709551615ULL);
  EXPECT_TRUE(parsed.parts[0].hasCrc64);
  EXPECT_EQ(parsed.parts[1].number, 3u);
  EXPECT_FALSE(parsed.parts[1].hasCrc64);  // sent by a run that kept no CRC
}

TEST(Checkpoint, DownloadRoundTrip) {
  DownloadCheckpoint original;
  original.bucket = "bk";
  original.key = "k";
  original.targetPath = "/t/x.mp4";
  original.objectSize = 5;
  original.eTag = "E";
  original.lastModified = "Tue, 22 Dec 2026 17:00:00 GMT";
  original.partSize = 2;
  original.tempFileId = 9;
  original.tempDeviceId = 8;
  original.parts = {{0, 1, true}, {2, 0, false}};
  DownloadCheckpoint parsed;
  std::string why;
  ASSERT_TRUE(ParseCheckpoint(SerializeCheckpoint(original), &parsed, &why)) << why;
  EXPECT_EQ(parsed.lastModified, original.lastModified);
  EXPECT_EQ(parsed.tempFileId, 9u);
  ASSERT_EQ(parsed.parts.size(), 2u);
  EXPECT_EQ(parsed.parts[1].index, 2u);
  // An upload checkpoint is not a download checkpoint, and the reverse.
  UploadCheckpoint asUpload;
  EXPECT_FALSE(ParseCheckpoint(SerializeCheckpoint(original), &asUpload, &why));
}

// Re-seals a modified document so that only the modification is wrong.
std::string Resealed(nlohmann::json document) {
  document.erase("digest");
  document["digest"] = Sha256Hex(document.dump());
  return document.dump();
}

TEST(Checkpoint, DamageReadsAsNoCheckpoint) {
  const std::string good = SerializeCheckpoint(SampleUpload());
  nlohmann::json document = nlohmann::json::parse(good);

  std::string flipped = good;
  flipped[flipped.find("AAAA")] = 'B';  // one ETag changed, digest left as it was
  nlohmann::json noVersion = document;
  noVersion["version"] = 99;
  nlohmann::json wrongType = document;
  wrongType["partSize"] = "102400";
  nlohmann::json missingField = document;
  missingField.erase("uploadId");
  nlohmann::json negativeSize = document;
  negativeSize["parts"][0]["size"] = -1;
  nlohmann::json partsNotArray = document;
  partsNotArray["parts"] = 5;
  nlohmann::json noDigest = document;
  noDigest.erase("digest");

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"not an object", "[1,2,3]"},
      {"binary junk", std::string("\x00\xff\xfe{", 4)},
      {"edited without digest", flipped},
      {"no digest", noDigest.dump()},
      {"unknown version", Resealed(noVersion)},
      {"wrong field type", Resealed(wrongType)},
      {"missing upload id", Resealed(missingField)},
      {"negative size", Resealed(negativeSize)},
      {"parts not an array", Resealed(partsNotArray)},
  };
  for (const Case& c : cases) {
    UploadCheckpoint parsed;
    std::string why;
    EXPECT_FALSE(ParseCheckpoint(c.text, &parsed, &why)) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(Checkpoint, NamesDifferPerBucketKeyAndFile) {
  std::string a = CheckpointPathFor("/ck", "upload", "bk", "a", "/f");
  EXPECT_EQ(a, CheckpointPathFor("/ck/", "upload", "bk", "a", "/f"));
  EXPECT_NE(a, CheckpointPathFor("/ck", "upload", "bk", "b", "/f"));
  EXPECT_NE(a, CheckpointPathFor("/ck", "upload", "bk2", "a", "/f"));
  EXPECT_NE(a, CheckpointPathFor("/ck", "upload", "bk", "a", "/g"));
  EXPECT_NE(a, CheckpointPathFor("/ck", "download", "bk", "a", "/f"));
  // No ambiguity where one field ends and the next begins.
  EXPECT_NE(CheckpointPathFor("/ck", "upload", "ab", "c", "/f"),
            CheckpointPathFor("/ck", "upload", "a", "bc", "/f"));
}

TEST(Checkpoint, AtomicWriteReplacesAndLeavesNoTemporary) {
  orvtest::TempDir dir;
  std::string path = dir.file("c.ckpt");
  OssError error;
  ASSERT_TRUE(WriteFileAtomically(orv::platform::FileService::Default(), path, "first", &error))
      << error.Message();
  ASSERT_TRUE(WriteFileAtomically(orv::platform::FileService::Default(), path, "second", &error))
      << error.Message();
  std::string content;
  ASSERT_TRUE(ReadWholeFile(orv::platform::FileService::Default(), path, &content));
  EXPECT_EQ(content, "second");
  EXPECT_FALSE(orvtest::fileExists(path + ".tmp"));
  EXPECT_FALSE(
      WriteFileAtomically(orv::platform::FileService::Default(), dir.file("missing/c.ckpt"), "x", &error));
  EXPECT_EQ(error.Code(), "ClientError:100004");
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
