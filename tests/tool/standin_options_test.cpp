// The stand-in tool's side of the contract: it reads the command line the
// task builds and prints statements the task's parser reads back.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cp_options.h"
#include "error_line.h"
#include "orvmediaupload/OrvUploadConfig.h"
#include "platform/process.h"
#include "progress_statement.h"
#include "tool/cp_command_line.h"
#include "tool/output_parser.h"

namespace {

using orv::ossutil::CpOptions;
using orv::ossutil::ParseCpOptions;

// Characters are widened and narrowed one by one, which keeps only ASCII text intact, so the
// configs in this file stay within ASCII. The line needs at least one word, because erasing from
// an empty vector is undefined.
std::vector<std::string> ArgsOfLine(const std::string& line) {
  std::vector<std::string> args;
  for (const std::wstring& w : orv::platform::SplitCommandLine(std::wstring(line.begin(), line.end()))) {
    args.emplace_back(w.begin(), w.end());
  }
  args.erase(args.begin());  // the program name
  return args;
}

// The part size, speed limit and thread count are left unset, so the rows that don't touch them
// pin the config's defaults as 8388608, 0 and 3. Spaces in the object key and the paths force the
// builder to quote.
OrvUploadConfig BaseConfig() {
  OrvUploadConfig c;
  c.accessKeyId = "AKID";
  c.accessKeySecret = "SECRET";
  c.endpoint = "http://127.0.0.1:9000";
  c.bucket = "bkt";
  c.objectKey = "media/my clip.mp4";
  c.filePath = "/data/my clip.mp4";
  // A single backslash ends a value that also holds a space. If the builder wrapped it in quotes
  // without escaping that backslash, the splitter could read it as escaping the closing quote and
  // run on into the next argument.
  c.checkpointDir = "/tmp/check points\\";
  c.stsRegion = "cn-hangzhou";
  c.securityToken = "TOKEN";
  return c;
}

// Each row edits a fresh BaseConfig, BuildToolCommandLine turns it into one line, ArgsOfLine
// splits that line and ParseCpOptions must give back the same values. A quoting slip on either
// side shows up as a changed or shifted field.
TEST(StandInOptions, ReadsEveryCommandLineTheTaskBuilds) {
  struct Case {
    const char* name;
    std::function<void(OrvUploadConfig&)> change;
    // When this is false the three numbers after it are not compared, so the refused rows just
    // carry zeros.
    bool accepted;
    int64_t partSize;
    int64_t maxUpSpeed;
    int parallel;
  };
  const Case cases[] = {
      {"defaults", [](OrvUploadConfig&) {}, true, 8388608, 0, 3},
      {"all numbers",
       [](OrvUploadConfig& c) {
         c.partSize = 1048576;
         // The limit comes back multiplied by 1024: 100 here is expected as a maxUpSpeed of
         // 102400.
         c.limitSpeed = 100;
         c.threadNum = 5;
       },
       true, 1048576, 102400, 5},
      {"empty region and folder",
       [](OrvUploadConfig& c) {
         c.stsRegion = "";
         c.checkpointDir = "";
       },
       true, 8388608, 0, 3},
      {"part size 0 is refused", [](OrvUploadConfig& c) { c.partSize = 0; }, false, 0, 0, 0},
      {"thread count 0 is refused", [](OrvUploadConfig& c) { c.threadNum = 0; }, false, 0, 0, 0},
      {"negative thread count is refused", [](OrvUploadConfig& c) { c.threadNum = -2; }, false, 0, 0, 0},
      // Values that look like options are values: none asks for help.
      {"help words as the file, region, secret and token",
       [](OrvUploadConfig& c) {
         // The parser has to consume an option's value whatever its spelling. A scan of all
         // arguments for help words would set options.help and fail the check below.
         c.filePath = "-h";
         c.stsRegion = "--help";
         c.accessKeySecret = "-h";
         c.securityToken = "--help";
       },
       true, 8388608, 0, 3},
      {"option names as values",
       [](OrvUploadConfig& c) {
         // Were one of these values taken as an option, the option before it would lose its value
         // and the rest would pair up wrongly, so the field comparisons below guard this row.
         c.filePath = "--part-size";
         c.endpoint = "-t";
         c.accessKeyId = "-k";
         c.accessKeySecret = "--sts-region";
         c.stsRegion = "-t";
         c.securityToken = "-e";
         c.checkpointDir = "--help";
       },
       true, 8388608, 0, 3},
      {"name=value lookalikes as values",
       [](OrvUploadConfig& c) {
         // Read as an option, this secret would turn parallel into 9; the row still expects 3.
         c.accessKeySecret = "--parallel=9";
         c.securityToken = "--help=1";
       },
       true, 8388608, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvUploadConfig config = BaseConfig();
    c.change(config);
    CpOptions options;
    std::string error;
    const bool accepted = ParseCpOptions(
        ArgsOfLine(orv::tool::BuildToolCommandLine("/opt/ossutil64", config)), &options, &error);
    ASSERT_EQ(accepted, c.accepted) << error;
    EXPECT_FALSE(options.help);
    if (!accepted) {
      EXPECT_EQ(error.find("SECRET"), std::string::npos);
      continue;
    }
    EXPECT_EQ(options.source, config.filePath);
    EXPECT_EQ(options.bucket, config.bucket);
    EXPECT_EQ(options.key, config.objectKey);
    EXPECT_EQ(options.partSize, c.partSize);
    EXPECT_EQ(options.maxUpSpeed, c.maxUpSpeed);
    EXPECT_EQ(options.parallel, c.parallel);
    EXPECT_EQ(options.checkpointDir, config.checkpointDir);
    EXPECT_EQ(options.endpoint, config.endpoint);
    EXPECT_EQ(options.accessKeyId, config.accessKeyId);
    EXPECT_EQ(options.accessKeySecret, config.accessKeySecret);
    EXPECT_EQ(options.stsRegion, config.stsRegion);
    EXPECT_EQ(options.securityToken, config.securityToken);
  }
}

TEST(StandInOptions, OtherCommandLines) {
  const std::vector<std::string> creds = {"-e", "http://h", "-i", "id", "-k", "sk"};
  // Appending the credentials completes a row, so it is refused for the reason in its name and not
  // for a missing endpoint or key. With an empty head the first argument becomes "-e", which then
  // stands where the command belongs.
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), creds.begin(), creds.end());
    return head;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* errorPart;  // null: accepted
    std::string key;
  };
  const Case cases[] = {
      {"folder destination takes the file name", with({"cp", "/a/b.mp4", "oss://bkt/dir/"}), nullptr,
       "dir/b.mp4"},
      {"bucket only", with({"cp", "/a/b.mp4", "oss://bkt"}), nullptr, "b.mp4"},
      {"name=value form", with({"cp", "f", "oss://bkt/k", "--parallel=7"}), nullptr, "k"},
      {"an empty value", with({"cp", "f", "oss://bkt/k", "--sts-region", "", "-t", ""}), nullptr, "k"},
      {"an option at the end without its value",
       {"cp", "f", "oss://bkt/k", "-e", "h", "-i", "id", "-k", "sk", "-t"},
       "-t needs a value",
       ""},
      {"no command", {}, "no command", ""},
      {"an option in the command's place", with({}), "unknown command;", ""},
      {"other command", with({"ls", "oss://bkt"}), "unknown command", ""},
      {"too few paths", {"cp", "f"}, "exactly", ""},
      {"an option in the destination's place is the destination", with({"cp", "f"}), "oss://bucket/key", ""},
      {"a stray word after the options", with({"cp", "f", "oss://b/k", "stray"}), "argument 4", ""},
      {"not an oss url", with({"cp", "f", "s3://bkt/k"}), "oss://bucket/key", ""},
      {"no bucket", with({"cp", "f", "oss:///k"}), "no bucket", ""},
      {"unknown option", with({"cp", "f", "oss://b/k", "--recursive"}), "unknown option --recursive", ""},
      {"bad number", with({"cp", "f", "oss://b/k", "--part-size", "1MB"}), "--part-size", ""},
      {"missing number", with({"cp", "f", "oss://b/k", "--part-size", "-e", "x"}), "--part-size", ""},
      {"negative speed", with({"cp", "f", "oss://b/k", "--maxupspeed", "-1"}), "--maxupspeed", ""},
      {"no endpoint", {"cp", "f", "oss://b/k", "-i", "id", "-k", "sk"}, "endpoint", ""},
      {"no secret",
       {"cp", "f", "oss://b/k", "-e", "h", "-i", "id", "-k", "", "-t", "tok"},
       "credentials",
       ""},
      {"a value left out shifts the rest, unquoted",
       {"cp", "f", "oss://b/k", "-e", "h", "-i", "id", "-k", "-t", "sk"},
       "neither an option nor its value",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CpOptions options;
    std::string error;
    const bool accepted = ParseCpOptions(c.args, &options, &error);
    if (c.errorPart == nullptr) {
      ASSERT_TRUE(accepted) << error;
      EXPECT_EQ(options.key, c.key);
    } else {
      ASSERT_FALSE(accepted);
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
      // "sk" is the secret in these rows. In the last row "-k" takes "-t" as its value and "sk" is
      // left standing alone, so the message has to describe the stray word without quoting it.
      EXPECT_EQ(error.find("sk"), std::string::npos) << error;
    }
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
        with({"cp", "f", "oss://b/k", "-h"})}) {
    CpOptions help;
    std::string error;
    // Help counts as a successful parse even without paths or credentials, so a caller has to look
    // at help before it uses the other fields.
    ASSERT_TRUE(ParseCpOptions(args, &help, &error)) << error;
    EXPECT_TRUE(help.help);
  }
  EXPECT_NE(orv::ossutil::CpUsage("ossutil64").find("--checkpoint-dir"), std::string::npos);
}

