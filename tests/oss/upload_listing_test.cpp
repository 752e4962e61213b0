// The listing of a bucket's unfinished multipart uploads against the test
// server: every page followed, the prefix applied, the order the service
// gives, and an abort taking an upload out of the listing.

#include <algorithm>
#include <set>

#include "oss/model/client_errors.h"
#include "support/oss_assertions.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

TEST_F(TransferTest, ListingFollowsEveryPageUnderThePrefix) {
  auto client = NewClient();
  // More than one page of 1000: the listing must follow the markers.
  using Upload = std::pair<std::string, std::string>;
  std::set<Upload> started;
  for (int i = 0; i < 1003; ++i) {
    const std::string key = i % 2 == 0 ? "shows/a.mp4" : "shows/b/" + std::to_string(i % 5) + ".mp4";
    auto initiated = InitiateMultipartUpload(*client, kBucket, key, "video/mp4");
    ASSERT_OSS_OK(initiated);
    started.insert({key, initiated.result().uploadId});
  }
  auto other = InitiateMultipartUpload(*client, kBucket, "other.mp4", "video/mp4");
  ASSERT_OSS_OK(other);

  auto listed = ListMultipartUploads(*client, kBucket, "shows/");
  ASSERT_OSS_OK(listed);
  std::vector<Upload> seen;
  for (const ListedUpload& upload : listed.result()) {
    EXPECT_FALSE(upload.initiated.empty()) << upload.key;
    seen.push_back({upload.key, upload.uploadId});
  }
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<Upload>(seen.begin(), seen.end()), started);
  EXPECT_EQ(seen.size(), started.size());

  auto all = ListMultipartUploads(*client, kBucket, "");
  ASSERT_OSS_OK(all);
  EXPECT_EQ(all.result().size(), started.size() + 1);

  ASSERT_OSS_OK(AbortMultipartUpload(*client, kBucket, "other.mp4", other.result().uploadId));
  auto after = ListMultipartUploads(*client, kBucket, "other");
  ASSERT_OSS_OK(after);
  EXPECT_TRUE(after.result().empty());
}

TEST_F(TransferTest, ListingOfAMissingBucketSaysSo) {
  auto client = NewClient();
  auto listed = ListMultipartUploads(*client, "no-such-bucket", "");
  ASSERT_FALSE(listed.isSuccess());
  EXPECT_EQ(listed.error().Code(), "NoSuchBucket");
  auto refused = ListMultipartUploads(*client, "Bad_Name", "");
  ASSERT_FALSE(refused.isSuccess());
  EXPECT_EQ(refused.error().Code(), kInvalidArgumentCode);
}

}  // namespace
}  // namespace orvtest
