// Symbolic links planted under the server's root are refused, never
// followed: nothing outside the root is read, written or created, and the
// client gets an OSS error that says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "oss_server.h"

namespace {

namespace fs = std::filesystem;
using orvtest::kBucket;

// Swaps files and folders under a running server's root for symbolic links and checks that nothing
// outside is reached through them. The fixture keeps a separate outside folder with known bytes
// and records its listing in before_; TearDown compares names and contents again, so every test
// also proves that the outside was left alone. The listing is sorted because directory iteration
// has no fixed order. A test that adds its own file outside must refresh before_ afterwards.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Skips the 10 characters of the tag and takes the next 32 as the id. Without the tag the result
// is empty, which the caller catches by checking the size.
std::string uploadIdOf(const std::string& body) {
  size_t a = body.find("<UploadId>");
  return a == std::string::npos ? "" : body.substr(a + 10, 32);
}

class RootLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = orvtest::OssServer::Start();
    ASSERT_TRUE(server_);
    ASSERT_TRUE(orvtest::writeFile(outside_.file("secret"), kSecret));
    fs::create_directory(outside_.file("dir"));
    ASSERT_TRUE(orvtest::writeFile(outside_.file("dir/k"), kSecret));
    // Taken last, once both secret files exist, or TearDown would report them as created by the
    // server.
    before_ = listing(outside_.path());
  }
  void TearDown() override {
    EXPECT_EQ(listing(outside_.path()), before_) << "something was created or removed outside the root";
    // The listing holds names only, so an overwrite in place would go unnoticed without these
    // content checks.
    EXPECT_EQ(orvtest::readFile(outside_.file("secret")), kSecret);
    EXPECT_EQ(orvtest::readFile(outside_.file("dir/k")), kSecret);
  }
  std::string bucketPath(const std::string& name) const {
    return server_->root() + "/" + kBucket + "/" + name;
  }
  // Whatever is at the path goes first, since create_symlink fails on an existing name. If that is
  // already a link, remove_all deletes the link and leaves its target.
  void plant(const std::string& where, const std::string& target) {
    fs::remove_all(where);
    fs::create_symlink(target, where);
  }
  orvtest::HttpResult send(const std::string& method, const std::string& bucket, const std::string& key,
                           const std::string& body = "") {
    auto r = server_->request(method, bucket, key);
    r.body = body;
    return orvtest::ossRequest(r);
  }
  void expectRefused(const orvtest::HttpResult& r, const char* what) {
    EXPECT_EQ(r.status, 403) << what << ": " << r.body;
    EXPECT_EQ(r.errorCode(), "AccessDenied") << what;
    EXPECT_NE(r.errorMessage().find("symbolic link"), std::string::npos) << what << ": " << r.body;
    // Even a correct status must not come with bytes from the outside file in the error text.
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << what;
  }

  static constexpr const char* kSecret = "bytes that live outside the root";
  orvtest::TempDir outside_;
  std::vector<std::string> before_;
  std::unique_ptr<orvtest::OssServer> server_;
};

TEST_F(RootLinksTest, ObjectThatIsALinkIsNotServedAndAPutReplacesTheLinkOnly) {
  plant(bucketPath("k"), outside_.file("secret"));
  expectRefused(send("GET", kBucket, "k"), "GET");
  // A HEAD answer has no body, so there is no error code or message for expectRefused to examine.
  EXPECT_EQ(send("HEAD", kBucket, "k").status, 403);
  // The PUT must swap the link for a real file. Had it written through the link, the secret would
  // have changed and TearDown would fail.
  EXPECT_EQ(send("PUT", kBucket, "k", "new bytes").status, 200);
  EXPECT_EQ(server_->objectBytes(kBucket, "k"), "new bytes");
  EXPECT_EQ(send("DELETE", kBucket, "k").status, 204);
}

