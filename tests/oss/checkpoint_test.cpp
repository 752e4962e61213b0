// Checkpoint files: what reads back, and every kind of damage that must read
// as "no checkpoint" instead of a wrong resume.

#include "oss/transfer/checkpoint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "oss/transfer/checkpoint_log.h"

#include "oss/auth/digest.h"
#include "support/power_cut_file_service.h"
#include "support/test_files.h"

namespace AlibabaCloud {
namespace OSS {
namespace {

// Most of these tests build a checkpoint in memory, turn it into text, alter or extend that text
// and parse it, then expect either the same fields back or a refusal with a reason. The text is
// one line of JSON sealed by a SHA-256 digest, followed by a line for each part recorded later. A
// record's digest also covers a key taken from the document, so the document has to be serialized
// before its records. The CheckpointLog tests and the last one run the same format through files
// in a temporary directory, including after a simulated power cut.
UploadCheckpoint SampleUpload() {
  UploadCheckpoint c;
  c.bucket = "bk";
  // A three-byte UTF-8 character and a space. The space also ends the \x86 escape: an "a" right
  // after it would be read as one more hex digit.
  c.key = "dir/\xE8\xA7\x86 a.mp4";
  c.filePath = "/home/u/a.mp4";
  c.file.size = 300000;
  // Above 2^53, so a trip through a double would round off the last nanoseconds.
  c.file.modifiedNs = 1700000000123456789;
  c.file.fileId = 42;
  c.file.deviceId = 2049;
  c.uploadId = "0004B9894A22E5B1888A1E29F823";
  c.partSize = 102400;
  // Part 2 is left out on purpose, so numbers have gaps and cannot be taken from positions. Part 3
  // is the short last one: 300000 - 2 * 102400 = 95200. The first CRC is the largest 64-bit value,
  // which a signed integer or a double could not hold, and the second part has none at all.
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
  // An ASSERT, because the lines below index into parts and must not run when the count is wrong.
  ASSERT_EQ(parsed.parts.size(), 2u);
  EXPECT_EQ(parsed.parts[0].crc64, 18446744073709551615ULL);
  EXPECT_TRUE(parsed.parts[0].hasCrc64);
  EXPECT_EQ(parsed.parts[1].number, 3u);
  EXPECT_FALSE(parsed.parts[1].hasCrc64);  // recorded by an older run that kept no CRC
}

// A live upload's checkpoint reads back as one, and an upload's as not one:
// neither engine takes the other's parts for its own.
TEST(Checkpoint, LiveKindRoundTrips) {
  for (bool live : {false, true}) {
    UploadCheckpoint original = SampleUpload();
    original.live = live;
    UploadCheckpoint parsed;
    std::string why;
    ASSERT_TRUE(ParseCheckpoint(SerializeCheckpoint(original), &parsed, &why)) << why;
    EXPECT_EQ(parsed.live, live);
  }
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
  // Download parts count from 0, upload parts from 1. Five bytes in parts of 2 make indexes 0, 1
  // and 2; index 1 is missing here as a part not yet finished.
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

// Text reaches a checkpoint from outside as bytes: a POSIX file name may be
// any byte string, and ETags, upload ids and dates are whatever the service
// sent. Each must read back as the very same bytes, or a resume would not
// recognise its own file.
TEST(Checkpoint, TextOfAnyBytesReadsBackTheSame) {
  std::string everyByte;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int c = 0; c < 256; ++c) everyByte.push_back(static_cast<char>(c));
  // JSON strings must be valid UTF-8, so bytes that are not need another form in the file: an
  // object with a "hex" field, as the damage cases below show. The last entry is plain text that
  // merely looks like that object and must come back as text. The zero byte entry gives its
  // length, since a plain literal would end at the zero.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Latin-1 folder", "/home/u/caf\xe9/a.mp4"},
      {"UTF-8", "/home/u/caf\xc3\xa9/\xe8\xa7\x86.mp4"},
      {"cut-off sequence", "ab\xe4\xb8"},
      {"continuation byte alone", "\x80"},
      {"surrogate", "\xed\xa0\x80"},
      {"overlong slash", "\xc0\xaf"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"zero byte", std::string("a\0b", 3)},
      {"every byte", everyByte},
      {"empty", ""},
      {"what an escaped value looks like", "{\"hex\":\"41\"}"},
  };
  for (const auto& c : cases) {
    UploadCheckpoint upload = SampleUpload();
    upload.bucket = c.bytes;
    upload.key = c.bytes;
    upload.filePath = c.bytes;
    // The prefix keeps the upload id from being empty in the "empty" case, while the other fields
    // do go through empty.
    upload.uploadId = "id" + c.bytes;
    upload.parts[0].eTag = c.bytes;
    // Number 4 is not used in the sample, so the record adds a third part. The same bytes thus
    // pass through both writers: the document's, in parts[0], and the record's, in parts[2].
    UploadCheckpoint::Part recorded{4, 102400, c.bytes, 1, true};
    std::string document = SerializeCheckpoint(upload);
    UploadCheckpoint parsed;
    std::string why;
    ASSERT_TRUE(
        ParseCheckpoint(document + SerializePartRecord(RecordKeyOf(document), recorded), &parsed, &why))
        << c.name << ": " << why;
    EXPECT_EQ(parsed.bucket, c.bytes) << c.name;
    EXPECT_EQ(parsed.key, c.bytes) << c.name;
    EXPECT_EQ(parsed.filePath, c.bytes) << c.name;
    EXPECT_EQ(parsed.uploadId, "id" + c.bytes) << c.name;
    ASSERT_EQ(parsed.parts.size(), 3u) << c.name;
    EXPECT_EQ(parsed.parts[0].eTag, c.bytes) << c.name;
    EXPECT_EQ(parsed.parts[2].eTag, c.bytes) << c.name;

    DownloadCheckpoint download;
    download.bucket = c.bytes;
    download.key = c.bytes;
    download.targetPath = c.bytes;
    download.eTag = c.bytes;
    download.lastModified = c.bytes;
    download.partSize = 2;
    DownloadCheckpoint back;
    ASSERT_TRUE(ParseCheckpoint(SerializeCheckpoint(download), &back, &why)) << c.name << ": " << why;
    EXPECT_EQ(back.bucket, c.bytes) << c.name;
    EXPECT_EQ(back.key, c.bytes) << c.name;
    EXPECT_EQ(back.targetPath, c.bytes) << c.name;
    EXPECT_EQ(back.eTag, c.bytes) << c.name;
    EXPECT_EQ(back.lastModified, c.bytes) << c.name;
  }
}

// Checkpoints left by an interrupted run of the version before must go on
// resuming: these are files as it wrote them, a document and one record each.
TEST(Checkpoint, FilesWrittenByTheVersionBeforeStillRead) {
  // The digests were computed over these exact bytes, so any edit to the text, even to spacing or
  // field order, makes the file read as damaged. The non-ASCII bytes stand in ordinary literals
  // between the raw ones, because a raw literal does not interpret \x escapes.
  const std::string upload =
      R"({"bucket":"bk","digest":"ba5be563a867cf9fe29d94a779e6802180851fa99232e3fdb8796a1afced1341",)"
      R"("file":{"deviceId":2049,"fileId":42,"modifiedNs":1700000000123456789,"size":300000},)"
      R"("filePath":"/home/u/caf)"
      "\xC3\xA9"
      R"(/a.mp4","key":"dir/)"
      "\xE8\xA7\x86"
      R"( a.mp4","kind":"upload","partSize":102400,)"
      R"("parts":[{"crc64":18446744073709551615,"eTag":"AAAA","number":1,"size":102400},)"
      R"({"eTag":"CCCC","number":3,"size":95200}],"uploadId":"0004B9894A22E5B1888A1E29F823","version":1})"
      "\n"
      R"({"digest":"e90f14c6fd828dbedbd04ee104e429e409e038b9bfa2ed19ae799ba103266c9d",)"
      R"("part":{"crc64":7,"eTag":"BBBB","number":2,"size":102400}})"
      "\n";
  UploadCheckpoint parsed;
  std::string why;
  ASSERT_TRUE(ParseCheckpoint(upload, &parsed, &why)) << why;
  EXPECT_EQ(parsed.filePath, "/home/u/caf\xC3\xA9/a.mp4");
  EXPECT_EQ(parsed.key, "dir/\xE8\xA7\x86 a.mp4");
  ASSERT_EQ(parsed.parts.size(), 3u);
  // Part 2 comes last, after 1 and 3: records are added in file order and the list is not sorted
  // by number.
  EXPECT_EQ(parsed.parts[2].eTag, "BBBB");
  EXPECT_EQ(parsed.parts[2].crc64, 7u);

