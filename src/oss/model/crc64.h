#pragma once

// CRC-64/XZ (ECMA-182 polynomial, reflected, all-ones start and final xor),
// the checksum the service returns in x-oss-hash-crc64ecma.

#include <cstddef>
#include <cstdint>

namespace AlibabaCloud {
namespace OSS {

// Continues crc (0 for a fresh start) over data; Crc64Update(Crc64Update(0, a), b)
// equals the checksum of a followed by b.
uint64_t Crc64Update(uint64_t crc, const void* data, size_t length);

// Checksum of A followed by B, given crcA, crcB and the length of B, without
// the data: lets parallel parts be checked against the whole object.
uint64_t Crc64Combine(uint64_t crcA, uint64_t crcB, uint64_t lengthB);

}  // namespace OSS
}  // namespace AlibabaCloud
