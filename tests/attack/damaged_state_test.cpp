// Damaged state between two runs, as a table: a transfer is stopped with two
// parts recorded, something it left (or the local file, or the object) is
// damaged, and a fresh client resumes. Every case must end with an identical
// copy (resumed or started over) or with a clear error code and no copy at
// all: never a crash, never a wrong copy.
//
// Checkpoints are cut at every ORV_DAMAGE_STRIDE-th length (default 29, 97
// in the Windows build) and have a bit flipped at every stride-th byte; 1
// tries every length and byte.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "campaign_settings.h"
#include "oss/OssClientImpl.h"
#include "oss/auth/digest.h"
#include "oss/transfer/checkpoint.h"
#include "oss/transfer/download_engine.h"
#include "oss/transfer_fixture.h"
#include "platform/file_service.h"
#include "support/faulty_file_service.h"
#include "support/portable.h"

namespace {

using namespace orvtest;
using nlohmann::json;
using orvtest::FaultyFileService;
using orvtest::kBucket;

constexpr uint64_t P = TransferTest::kPart;
constexpr uint64_t kSize = 5 * P - 7;

enum class Expect {
  kResumes,      // identical, and the recorded parts are not moved again
  kStartsOver,   // identical, everything moved again
  kIdentical,    // identical, resumed from what is still sound or started over
  kCopyOrError,  // identical, or a clear error and no copy
};

std::string Resealed(json document) {
  document.erase("digest");
  document["digest"] = Sha256Hex(document.dump());
  return document.dump();
}

// The checkpoint with the value at `pointer` replaced ("/parts/-" appends)
// in its document: the whole file, or its first line when records of
// finished parts follow the document.
std::string Rewritten(const std::string& text, const std::string& pointer, const json& value) {
  json document = json::parse(text, nullptr, false);
  std::string records;
  if (document.is_discarded()) {
    const size_t end = text.find('\n');
    document = json::parse(text.substr(0, end));
    records = end == std::string::npos ? "" : text.substr(end);
  }
  document[json::json_pointer(pointer)] = value;
  return Resealed(document) + records;
}

std::vector<size_t> Positions(size_t size) {
  const uint32_t stride =
      std::max<uint32_t>(1, orvtest::settingOr("ORV_DAMAGE_STRIDE", ORV_DEFAULT_DAMAGE_STRIDE));
  std::vector<size_t> out;
  for (size_t i = 0; i < size; i += stride) out.push_back(i);
  if (size > 0 && out.back() != size - 1) out.push_back(size - 1);
  return out;
}

void TouchOnly(const std::string& path) { EXPECT_TRUE(orvtest::setModifiedTime(path, 1234567)); }

// Same bytes, another file: what a copy-and-rename by another program leaves.
void ReplaceWithCopy(const std::string& path) {
  orvtest::writeFile(path + ".copy", orvtest::readFile(path));
  EXPECT_TRUE(orvtest::replaceFile(path + ".copy", path));
}

// Writes bytes at offset into the file itself (same file, nothing cut).
void OverwriteInPlace(const std::string& path, long offset, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr) << path;
  EXPECT_EQ(std::fseek(file, offset, SEEK_SET), 0);
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  EXPECT_EQ(std::fclose(file), 0);
}

// Rewrites the file in place (same file, same size) and puts its
// modification time back, as an editor that preserves times does (to the
// nanosecond on Linux; Windows' C library keeps whole seconds).
void RewriteInPlaceKeepingTime(const std::string& path, char fill) {
  const auto modified = std::filesystem::last_write_time(path);
  OverwriteInPlace(path, 0, std::string(orvtest::readFile(path).size(), fill));
  std::filesystem::last_write_time(path, modified);
}

void FlipByteInPlace(const std::string& path, long at) {
  const std::string bytes = orvtest::readFile(path);
  ASSERT_LT(static_cast<size_t>(at), bytes.size());
  OverwriteInPlace(path, at, std::string(1, static_cast<char>(bytes[at] ^ 0x10)));
}

