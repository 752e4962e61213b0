// What the tool task keeps and logs of a tool's output: secrets masked
// whatever the reads cut them into, words found across reads, and a bounded
// head and tail of the rest.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/kept_output.h"
#include "tool/secret_filter.h"
#include "tool/word_watch.h"

namespace {

using orv::tool::KeptOutput;
using orv::tool::SecretFilter;
using orv::tool::WordWatch;

// The text cut into pieces at the given offsets.
std::vector<std::string> Cut(const std::string& text, const std::vector<size_t>& at) {
  std::vector<std::string> pieces;
  size_t from = 0;
  for (size_t to : at) {
    pieces.push_back(text.substr(from, to - from));
    from = to;
  }
  pieces.push_back(text.substr(from));
  return pieces;
}

// Every way to cut the text in two and in three, and byte by byte.
std::vector<std::vector<std::string>> EveryCut(const std::string& text) {
  std::vector<std::vector<std::string>> cuts = {{text}};
  for (size_t i = 0; i <= text.size(); ++i) {
    cuts.push_back(Cut(text, {i}));
    for (size_t j = i; j <= text.size(); ++j) cuts.push_back(Cut(text, {i, j}));
  }
  std::vector<size_t> bytes;
  for (size_t i = 1; i < text.size(); ++i) bytes.push_back(i);
  cuts.push_back(Cut(text, bytes));
  return cuts;
}

TEST(SecretFilter, MasksSecretsHoweverTheReadsCutThem) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string masked;
  };
  const Case cases[] = {
      {"-k s3cr3t-k3y -t t0k3n-value end", {"s3cr3t-k3y", "t0k3n-value"}, "-k *** -t *** end"},
      {"s3cr3t-k3ys3cr3t-k3y", {"s3cr3t-k3y"}, "******"},
      {"no secret here", {"s3cr3t-k3y"}, "no secret here"},
      {"s3cr3t-k3", {"s3cr3t-k3y"}, "s3cr3t-k3"},  // a prefix at the very end is no secret
      // The longest match where two start together.
      {"abcdefghij abcdefgh", {"abcdefgh", "abcdefghij"}, "*** ***"},
      {"aabcdefghi", {"abcdefghi"}, "a***"},                      // overlapping starts
      {"a secret: 12345678", {"", "12345678"}, "a secret: ***"},  // empty secrets are ignored
      {"plain", {}, "plain"},
      // Too short to be a credential: left as they are, also inside words.
      {"The security token you provided", {"tok"}, "The security token you provided"},
      {"Succeed", {"c", "Succ"}, "Succeed"},
      {"1234567 12345678", {"1234567"}, "1234567 12345678"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> masked;  // the secrets the filter must hide
    for (const std::string& secret : c.secrets) {
      if (secret.size() >= orv::tool::kShortestMaskedSecret) masked.push_back(secret);
    }
    for (const std::vector<std::string>& pieces : EveryCut(c.text)) {
      std::string trace;
      for (const std::string& p : pieces) trace += "[" + p + "]";
      SCOPED_TRACE(trace);
      SecretFilter passing(c.secrets);
      SecretFilter logging(c.secrets);
      std::string passed;
      for (const std::string& piece : pieces) {
        passed += passing.Pass(piece);
        const std::string line = logging.ForLog(piece);
        for (const std::string& secret : masked) {
          // A piece that is wholly inside a secret shows as the mask only.
          EXPECT_EQ(line.find(secret), std::string::npos) << line;
          if (piece.size() > 1 && piece.find(secret.substr(1)) != std::string::npos) {
            EXPECT_EQ(line.find(secret.substr(1)), std::string::npos) << line;
          }
        }
        if (masked.empty()) {
          EXPECT_EQ(line, piece);
        }
      }
      passed += passing.Flush();
      EXPECT_EQ(passed, c.masked);
    }
  }
}

TEST(SecretFilter, LogLinesKeepTextWithoutSecretsAsItIs) {
  SecretFilter filter({"SECRET-value"});
  EXPECT_EQ(filter.ForLog("size: 4. OK size: 4, Progress: 100%, Speed: 1KB/s"),
            "size: 4. OK size: 4, Progress: 100%, Speed: 1KB/s");
  EXPECT_EQ(filter.ForLog("key SECRET-va"), "key ***");
  EXPECT_EQ(filter.ForLog("lue and more"), "*** and more");
}

TEST(WordWatch, FindsWordsCutAcrossPieces) {
  const std::string text = "..Succeed..InvalidAccessKeyId";
  for (const std::vector<std::string>& pieces : EveryCut(text)) {
    WordWatch watch({"Succeed", "InvalidAccessKeyId", "RequestTimeout"});
    for (const std::string& piece : pieces) watch.Feed(piece);
    EXPECT_TRUE(watch.Seen(0));
    EXPECT_TRUE(watch.Seen(1));
    EXPECT_FALSE(watch.Seen(2));
  }
}

TEST(KeptOutput, KeepsAllThatFitsOrAHeadAMarkerAndATail) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string note;
    std::string text;
  };
  const Case cases[] = {
      {"fits", {"abc", "def"}, "", "abcdef"},
      {"exactly fits", {"abcd", "efgh"}, "", "abcdefgh"},
      {"one byte over", {"abcdefghi"}, "", "abcd\n[... 1 bytes of the tool's output left out ...]\nfghi"},
      {"many small appends", std::vector<std::string>(100, "xy"), "",
       "xyxy\n[... 192 bytes of the tool's output left out ...]\nxyxy"},
      {"a note goes into the marker",
       {"head", "-middle-", "tail"},
       "it named RequestTimeout",
       "head\n[... 8 bytes of the tool's output left out; it named RequestTimeout ...]\ntail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptOutput kept(4, 4);
    for (const std::string& text : c.appends) kept.Append(text);
    EXPECT_EQ(kept.Text(c.note), c.text);
  }
}

}  // namespace