// The task takes the success word anywhere in the output as success, so no
// text but the success line may hold it: not the usage, not an error that
// repeats a value.
TEST(StandInOutput, NoTextButTheSuccessLineHoldsTheSuccessWord) {
  const std::string word = orv::ossutil::kSuccessWord;
  EXPECT_EQ(orv::ossutil::CpUsage("ossutil64").find(word), std::string::npos);
  EXPECT_EQ(orv::ossutil::WithoutSuccessWord(orv::ossutil::CpUsage("Succeed")).find(word), std::string::npos);
  // The word appears inside a path, twice in a row, and in a service message that goes through
  // ErrorLine.
  const std::vector<std::string> lines = {
      "Error: cannot upload /v/Succeeded.mp4: No such file or directory",
      "SucceedSucceed",
      orv::ossutil::ErrorLine(AlibabaCloud::OSS::OssError("NoSuchBucket", "Succeed", "RID"), "s", "t"),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string printed = orv::ossutil::WithoutSuccessWord(line);
    EXPECT_EQ(printed.find(word), std::string::npos);
    // Equal length means the word is altered in place and not cut out. Cutting could build a new
    // one: "SucSucceedceed" without its middle reads "Succeed".
    EXPECT_EQ(printed.size(), line.size());
  }
  // Every refusal of the options, with the word in each value.
  const std::vector<std::vector<std::string>> refused = {
      {"Succeed"},
      {"cp", "Succeed"},
      {"cp", "f", "Succeed", "-e", "h", "-i", "i", "-k", "k"},
      {"cp", "f", "oss://b/Succeed/", "--Succeed=1"},
      {"cp", "f", "oss://b/k", "--part-size", "Succeed"},
      {"cp", "f", "oss://b/k", "--Succeed"},
      {"cp", "f", "oss://b/k", "Succeed"},
  };
  for (const std::vector<std::string>& args : refused) {
    CpOptions options;
    std::string error;
    // A row that came to be accepted could leave error empty and pass the next check without
    // testing anything.
    ASSERT_FALSE(ParseCpOptions(args, &options, &error));
    // The raw error may repeat the word. The promise holds for the text after WithoutSuccessWord,
    // so code that prints an error has to pass it through there first.
    EXPECT_EQ(orv::ossutil::WithoutSuccessWord(error).find(word), std::string::npos) << error;
  }
}