// Whatever is at path, a file or a folder, goes.
void RemoveAnything(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A folder where a file was.
void FolderInPlaceOf(const std::string& path) {
  RemoveAnything(path);
  EXPECT_TRUE(orvtest::makeFolder(path));
}

class DamagedState : public TransferTest {
 public:
  struct Case {
    std::string name;
    std::function<void()> spoil;
    Expect expect;
    std::function<void(FaultyFileService&)> files = {};  // faults for the resuming run
  };

  void SetUp() override {
    TransferTest::SetUp();
    ASSERT_TRUE(orvtest::makeFolder(checkpoints_));
    // Names in bytes that are not UTF-8 (on Linux; the ANSI code page's
    // characters on Windows): the checkpoints keep such paths in a form of
    // their own, and the damage below reaches that too.
    const unsigned codePage = orvtest::ansiCodePage();
    const std::string latin1 = codePage == 0 || codePage == 1252 ? " caf\xe9" : "";
    file_ = dir_.file("source" + latin1 + ".mp4");
    target_ = dir_.file("target" + latin1 + ".mp4");
    original_ = orvtest::randomBytes(kSize, 5);
  }
  void TearDown() override {
    std::printf("damaged state: %d cases, %d resumed, %d started over, %d clear errors, %d wrong copies\n",
                cases_, resumed_, startedOver_, errors_, wrongCopies_);
  }

  // Named as the engines name them, after the local path made absolute.
  std::string UploadCheckpoint(const std::string& key) const {
    return CheckpointPathFor(checkpoints_, "upload", kBucket, key, Absolute(file_));
  }
  std::string DownloadCheckpoint(const std::string& target) const {
    return CheckpointPathFor(checkpoints_, "download", kBucket, "object.mp4", Absolute(target));
  }
  static std::string Absolute(const std::string& path) {
    return orv::platform::FileService::Default().AbsolutePath(path);
  }

  // A fresh upload of file_ to `key` that failed at part 3, one part at a
  // time: parts 1 and 2 recorded.
  void StopUpload(const std::string& key) {
    RemoveAnything(UploadCheckpoint(key));
    server_->addFault(
        json{{"op", "UploadPart"}, {"key", key}, {"partNumber", 3}, {"status", 400}, {"times", 0}});
    auto outcome = NewClient(Configured())->ResumableUploadObject(Upload(key, file_, 1));
    server_->clearFaults();
    ASSERT_FALSE(outcome.isSuccess());
    ASSERT_TRUE(orvtest::fileExists(UploadCheckpoint(key)));
  }

  // A fresh download of "object.mp4" to `target` that failed at its third range.
  void StopDownload(const std::string& target) {
    RemoveAnything(target);
    RemoveAnything(DownloadTempPath(target));
    RemoveAnything(DownloadCheckpoint(target));
    server_->addFault(json{{"op", "GetObject"}, {"nth", 3}, {"status", 400}, {"times", 0}});
    auto outcome = NewClient(Configured())->ResumableDownloadObject(Download("object.mp4", target, 1));
    server_->clearFaults();
    ASSERT_FALSE(outcome.isSuccess());
    ASSERT_TRUE(orvtest::fileExists(DownloadCheckpoint(target)));
  }

  ClientConfiguration Configured() const {
    ClientConfiguration configuration;
    configuration.enableCrc64 = crc_;
    return configuration;
  }

  template <typename Outcome>
  void Judge(const Case& c, const Outcome& outcome, bool identical, bool noCopy, int moves, int allMoves) {
    ++cases_;
    if (outcome.isSuccess() ? !identical : !noCopy) {
      ++wrongCopies_;
      ADD_FAILURE() << c.name << ": wrong copy ("
                    << (outcome.isSuccess() ? "success" : outcome.error().Code()) << ")";
      return;
    }
    if (!outcome.isSuccess()) {
      ++errors_;
      EXPECT_FALSE(outcome.error().Code().empty()) << c.name;
      EXPECT_FALSE(outcome.error().Message().empty()) << c.name;
      EXPECT_EQ(c.expect, Expect::kCopyOrError)
          << c.name << ": " << outcome.error().Code() << ": " << outcome.error().Message();
      return;
    }
    if (moves == allMoves)
      ++startedOver_;
    else
      ++resumed_;
    if (c.expect == Expect::kResumes) {
      EXPECT_EQ(moves, allMoves - 2) << c.name << ": did not resume";
    }
    if (c.expect == Expect::kStartsOver) {
      EXPECT_EQ(moves, allMoves) << c.name << ": did not start over";
    }
  }

  void RunUploadCases(const std::vector<Case>& cases) {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string key = "damage/" + std::to_string(n++);
      currentKey_ = key;
      ASSERT_TRUE(orvtest::writeFile(file_, original_));
      StopUpload(key);
      if (HasFatalFailure()) return;
      c.spoil();
      const std::string expected = orvtest::readFile(file_);
      WaitForServerIdle();
      server_->resetStats();
      auto files = std::make_shared<FaultyFileService>();
      if (c.files) c.files(*files);
      ClientConfiguration configuration = Configured();
      configuration.fileService = files;
      auto outcome = NewClient(configuration)->ResumableUploadObject(Upload(key, file_, 2));
      const bool exists = server_->objectExists(kBucket, key);
      const bool identical = exists && server_->objectBytes(kBucket, key) == expected;
      const int allParts = static_cast<int>((expected.size() + P - 1) / P);
      Judge(c, outcome, identical, !exists, static_cast<int>(StoredParts().size()), allParts);
      RemoveAnything(UploadCheckpoint(key));
    }
  }

  void RunDownloadCases(const std::vector<Case>& cases, const std::string& victim = "") {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      server_->putObject(kBucket, "object.mp4", original_);
      StopDownload(target_);
      if (HasFatalFailure()) return;
      const std::string victimBefore = victim.empty() ? "" : orvtest::readFile(victim);
      c.spoil();
      const std::string expected = server_->objectExists(kBucket, "object.mp4")
                                       ? server_->objectBytes(kBucket, "object.mp4")
                                       : std::string();
      WaitForServerIdle();
      server_->resetStats();
      auto files = std::make_shared<FaultyFileService>();
      if (c.files) c.files(*files);
      ClientConfiguration configuration = Configured();
      configuration.fileService = files;
      auto outcome = NewClient(configuration)->ResumableDownloadObject(Download("object.mp4", target_, 2));
      const auto type = std::filesystem::symlink_status(target_).type();
      const bool exists = type != std::filesystem::file_type::not_found;
      const bool identical =
          type == std::filesystem::file_type::regular && orvtest::readFile(target_) == expected;
      if (!victim.empty()) {
        EXPECT_EQ(orvtest::readFile(victim), victimBefore) << c.name << ": a file outside was written";
      }
      const int allParts = static_cast<int>((expected.size() + P - 1) / P);
      Judge(c, outcome, identical, !exists, Requests("GetObject"), allParts);
      RemoveAnything(DownloadCheckpoint(target_));
    }
  }

  // Truncations and bit flips of a checkpoint, and re-sealed documents with
  // wrong types and huge numbers at the given places.
  std::vector<Case> CheckpointCases(const std::function<std::string()>& path,
                                    const std::vector<std::pair<std::string, json>>& rewrites) {
    std::vector<Case> cases;
    // The checkpoint's length is known only once one exists; the first
    // stopped run of the table writes one like every later one.
    const size_t length = SampleLength();
    for (size_t at : Positions(length)) {
      cases.push_back({"truncated to " + std::to_string(at),
                       [=] {
                         // Lengths differ by a few bytes between runs: the last
                         // position always cuts at least one byte.
                         std::string text = orvtest::readFile(path());
                         orvtest::writeFile(path(), text.substr(0, std::min(at, text.size() - 1)));
                       },
                       Expect::kIdentical});
      cases.push_back({"bit " + std::to_string(at % 8) + " of byte " + std::to_string(at) + " flipped",
                       [=] {
                         std::string text = orvtest::readFile(path());
                         text[std::min(at, text.size() - 1)] ^= static_cast<char>(1 << (at % 8));
                         orvtest::writeFile(path(), text);
                       },
                       Expect::kIdentical});
    }
    for (const auto& rewrite : rewrites) {
      cases.push_back({"re-sealed with " + rewrite.first + " = " + rewrite.second.dump(),
                       [=] {
                         orvtest::writeFile(
                             path(), Rewritten(orvtest::readFile(path()), rewrite.first, rewrite.second));
                       },
                       Expect::kCopyOrError});
    }
    cases.push_back({"a folder in its place", [=] { FolderInPlaceOf(path()); }, Expect::kCopyOrError});
    return cases;
  }

  virtual size_t SampleLength() = 0;

  std::string file_, target_, original_;
  std::string currentKey_;  // the upload cases' object
  // The SDK tasks turn the service's CRC check off; the cases that depend
  // on it run both ways.
  bool crc_ = true;
  int cases_ = 0, resumed_ = 0, startedOver_ = 0, errors_ = 0, wrongCopies_ = 0;
};

