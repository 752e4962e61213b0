// CRC-64/XZ by folding with carry-less multiplication (PCLMULQDQ), for x86
// builds that have no ISA-L (the Windows DLL).
//
// The message is a polynomial over GF(2), and the CRC register after it is
// M(x) * x^64 mod P(x): anything congruent to M modulo P gives the same
// register. Four 128-bit accumulators each take every fourth 16-byte block;
// moving an accumulator 512 bits on is a multiplication by x^512, done for
// its two 64-bit halves by two carry-less products with x^k mod P, which
// keeps it at 128 bits. The four are then folded into one, the blocks left
// are folded in one at a time, and that last 128-bit value, a 16-byte
// message congruent to all that came before, goes through the table code
// with the tail.
//
// Bit order: the CRC is reflected, so the first byte's lowest bit is the
// highest power. A little-endian 16-byte load puts the highest powers in the
// low half, and a 64-bit half holds coefficient x^(63 - i) in bit i, the
// same order as the reflected register. The product of two such halves is
// the reflected form of their product times x, which the constants make up
// for by being one power lower.

#include <cstring>

#include "oss/model/crc64.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define ORV_CRC64_FOLDING 1
#include <immintrin.h>
#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace AlibabaCloud {
namespace OSS {

#ifdef ORV_CRC64_FOLDING
namespace {

constexpr uint64_t kReflectedPolynomial = 0xC96C5795D7870F42ULL;

// x^n mod P in the reflected order: x^0 is the top bit, and each further
// power shifts right, bringing P back in for the power that falls off.
constexpr uint64_t ReflectedPowerModP(unsigned n) {
  uint64_t r = 1ULL << 63;
  for (unsigned i = 0; i < n; ++i) r = (r & 1) ? (r >> 1) ^ kReflectedPolynomial : r >> 1;
  return r;
}

// Moving a 128-bit accumulator on by `bits`: its first eight bytes hold
// powers 64 higher than its last eight.
struct FoldConstants {
  uint64_t firstHalf;   // multiplies bytes 0-7 (the register's low 64 bits)
  uint64_t secondHalf;  // multiplies bytes 8-15
};
constexpr FoldConstants FoldBy(unsigned bits) {
  return {ReflectedPowerModP(bits + 63), ReflectedPowerModP(bits - 1)};
}
constexpr FoldConstants kFold128 = FoldBy(128);
constexpr FoldConstants kFold256 = FoldBy(256);
constexpr FoldConstants kFold512 = FoldBy(512);
constexpr FoldConstants kFold1024 = FoldBy(1024);

struct CpuId {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

CpuId QueryCpu(unsigned leaf) {
  CpuId r;
#if defined(_MSC_VER)
  int info[4] = {0, 0, 0, 0};
  __cpuidex(info, static_cast<int>(leaf), 0);
  r.eax = static_cast<unsigned>(info[0]);
  r.ebx = static_cast<unsigned>(info[1]);
  r.ecx = static_cast<unsigned>(info[2]);
  r.edx = static_cast<unsigned>(info[3]);
#else
  if (leaf > __get_cpuid_max(0, nullptr)) return r;
  __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#endif
  return r;
}

// The registers the system saves for each thread (XCR0).
uint64_t EnabledRegisterState() {
#if defined(_MSC_VER)
  return _xgetbv(0);
#else
  unsigned low = 0;
  unsigned high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
#endif
}

Crc64Folding DetectFolding() {
  const CpuId basic = QueryCpu(1);
  const bool sse2 = (basic.edx & (1u << 26)) != 0;
  const bool pclmulqdq = (basic.ecx & (1u << 1)) != 0;
  if (!sse2 || !pclmulqdq) return Crc64Folding::kNone;
  // 256-bit registers need the CPU's AVX2 and VPCLMULQDQ, and a system that
  // saves their upper halves on a thread switch.
  const bool osxsave = (basic.ecx & (1u << 27)) != 0;
  const bool avx = (basic.ecx & (1u << 28)) != 0;
  if (!osxsave || !avx || (EnabledRegisterState() & 0x6) != 0x6) return Crc64Folding::k128;
  const CpuId extended = QueryCpu(7);
  const bool avx2 = (extended.ebx & (1u << 5)) != 0;
  const bool vpclmulqdq = (extended.ecx & (1u << 10)) != 0;
  return avx2 && vpclmulqdq ? Crc64Folding::k256 : Crc64Folding::k128;
}

#if defined(__GNUC__) || defined(__clang__)
#define ORV_TARGET_CLMUL __attribute__((target("sse2,pclmul")))
#define ORV_TARGET_VCLMUL __attribute__((target("avx2,pclmul,vpclmulqdq")))
#else
#define ORV_TARGET_CLMUL
#define ORV_TARGET_VCLMUL
#endif

ORV_TARGET_CLMUL inline __m128i Constants(const FoldConstants& k) {
  return _mm_set_epi64x(static_cast<long long>(k.secondHalf), static_cast<long long>(k.firstHalf));
}

// The accumulator moved on by the distance k was made for.
ORV_TARGET_CLMUL inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

ORV_TARGET_CLMUL inline __m128i Load(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x stands for everything before p: the blocks left are folded into it,
// and it goes through the table code, then the tail. The table code starts
// from ~0 here, its inversion of a register of zero.
ORV_TARGET_CLMUL uint64_t FinishFolding(__m128i x, const unsigned char* p, size_t length) {
  const __m128i k128 = Constants(kFold128);
  while (length >= 16) {
    x = _mm_xor_si128(Fold(x, k128), Load(p));
    p += 16;
    length -= 16;
  }
  unsigned char equivalent[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(equivalent), x);
  return Crc64UpdateTable(Crc64UpdateTable(~0ULL, equivalent, sizeof equivalent), p, length);
}

// At least 64 bytes. The register is the inverted CRC: it goes into the
// first eight bytes, as if the message had started with it.
ORV_TARGET_CLMUL uint64_t FoldBy128(uint64_t crc, const unsigned char* p, size_t length) {
  __m128i x0 = _mm_xor_si128(Load(p), _mm_set_epi64x(0, static_cast<long long>(~crc)));
  __m128i x1 = Load(p + 16);
  __m128i x2 = Load(p + 32);
  __m128i x3 = Load(p + 48);
  p += 64;
  length -= 64;
  const __m128i k512 = Constants(kFold512);
  while (length >= 64) {
    x0 = _mm_xor_si128(Fold(x0, k512), Load(p));
    x1 = _mm_xor_si128(Fold(x1, k512), Load(p + 16));
    x2 = _mm_xor_si128(Fold(x2, k512), Load(p + 32));
    x3 = _mm_xor_si128(Fold(x3, k512), Load(p + 48));
    p += 64;
    length -= 64;
  }
  const __m128i k128 = Constants(kFold128);
  __m128i x = _mm_xor_si128(Fold(x0, k128), x1);
  x = _mm_xor_si128(Fold(x, k128), x2);
  x = _mm_xor_si128(Fold(x, k128), x3);
  return FinishFolding(x, p, length);
}

ORV_TARGET_VCLMUL inline __m256i Constants256(const FoldConstants& k) {
  return _mm256_set_epi64x(static_cast<long long>(k.secondHalf), static_cast<long long>(k.firstHalf),
                           static_cast<long long>(k.secondHalf), static_cast<long long>(k.firstHalf));
}

ORV_TARGET_VCLMUL inline __m256i Fold256(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}

ORV_TARGET_VCLMUL inline __m256i Load256(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The same with two accumulators in each 256-bit register, eight in all,
// for CPUs that multiply both halves at once: at least 256 bytes.
ORV_TARGET_VCLMUL uint64_t FoldBy256(uint64_t crc, const unsigned char* p, size_t length) {
  __m256i y0 = _mm256_xor_si256(Load256(p), _mm256_set_epi64x(0, 0, 0, static_cast<long long>(~crc)));
  __m256i y1 = Load256(p + 32);
  __m256i y2 = Load256(p + 64);
  __m256i y3 = Load256(p + 96);
  p += 128;
  length -= 128;
  const __m256i k1024 = Constants256(kFold1024);
  while (length >= 128) {
    y0 = _mm256_xor_si256(Fold256(y0, k1024), Load256(p));
    y1 = _mm256_xor_si256(Fold256(y1, k1024), Load256(p + 32));
    y2 = _mm256_xor_si256(Fold256(y2, k1024), Load256(p + 64));
    y3 = _mm256_xor_si256(Fold256(y3, k1024), Load256(p + 96));
    p += 128;
    length -= 128;
  }
  // Accumulators 16 bytes apart, in order: y0's two, y1's, y2's, y3's.
  const __m256i k512 = Constants256(kFold512);
  y2 = _mm256_xor_si256(Fold256(y0, k512), y2);
  y3 = _mm256_xor_si256(Fold256(y1, k512), y3);
  y3 = _mm256_xor_si256(Fold256(y2, Constants256(kFold256)), y3);
  const __m128i first = _mm256_castsi256_si128(y3);
  const __m128i second = _mm256_extracti128_si256(y3, 1);
  const __m128i k128 =
      _mm_set_epi64x(static_cast<long long>(kFold128.secondHalf), static_cast<long long>(kFold128.firstHalf));
  const __m128i x = _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(first, k128, 0x00), _mm_clmulepi64_si128(first, k128, 0x11)),
      second);
  return FinishFolding(x, p, length);
}

}  // namespace

Crc64Folding Crc64WidestFolding() {
  static const Crc64Folding widest = DetectFolding();
  return widest;
}

uint64_t Crc64UpdateFolded(uint64_t crc, const void* data, size_t length, Crc64Folding width) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (width == Crc64Folding::k256 && length >= 256) return FoldBy256(crc, p, length);
  if (width != Crc64Folding::kNone && length >= 64) return FoldBy128(crc, p, length);
  return Crc64UpdateTable(crc, data, length);
}

#else

Crc64Folding Crc64WidestFolding() { return Crc64Folding::kNone; }

uint64_t Crc64UpdateFolded(uint64_t crc, const void* data, size_t length, Crc64Folding) {
  return Crc64UpdateTable(crc, data, length);
}

#endif

}  // namespace OSS
}  // namespace AlibabaCloud
