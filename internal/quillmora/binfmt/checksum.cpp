#include "quillmora/binfmt/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace quillmora::binfmt {

uint32_t CRC32(kit::ByteView b) { return CRC32Update(0, b); }

uint32_t CRC32Update(uint32_t start, kit::ByteView b) {
  uLong crc = start;
  const uint8_t* p = b.data();
  size_t left = b.size();
  // zlib takes the length as a 32-bit count.
  while (left > 0) {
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
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32cTable = MakeCrc32cTable();
}  // namespace

uint32_t CRC32C(kit::ByteView b) {
  // Table-driven; the same values as shifting the polynomial bit by bit.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = kCrc32cTable[(c ^ x) & 0xFF] ^ (c >> 8);
  return ~c;
}

namespace {
constexpr uint32_t kXxPrime1 = 2654435761u;
constexpr uint32_t kXxPrime2 = 2246822519u;
constexpr uint32_t kXxPrime3 = 3266489917u;
constexpr uint32_t kXxPrime4 = 668265263u;
constexpr uint32_t kXxPrime5 = 374761393u;

constexpr uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
uint32_t Load32LE(const uint8_t* p) {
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
  h ^= h >> 15;
  h *= kXxPrime2;
  h ^= h >> 13;
  h *= kXxPrime3;
  h ^= h >> 16;
  return h;
}

}  // namespace quillmora::binfmt