TEST_F(RootLinksTest, MetadataThatIsALinkIsNotRead) {
  server_->putObject(kBucket, "k", "stored");
  std::string meta = bucketPath(".meta/k.json");
  // Starting from the server's own metadata keeps the forgery well formed, with just the ETag
  // changed, so it cannot be passed over merely for bad syntax. The last argument turns off
  // exceptions; a parse error then gives a value that is not an object.
  auto forged = nlohmann::json::parse(orvtest::readFile(meta), nullptr, false);
  ASSERT_TRUE(forged.is_object());
  forged["etag"] = "\"OUTSIDE\"";
  std::string text = forged.dump();
  ASSERT_TRUE(orvtest::writeFile(outside_.file("dir/meta.json"), text));
  // The test has just added meta.json outside, so the reference listing is taken again.
  before_ = listing(outside_.path());
  plant(meta, outside_.file("dir/meta.json"));
  auto r = send("GET", kBucket, "k");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "stored");
  EXPECT_NE(r.headers["etag"], "\"OUTSIDE\"") << "the metadata came from outside the root";
  EXPECT_EQ(orvtest::readFile(outside_.file("dir/meta.json")), text);
}

TEST_F(RootLinksTest, FoldersThatAreLinksRefuseEveryCallThroughThem) {
  struct Case {
    const char* what;
    std::function<std::string()> where;  // the folder replaced by a link to outside/dir
    std::function<orvtest::HttpResult()> call;
  } cases[] = {
      {"bucket folder, GET", [&] { return server_->root() + "/linked"; },
       [&] { return send("GET", "linked", "k"); }},
      {"bucket folder, PUT", [&] { return server_->root() + "/linked"; },
       [&] { return send("PUT", "linked", "new", "x"); }},
      {"temp folder, PUT", [&] { return bucketPath(".tmp"); },
       [&] { return send("PUT", kBucket, "new", "x"); }},
      {"metadata folder, PUT", [&] { return bucketPath(".meta"); },
       [&] { return send("PUT", kBucket, "new", "x"); }},
      {"uploads folder, initiate", [&] { return server_->root() + "/.uploads"; },
       [&] {
         auto r = server_->request("POST", kBucket, "mp");
         r.query = {{"uploads", ""}};
         return orvtest::ossRequest(r);
       }},
  };
  for (const auto& c : cases) {
    std::string where = c.where();
    // The target folder holds a file named k, so a GET that followed the link would find the
    // secret and return it.
    plant(where, outside_.file("dir"));
    expectRefused(c.call(), c.what);
    // fs::remove deletes the link, not its target. A real, empty folder takes its place so that
    // the next case meets just one link, its own.
    fs::remove(where);
    fs::create_directory(where);
  }
}

TEST_F(RootLinksTest, PartThatIsALinkIsNotPartOfTheObject) {
  auto init = server_->request("POST", kBucket, "mp");
  init.query = {{"uploads", ""}};
  std::string id = uploadIdOf(orvtest::ossRequest(init).body);
  ASSERT_EQ(id.size(), 32u);
  auto part = server_->request("PUT", kBucket, "mp");
  part.query = {{"partNumber", "1"}, {"uploadId", id}};
  // The part is as long as the secret, so comparing sizes cannot reveal the swap made below.
  part.body = std::string(std::strlen(kSecret), 'p');
  auto sent = orvtest::ossRequest(part);
  ASSERT_EQ(sent.status, 200);
  plant(server_->root() + "/.uploads/" + id + "/1.part", outside_.file("secret"));
  auto complete = server_->request("POST", kBucket, "mp");
  complete.query = {{"uploadId", id}};
  // The ETag is the one returned for the real part, so the request itself is valid and the planted
  // link is what should stop it.
  complete.body = "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>" + sent.headers["etag"] +
                  "</ETag></Part></CompleteMultipartUpload>";
  auto r = orvtest::ossRequest(complete);
  EXPECT_NE(r.status, 200) << r.body;
  if (r.status == 200) {
    EXPECT_NE(server_->objectBytes(kBucket, "mp"), kSecret);
  }
}

}  // namespace