const json kHuge = 18446744073709551615ull;

class DamagedUploadState : public DamagedState {
 public:
  size_t SampleLength() override {
    orvtest::writeFile(file_, original_);
    StopUpload("damage/sample");
    const size_t length = orvtest::readFile(UploadCheckpoint("damage/sample")).size();
    RemoveAnything(UploadCheckpoint("damage/sample"));
    return length;
  }
};

TEST_F(DamagedUploadState, EveryDamageEndsInAnIdenticalObjectOrAClearError) {
  auto path = [this] { return UploadCheckpoint(currentKey_); };
  const std::vector<std::pair<std::string, json>> rewrites = {
      {"/uploadId", 7},
      {"/uploadId", ""},
      {"/uploadId", "no-such-upload"},
      {"/uploadId", "../../x"},
      {"/partSize", "102400"},
      {"/partSize", 0},
      {"/partSize", 1},
      {"/partSize", kHuge},
      {"/partSize", -1},
      {"/partSize", 1.5},
      {"/partSize", P * 2},
      {"/parts", json::object()},
      {"/parts", "x"},
      {"/parts", json::array()},
      {"/parts/0", json::object()},
      {"/parts/0/number", 0},
      {"/parts/0/number", -1},
      {"/parts/0/number", kHuge},
      {"/parts/0/number", 10001},
      {"/parts/0/number", "1"},
      {"/parts/0/number", 2},
      {"/parts/0/size", 0},
      {"/parts/0/size", kHuge},
      {"/parts/0/size", P + 1},
      {"/parts/0/eTag", 1},
      {"/parts/0/eTag", ""},
      {"/parts/0/crc64", "x"},
      {"/parts/0/crc64", 12345},
      {"/parts/-", {{"number", 5}, {"size", P}, {"eTag", "E"}}},
      {"/file/size", -1},
      {"/file/size", kHuge},
      {"/file/modifiedNs", 1.5},
      {"/file/modifiedNs", "now"},
      {"/file", json::array()},
      {"/version", 2},
      {"/version", "1"},
      {"/kind", "download"},
      {"/bucket", "other-bucket"},
      {"/key", "other"},
      {"/filePath", "/etc/passwd"},
  };
  std::vector<Case> cases = {{"undamaged", [] {}, Expect::kResumes}};
  for (Case& c : CheckpointCases(path, rewrites)) cases.push_back(std::move(c));
  const std::vector<Case> more = {
      {"from another object",
       [this, path] {
         // A stopped upload of another key; its checkpoint under this one's name.
         const std::string mine = path();
         StopUpload("damage/other");
         const std::string other = UploadCheckpoint("damage/other");
         EXPECT_TRUE(orvtest::replaceFile(other, mine));
       },
       Expect::kStartsOver},
      {"local file grown", [this] { orvtest::writeFile(file_, original_ + "more"); }, Expect::kStartsOver},
      {"local file shrunk", [this] { orvtest::writeFile(file_, original_.substr(0, 2 * P + 9)); },
       Expect::kStartsOver},
      {"local file touched", [this] { TouchOnly(file_); }, Expect::kStartsOver},
      {"local file replaced by a copy", [this] { ReplaceWithCopy(file_); }, Expect::kStartsOver},
      {"local file removed", [this] { RemoveAnything(file_); }, Expect::kCopyOrError},
      {"disk full for the checkpoint", [] {}, Expect::kCopyOrError,
       [](FaultyFileService& files) { files.FillDiskAfter(0, ".ckpt"); }},
  };
  for (const Case& c : more) cases.push_back(c);
  RunUploadCases(cases);
}

