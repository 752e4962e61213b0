#pragma once

// The progress lines the stand-in tool prints, in the grammar the tool
// upload task reads:
//   "\rTotal num: 1, size: 2,097,152. OK size: 1,048,576, Progress: 50.000%, Speed: 512.00KB/s"

#include <cstdint>
#include <string>

namespace orv {
namespace ossutil {

// 2097152 -> "2,097,152"; negative numbers keep their sign.
std::string WithThousands(int64_t value);

// One statement, starting with a carriage return so that a terminal shows it
// in place. The percentage is 100 for an empty file.
std::string ProgressStatement(int64_t totalBytes, int64_t doneBytes, double bytesPerSecond);

// The word that tells the tool upload task an upload succeeded; only the
// success line may hold it.
constexpr const char* kSuccessWord = "Succeed";

// Every other text the tool prints goes through this: a success word inside
// an echoed value (a file named "Succeeded.mp4", a service message) is
// written with a lower-case s, so that no failure reads as a success.
std::string WithoutSuccessWord(std::string text);

}  // namespace ossutil
}  // namespace orv
