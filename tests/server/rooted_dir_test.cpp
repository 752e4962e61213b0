// The root's file access never follows a link: a link at any depth is
// refused with ELOOP, and removing a tree removes links, not their targets.
#include "rooted_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "test_files.h"

namespace orvserver {
namespace {

namespace fs = std::filesystem;

// Calls RootedDir directly on a temporary tree in which root and outside are sibling folders. The
// tests replace parts of root with links to outside, then check the result of the call, the errno
// it leaves and the state of the outside folder. SetUp builds the folders before it opens the
// root, since open needs the directory to exist.
class RootedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_.file("root/bucket/.meta"));
    fs::create_directories(base_.file("outside"));
    ASSERT_TRUE(orvtest::writeFile(base_.file("outside/file"), "outside"));
    ASSERT_TRUE(root_.open());
  }
  // The link's place is relative to root, but the target is relative to the base folder, so
  // "outside" means the sibling of root. Whatever stood there is removed first.
  void link(const std::string& rel, const std::string& target) {
    fs::remove_all(base_.file("root/" + rel));
    fs::create_symlink(base_.file(target), base_.file("root/" + rel));
  }

  orvtest::TempDir base_;
  // Must stay below base_: members are initialized in declaration order, and this initializer
  // already uses base_.
  RootedDir root_{base_.file("root")};
};

TEST_F(RootedDirTest, LinksAtEveryDepthAreRefused) {
  struct Case {
    const char* what;
    const char* link;    // replaced by a link to outside/
    const char* target;  // what the call names
    // Reduces the different operations to one success flag, so that a single loop can check them
    // all.
    std::function<bool(const RootedDir&, const std::string&)> call;
  } cases[] = {
      {"open a file through a linked bucket", "bucket", "bucket/file",
       [](const RootedDir& r, const std::string& p) { return r.openFile(p, O_RDONLY).valid(); }},
      {"read a file through a linked subfolder", "bucket/.meta", "bucket/.meta/file",
       [](const RootedDir& r, const std::string& p) {
         std::string out;
         return r.readWhole(p, &out);
       }},
      {"read a file that is a link", "bucket/f", "bucket/f",
       [](const RootedDir& r, const std::string& p) {
         std::string out;
         return r.readWhole(p, &out);
       }},
      {"write through a linked subfolder", "bucket/.meta", "bucket/.meta/new",
       [](const RootedDir& r, const std::string& p) { return r.writeAtomic(p, "x"); }},
      {"make a temp file in a linked folder", "bucket/.meta", "bucket/.meta",
       [](const RootedDir& r, const std::string& p) { return r.createTemp(p).valid(); }},
      {"create folders through a linked bucket", "bucket", "bucket/a/b",
       [](const RootedDir& r, const std::string& p) { return r.mkdir(p); }},
  };
  for (const auto& c : cases) {
    // Just one row needs a link to a file; the others stand in for a folder.
    link(c.link, std::string(c.link) == "bucket/f" ? "outside/file" : "outside");
    // Cleared so that an ELOOP left over from the previous row cannot make this one pass.
    errno = 0;
    EXPECT_FALSE(c.call(root_, c.target)) << c.what;
    EXPECT_EQ(errno, ELOOP) << c.what;
    // Removes the link alone, then rebuilds the folders. When "bucket" was the link, planting it
    // had removed .meta as well, and later rows rely on both.
    fs::remove(base_.file(std::string("root/") + c.link));
    fs::create_directories(base_.file("root/bucket/.meta"));
  }
  // A write, temp file or new folder that had slipped through a link would show up here as an
  // extra name beside "file".
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(base_.file("outside"))) outside.push_back(e.path().filename());
  EXPECT_EQ(outside, std::vector<std::string>{"file"});
  EXPECT_EQ(orvtest::readFile(base_.file("outside/file")), "outside");
}

TEST_F(RootedDirTest, RemovingATreeRemovesLinksNotTheirTargets) {
  fs::create_directories(base_.file("root/bucket/.parts/x"));
  link("bucket/.parts/x/dir", "outside");
  link("bucket/.parts/x/file", "outside/file");
  root_.removeTree("bucket/.parts/x");
  // symlink_status examines the path without following a link, so a leftover link would also count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_.file("root/bucket/.parts/x"))));
  EXPECT_EQ(orvtest::readFile(base_.file("outside/file")), "outside");
  // A linked folder given as the tree itself goes as a link too.
  link("bucket/.parts/y", "outside");
  root_.removeTree("bucket/.parts/y");
  // Had the tree been entered through the link, this file would have been deleted.
  EXPECT_TRUE(fs::exists(base_.file("outside/file")));
}

TEST_F(RootedDirTest, ListingTheSameFolderTwiceSeesTheSameNames) {
  auto first = root_.list("");
  EXPECT_EQ(first, std::vector<std::string>{"bucket"});
  // Descriptors duplicated from one another share a read position, so a second listing could come
  // back empty if it began where the first one stopped. The empty path names the root itself.
  EXPECT_EQ(root_.list(""), first);
}

}  // namespace
}  // namespace orvserver
