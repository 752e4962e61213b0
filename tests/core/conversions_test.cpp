/*
 * Checks the three text conversions: wide to UTF-8 with a length limit, locale multibyte text to
 * UTF-8, and narrow to wide. Table cases put valid text beside malformed sequences and lengths
 * around the limit; text that can't be converted is mostly expected to give an empty string. The
 * multibyte tests switch the C locale of the whole process and restore it afterwards. The
 * narrow-to-wide test picks its expected column by the platform's code page.
 */
#include "core/conversions.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "orvmediaupload/OrvMediaUploadSDK.h"
#include "support/log_capture.h"
#include "support/portable.h"

namespace {

// Makes non-printable bytes readable in failure messages: "\xc3\xa9" becomes "c3 a9 ". The loop
// variable is unsigned, because a negative char would index outside the digit table.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    out += ' ';
  }
  return out;
}

std::wstring Repeat(wchar_t c, size_t n) { return std::wstring(n, c); }

TEST(WideToUtf8, FitsInFiveHundredElevenBytesOrGivesEmpty) {
  struct Case {
    const char* label;
    std::wstring text;
    std::string expected;
  };
  // The limit counts UTF-8 bytes, not characters: 509 letters plus a two-byte form make 511 and
  // fit, while 510 plus the same form make 512 and give an empty result. Text that is too long is
  // dropped whole, not cut. The surrogate literal is split because the hex escape would otherwise
  // swallow the following "b" as another digit.
  const Case cases[] = {
      {"empty", L"", ""},
      {"ascii", L"runExe stop ", "runExe stop "},
      {"e acute", L"\u00e9", "\xc3\xa9"},
      {"mixed", L"caf\u00e9 \u4e2d", "caf\xc3\xa9 \xe4\xb8\xad"},
      {"outside the BMP", L"\U0001F600", "\xf0\x9f\x98\x80"},
      {"511 ascii bytes", Repeat(L'a', 511), std::string(511, 'a')},
      {"512 ascii bytes", Repeat(L'a', 512), ""},
      {"513 ascii bytes", Repeat(L'a', 513), ""},
      {"2000 ascii bytes", Repeat(L'a', 2000), ""},
      {"511 bytes ending in a two-byte form", Repeat(L'a', 509) + L"\u00e9",
       std::string(509, 'a') + "\xc3\xa9"},
      {"512 bytes ending in a two-byte form", Repeat(L'a', 510) + L"\u00e9", ""},
      {"511 bytes ending in a three-byte form", Repeat(L'a', 508) + L"\u4e2d",
       std::string(508, 'a') + "\xe4\xb8\xad"},
      {"lone surrogate",
       L"a\xd800"
       L"b",
       ""},
      {"past U+10FFFF", std::wstring(1, static_cast<wchar_t>(0x110000)), ""},
  };
  for (const Case& c : cases) {
    std::string got = wchar2string(c.text.c_str());
    EXPECT_EQ(got.size(), c.expected.size()) << c.label;
    // Shows just the first 16 bytes, which keeps failures of the long cases readable.
    EXPECT_EQ(got, c.expected) << c.label << ": " << Hex(got.substr(0, 16));
  }
}

TEST(WideToUtf8, NullGivesEmpty) { EXPECT_EQ(wchar2string(nullptr), ""); }

