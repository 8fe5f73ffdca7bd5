/*
 * Computes CRC-32 through zlib, CRC-32C with its own table or the processor's instruction, and
 * XXH32 in plain integer arithmetic. CRC32C chooses between two update loops that take and return
 * the raw register, so the complement at both ends is applied in CRC32C alone. The XXH32 code
 * relies on unsigned 32-bit wraparound throughout.
 */
#include "quillmora/binfmt/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quillmora::binfmt {

uint32_t CRC32(kit::ByteView b) { return CRC32Update(0, b); }

// An empty view skips the loop and returns start unchanged, so empty pieces can be fed without
// resetting the sum.
uint32_t CRC32Update(uint32_t start, kit::ByteView b) {
  uLong crc = start;
  const uint8_t* p = b.data();
  size_t left = b.size();
  // zlib takes the length as a 32-bit count.
  while (left > 0) {
    // Pieces of at most 1 GiB fit uInt: a 2.5 GiB view takes three calls, each continuing from the
    // previous crc.
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t CRC32Combine(uint32_t crc_a, uint32_t crc_b, int64_t len_b) {
  return static_cast<uint32_t>(crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(len_b)));
}

namespace {
constexpr std::array<uint32_t, 256> MakeCrc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Eight steps, one per bit of the index: 0x80 shifts down to 1 in seven, and the eighth makes
    // t[0x80] 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32cTable = MakeCrc32cTable();
}  // namespace

namespace {
uint32_t Crc32cTableUpdate(uint32_t c, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) c = kCrc32cTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// The processor's CRC32 instruction computes this very polynomial, eight
// bytes a step; a signature scan checks thousands of 4 KiB superblocks
// (btrfs) with it.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardwareUpdate(uint32_t c, const uint8_t* p, size_t n) {
  uint64_t c64 = c;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // memcpy because p + i need not be aligned for a 64-bit load.
    std::memcpy(&w, p + i, 8);
    c64 = __builtin_ia32_crc32di(c64, w);
  }
  // The 64-bit instruction leaves its result in the low 32 bits, so narrowing loses nothing before
  // the last 0 to 7 bytes.
  uint32_t c32 = static_cast<uint32_t>(c64);
  for (; i < n; ++i) c32 = __builtin_ia32_crc32qi(c32, p[i]);
  return c32;
}
const bool kCrc32cHardware = __builtin_cpu_supports("sse4.2");
#endif
}  // namespace

uint32_t CRC32C(kit::ByteView b) {
  // Table-driven, or the processor's instruction where it has one: the same
  // values as shifting the polynomial bit by bit.
#if defined(__x86_64__)
  if (kCrc32cHardware) return ~Crc32cHardwareUpdate(0xFFFFFFFFu, b.data(), b.size());
#endif
  return ~Crc32cTableUpdate(0xFFFFFFFFu, b.data(), b.size());
}

namespace {
constexpr uint32_t kXxPrime1 = 2654435761u;
constexpr uint32_t kXxPrime2 = 2246822519u;
constexpr uint32_t kXxPrime3 = 3266489917u;
constexpr uint32_t kXxPrime4 = 668265263u;
constexpr uint32_t kXxPrime5 = 374761393u;

// r must be 1 to 31; 0 would shift by 32, which is undefined.
constexpr uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
uint32_t Load32LE(const uint8_t* p) {
  // Each byte is widened before its shift, since p[3] << 24 as a signed int could reach the sign
  // bit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// One lane step over four bytes.
uint32_t XxRound(uint32_t acc, uint32_t lane) {
  acc += lane * kXxPrime2;
  acc = Rotl32(acc, 13);
  return acc * kXxPrime1;
}
}  // namespace

uint32_t XXH32(kit::ByteView b, uint32_t seed) {
  const uint8_t* p = b.data();
  const size_t n = b.size();
  size_t i = 0;
  uint32_t h;
  // For 23 bytes, one 16-byte stripe runs here, then the loops below take one 4-byte word and
  // three single bytes.
  if (n >= 16) {
    uint32_t v1 = seed + kXxPrime1 + kXxPrime2;
    uint32_t v2 = seed + kXxPrime2;
    uint32_t v3 = seed;
    uint32_t v4 = seed - kXxPrime1;
    for (; i + 16 <= n; i += 16) {
      v1 = XxRound(v1, Load32LE(p + i));
      v2 = XxRound(v2, Load32LE(p + i + 4));
      v3 = XxRound(v3, Load32LE(p + i + 8));
      v4 = XxRound(v4, Load32LE(p + i + 12));
    }
    h = Rotl32(v1, 1) + Rotl32(v2, 7) + Rotl32(v3, 12) + Rotl32(v4, 18);
  } else {
    h = seed + kXxPrime5;
  }
  h += static_cast<uint32_t>(n);
  for (; i + 4 <= n; i += 4) h = Rotl32(h + Load32LE(p + i) * kXxPrime3, 17) * kXxPrime4;
  for (; i < n; ++i) h = Rotl32(h + p[i] * kXxPrime5, 11) * kXxPrime1;
  // Right shifts fold high bits into low ones, which the multiplications alone, carrying only
  // upward, cannot do.
  h ^= h >> 15;
  h *= kXxPrime2;
  h ^= h >> 13;
  h *= kXxPrime3;
  h ^= h >> 16;
  return h;
}

}  // namespace quillmora::binfmt
