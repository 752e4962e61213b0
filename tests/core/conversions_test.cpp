#include "core/conversions.h"

#include <gtest/gtest.h>
#include <util/base.h>

#include <clocale>
#include <cstdarg>
#include <string>
#include <vector>

#include "orvmediaupload/OrvMediaUploadSDK.h"

namespace {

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
    EXPECT_EQ(got, c.expected) << c.label << ": " << Hex(got.substr(0, 16));
  }
}

TEST(WideToUtf8, NullGivesEmpty) { EXPECT_EQ(wchar2string(nullptr), ""); }

// char2string reads the multibyte encoding of the current C locale.
class LocaleTextTest : public ::testing::Test {
 protected:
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
struct LogLines {
  std::vector<std::string> lines;
  static void Handle(int, const char* format, va_list args, void* param) {
    char buffer[512];
    vsnprintf(buffer, sizeof(buffer), format, args);
    static_cast<LogLines*>(param)->lines.push_back(buffer);
  }
};

TEST(LocaleText, EmptyOrBadTextLogsNothing) {
  LogLines log;
  log_handler_t previous = nullptr;
  void* previous_param = nullptr;
  base_get_log_handler(&previous, &previous_param);
  base_set_log_handler(&LogLines::Handle, &log);
  char2string("");
  char2string("a\xff");
  wchar2string(L"");
  wchar2string(L"a\xd800");
  base_set_log_handler(previous, previous_param);
  EXPECT_TRUE(log.lines.empty()) << log.lines.front();
}

TEST(NarrowToWide, AllBytesCountAndTheResultEndsAtTheFirstZero) {
  struct Case {
    const char* label;
    std::string text;
    std::wstring expected;
  };
  const Case cases[] = {
      {"empty", std::string(), L""},
      {"ascii", "ossutil64 cp", L"ossutil64 cp"},
      {"e acute", "\xc3\xa9", L"\u00e9"},
      {"three-byte form", "\xe4\xb8\xad", L"\u4e2d"},
      {"four-byte form", "\xf0\x9f\x98\x80", L"\U0001F600"},
      {"highest code point", "\xf4\x8f\xbf\xbf", std::wstring(1, static_cast<wchar_t>(0x10FFFF))},
      {"zero inside", std::string("a\0b", 3), L"a"},
      {"zero first", std::string("\0abc", 4), L""},
      {"invalid byte after a zero still fails", std::string("a\0\xff", 3), L""},
      {"invalid byte", "a\xff", L""},
      {"continuation byte alone", "\x80", L""},
      {"overlong slash", "\xc0\xaf", L""},
      {"overlong three-byte", "\xe0\x80\xaf", L""},
      {"surrogate", "\xed\xa0\x80", L""},
      {"past U+10FFFF", "\xf4\x90\x80\x80", L""},
      {"cut-off at the end", "ab\xe4\xb8", L""},
      {"five-byte lead", "\xf8\x88\x80\x80\x80", L""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(string2wstring(c.text), c.expected) << c.label;
  }
}

}  // namespace
