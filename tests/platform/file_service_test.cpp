// The file service's contract, run against the system's own service: what
// every implementation must do with links, devices, short files, atomic
// replaces and folders. Links and FIFOs are made by the test's own helpers
// (skipped where the system has none); the service itself is reached only
// through its interface.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/file_service.h"
#include "support/portable.h"
#include "support/test_files.h"

namespace {

using orv::platform::CreateMode;
using orv::platform::FileIdentity;
using orv::platform::FileService;
using orv::platform::IoErrorKind;
using orv::platform::IoStatus;
using orv::platform::ReadableFile;
using orv::platform::WritableFile;

// Gives back a reference to the default service, so the tests all work on the same object; what
// keeps them apart is the temporary folder each one makes for itself.
FileService& Files() { return FileService::Default(); }

TEST(FileService, OpeningForWritingNeverReachesThroughALink) {
  orvtest::TempDir dir;
  const std::string victim = dir.file("victim");
  const std::string link = dir.file("link");
  ASSERT_TRUE(orvtest::writeFile(victim, "keep me"));
  // A skip returns from the whole test, so without links nothing below runs; the FIFO test instead
  // leaves out only its own block.
  if (!orvtest::makeSymbolicLink(victim, link)) GTEST_SKIP() << "no symbolic links here";
  struct Case {
    const char* name;
    CreateMode mode;
    IoErrorKind expected;
  } cases[] = {
      {"exclusive", CreateMode::kExclusive, IoErrorKind::kAlreadyExists},
      {"existing", CreateMode::kOpenExisting, IoErrorKind::kNotRegularFile},
      {"create or truncate", CreateMode::kCreateOrTruncate, IoErrorKind::kNotRegularFile},
  };
  // The link itself already takes the name, so an exclusive create reports kAlreadyExists; the
  // other two modes find a link where they need a regular file. The pointer must stay null after
  // each failure.
  for (const Case& c : cases) {
    std::unique_ptr<WritableFile> file;
    EXPECT_EQ(Files().OpenForWriting(link, c.mode, &file).kind, c.expected) << c.name;
    EXPECT_EQ(file, nullptr) << c.name;
  }
  // Had the truncating case followed the link, the target would now be empty.
  EXPECT_EQ(orvtest::readFile(victim), "keep me");
  FileIdentity identity;
  // The second argument chooses whether links are followed: false describes the link itself, true
  // the file it points to.
  ASSERT_TRUE(Files().QueryIdentity(link, false, &identity).ok());
  EXPECT_TRUE(identity.isLink);
  ASSERT_TRUE(Files().QueryIdentity(link, true, &identity).ok());
  EXPECT_TRUE(identity.isRegularFile);
}

TEST(FileService, OnlyRegularFilesOpenAndAFifoDoesNotBlock) {
  orvtest::TempDir dir;
  const std::string fifo = dir.file("fifo");
  std::unique_ptr<ReadableFile> reader;
  std::unique_ptr<WritableFile> writer;
  if (orvtest::makeFifo(fifo)) {
    // Nobody holds the other end of the FIFO, so a plain blocking open would wait here forever; a
    // regression shows as a hanging test rather than a failed expectation.
    EXPECT_EQ(Files().OpenForReading(fifo, &reader).kind, IoErrorKind::kNotRegularFile);
    EXPECT_EQ(Files().OpenForWriting(fifo, CreateMode::kOpenExisting, &writer).kind,
              IoErrorKind::kNotRegularFile);
  }
  EXPECT_EQ(Files().OpenForReading(dir.path(), &reader).kind, IoErrorKind::kNotRegularFile);
  EXPECT_EQ(Files().OpenForReading(dir.file("missing"), &reader).kind, IoErrorKind::kNotFound);
  // kOpenExisting must not create the file it fails to find.
  EXPECT_EQ(Files().OpenForWriting(dir.file("missing"), CreateMode::kOpenExisting, &writer).kind,
            IoErrorKind::kNotFound);
}

TEST(FileService, WritesAndReadsAtOffsetsAndReportsAShortFile) {
  orvtest::TempDir dir;
  const std::string path = dir.file("data");
  std::unique_ptr<WritableFile> file;
  ASSERT_TRUE(Files().OpenForWriting(path, CreateMode::kExclusive, &file).ok());
  EXPECT_EQ(Files().OpenForWriting(path, CreateMode::kExclusive, &file).kind, IoErrorKind::kAlreadyExists);
  // The refused open above was handed the same pointer, so the file is opened anew before use and
  // nothing depends on what that failure left in it.
  ASSERT_TRUE(Files().OpenForWriting(path, CreateMode::kOpenExisting, &file).ok());
  ASSERT_TRUE(file->Resize(10).ok());
  ASSERT_TRUE(file->WriteAt(4, "abc", 3).ok());
  file->HintWriteBack(0, 10);
  ASSERT_TRUE(file->Sync().ok());
  char buffer[10];
  ASSERT_TRUE(file->ReadAt(0, buffer, 10).ok());
  // Resize filled the file with zeros and the write covered bytes 4 to 6, leaving 0 to 3 and 7 to
  // 9 zero. The explicit length matters: without it the string would end at the first zero byte.
  EXPECT_EQ(std::string(buffer, 10), std::string("\0\0\0\0abc\0\0\0", 10));
  // Three bytes from offset 8 would need byte 10, but the last one is 9; the two that exist do not
  // count as a success.
  EXPECT_EQ(file->ReadAt(8, buffer, 3).kind, IoErrorKind::kShortRead);
  FileIdentity opened, named;
  ASSERT_TRUE(file->Identity(&opened).ok());
  ASSERT_TRUE(Files().QueryIdentity(path, true, &named).ok());
  // The identity taken through the open handle and the one looked up by name must agree.
  EXPECT_TRUE(opened.SameFileAndContent(named));
  EXPECT_EQ(opened.size, 10u);
  file.reset();
  ASSERT_TRUE(Files().OpenForWriting(path, CreateMode::kCreateOrTruncate, &file).ok());
  ASSERT_TRUE(file->Identity(&opened).ok());
  EXPECT_EQ(opened.size, 0u);
}

TEST(FileService, AtomicReplaceLeavesTheOldOrTheNewContentAndNoTemporary) {
  orvtest::TempDir dir;
  const std::string path = dir.file("state");
  // The first call has no file to replace and must create it; the second replaces existing
  // content.
  ASSERT_TRUE(Files().ReplaceFileAtomically(path, "first").ok());
  ASSERT_TRUE(Files().ReplaceFileAtomically(path, "second").ok());
  std::string content;
  ASSERT_TRUE(Files().ReadSmallFile(path, 100, &content).ok());
  EXPECT_EQ(content, "second");
  EXPECT_FALSE(orvtest::fileExists(path + ".tmp"));
  // The content is six bytes and the limit three: a file over the limit is an error, not a
  // shortened result.
  EXPECT_FALSE(Files().ReadSmallFile(path, 3, &content).ok());
  // A folder where the temporary file would go: the replace fails, the old
  // content stays.
  ASSERT_TRUE(orvtest::makeFolder(path + ".tmp"));
  EXPECT_FALSE(Files().ReplaceFileAtomically(path, "third").ok());
  ASSERT_TRUE(Files().ReadSmallFile(path, 100, &content).ok());
  EXPECT_EQ(content, "second");
  // A missing parent folder is not created on the way.
  EXPECT_FALSE(Files().ReplaceFileAtomically(dir.file("missing/state"), "x").ok());
}

TEST(FileService, RenamesRemovesAndMakesFolders) {
  orvtest::TempDir dir;
  ASSERT_TRUE(orvtest::writeFile(dir.file("a"), "new"));
  ASSERT_TRUE(orvtest::writeFile(dir.file("b"), "old"));
  ASSERT_TRUE(Files().RenameReplacing(dir.file("a"), dir.file("b")).ok());
  EXPECT_EQ(orvtest::readFile(dir.file("b")), "new");
  // The first rename took "a" away, so repeating it has no source.
  EXPECT_EQ(Files().RenameReplacing(dir.file("a"), dir.file("b")).kind, IoErrorKind::kNotFound);
  EXPECT_TRUE(Files().Remove(dir.file("b")).ok());
  // Removing a name that is already gone counts as success.
  EXPECT_TRUE(Files().Remove(dir.file("b")).ok());
  EXPECT_FALSE(orvtest::fileExists(dir.file("b")));

  ASSERT_TRUE(Files().MakeFolders(dir.file("x/y/z")).ok());
  // Folders that already exist are no error, nor is a trailing slash.
  ASSERT_TRUE(Files().MakeFolders(dir.file("x/y/z/")).ok());
  FileIdentity identity;
  ASSERT_TRUE(Files().QueryIdentity(dir.file("x/y/z"), true, &identity).ok());
  EXPECT_TRUE(identity.isDirectory);
  ASSERT_TRUE(orvtest::writeFile(dir.file("file"), ""));
  // A regular file cannot stand in for a folder, either as the last name or as a parent.
  EXPECT_FALSE(Files().MakeFolders(dir.file("file")).ok());
  EXPECT_FALSE(Files().MakeFolders(dir.file("file/sub")).ok());
}

TEST(FileService, AbsolutePathsResolveLinksAndKeepAMissingLastName) {
  orvtest::TempDir dir;
  // The temporary folder may itself lie behind a link, so its resolved path is the base for the
  // expected strings; otherwise they could differ from the results.
  const std::string real = Files().AbsolutePath(dir.path());
  ASSERT_TRUE(orvtest::makeFolder(real + "/sub"));
  if (!orvtest::makeSymbolicLink(real + "/sub", real + "/alias")) GTEST_SKIP() << "no symbolic links here";
  ASSERT_TRUE(orvtest::writeFile(real + "/sub/f", "x"));
  EXPECT_EQ(Files().AbsolutePath(real + "/alias/f"), real + "/sub/f");
  EXPECT_EQ(Files().AbsolutePath(real + "/alias/./missing"), real + "/sub/missing");
  EXPECT_EQ(Files().AbsolutePath(""), "");
}

TEST(FileService, TimeAndErrorText) {
  std::tm utc{};
  ASSERT_TRUE(Files().UtcTime(1132253398, &utc));
  // std::tm counts years from 1900 and months from 0, so 105 is 2005 and 10 is November. The time
  // of day is 1132253398 modulo 86400, or 67798 seconds, which falls in hour 18.
  EXPECT_EQ(utc.tm_year, 105);
  EXPECT_EQ(utc.tm_mon, 10);
  EXPECT_EQ(utc.tm_mday, 17);
  EXPECT_EQ(utc.tm_hour, 18);
  const std::string systemText = Files().ErrorText(IoStatus::Error(IoErrorKind::kNoSpace, orvtest::kNoSpaceCode));
  // The exact wording is compared only where the helper reports code page 0; elsewhere the text
  // just has to be non-empty.
  if (orvtest::ansiCodePage() == 0) {
    EXPECT_EQ(systemText, "No space left on device");
  }
  EXPECT_FALSE(systemText.empty());
  // A made-up status has no system number, yet a text that says what it is.
  EXPECT_EQ(Files().ErrorText(IoStatus::Error(IoErrorKind::kNoSpace, 0)), "No space left on device");
  EXPECT_FALSE(Files().ErrorText(IoStatus::Error(IoErrorKind::kOther, 0)).empty());
}

}  // namespace
