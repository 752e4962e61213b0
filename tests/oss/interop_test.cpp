// Our client against the vendor's Node.js client, through the local server:
// what one writes, the other reads back byte for byte.


#include <cstdio>
#include <cstdlib>

#include "shell_command.h"
#include "support/oss_assertions.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

// An unset variable and an empty one both give the default path. The null check comes first, so
// *dir is read only when there is a string.
std::string NodeDir() {
  const char* dir = std::getenv("ORV_NODE_DIR");
  return dir != nullptr && *dir ? dir : "/var/tmp/orvmediaupload-node";
}

// With ORV_SOURCE_DIR unset the path is relative, so the tests must then run from the root of the
// source tree.
std::string PeerScript() {
  const char* source = std::getenv("ORV_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/tests/oss/ali_peer.js";
}

class InteropTest : public TransferTest {
 public:
  void SetUp() override {
    // This check comes before TransferTest::SetUp, because GTEST_SKIP returns from here and a
    // skipped test then does none of the base set-up.
    if (!orvtest::fileExists(NodeDir() + "/node_modules/ali-oss/package.json")) {
      GTEST_SKIP() << "ali-oss is not installed in " << NodeDir() << " (scripts/setup.sh installs it)";
    }
    TransferTest::SetUp();
  }

  // Runs the peer; returns its exit status and output.
  int Peer(const std::string& arguments, std::string* output) {
    // The shell parses this line: the quoted values must hold no single quote, and callers quote
    // their own arguments, as keys here contain spaces. The timeout ends a hung peer, and 2>&1
    // puts its error text into the output that failed assertions print.
    std::string command = "ORV_NODE_DIR='" + NodeDir() + "' ORV_ENDPOINT='" + server_->endpoint() +
                          "' ORV_BUCKET='" + orvtest::kBucket + "' ORV_ID='" + orvtest::kStsKeyId +
                          "' ORV_SECRET='" + orvtest::kStsKeySecret + "' ORV_TOKEN='" + orvtest::kStsToken +
                          "' timeout 120 node '" + PeerScript() + "' " + arguments + " 2>&1";
    orvtest::CommandRun run = orvtest::runShellCommand(command);
    *output += run.output;
    return run.exitCode;
  }
};

TEST_F(InteropTest, OurMultipartUploadReadsBackThroughTheVendorClient) {
  std::string file = dir_.file("ours.mp4");
  // Seven full parts and a last one of 333 bytes make the 8 UploadPart requests expected below.
  std::string bytes = orvtest::writeRandomFile(file, 7 * kPart + 333, 21);
  auto outcome = NewClient()->ResumableUploadObject(Upload("interop/our upload+1.mp4", file, 3));
  ASSERT_OSS_OK(outcome);
  ASSERT_EQ(Requests("UploadPart"), 8);
  std::string output;
  std::string back = dir_.file("theirs.mp4");
  ASSERT_EQ(Peer("get 'interop/our upload+1.mp4' '" + back + "'", &output), 0) << output;
  EXPECT_EQ(orvtest::readFile(back), bytes);
  // Peer appends to the string, so the output of the get is dropped before the head is searched.
  output.clear();
  ASSERT_EQ(Peer("head 'interop/our upload+1.mp4'", &output), 0) << output;
  EXPECT_NE(output.find("content-type=video/mp4\n"), std::string::npos) << output;
}

TEST_F(InteropTest, VendorMultipartUploadDownloadsThroughOurClient) {
  std::string file = dir_.file("vendor.ts");
  // Five full parts and a tail of 77 bytes, so the peer's upload also ends in a short part.
  std::string bytes = orvtest::writeRandomFile(file, 5 * kPart + 77, 22);
  std::string output;
  ASSERT_EQ(
      Peer("multipart-put 'interop/vendor seg.ts' '" + file + "' " + std::to_string(kPart) + " 3", &output),
      0)
      << output;
  ClientConfiguration configuration;
  configuration.enableCrc64 = true;  // the whole-object CRC the server keeps must match ours
  std::string target = dir_.file("vendor.back");
  auto outcome =
      NewClient(configuration)->ResumableDownloadObject(Download("interop/vendor seg.ts", target, 3));
  ASSERT_OSS_OK(outcome);
  EXPECT_EQ(orvtest::readFile(target), bytes);
}

}  // namespace
}  // namespace orvtest
