#pragma once

// What the task keeps of a tool's output for the error message: the first
// and the last stretch of it, however much the tool prints.

#include <cstdint>
#include <string>

namespace orv {
namespace tool {

// Thread rule: one thread uses an object.
class KeptOutput {
 public:
  KeptOutput(size_t headLimit, size_t tailLimit) : headLimit_(headLimit), tailLimit_(tailLimit) {}

  void Append(const std::string& text);

  // Bytes appended that Text leaves out.
  uint64_t LeftOut() const;

  // All that was appended when it fits, otherwise the first headLimit bytes,
  // a marker line, and the last tailLimit bytes:
  //   "\n[... 104857600 bytes of the tool's output left out ...]\n"
  // A non-empty note goes into the marker line: "[... N bytes ... left out;
  // <note> ...]".
  std::string Text(const std::string& note = std::string()) const;

 private:
  size_t headLimit_;
  size_t tailLimit_;
  std::string head_;
  std::string tail_;      // at most twice tailLimit_: trimmed in steps, not per append
  uint64_t dropped_ = 0;  // bytes trimmed off the front of tail_
};

}  // namespace tool
}  // namespace orv
