#include "progress_statement.h"

#include <cstdio>
#include <string>

namespace orv {
namespace ossutil {

std::string WithThousands(int64_t value) {
  const bool negative = value < 0;
  // Through unsigned arithmetic so that the most negative value has a magnitude.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return negative ? "-" + out : out;
}

std::string ProgressStatement(int64_t totalBytes, int64_t doneBytes, double bytesPerSecond) {
  const double percent =
      totalBytes > 0 ? static_cast<double>(doneBytes) * 100.0 / static_cast<double>(totalBytes) : 100.0;
  char numbers[96];
  // The tool never sets a locale, so printf writes "." as the decimal mark.
  std::snprintf(numbers, sizeof numbers, "%.3f%%, Speed: %.2fKB/s", percent, bytesPerSecond / 1024.0);
  return "\rTotal num: 1, size: " + WithThousands(totalBytes) + ". OK size: " + WithThousands(doneBytes) +
         ", Progress: " + numbers;
}

std::string WithoutSuccessWord(std::string text) {
  const std::string word = kSuccessWord;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) text[at] = 's';
  return text;
}

}  // namespace ossutil
}  // namespace orv
