#include "oss/model/crc64.h"

#include <cstring>

#ifdef ORV_HAVE_ISAL
#include <isa-l/crc64.h>
#endif

namespace AlibabaCloud {
namespace OSS {
namespace {

constexpr uint64_t kReflectedPolynomial = 0xC96C5795D7870F42ULL;

struct Crc64Tables {
  // Slicing by sixteen: table[k][b] is the CRC of byte b followed by k zero bytes.
  uint64_t table[16][256];
  Crc64Tables() {
    for (int b = 0; b < 256; ++b) {
      uint64_t crc = static_cast<uint64_t>(b);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kReflectedPolynomial : crc >> 1;
      table[0][b] = crc;
    }
    for (int b = 0; b < 256; ++b) {
      for (int k = 1; k < 16; ++k) table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFF];
    }
  }
};

const Crc64Tables& Tables() {
  static const Crc64Tables tables;
  return tables;
}

// GF(2) matrix helpers for combining, as in zlib's crc32_combine.
uint64_t MatrixTimes(const uint64_t* matrix, uint64_t vector) {
  uint64_t sum = 0;
  for (int i = 0; vector != 0; vector >>= 1, ++i) {
    if (vector & 1) sum ^= matrix[i];
  }
  return sum;
}

void MatrixSquare(uint64_t* square, const uint64_t* matrix) {
  for (int n = 0; n < 64; ++n) square[n] = MatrixTimes(matrix, matrix[n]);
}

}  // namespace

uint64_t Crc64UpdateTable(uint64_t crc, const void* data, size_t length) {
  const Crc64Tables& t = Tables();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  while (length >= 16) {
    uint64_t low;
    uint64_t high;
    std::memcpy(&low, p, 8);  // little-endian hosts only (x86, ARM little-endian)
    std::memcpy(&high, p + 8, 8);
    low ^= crc;
    crc = t.table[15][low & 0xFF] ^ t.table[14][(low >> 8) & 0xFF] ^ t.table[13][(low >> 16) & 0xFF] ^
          t.table[12][(low >> 24) & 0xFF] ^ t.table[11][(low >> 32) & 0xFF] ^
          t.table[10][(low >> 40) & 0xFF] ^ t.table[9][(low >> 48) & 0xFF] ^ t.table[8][low >> 56] ^
          t.table[7][high & 0xFF] ^ t.table[6][(high >> 8) & 0xFF] ^ t.table[5][(high >> 16) & 0xFF] ^
          t.table[4][(high >> 24) & 0xFF] ^ t.table[3][(high >> 32) & 0xFF] ^
          t.table[2][(high >> 40) & 0xFF] ^ t.table[1][(high >> 48) & 0xFF] ^ t.table[0][high >> 56];
    p += 16;
    length -= 16;
  }
  while (length >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // little-endian hosts only (x86, ARM little-endian)
    crc ^= word;
    crc = t.table[7][crc & 0xFF] ^ t.table[6][(crc >> 8) & 0xFF] ^ t.table[5][(crc >> 16) & 0xFF] ^
          t.table[4][(crc >> 24) & 0xFF] ^ t.table[3][(crc >> 32) & 0xFF] ^ t.table[2][(crc >> 40) & 0xFF] ^
          t.table[1][(crc >> 48) & 0xFF] ^ t.table[0][crc >> 56];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) crc = t.table[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

#ifdef ORV_HAVE_ISAL
// ISA-L's reflected form inverts on entry and exit, as ours does, so a
// running value passes straight through.
uint64_t Crc64Update(uint64_t crc, const void* data, size_t length) {
  return crc64_ecma_refl(crc, static_cast<const unsigned char*>(data), length);
}
const char* Crc64Method() { return "ISA-L"; }
#else
uint64_t Crc64Update(uint64_t crc, const void* data, size_t length) {
  return Crc64UpdateFolded(crc, data, length, Crc64WidestFolding());
}
const char* Crc64Method() {
  switch (Crc64WidestFolding()) {
    case Crc64Folding::k256:
      return "256-bit carry-less multiply";
    case Crc64Folding::k128:
      return "128-bit carry-less multiply";
    case Crc64Folding::kNone:
      break;
  }
  return "table";
}
#endif

uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB) {
  if (lengthB == 0) return crcA;
  uint64_t even[64];
  uint64_t odd[64];
  // Operator for one zero bit.
  odd[0] = kReflectedPolynomial;
  uint64_t row = 1;
  for (int n = 1; n < 64; ++n) {
    odd[n] = row;
    row <<= 1;
  }
  MatrixSquare(even, odd);  // two zero bits
  MatrixSquare(odd, even);  // four zero bits
  // Apply lengthB zero bytes to crcA; the all-ones pre and post conditioning
  // cancels out because it is applied to both inputs.
  do {
    MatrixSquare(even, odd);
    if (lengthB & 1) crcA = MatrixTimes(even, crcA);
    lengthB >>= 1;
    if (lengthB == 0) break;
    MatrixSquare(odd, even);
    if (lengthB & 1) crcA = MatrixTimes(odd, crcA);
    lengthB >>= 1;
  } while (lengthB != 0);
  return crcA ^ crcB;
}

void Crc64Joiner::Append(uint64_t crcB, uint64_t lengthB) {
  if (lengthB == 0) return;
  if (lengthB != length_) {
    // Operator for one zero byte: one zero bit, squared three times.
    uint64_t byteOperator[64];
    uint64_t scratch[64];
    uint64_t bit[64];
    bit[0] = kReflectedPolynomial;
    for (int n = 1; n < 64; ++n) bit[n] = 1ULL << (n - 1);
    MatrixSquare(scratch, bit);
    MatrixSquare(bit, scratch);
    MatrixSquare(byteOperator, bit);
    // shift_ := byteOperator ^ lengthB by squaring and multiplying.
    for (int n = 0; n < 64; ++n) shift_[n] = 1ULL << n;
    for (uint64_t remaining = lengthB; remaining != 0; remaining >>= 1) {
      if (remaining & 1) {
        for (int n = 0; n < 64; ++n) scratch[n] = MatrixTimes(byteOperator, shift_[n]);
        std::memcpy(shift_, scratch, sizeof shift_);
      }
      if (remaining > 1) {
        MatrixSquare(scratch, byteOperator);
        std::memcpy(byteOperator, scratch, sizeof byteOperator);
      }
    }
    length_ = lengthB;
  }
  value_ = MatrixTimes(shift_, value_) ^ crcB;
}

}  // namespace OSS
}  // namespace AlibabaCloud