// char2string reads the multibyte encoding of the current C locale.
class LocaleTextTest : public ::testing::Test {
 protected:
  // The name is copied into a string, since a later setlocale call may overwrite the buffer that
  // the returned pointer refers to. If the UTF-8 locale is absent, the tests are skipped and the
  // teardown still runs.
  void SetUp() override {
    const char* current = std::setlocale(LC_ALL, nullptr);
    saved_ = current != nullptr ? current : "C";
    if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(LocaleTextTest, Utf8LocaleTextComesBackAsTheSameUtf8) {
  struct Case {
    const char* label;
    std::string text;
    std::string expected;
  };
  // One bad sequence anywhere empties the whole result, so "a" before a cut-off sequence isn't
  // kept. Unlike wchar2string, this direction has no length limit: 10002 bytes come back in full.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii", "media/2024/clip.mp4", "media/2024/clip.mp4"},
      {"e acute", "\xc3\xa9", "\xc3\xa9"},
      {"four-byte form", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"no length limit", std::string(10000, 'x') + "\xc3\xa9", std::string(10000, 'x') + "\xc3\xa9"},
      {"invalid byte",
       "a\xff"
       "b",
       ""},
      {"cut-off sequence", "a\xc3", ""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", ""},
  };
  for (const Case& c : cases) {
    std::string got = char2string(c.text.c_str());
    EXPECT_EQ(got, c.expected) << c.label << ": " << Hex(got.substr(0, 16));
  }
}

TEST(LocaleText, NullGivesEmpty) { EXPECT_EQ(char2string(nullptr), ""); }

// libobs reports a zero-byte allocation through its log; converting empty
// or unconvertible text must not make the library look faulty there.
TEST(LocaleText, EmptyOrBadTextLogsNothing) {
  // Captures from here on, so the four conversions below run under it; their results are dropped
  // because only the log matters.
  orvtest::LogCapture log;
  char2string("");
  char2string("a\xff");
  wchar2string(L"");
  wchar2string(L"a\xd800");
  const std::vector<std::string> lines = log.Texts();
  // The message is evaluated only when the expectation fails, and then the list has a first
  // element.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

// Narrow text that is valid UTF-8 reads as UTF-8 everywhere. Other bytes:
// POSIX refuses them (its narrow encoding is UTF-8); Windows reads them from
// the ANSI code page, the encoding of hosts that do not pass UTF-8 (the
// expectations are for code page 1252).
TEST(NarrowToWide, AllBytesCountAndTheResultEndsAtTheFirstZero) {
  // expected holds the result for strict UTF-8, expectedFromAnsi the result when bytes that aren't
  // UTF-8 are read from code page 1252. For valid UTF-8 the two are the same.
  struct Case {
    const char* label;
    std::string text;
    std::wstring expected;
    std::wstring expectedFromAnsi;
  };
  // Texts with a zero byte pass their length explicitly, as the literal alone would end at the
  // zero. "Invalid byte after a zero" shows that the bytes behind the zero are still checked:
  // strict UTF-8 refuses the whole text, while the code page accepts it and the result ends after
  // "a".
  const Case cases[] = {
      {"empty", std::string(), L"", L""},
      {"ascii", "ossutil64 cp", L"ossutil64 cp", L"ossutil64 cp"},
      {"e acute", "\xc3\xa9", L"\u00e9", L"\u00e9"},
      {"three-byte form", "\xe4\xb8\xad", L"\u4e2d", L"\u4e2d"},
      {"four-byte form", "\xf0\x9f\x98\x80", L"\U0001F600", L"\U0001F600"},
      {"highest code point", "\xf4\x8f\xbf\xbf", L"\U0010FFFF", L"\U0010FFFF"},
      {"zero inside", std::string("a\0b", 3), L"a", L"a"},
      {"zero first", std::string("\0abc", 4), L"", L""},
      {"invalid byte after a zero", std::string("a\0\xff", 3), L"", L"a"},
      {"invalid byte", "a\xff", L"", L"a\u00ff"},
      {"continuation byte alone", "\x80", L"", L"\u20ac"},
      {"overlong slash", "\xc0\xaf", L"", L"\u00c0\u00af"},
      {"overlong three-byte", "\xe0\x80\xaf", L"", L"\u00e0\u20ac\u00af"},
      {"surrogate", "\xed\xa0\x80", L"", L"\u00ed\u00a0\u20ac"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", L"", L"\u00f4\u0090\u20ac\u20ac"},
      {"cut-off at the end", "ab\xe4\xb8", L"", L"ab\u00e4\u00b8"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", L"", L"\u00f8\u02c6\u20ac\u20ac\u20ac"},
  };
  // Zero selects the strict UTF-8 column. A code page other than 1252 maps the high bytes
  // differently, so neither column would fit and the test is skipped.
  const unsigned codePage = orvtest::ansiCodePage();
  if (codePage != 0 && codePage != 1252) GTEST_SKIP() << "ANSI code page " << codePage << ", not 1252";
  for (const Case& c : cases) {
    EXPECT_EQ(string2wstring(c.text), codePage == 0 ? c.expected : c.expectedFromAnsi) << c.label;
  }
}

}  // namespace