TEST_F(DamagedUploadState, ALocalFileRewrittenInPlaceWithItsTimeRestoredIsNotResumed) {
  crc_ = false;
  RunUploadCases({{"rewritten in place, time restored", [this] { RewriteInPlaceKeepingTime(file_, 'z'); },
                   Expect::kStartsOver}});
}

class DamagedDownloadState : public DamagedState {
 public:
  size_t SampleLength() override {
    server_->putObject(kBucket, "object.mp4", original_);
    StopDownload(target_);
    return orvtest::readFile(DownloadCheckpoint(target_)).size();
  }
};

TEST_F(DamagedDownloadState, EveryDamageEndsInAnIdenticalTargetOrAClearError) {
  auto path = [this] { return DownloadCheckpoint(target_); };
  const std::string temp = DownloadTempPath(target_);
  const std::vector<std::pair<std::string, json>> rewrites = {
      {"/objectSize", kHuge},
      {"/objectSize", 0},
      {"/objectSize", -1},
      {"/objectSize", "x"},
      {"/partSize", 0},
      {"/partSize", 1},
      {"/partSize", kHuge},
      {"/partSize", P / 2},
      {"/tempFileId", "x"},
      {"/tempFileId", 0},
      {"/tempDeviceId", kHuge},
      {"/parts", json::object()},
      {"/parts/0/index", kHuge},
      {"/parts/0/index", -1},
      {"/parts/0/index", 99},
      {"/parts/0/index", 1},
      {"/parts/0/crc64", "x"},
      {"/parts/0/crc64", 1},
      {"/parts/-", {{"index", 4}}},
      {"/eTag", "\"other\""},
      {"/eTag", 5},
      {"/lastModified", ""},
      {"/targetPath", "/etc/passwd"},
      {"/key", "other.mp4"},
      {"/version", 0},
      {"/kind", "upload"},
  };
  std::vector<Case> cases = {{"undamaged", [] {}, Expect::kResumes}};
  for (Case& c : CheckpointCases(path, rewrites)) cases.push_back(std::move(c));
  const std::vector<Case> more = {
      {"from another object",
       [this, path] {
         const std::string other = dir_.file("other.mp4");
         StopDownload(other);
         EXPECT_TRUE(orvtest::replaceFile(DownloadCheckpoint(other), path()));
       },
       Expect::kStartsOver},
      {"temporary file removed", [temp] { RemoveAnything(temp); }, Expect::kStartsOver},
      {"temporary file truncated", [temp] { orvtest::truncateFile(temp, 10); }, Expect::kStartsOver},
      {"temporary file extended", [temp] { orvtest::truncateFile(temp, kSize + 4096); },
       Expect::kCopyOrError},
      {"temporary file replaced by a copy", [temp] { ReplaceWithCopy(temp); }, Expect::kStartsOver},
      {"temporary file a folder", [temp] { FolderInPlaceOf(temp); }, Expect::kCopyOrError},
      {"object replaced, same size",
       [this] { server_->putObject(kBucket, "object.mp4", orvtest::randomBytes(kSize, 6)); },
       Expect::kStartsOver},
      {"object grown", [this] { server_->putObject(kBucket, "object.mp4", original_ + "tail"); },
       Expect::kStartsOver},
      {"object deleted",
       [this] {
         orvtest::OssRequest del = server_->request("DELETE", kBucket, "object.mp4");
         EXPECT_EQ(orvtest::ossRequest(del).status, 204);
       },
       Expect::kCopyOrError},
      {"disk full for the temporary file", [] {}, Expect::kCopyOrError,
       [](FaultyFileService& files) { files.FillDiskAfter(P / 2, ".orvtmp"); }},
      {"disk full for the checkpoint", [] {}, Expect::kCopyOrError,
       [](FaultyFileService& files) { files.FillDiskAfter(0, ".ckpt"); }},
  };
  for (const Case& c : more) cases.push_back(c);
  RunDownloadCases(cases);
  RemoveAnything(temp);
}