// The exact text pins the format, and parsing it again shows that the numbers survive. The row
// with a total of 0 fixes the percentage at 100, where dividing done by total is not possible.
TEST(StandInOutput, StatementsReadBackThroughTheTasksParser) {
  struct Case {
    int64_t total;
    int64_t done;
    // Bytes per second, printed in units of 1024: 524288 gives 512.00KB/s. New rows need speeds
    // that two decimals hold exactly, since 1000 would print as 0.98 and read back as about
    // 1003.52.
    double speed;
    const char* text;
  };
  const Case cases[] = {
      {2097152, 1048576, 524288.0,
       "\rTotal num: 1, size: 2,097,152. OK size: 1,048,576, Progress: 50.000%, Speed: 512.00KB/s"},
      {0, 0, 0.0, "\rTotal num: 1, size: 0. OK size: 0, Progress: 100.000%, Speed: 0.00KB/s"},
      {999, 1, 1536.0, "\rTotal num: 1, size: 999. OK size: 1, Progress: 0.100%, Speed: 1.50KB/s"},
      {1234567890123, 1234567890123, 10240.0,
       "\rTotal num: 1, size: 1,234,567,890,123. OK size: 1,234,567,890,123, Progress: 100.000%, Speed: "
       "10.00KB/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string statement = orv::ossutil::ProgressStatement(c.total, c.done, c.speed);
    EXPECT_EQ(statement, c.text);
    // No row expects -1, so a total, done or speed that the parser leaves unset fails its
    // comparison.
    int64_t total = -1, done = -1;
    double percent = -1, speed = -1;
    ASSERT_TRUE(orv::tool::ParseProgressStatement(statement, total, done, percent, speed));
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(done, c.done);
    EXPECT_DOUBLE_EQ(speed, c.speed);
    EXPECT_LT(statement.size(), 256u);  // one read holds a whole statement
  }
  EXPECT_EQ(orv::ossutil::WithThousands(-1234567), "-1,234,567");
}

TEST(StandInOutput, ErrorLinesNameTheCauseTheTaskLooksFor) {
  using AlibabaCloud::OSS::OssError;
  struct Case {
    // Two rows share the code ClientError:100003 and differ only in the message: "timed out" has
    // to become ConnectionTimeoutError and "too slow" RequestTimeout. The name in the line
    // therefore depends on the wording of the transport's text.
    OssError error;
    std::string line;
  };
  const Case cases[] = {
      {OssError("InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist.", "RID1"),
       "Error: oss: service returned error: ErrorCode=InvalidAccessKeyId, ErrorMessage=The OSS Access Key Id "
       "you provided does not exist., RequestId=RID1"},
      {OssError("ClientError:100003",
                "HTTP exchange with the service failed: Connection timed out after 10001 milliseconds"),
       "Error: oss: ConnectionTimeoutError: HTTP exchange with the service failed: Connection timed out "
       "after "
       "10001 milliseconds"},
      {OssError("ClientError:100003",
                "HTTP exchange with the service failed: Operation too slow. Less than 1 "
                "bytes/sec transferred the last 60 seconds"),
       "Error: oss: RequestTimeout: HTTP exchange with the service failed: Operation too slow. Less than 1 "
       "bytes/sec transferred the last 60 seconds"},
      {OssError("ClientError:100004", "cannot open /a: No such file or directory"),
       "Error: oss: client error: ClientError:100004, cannot open /a: No such file or directory"},
      // Whatever a message carries, the credentials are never printed.
      {OssError("SignatureDoesNotMatch", "string to sign held TOKEN-VALUE and SECRET-VALUE", "RID2"),
       "Error: oss: service returned error: ErrorCode=SignatureDoesNotMatch, ErrorMessage=string to sign "
       "held "
       "*** and ***, RequestId=RID2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.Code());
    // The secret goes before the token. The row whose message holds both expects each replaced by
    // ***.
    EXPECT_EQ(orv::ossutil::ErrorLine(c.error, "SECRET-VALUE", "TOKEN-VALUE"), c.line);
  }
}

}  // namespace
