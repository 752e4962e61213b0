// orvcp's command line: what each command accepts, what it fills in, and
// the exact message of every refusal users can meet.

#include "cli_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvcp::Command;
using orvcp::Options;

// Puts "orvcp" in front as argv[0], so the tables hold only what a user types after the program
// name, and {} reaches the parser with an argc of 1. args is a copy, which leaves the caller's
// table untouched.
bool Parse(std::vector<std::string> args, Options* out, std::string* error) {
  args.insert(args.begin(), "orvcp");
  // The pointers borrow from the strings in args, so they are collected only after the insert,
  // which may move those strings. No null pointer closes the array: the parser has to go by argc.
  // args is gone once Parse returns, so out must not keep pointers into it.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return orvcp::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), out, error);
}

// Labels a failed case. An empty argument still adds its space, so {"upload", "", "media/a"} shows
// two spaces in a row.
std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Messages are compared whole, so a change of wording in the parser has to be made here too. The
// numeric rows sit close to the limits: 2147483648 is one above the largest accepted --limit, 0
// and 65 enclose the 1 to 64 of --threads, and 99K is just under the 100K minimum part.
TEST(OrvcpCommandLine, RefusalsNameTheArgument) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"copy"}, "unknown command 'copy'"},
      {{"upload", "a.mp4"}, "upload needs FILE and BUCKET/KEY"},
      {{"upload", "a.mp4", "media/a", "extra"}, "upload needs FILE and BUCKET/KEY, got an extra 'extra'"},
      {{"download", "media/a"}, "download needs BUCKET/KEY and FILE"},
      {{"tool-upload"}, "tool-upload needs FILE and BUCKET/KEY"},
      {{"demo", "x"}, "demo takes no arguments, got 'x'"},
      {{"upload", "a.mp4", "media/a", "--bogus"}, "unknown option '--bogus'"},
      {{"upload", "a.mp4", "media/a", "-x"}, "unknown option '-x'"},
      {{"upload", "a.mp4", "media/a", "--limit"}, "--limit needs a value"},
      {{"upload", "a.mp4", "media/a", "--endpoint"}, "--endpoint needs a value"},
      {{"upload", "a.mp4", "media/a", "--endpoint", ""}, "--endpoint must not be empty"},
      {{"upload", "a.mp4", "media/a", "--checkpoint-dir", ""}, "--checkpoint-dir must not be empty"},
      {{"upload", "a.mp4", "media/a", "--ca-file", ""}, "--ca-file must not be empty"},
      {{"upload", "a.mp4", "media/a", "--limit", "-1"},
       "--limit takes KiB/s for the whole transfer, 0 (unlimited) to 2147483647, not '-1'"},
      {{"upload", "a.mp4", "media/a", "--limit", "2147483648"},
       "--limit takes KiB/s for the whole transfer, 0 (unlimited) to 2147483647, not '2147483648'"},
      {{"upload", "a.mp4", "media/a", "--limit", "5k"},
       "--limit takes KiB/s for the whole transfer, 0 (unlimited) to 2147483647, not '5k'"},
      {{"upload", "a.mp4", "media/a", "--limit-per-connection", "x"},
       "--limit-per-connection takes KiB/s per connection, 0 (unlimited) to 2147483647, not 'x'"},
      {{"upload", "a.mp4", "media/a", "--limit", "100", "--limit-per-connection", "10"},
       "--limit and --limit-per-connection do not go together"},
      {{"upload", "a.mp4", "media/a", "--abort"}, "--abort goes with 'orvcp uploads' only"},
      {{"uploads"}, "uploads needs BUCKET[/PREFIX]"},
      {{"uploads", "media", "more"}, "uploads needs BUCKET[/PREFIX], got an extra 'more'"},
      {{"uploads", "Media/x"}, "'Media/x' does not start with a bucket name (3 to 63 of a-z, 0-9 and '-')"},
      {{"upload", "a.mp4", "media/a", "--threads", "0"}, "--threads takes 1 to 64, not '0'"},
      {{"upload", "a.mp4", "media/a", "--threads", "65"}, "--threads takes 1 to 64, not '65'"},
      {{"upload", "a.mp4", "media/a", "--part-size", "99K"},
       "--part-size takes 100K to 5G bytes (suffixes K, M, G), not '99K'"},
      {{"upload", "a.mp4", "media/a", "--part-size", "6G"},
       "--part-size takes 100K to 5G bytes (suffixes K, M, G), not '6G'"},
      {{"upload", "a.mp4", "Media/a"},
       "'Media/a' does not start with a bucket name (3 to 63 of a-z, 0-9 and '-')"},
      {{"download", "media/", "out.mp4"}, "'media/' names no object key"},
      {{"upload", "a.mp4", "media//a"}, "object key in 'media//a' must not start with '/' or '\\'"},
      {{"upload", "", "media/a"}, "FILE must not be empty"},
      {{"download", "media/a", ""}, "FILE must not be empty"},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so a message left by the case before cannot pass for this one.
    Options options;
    std::string error;
    // EXPECT and not ASSERT, so one wrong refusal does not hide the rows after it.
    EXPECT_FALSE(Parse(c.args, &options, &error)) << Joined(c.args);
    EXPECT_EQ(error, c.error) << Joined(c.args);
  }
}

