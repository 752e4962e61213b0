/*
 * Checks how an upload configuration becomes one command line for the tool, and how such a line is
 * taken apart again. BuildToolCommandLine's string is compared twice: as exact text, and as the
 * argument list SplitCommandLine makes of it. The other two tests take the halves separately,
 * quoting against splitting and then splitting against hand-written lines. Because the first two
 * tests read results through the splitter, a change there can fail all three, and the last test
 * shows it most directly.
 */
#include "tool/cp_command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvmediaupload/OrvUploadConfig.h"
#include "platform/process.h"

namespace {

std::vector<std::string> Narrow(const std::vector<std::wstring>& wide) {
  // The cases are ASCII; each wide character is one byte.
  std::vector<std::string> out;
  for (const std::wstring& w : wide) out.emplace_back(w.begin(), w.end());
  return out;
}

// Widens byte by byte, and Narrow reverses it the same way, so bytes above 0x7F, such as the last
// two of "uni\xc3\xa9", come back unchanged without being decoded as UTF-8.
std::vector<std::string> Split(const std::string& line) {
  return Narrow(orv::platform::SplitCommandLine(std::wstring(line.begin(), line.end())));
}

// Each text value is non-empty and free of blanks and quotes, so a case changes only the fields it
// is about. partSize, limitSpeed and threadNum keep what OrvUploadConfig constructs, for which the
// first case expects no options.
OrvUploadConfig BaseConfig() {
  OrvUploadConfig c;
  c.accessKeyId = "AKID";
  c.accessKeySecret = "SECRET";
  c.endpoint = "http://127.0.0.1:9000";
  c.bucket = "bkt";
  c.objectKey = "dir/obj.bin";
  c.filePath = "/data/in.bin";
  c.checkpointDir = "/tmp/cp";
  c.stsRegion = "cn-hangzhou";
  c.securityToken = "TOKEN";
  return c;
}

// One configuration with two expectations: `change` edits a fresh BaseConfig, `line` is the exact
// text to build, and `args` is what splitting that text must return, program name first.
struct LineCase {
  const char* name;
  std::string toolPath;
  std::function<void(OrvUploadConfig&)> change;
  std::string line;
  std::vector<std::string> args;
};

const std::string kTool = "/opt/app/ossutil64";
// Has to agree with BaseConfig in values and with the built line in order; kDefaultTail in the
// first test spells the same ten arguments as text.
const std::vector<std::string> kTail = {"-e",     "http://127.0.0.1:9000", "-i",          "AKID", "-k",
                                        "SECRET", "--sts-region",          "cn-hangzhou", "-t",   "TOKEN"};

// Appends to its own copy of `head`. A case that alters the secret, token or region must pass its
// own tail.
std::vector<std::string> Args(std::vector<std::string> head, const std::vector<std::string>& tail = kTail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(ToolCommandLine, BuildsEachCaseAndSplitsBackToTheSameArguments) {
  const std::string kDefaultTail =
      " -e http://127.0.0.1:9000 -i AKID -k SECRET --sts-region cn-hangzhou -t TOKEN";
  // The file path and checkpoint folder are quoted in every expected line; the other values only
  // when they are empty or hold a blank, tab or quote. A quote in the tool path cannot be written
  // at all, since the program name has no escapes, so the last case expects an empty quoted name.
  const LineCase cases[] = {
      {"defaults leave out the three numeric options", kTool, [](OrvUploadConfig&) {},
       kTool + " cp \"/data/in.bin\" oss://bkt/dir/obj.bin --checkpoint-dir \"/tmp/cp\"" + kDefaultTail,
       Args({kTool, "cp", "/data/in.bin", "oss://bkt/dir/obj.bin", "--checkpoint-dir", "/tmp/cp"})},
      {"all three options, two blanks after the first two", kTool,
       [](OrvUploadConfig& c) {
         c.partSize = 1048576;
         // The option's value is this number times 1024: 100 is written as 102400.
         c.limitSpeed = 100;
         c.threadNum = 5;
       },
       kTool +
           " cp \"/data/in.bin\" oss://bkt/dir/obj.bin --part-size 1048576  --maxupspeed 102400  --parallel 5"
           " --checkpoint-dir \"/tmp/cp\"" +
           kDefaultTail,
       Args({kTool, "cp", "/data/in.bin", "oss://bkt/dir/obj.bin", "--part-size", "1048576", "--maxupspeed",
             "102400", "--parallel", "5", "--checkpoint-dir", "/tmp/cp"})},
      {"part size 0, thread count 0 and speed 1 are all written", kTool,
       [](OrvUploadConfig& c) {
         // Zero does not mean "unset" for part size or thread count, so both options must still
         // appear.
         c.partSize = 0;
         c.limitSpeed = 1;
         c.threadNum = 0;
       },
       kTool +
           " cp \"/data/in.bin\" oss://bkt/dir/obj.bin --part-size 0  --maxupspeed 1024  --parallel 0"
           " --checkpoint-dir \"/tmp/cp\"" +
           kDefaultTail,
       Args({kTool, "cp", "/data/in.bin", "oss://bkt/dir/obj.bin", "--part-size", "0", "--maxupspeed", "1024",
             "--parallel", "0", "--checkpoint-dir", "/tmp/cp"})},
      {"negative numbers: part size and threads written, speed left out", kTool,
       [](OrvUploadConfig& c) {
         c.partSize = -1;
         // Unlike the other two, a negative speed drops its option, and the blanks around it go
         // too.
         c.limitSpeed = -5;
         c.threadNum = -2;
       },
       kTool +
           " cp \"/data/in.bin\" oss://bkt/dir/obj.bin --part-size -1  --parallel -2"
           " --checkpoint-dir \"/tmp/cp\"" +
           kDefaultTail,
       Args({kTool, "cp", "/data/in.bin", "oss://bkt/dir/obj.bin", "--part-size", "-1", "--parallel", "-2",
             "--checkpoint-dir", "/tmp/cp"})},
      {"empty checkpoint folder and region: both quoted, so each is one (empty) argument", kTool,
       [](OrvUploadConfig& c) {
         c.checkpointDir = "";
         c.stsRegion = "";
       },
       kTool + " cp \"/data/in.bin\" oss://bkt/dir/obj.bin --checkpoint-dir \"\""
               " -e http://127.0.0.1:9000 -i AKID -k SECRET --sts-region \"\" -t TOKEN",
       // Without its quotes the empty region would vanish in the split and
       // the tool would have to guess that "-t" is no region.
       Args(
           {kTool, "cp", "/data/in.bin", "oss://bkt/dir/obj.bin", "--checkpoint-dir", ""},
           {"-e", "http://127.0.0.1:9000", "-i", "AKID", "-k", "SECRET", "--sts-region", "", "-t", "TOKEN"})},
      {"values with blanks, quotes and trailing backslashes", "/opt/my app/ossutil64",
       [](OrvUploadConfig& c) {
         // A backslash is doubled only where a quote follows it. The folder's last backslash
         // stands before the closing quote and becomes two, while those inside the path stay
         // single. The region and token need no quotes, so their backslashes are written as they
         // are.
         c.filePath = "C:\\My Videos\\clip \"final\".mp4";
         c.checkpointDir = "C:\\check points\\";
         c.objectKey = "my video.mp4";
         c.accessKeySecret = "se\"cr et\\";
         c.stsRegion = "a\\\\b";
         c.securityToken = "tok\\";
       },
       "\"/opt/my app/ossutil64\" cp \"C:\\My Videos\\clip \\\"final\\\".mp4\" \"oss://bkt/my video.mp4\""
       " --checkpoint-dir \"C:\\check points\\\\\" -e http://127.0.0.1:9000 -i AKID -k \"se\\\"cr et\\\\\""
       " --sts-region a\\\\b -t tok\\",
       Args({"/opt/my app/ossutil64", "cp", "C:\\My Videos\\clip \"final\".mp4", "oss://bkt/my video.mp4",
             "--checkpoint-dir", "C:\\check points\\"},
            {"-e", "http://127.0.0.1:9000", "-i", "AKID", "-k", "se\"cr et\\", "--sts-region", "a\\\\b", "-t",
             "tok\\"})},
      {"a tool path with a tab is quoted", "/opt/a\tb/ossutil64", [](OrvUploadConfig&) {},
       "\"/opt/a\tb/ossutil64\" cp \"/data/in.bin\" oss://bkt/dir/obj.bin --checkpoint-dir \"/tmp/cp\"" +
           kDefaultTail,
       Args({"/opt/a\tb/ossutil64", "cp", "/data/in.bin", "oss://bkt/dir/obj.bin", "--checkpoint-dir",
             "/tmp/cp"})},
      {"a tool path no line can carry starts nothing", "/opt/a\"b/ossutil64", [](OrvUploadConfig&) {},
       "\"\" cp \"/data/in.bin\" oss://bkt/dir/obj.bin --checkpoint-dir \"/tmp/cp\"" + kDefaultTail,
       Args({"", "cp", "/data/in.bin", "oss://bkt/dir/obj.bin", "--checkpoint-dir", "/tmp/cp"})},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    OrvUploadConfig config = BaseConfig();
    c.change(config);
    const std::string line = orv::tool::BuildToolCommandLine(c.toolPath, config);
    // Pins spacing and quoting that the split cannot show, such as the two blanks after the part
    // size.
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(Split(line), c.args);
  }
}

// Every awkward value, quoted and put after a program name, splits back
// unchanged: quoting and splitting are exact inverses.
TEST(ToolCommandLine, QuotingRoundTripsAwkwardValues) {
  const std::string values[] = {
      "plain",  "two words", "tab\there",   "quote\"inside", "\"",
      "\\",     "\\\\",      "ends\\",      "ends\\\\",      "a\\\"b",
      "\\\"",   " lead",     "trail ",      "a\\b\\c",       "\\\\server\\share\\",
      "x\"\"y", "\"\"",      "multi\nline", "uni\xc3\xa9",   "",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE("value: [" + value + "]");
    // The value sits between two other arguments: not first, where program name rules apply, and
    // not last, so a quote left open would swallow "next".
    const std::string quoted = orv::tool::QuoteArgument(value);
    EXPECT_EQ(Split("prog " + quoted + " next"), (std::vector<std::string>{"prog", value, "next"}));
    const std::string inside = "\"" + orv::tool::EscapeInsideQuotes(value) + "\"";
    EXPECT_EQ(Split("prog " + inside), (std::vector<std::string>{"prog", value}));
  }
}

TEST(ToolCommandLine, SplitterFollowsTheWindowsArgumentRules) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"prog   a\t\tb  ", {"prog", "a", "b"}},
      {" prog a", {"", "prog", "a"}},
      // No escapes in the program name.
      {"\"C:\\dir\\\" a", {"C:\\dir\\", "a"}},
      {"C:\\a\\b.exe x", {"C:\\a\\b.exe", "x"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\b", {"p", "a\\b"}},
      {"p \"\"", {"p", ""}},
      {"p x\"y z\"w", {"p", "xy zw"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      // Two quotes inside quotes: a literal quote, and the quoted stretch ends.
      {"p \"a\"\"b\" c", {"p", "a\"b c"}},
  };
  for (const Case& c : cases) {
    // The brackets make leading and trailing blanks visible in a failure message.
    SCOPED_TRACE("line: [" + c.line + "]");
    EXPECT_EQ(Split(c.line), c.args);
  }
}

}  // namespace
