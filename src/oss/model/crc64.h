#pragma once

// CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones start and final xor),
// the checksum the service returns in x-oss-hash-crc64ecma.

#include <cstddef>
#include <cstdint>

namespace AlibabaCloud {
namespace OSS {

// Continues crc (0 for a fresh start) over data; Crc64Update(Crc64Update(0, a), b)
// equals the checksum of a followed by b. Uses ISA-L where the build has it,
// else the folding code where the CPU has carry-less multiplication (both
// many times faster), else Crc64UpdateTable.
uint64_t Crc64Update(uint64_t crc, const void* data, size_t length);

// The same checksum by slicing-by-16 tables: the fallback for CPUs without
// carry-less multiplication, kept callable so that tests hold every form to
// one answer.
uint64_t Crc64UpdateTable(uint64_t crc, const void* data, size_t length);

// The same checksum folded with carry-less multiplication
// (crc64_folding.cpp): 64 bytes at a time in 128-bit registers (PCLMULQDQ),
// or 128 at a time in 256-bit ones (VPCLMULQDQ with AVX2). A width the CPU
// lacks must not be asked for; kNone is the table code.
enum class Crc64Folding { kNone, k128, k256 };
uint64_t Crc64UpdateFolded(uint64_t crc, const void* data, size_t length, Crc64Folding width);
// The widest folding this CPU and system run (kNone off x86).
Crc64Folding Crc64WidestFolding();

// What Crc64Update runs on: "ISA-L", "256-bit carry-less multiply",
// "128-bit carry-less multiply" or "table".
const char* Crc64Method();

// Checksum of A followed by B, given crcA, crcB and the length of B, without
// the data: lets parallel parts be checked against the whole object.
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB);

// Crc64Combine for a run of parts, most of one length: the shift operator of
// the last length is kept, so each part costs 64 table steps instead of a
// quarter of a millisecond of matrix squaring.
class Crc64Joiner {
 public:
  // The checksum so far followed by a part of lengthB bytes with checksum crcB.
  void Append(uint64_t crcB, uint64_t lengthB);
  uint64_t Value() const { return value_; }

 private:
  uint64_t value_ = 0;
  uint64_t length_ = 0;   // length the operator shifts by; 0: none built yet
  uint64_t shift_[64]{};  // multiplication by x^(8 * length_) modulo the polynomial
};

}  // namespace OSS
}  // namespace AlibabaCloud
