// Key checks and key-to-file mapping: no key may name a file outside its bucket.
#include "storage.h"

#include <gtest/gtest.h>

namespace orvserver {
namespace {

TEST(Storage, KeyProblemsTable) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"a", true},
      {"dir/sub/file.mp4", true},
      {"dir/", true},
      {"a b+c%20d", true},
      {"..a/b..", true},
      {"\xe4\xb8\xad\xe6\x96\x87.mp4", true},
      {"", false},
      {"/abs", false},
      // Dot segments are names like any other (encodeKey keeps them in the bucket).
      {"..", true},
      {"a/../b", true},
      {"a/./b", true},
      {"./a", true},
      {"a/..", true},
      {"back\\slash", false},
      {std::string("nul\0byte", 8), false},
      {"\xff\xfe", false},
      {"\xc0\xaf", false},  // overlong '/'
      {std::string(1023, 'k'), true},
      {std::string(1024, 'k'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Storage::keyProblem(c.key).empty(), c.ok) << "key '" << c.key << "'";
  }
}

TEST(Storage, EncodedKeysAreOneSafeSegment) {
  const std::string keys[] = {
      "a",   "dir/sub/file",         "../../etc/passwd",    ".hidden", "%2e%2e/x", "..", ".",
      "a b", std::string(1023, '/'), std::string(300, 'x'), "CON",     "-dash"};
  for (const auto& k : keys) {
    std::string e = Storage::encodeKey(k);
    EXPECT_FALSE(e.empty()) << k;
    EXPECT_EQ(e.find('/'), std::string::npos) << k;
    EXPECT_NE(e.front(), '.') << k;
    EXPECT_LE(e.size(), 200u) << k;
    EXPECT_NE(e, "..");
  }
  EXPECT_NE(Storage::encodeKey("a/b"), Storage::encodeKey("a%2Fb"));
  EXPECT_NE(Storage::encodeKey(std::string(300, 'x')), Storage::encodeKey(std::string(301, 'x')));
}

TEST(Storage, BucketNames) {
  for (const char* good : {"test-bucket", "abc", "a1-b2", "probe"})
    EXPECT_TRUE(Storage::validBucketName(good)) << good;
  for (const char* bad : {"ab", "-abc", "abc-", "ABC", "a_b", "a.b", "..", ".uploads", "a/b", ""})
    EXPECT_FALSE(Storage::validBucketName(bad)) << bad;
}

}  // namespace
}  // namespace orvserver