  // The ETag holds quotation marks of its own, written as \" in the JSON, and they must still be
  // there after parsing.
  const std::string download =
      R"({"bucket":"bk","digest":"ad6f1333a18140ad92bdcf8b14539121430977d1f20b0371fb844edc1ef1180f",)"
      R"("eTag":"\"E\"","key":"k","kind":"download","lastModified":"Tue, 22 Dec 2026 17:00:00 GMT",)"
      R"("objectSize":5,"partSize":2,"parts":[{"crc64":1,"index":0}],"targetPath":"/t/x.mp4",)"
      R"("tempDeviceId":8,"tempFileId":9,"version":1})"
      "\n"
      R"({"digest":"8d97ca6b04796de416e4b7e59b7ee233bcbb3bba1f42eb884bf52f8daf8016d5",)"
      R"("part":{"crc64":3,"index":2}})"
      "\n";
  DownloadCheckpoint back;
  ASSERT_TRUE(ParseCheckpoint(download, &back, &why)) << why;
  EXPECT_EQ(back.eTag, "\"E\"");
  EXPECT_EQ(back.targetPath, "/t/x.mp4");
  ASSERT_EQ(back.parts.size(), 2u);
  EXPECT_EQ(back.parts[1].index, 2u);
  EXPECT_EQ(back.parts[1].crc64, 3u);
}

