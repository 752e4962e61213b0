// CRC-64 speed of every form this build and CPU run, over a 1 MiB buffer
// (the size of a download block, and in cache as received data is): one
// line per form, "crc64 <form> <GB/s>", the best of five rounds of about a
// fifth of a second each. Needs nothing but the library, so the Windows
// cross-build has it too (run under wine by run_crc64_bench.sh).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "oss/model/crc64.h"

namespace {

using namespace AlibabaCloud::OSS;

using Crc64Function = uint64_t (*)(uint64_t, const void*, size_t);

uint64_t FoldedBy128(uint64_t crc, const void* data, size_t length) {
  return Crc64UpdateFolded(crc, data, length, Crc64Folding::k128);
}
uint64_t FoldedBy256(uint64_t crc, const void* data, size_t length) {
  return Crc64UpdateFolded(crc, data, length, Crc64Folding::k256);
}

double GigabytesPerSecond(Crc64Function update, const std::string& data) {
  double best = 0;
  uint64_t crc = 0;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    double seconds = 0;
    do {
      for (int i = 0; i < 16; ++i) crc = update(crc, data.data(), data.size());
      bytes += 16 * data.size();
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (seconds < 0.2);
    best = std::max(best, bytes / seconds / 1e9);
  }
  // The checksum feeds the output, so the loop cannot be dropped.
  return crc == 1 ? best + 1e-12 : best;
}

}  // namespace

int main() {
  std::string data(1 << 20, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  struct Form {
    std::string name;
    Crc64Function update;
  };
  std::vector<Form> forms = {{std::string("Crc64Update (") + Crc64Method() + ")", Crc64Update},
                             {"table", Crc64UpdateTable}};
  const Crc64Folding widest = Crc64WidestFolding();
  if (widest != Crc64Folding::kNone) forms.push_back({"128-bit folding", FoldedBy128});
  if (widest == Crc64Folding::k256) forms.push_back({"256-bit folding", FoldedBy256});
  for (const Form& form : forms) {
    std::printf("crc64 %-40s %6.2f GB/s\n", form.name.c_str(), GigabytesPerSecond(form.update, data));
  }
  return 0;
}
