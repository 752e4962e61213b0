// Copying part files into an object: exact bytes appended at the current
// positions, through the kernel copy or the fallback, and a short source is
// an error rather than a silently short object.
#include "file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_files.h"

namespace orvserver {
namespace {

TEST(CopyFdBytes, AppendsPiecesInOrder) {
  orvtest::TempDir dir;
  const std::vector<std::string> pieces = {orvtest::randomBytes(102400, 1), "", "x",
                                           orvtest::randomBytes(3 << 20, 2), orvtest::randomBytes(4097, 3)};
  TempFile out = TempFile::create(dir.path());
  ASSERT_TRUE(out.valid());
  std::string expected;
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string path = dir.file("piece" + std::to_string(i));
    ASSERT_TRUE(writeFileAtomic(path, pieces[i]));
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in.valid());
    EXPECT_TRUE(copyFdBytes(in.get(), out.fd(), pieces[i].size())) << "piece " << i;
    expected += pieces[i];
  }
  std::string target = dir.file("object");
  ASSERT_TRUE(out.commitTo(target, false));
  EXPECT_EQ(orvtest::readFile(target), expected);
}

TEST(CopyFdBytes, SourceShorterThanAskedFails) {
  orvtest::TempDir dir;
  std::string path = dir.file("short");
  ASSERT_TRUE(writeFileAtomic(path, "only ten b"));
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  TempFile out = TempFile::create(dir.path());
  errno = 0;
  EXPECT_FALSE(copyFdBytes(in.get(), out.fd(), 11));
  EXPECT_EQ(errno, EIO);
}

TEST(CopyFdBytes, FallsBackWhereTheKernelCannotCopy) {
  // The kernel copy refuses a pipe as its source; the read/write loop takes it.
  orvtest::TempDir dir;
  const std::string bytes = orvtest::randomBytes(40000, 7);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_TRUE(writeAllFd(writeEnd.get(), bytes.data(), bytes.size()));
  writeEnd.reset();
  TempFile out = TempFile::create(dir.path());
  ASSERT_TRUE(copyFdBytes(readEnd.get(), out.fd(), bytes.size()));
  std::string target = dir.file("object");
  ASSERT_TRUE(out.commitTo(target, false));
  EXPECT_EQ(orvtest::readFile(target), bytes);
}

}  // namespace
}  // namespace orvserver