// Re-seals a modified document so that only the modification is wrong.
std::string Resealed(nlohmann::json document) {
  // The digest is taken over the document without its digest field, so the old one has to go
  // before the dump. The dump is compact with keys in sorted order, which is the text the parser's
  // check must arrive at too. The document is passed by value, so the caller's copy keeps its old
  // digest.
  document.erase("digest");
  document["digest"] = Sha256Hex(document.dump());
  return document.dump();
}

TEST(Checkpoint, DamageReadsAsNoCheckpoint) {
  const std::string good = SerializeCheckpoint(SampleUpload());
  nlohmann::json document = nlohmann::json::parse(good);

  std::string flipped = good;
  // The result is "BAAA": still valid JSON of the same length and types, so the digest alone can
  // tell that it changed.
  flipped[flipped.find("AAAA")] = 'B';  // one ETag changed, digest left as it was
  nlohmann::json noVersion = document;
  // The field is present but holds a number the reader does not know; it is not removed.
  noVersion["version"] = 99;
  nlohmann::json wrongType = document;
  // The right digits as a string: a number in quotes is refused, not converted.
  wrongType["partSize"] = "102400";
  nlohmann::json missingField = document;
  missingField.erase("uploadId");
  nlohmann::json negativeSize = document;
  // Converted to an unsigned 64-bit size without a check, -1 would turn into 18446744073709551615.
  negativeSize["parts"][0]["size"] = -1;
  nlohmann::json partsNotArray = document;
  partsNotArray["parts"] = 5;
  nlohmann::json noDigest = document;
  noDigest.erase("digest");
  // Puts any JSON value in place of the path and seals the document again, so the digest matches
  // and the refusal has to come from reading the path itself. A well-formed value would be {"hex":
  // "2f"}, which stands for "/".
  auto withPath = [&](const nlohmann::json& path) {
    nlohmann::json changed = document;
    changed["filePath"] = path;
    return Resealed(changed);
  };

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
      {"bytes not hex", withPath({{"hex", "2fzz"}})},
      {"odd count of hex digits", withPath({{"hex", "2f6"}})},
      {"bytes beside another field", withPath({{"hex", "2f"}, {"text", "/"}})},
      {"path a number", withPath(7)},
  };
  for (const Case& c : cases) {
    UploadCheckpoint parsed;
    std::string why;
    EXPECT_FALSE(ParseCheckpoint(c.text, &parsed, &why)) << c.name;
    // A refusal must also fill in the reason, whatever kind of damage caused it.
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

UploadCheckpoint::Part SamplePart(uint64_t number) {
  // Everything but the size follows from the number, so a test can work out what to expect: part 5
  // has ETag "E5" and CRC 5 * 7919 = 39595.
  return {number, 102400, "E" + std::to_string(number), number * 7919, true};
}

// The sample document (parts 1 and 3) followed by records of parts 4, 5, 6.
std::string WithRecords() {
  std::string document = SerializeCheckpoint(SampleUpload());
  // The key is taken from the document alone, before a record is added, and serves all three
  // records.
  std::string key = RecordKeyOf(document);
  std::string text = document;
  for (uint64_t number : {4, 5, 6}) text += SerializePartRecord(key, SamplePart(number));
  return text;
}

std::vector<uint64_t> PartNumbers(const std::string& text, std::string* why) {
  UploadCheckpoint parsed;
  // An empty list stands for a refused checkpoint. That is unambiguous for the texts used here,
  // since their document already holds parts 1 and 3.
  if (!ParseCheckpoint(text, &parsed, why)) return {};
  std::vector<uint64_t> numbers;
  for (const auto& part : parsed.parts) numbers.push_back(part.number);
  return numbers;
}

TEST(Checkpoint, RecordsAfterTheDocumentAddTheirParts) {
  std::string why;
  EXPECT_EQ(PartNumbers(WithRecords(), &why), (std::vector<uint64_t>{1, 3, 4, 5, 6})) << why;
  UploadCheckpoint parsed;
  ASSERT_TRUE(ParseCheckpoint(WithRecords(), &parsed, &why)) << why;
  // Index 3 is part 5, as the list runs 1, 3, 4, 5, 6.
  EXPECT_EQ(parsed.parts[3].eTag, "E5");
  EXPECT_EQ(parsed.parts[3].crc64, 5 * 7919u);

  DownloadCheckpoint download;
  download.bucket = "bk";
  download.key = "k";
  download.partSize = 2;
  download.parts = {{0, 11, true}};
  std::string text = SerializeCheckpoint(download);
  // RecordKeyOf sees the text while it is still only the document; the record is appended after
  // the key has been computed.
  text += SerializePartRecord(RecordKeyOf(text), DownloadCheckpoint::Part{3, 12, true});
  DownloadCheckpoint back;
  ASSERT_TRUE(ParseCheckpoint(text, &back, &why)) << why;
  ASSERT_EQ(back.parts.size(), 2u);
  EXPECT_EQ(back.parts[1].index, 3u);
  EXPECT_EQ(back.parts[1].crc64, 12u);
}

// An append cut short by a crash or a full disk leaves a last line without
// its end: that part is not finished, and everything before it still is.
TEST(Checkpoint, ATornLastRecordReadsAsThatPartNotFinished) {
  const std::string whole = WithRecords();
  // The text ends in a newline at size() - 1. Searching back from size() - 2 skips it and finds
  // the newline that closes the record before, so one past that is where the last record starts.
  const size_t lastStart = whole.rfind('\n', whole.size() - 2) + 1;
  const std::vector<uint64_t> withoutLast{1, 3, 4, 5};
  // The cuts run from no byte of the last record up to all of it but the newline. Even that
  // longest cut does not count: the newline is what makes a record complete.
  for (size_t cut = lastStart; cut < whole.size(); ++cut) {
    std::string why;
    EXPECT_EQ(PartNumbers(whole.substr(0, cut), &why), withoutLast) << "cut at " << cut << ": " << why;
  }
  // The file grew but the record's bytes never reached the disk.
  std::string zeros = whole.substr(0, lastStart) + std::string(whole.size() - lastStart - 1, '\0');
  std::string why;
  EXPECT_EQ(PartNumbers(zeros, &why), withoutLast) << why;
}

// Damage to a complete line is no torn append: the whole checkpoint goes.
TEST(Checkpoint, DamagedOrForeignRecordsReadAsNoCheckpoint) {
  const std::string whole = WithRecords();
  const std::string document = SerializeCheckpoint(SampleUpload());
  const size_t middle = whole.find("E5");
  UploadCheckpoint other = SampleUpload();
  other.uploadId = "another-upload";
  // Well formed and sealed, but with the key of a document whose upload id differs. It must not
  // pass as a part of this upload.
  const std::string foreign = SerializePartRecord(RecordKeyOf(SerializeCheckpoint(other)), SamplePart(7));
  nlohmann::json missing = nlohmann::json::parse(SerializePartRecord(RecordKeyOf(document), SamplePart(7)));
  missing["part"].erase("eTag");
  // A record's digest covers the key followed by the compact text of its part. Computing it anew
  // leaves the missing ETag as the only thing wrong.
  missing["digest"] = Sha256Hex(RecordKeyOf(document) + missing["part"].dump());

  // Each altered line here ends in a newline, which sets it apart from a torn append. That goes
  // for the hole too: its 40 zeros are closed by a newline and followed by good records, so it is
  // damage and not an unfinished tail.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a middle record edited", whole.substr(0, middle) + "E9" + whole.substr(middle + 2)},
      {"the last complete record edited",
       whole.substr(0, whole.size() - 10) + "0" + whole.substr(whole.size() - 9)},
      {"a record of another checkpoint", whole + foreign},
      {"a record without its digest", whole + "{\"part\":{\"number\":7}}\n"},
      {"a resealed record missing a field", whole + missing.dump() + "\n"},
      {"a hole before a record", document + std::string(40, '\0') + "\n" + whole.substr(document.size())},
      {"not JSON after the document", document + "garbage\n"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_TRUE(PartNumbers(c.text, &why).empty()) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
  }
}

TEST(CheckpointLog, ConcurrentAppendsAllReadBackAndStartReplacesThem) {
  orvtest::TempDir dir;
  const std::string path = dir.file("u.ckpt");
  UploadCheckpoint start = SampleUpload();
  CheckpointLog log;
  OssError error;
  auto& files = orv::platform::FileService::Default();
  ASSERT_TRUE(log.Start(files, path, SerializeCheckpoint(start), &error)) << error.Message();
  std::vector<std::thread> workers;
  for (uint64_t w = 0; w < 8; ++w) {
    // The log is shared by reference, as that is what is being tested; w is copied, since the loop
    // changes it while the threads run. Each thread has an OssError of its own, so they do not
    // write to a common one.
    workers.emplace_back([&log, w] {
      OssError e;
      // Worker w writes numbers 10 + 50w to 59 + 50w, so the eight ranges cover 10 to 409 without
      // overlap and stay clear of the document's parts 1 and 3.
      for (uint64_t i = 0; i < 50; ++i)
        EXPECT_TRUE(log.Append(SamplePart(10 + w * 50 + i), &e)) << e.Message();
    });
  }
  for (auto& worker : workers) worker.join();
  std::string text;
  // The log is still open here: appended records must be readable from the file without a Close.
  ASSERT_TRUE(ReadWholeFile(files, path, &text));
  std::string why;
  std::vector<uint64_t> numbers = PartNumbers(text, &why);
  // 8 * 50 appended parts plus the document's 2 make 402. The set makes the check independent of
  // the order in which the threads got to write.
  EXPECT_EQ(std::set<uint64_t>(numbers.begin(), numbers.end()).size(), 402u) << why;

  // A new start (a resumed run) writes its own document; the old records go.
  ASSERT_TRUE(log.Start(files, path, SerializeCheckpoint(start), &error)) << error.Message();
  // 99 was also among the numbers of the first run (worker 1, i = 39), so the list below shows
  // that only the new record is left.
  ASSERT_TRUE(log.Append(SamplePart(99), &error));
  ASSERT_TRUE(ReadWholeFile(files, path, &text));
  EXPECT_EQ(PartNumbers(text, &why), (std::vector<uint64_t>{1, 3, 99})) << why;
  // The folder does not exist, and Start reports that as an error instead of creating it.
  EXPECT_FALSE(log.Start(files, dir.file("missing/u.ckpt"), SerializeCheckpoint(start), &error));
  EXPECT_EQ(error.Code(), "ClientError:100004");
}

// Records are not synced, so a power cut may take them, whole or as zeros
// where the file had grown. Their parts then go again; the document's parts
// must still resume instead of the checkpoint reading as damaged.
TEST(CheckpointLog, RecordsLostToAPowerCutLeaveTheDocumentsParts) {
  const std::string document = SerializeCheckpoint(SampleUpload());
  const struct {
    const char* name;
    orvtest::LostWrites lost;
  } cases[] = {
      {"records cut off", orvtest::LostWrites::kCut},
      {"records zeroed", orvtest::LostWrites::kZeroed},
  };
  for (const auto& c : cases) {
    orvtest::TempDir dir;
    const std::string path = dir.file("u.ckpt");
    orvtest::PowerCutFileService files;
    CheckpointLog log;
    OssError error;
    ASSERT_TRUE(log.Start(files, path, document, &error)) << error.Message();
    for (uint64_t number : {4, 5, 6}) ASSERT_TRUE(log.Append(SamplePart(number), &error)) << error.Message();
    log.Close();
    std::string written;
    // Read before the power cut, to know how long the file had grown.
    ASSERT_TRUE(ReadWholeFile(files, path, &written));

    ASSERT_TRUE(files.CutPower(c.lost)) << c.name;
    std::string text;
    ASSERT_TRUE(ReadWholeFile(files, path, &text));
    // Checks that the loss really happened before judging what the parser makes of it. Cut, the
    // file is back to the document's length, so Start must have made the document durable and
    // neither Append nor Close the records. Zeroed, it keeps its full length.
    ASSERT_EQ(text.size(), c.lost == orvtest::LostWrites::kCut ? document.size() : written.size()) << c.name;
    std::string why;
    // In the zeroed case the records' newlines are gone too, so the whole tail is one unfinished
    // line and is dropped.
    EXPECT_EQ(PartNumbers(text, &why), (std::vector<uint64_t>{1, 3})) << c.name << ": " << why;
  }
}

TEST(Checkpoint, NamesDifferPerBucketKeyAndFile) {
  // The reference name; the comparisons below change one argument at a time. A trailing slash on
  // the folder must not matter, or a resumed run could look for its checkpoint under another name.
  std::string a = CheckpointPathFor("/ck", "upload", "bk", "a", "/f");
  EXPECT_EQ(a, CheckpointPathFor("/ck/", "upload", "bk", "a", "/f"));
  EXPECT_NE(a, CheckpointPathFor("/ck", "upload", "bk", "b", "/f"));
  EXPECT_NE(a, CheckpointPathFor("/ck", "upload", "bk2", "a", "/f"));
  EXPECT_NE(a, CheckpointPathFor("/ck", "upload", "bk", "a", "/g"));
  // The kind is part of the name, so an upload and a download of the same object and file do not
  // overwrite each other's checkpoint.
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
  // The second write finds the file already there and must replace it, not fail or append.
  ASSERT_TRUE(WriteFileAtomically(orv::platform::FileService::Default(), path, "second", &error))
      << error.Message();
  std::string content;
  ASSERT_TRUE(ReadWholeFile(orv::platform::FileService::Default(), path, &content));
  EXPECT_EQ(content, "second");
  EXPECT_FALSE(orvtest::fileExists(path + ".tmp"));
  EXPECT_FALSE(
      WriteFileAtomically(orv::platform::FileService::Default(), dir.file("missing/c.ckpt"), "x", &error));
  // The same code as a CheckpointLog that cannot start, so callers see one error for a checkpoint
  // that cannot be written.
  EXPECT_EQ(error.Code(), "ClientError:100004");
}

}  // namespace
}  // namespace OSS
}  // namespace AlibabaCloud