// One Options is used for several commands and reset before each parse; without the reset a value
// such as the limit of 100 would still be there when a later check expects the default.
TEST(OrvcpCommandLine, AcceptedCommandsFillTheOptions) {
  Options o;
  std::string error;
  ASSERT_TRUE(
      Parse({"upload", "dir/a.mp4", "oss://media/clips/", "--limit", "100", "--threads", "8", "--part-size",
             "5M", "--endpoint", "http://127.0.0.1:1", "--checkpoint-dir", "/tmp/c", "-v", "--no-keys"},
            &o, &error))
      << error;
  EXPECT_EQ(o.command, Command::kUpload);
  EXPECT_EQ(o.localPath, "dir/a.mp4");
  EXPECT_EQ(o.object.bucket, "media");
  // A key that ends in '/' is a folder to upload into: the file's last path component is added,
  // "clips/" + "a.mp4", and the local "dir/" is not carried over.
  EXPECT_EQ(o.object.key, "clips/a.mp4");
  EXPECT_EQ(o.limitKiB, 100);
  EXPECT_EQ(o.threads, 8);
  // Suffixes count in powers of 1024, so 5M is 5242880 bytes.
  EXPECT_EQ(o.partSize, 5 * 1024 * 1024);
  EXPECT_EQ(o.endpoint, "http://127.0.0.1:1");
  EXPECT_EQ(o.checkpointDir, "/tmp/c");
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.keys);

  // Options may come before the positionals; defaults fill what is unsaid.
  o = Options();
  // --force takes no value, so the word after it must still count as the first positional. A
  // download names the object first and the file second, the reverse of an upload.
  ASSERT_TRUE(Parse({"download", "--force", "media/clips/a.mp4", "out.mp4"}, &o, &error)) << error;
  EXPECT_EQ(o.command, Command::kDownload);
  EXPECT_EQ(o.localPath, "out.mp4");
  EXPECT_EQ(o.object.key, "clips/a.mp4");
  EXPECT_TRUE(o.force);
  EXPECT_EQ(o.threads, orvcp::kDefaultThreads);
  EXPECT_EQ(o.partSize, orvcp::kDefaultPartSize);
  EXPECT_EQ(o.limitKiB, 0);

  // The --name=value form, and a CA file kept for the transport.
  o = Options();
  ASSERT_TRUE(Parse({"upload", "a.mp4", "media/a", "--limit=250", "--ca-file", "/etc/ca.pem"}, &o, &error))
      << error;
  EXPECT_EQ(o.limitKiB, 250);
  // Plain --limit means the whole transfer; the scope is what tells it from
  // --limit-per-connection, as both store their number in limitKiB.
  EXPECT_EQ(o.limitScope, orvcp::LimitScope::kTotal);
  EXPECT_EQ(o.caFile, "/etc/ca.pem");

  o = Options();
  ASSERT_TRUE(Parse({"download", "media/a", "out", "--limit-per-connection", "64", "--json"}, &o, &error))
      << error;
  EXPECT_EQ(o.limitKiB, 64);
  EXPECT_EQ(o.limitScope, orvcp::LimitScope::kPerConnection);
  EXPECT_EQ(o.output, orvcp::OutputMode::kJson);
  // --json alone keeps more than the result line; only together with quiet, as in the listing
  // below, does resultOnly become true.
  EXPECT_FALSE(o.resultOnly);

  // A listing takes a bucket alone or with a prefix; --json with --quiet
  // keeps the result line only.
  o = Options();
  ASSERT_TRUE(Parse({"uploads", "oss://media/clips/", "--abort", "-q", "--json"}, &o, &error)) << error;
  EXPECT_EQ(o.command, Command::kUploads);
  EXPECT_EQ(o.object.bucket, "media");
  // In a listing the trailing slash is part of the prefix and stays; no file name is added as for
  // an upload.
  EXPECT_EQ(o.object.key, "clips/");
  EXPECT_TRUE(o.abort);
  EXPECT_TRUE(o.resultOnly);
  o = Options();
  ASSERT_TRUE(Parse({"uploads", "media", "--quiet"}, &o, &error)) << error;
  // A bucket alone is enough here, with the empty key as the prefix, while a download of 'media/'
  // is refused for naming no key.
  EXPECT_EQ(o.object.key, "");
  EXPECT_EQ(o.output, orvcp::OutputMode::kQuiet);

  o = Options();
  ASSERT_TRUE(Parse({"demo", "--keep", "--verbose"}, &o, &error)) << error;
  EXPECT_EQ(o.command, Command::kDemo);
  EXPECT_TRUE(o.keep);
  EXPECT_TRUE(o.verbose);

  // --version wins over a command already given. The last row also shows that it is answered
  // before names are checked: "b" is too short for a bucket, which needs at least 3 characters.
  for (const std::vector<std::string>& version :
       {std::vector<std::string>{"--version"}, {"-V"}, {"version"}, {"upload", "a", "b/c", "--version"}}) {
    o = Options();
    ASSERT_TRUE(Parse(version, &o, &error)) << Joined(version);
    EXPECT_EQ(o.command, Command::kVersion) << Joined(version);
  }

  for (const std::vector<std::string>& help :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"upload", "--help"}, {"upload", "a", "-h"}}) {
    o = Options();
    // Set to another command first, so the check below passes only if the parser itself stores
    // kHelp. Rows such as {"upload", "--help"} lack positionals, so help has to be answered before
    // those are counted.
    o.command = Command::kUpload;
    ASSERT_TRUE(Parse(help, &o, &error)) << Joined(help);
    EXPECT_EQ(o.command, Command::kHelp) << Joined(help);
  }
}

// The library limits each connection: a limit for the whole transfer is
// split evenly and never becomes "unlimited" by rounding.
TEST(OrvcpCommandLine, TotalLimitIsSharedOutOverTheConnections) {
  // Shares round down, 801 over 4 to 200, but a limit above 0 gives at least 1, since 0 means
  // unlimited: 3 over 4 gives 1 each, so the sum may then pass the total. A total of 0 stays 0,
  // and 0 connections give 0 without a division.
  const struct {
    int64_t total;
    int32_t connections;
    int64_t each;
  } cases[] = {
      {0, 4, 0},     {800, 4, 200}, {801, 4, 200}, {3, 4, 1}, {1, 1, 1}, {2147483647, 64, 33554431},
      {100, 0, 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvcp::ConnectionLimitKiB(c.total, c.connections), c.each)
        << c.total << " over " << c.connections;
  }
}

}  // namespace