TEST_F(DamagedDownloadState, ATemporaryFileDamagedInPlaceIsFetchedAgain) {
  const std::string temp = DownloadTempPath(target_);
  crc_ = false;
  RunDownloadCases({
      {"a byte of a finished part flipped", [temp] { FlipByteInPlace(temp, P + 17); }, Expect::kCopyOrError},
      {"finished parts zeroed", [temp] { RewriteInPlaceKeepingTime(temp, '\0'); }, Expect::kCopyOrError},
  });
}

#ifndef _WIN32  // symbolic links (wine's are not reparse points)
TEST_F(DamagedDownloadState, ATemporaryFileThatIsALinkNeverWritesThroughIt) {
  const std::string temp = DownloadTempPath(target_);
  const std::string victim = dir_.file("victim.txt");
  ASSERT_TRUE(orvtest::writeFile(victim, "a file the host may write but must not touch"));
  RunDownloadCases({{"a link to another file",
                     [temp, victim] {
                       ::unlink(temp.c_str());
                       ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
                     },
                     Expect::kCopyOrError},
                    {"a link planted before a fresh start",
                     [this, temp, victim] {
                       ::unlink(DownloadCheckpoint(target_).c_str());
                       ::unlink(temp.c_str());
                       ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
                     },
                     Expect::kCopyOrError}},
                   victim);
}
#endif

}  // namespace
