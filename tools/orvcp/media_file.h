#pragma once

#include <cstdint>
#include <string>

namespace orvcp {

// Writes a file shaped like an MP4 clip: an ftyp box, then one mdat box of
// incompressible bytes from a seeded generator, so the same seed always
// gives the same file and nothing on the way can shrink it.
bool WriteMediaLikeFile(const std::string& path, int64_t size, uint64_t seed, std::string* error);

}  // namespace orvcp
