/*
 * Generates a clip of an exact length: 32 bytes of MP4 box headers, then pseudo-random payload
 * made in 1 MiB blocks. The header is built first and laid over the start of the first block; the
 * blocks are then written in turn, the last one cut to fit.
 */
#include "media_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace orvcp {
namespace {

// Moves the state on by a fixed step and returns a mixed copy, so the output depends only on the
// seed and the number of calls.
uint64_t NextRandom(uint64_t* state) {  // splitmix64
  uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

void PutBigEndian32(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

}  // namespace

bool WriteMediaLikeFile(const std::string& path, int64_t size, uint64_t seed, std::string* error) {
  // The "x" makes fopen fail when the path exists, so an existing file is not overwritten.
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "wbx"), &std::fclose);
  if (!file) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  // ftyp: size, "ftyp", major brand, minor version, two compatible brands.
  unsigned char header[40] = {};
  PutBigEndian32(header, 24);
  std::memcpy(header + 4, "ftypisom", 8);
  PutBigEndian32(header + 12, 0x200);
  std::memcpy(header + 16, "isomiso2", 8);
  // The mdat size counts its own 8-byte header but not the 24 bytes of ftyp: a 1000-byte file gets
  // 976.
  const uint64_t mdatSize = size > 32 ? static_cast<uint64_t>(size - 24) : 8;
  PutBigEndian32(header + 24, mdatSize > 0xFFFFFFFFULL ? 1 : static_cast<uint32_t>(mdatSize));
  std::memcpy(header + 28, "mdat", 4);
  // A file under 32 bytes holds just the start of the header.
  const size_t headerSize = static_cast<size_t>(std::min<int64_t>(size, 32));

  std::vector<unsigned char> block(1 << 20);
  uint64_t state = seed;
  int64_t written = 0;
  bool first = true;
  while (written < size) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t value = NextRandom(&state);
      std::memcpy(block.data() + i, &value, 8);
    }
    if (first) {
      std::memcpy(block.data(), header, headerSize);
      first = false;
    }
    const size_t chunk =
        static_cast<size_t>(std::min<int64_t>(size - written, static_cast<int64_t>(block.size())));
    if (std::fwrite(block.data(), 1, chunk, file.get()) != chunk) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    written += static_cast<int64_t>(chunk);
  }
  // The guard's fclose result is dropped, so buffered data is pushed out here, where an error can
  // still be returned.
  if (std::fflush(file.get()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace orvcp
