// The errors a caller sees: bad input refused before a request, the
// service's errors passed on exactly and without secrets, a missing object,
// an unreachable service.

#include "oss/transfer/download_engine.h"
#include "transfer_fixture.h"

namespace orvtest {
namespace {

constexpr uint64_t P = TransferTest::kPart;

// Wrong arguments (part size, key) give ClientError:100001 and unusable local paths give
// ClientError:100004, for uploads and downloads alike. Each case spoils one thing in an otherwise
// usable request, so the code can only come from that.
TEST_F(TransferTest, BadInputIsRefusedBeforeAnythingIsSent) {
  std::string file = dir_.file("three-parts.bin");
  orvtest::writeRandomFile(file, 3 * P, 6);
  // The folder is never created here, and the last check of the test makes sure the library did
  // not create it either.
  std::string target = dir_.file("no-such-folder/out.bin");
  struct Case {
    const char* name;
    // Returns just the error, so uploads and downloads fit one table although their outcomes
    // differ in type. The lambdas capture file and target by reference and so must run inside this
    // test.
    std::function<OssError(OssClient&)> run;
    const char* code;
  } cases[] = {
      {"missing local file",
       [&](OssClient& c) { return c.ResumableUploadObject(Upload("k", dir_.file("absent.bin"))).error(); },
       "ClientError:100004"},
      {"part size below the minimum",
       [&](OssClient& c) {
         // One byte under the smallest part size accepted, so the limit itself is tested and not
         // just some small number.
         auto r = Upload("k", file);
         r.setPartSize(P - 1);
         return c.ResumableUploadObject(r).error();
       },
       "ClientError:100001"},
      {"part size zero",
       [&](OssClient& c) {
         auto r = Upload("k", file);
         r.setPartSize(0);
         return c.ResumableUploadObject(r).error();
       },
       "ClientError:100001"},
      {"empty key", [&](OssClient& c) { return c.ResumableUploadObject(Upload("", file)).error(); },
       "ClientError:100001"},
      {"key with a leading slash",
       [&](OssClient& c) { return c.ResumableUploadObject(Upload("/k", file)).error(); },
       "ClientError:100001"},
      {"folder as upload source",
       [&](OssClient& c) { return c.ResumableUploadObject(Upload("k", dir_.path())).error(); },
       "ClientError:100004"},
      {"download into a missing folder",
       [&](OssClient& c) { return c.ResumableDownloadObject(Download("k", target)).error(); },
       "ClientError:100004"},
      {"download onto a folder",
       [&](OssClient& c) { return c.ResumableDownloadObject(Download("k", dir_.path())).error(); },
       "ClientError:100004"},
  };
  auto client = NewClient();
  for (const Case& c : cases) {
    // Reset for each case, so the count checked below belongs to this call alone.
    server_->resetStats();
    OssError error = c.run(*client);
    EXPECT_EQ(error.Code(), c.code) << c.name << ": " << error.Message();
    EXPECT_FALSE(error.Message().empty()) << c.name;
    // The error code alone would not show when the refusal came; a count of 0 does. For downloads
    // it means that the target path is checked before the object is asked for.
    EXPECT_EQ(server_->stats()["totalRequests"].get<int>(), 0) << c.name;
  }
  EXPECT_FALSE(orvtest::fileExists(dir_.file("no-such-folder")));
}

TEST_F(TransferTest, ServiceErrorsReachTheCallerExactlyAndWithoutSecrets) {
  std::string file = dir_.file("s.bin");
  orvtest::writeRandomFile(file, 10, 1);
  // What the server says to a request signed with a wrong secret, asked
  // without the library.
  orvtest::OssRequest probe = server_->request("PUT", kBucket, "s.bin");
  // Only the secret differs from the fixture's usual request, so the refusal is about the
  // signature.
  probe.secret = "not-the-secret";
  // The server's own reply serves as the expected value, so the first case compares the library's
  // code and message with what was really sent and not with a text copied into the test.
  orvtest::HttpResult expected = orvtest::ossRequest(probe);
  ASSERT_EQ(expected.status, 403);

  struct Case {
    const char* name;
    // An empty code or message means that the case does not check it. An empty token is real
    // input: the client is then built without one.
    std::string id, secret, token, code, message;
  } cases[] = {
      {"wrong secret", orvtest::kStsKeyId, "not-the-secret", orvtest::kStsToken, expected.errorCode(),
       expected.errorMessage()},
      {"unknown key id", "LTAIunknown", "whatever-secret", "", "InvalidAccessKeyId", ""},
      {"token missing", orvtest::kStsKeyId, orvtest::kStsKeySecret, "", "", ""},
      {"expired token", orvtest::kExpiredKeyId, orvtest::kExpiredKeySecret, orvtest::kExpiredToken, "", ""},
  };
  for (const Case& c : cases) {
    // Credentials are fixed at construction, so each case needs a client of its own.
    OssClient client(server_->endpoint(), c.id, c.secret, c.token, ClientConfiguration());
    auto upload = client.ResumableUploadObject(Upload("s.bin", file));
    ASSERT_FALSE(upload.isSuccess()) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(upload.error().Code(), c.code) << c.name;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(upload.error().Message(), c.message) << c.name;
    }
    // A request id comes from the service, so this tells a passed-on error from one the library
    // made up itself.
    EXPECT_FALSE(upload.error().RequestId().empty()) << c.name;
    for (const std::string& text :
         {upload.error().Code(), upload.error().Message(), upload.error().HostId()}) {
      EXPECT_EQ(text.find(c.secret), std::string::npos) << c.name;
      // find("") returns 0 and not npos, so without this guard the cases with no token would fail.
      if (!c.token.empty()) {
        EXPECT_EQ(text.find(c.token), std::string::npos) << c.name;
      }
    }
    auto download = client.ResumableDownloadObject(Download("s.bin", dir_.file("s.out")));
    EXPECT_FALSE(download.isSuccess()) << c.name;
    EXPECT_FALSE(orvtest::fileExists(dir_.file("s.out"))) << c.name;
  }
}

// The target exists beforehand, so a download that opened or emptied it before knowing that the
// object exists would lose "keep me".
TEST_F(TransferTest, MissingObjectLeavesTargetAsItWas) {
  std::string target = dir_.file("keep.txt");
  orvtest::writeFile(target, "keep me");
  auto outcome = NewClient()->ResumableDownloadObject(Download("absent.mp4", target));
  ASSERT_FALSE(outcome.isSuccess());
  EXPECT_EQ(outcome.error().Code(), "NoSuchKey");
  EXPECT_EQ(orvtest::readFile(target), "keep me");
  // The temporary file beside the target must not be left behind after the failure either.
  EXPECT_FALSE(orvtest::fileExists(DownloadTempPath(target)));
}

TEST_F(TransferTest, UnreachableServiceGivesANetworkErrorWithoutTheUrl) {
  ClientConfiguration configuration;
  // One retry and a two-second connect limit keep the test short, as every attempt is bound to
  // fail.
  configuration.maxErrorRetry = 1;
  configuration.connectTimeoutMs = 2000;
  // Port 1 on loopback, where normally nothing listens, so the connection fails without leaving
  // the machine.
  OssClient client("http://127.0.0.1:1", orvtest::kStsKeyId, orvtest::kStsKeySecret, orvtest::kStsToken,
                   configuration);
  std::string file = dir_.file("u.bin");
  orvtest::writeRandomFile(file, 10, 1);
  auto outcome = client.ResumableUploadObject(Upload("u.bin", file));
  ASSERT_FALSE(outcome.isSuccess());
  // A failure to connect has a code of its own, apart from the 100001 and 100004 of refused input.
  EXPECT_EQ(outcome.error().Code(), "ClientError:100003");
  EXPECT_EQ(outcome.error().Message().find(orvtest::kStsToken), std::string::npos);
  // The parameter's name is searched for, as the signature's value is not known here; a message
  // quoting a signed URL would contain it.
  EXPECT_EQ(outcome.error().Message().find("Signature"), std::string::npos);
}

}  // namespace
}  // namespace orvtest
