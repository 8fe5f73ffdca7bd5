/*
 * Computes two kinds of checksum over byte views: plain CRC-32 is handed to zlib, in pieces or
 * joined from two parts, while CRC-32C runs on a table built at compile time.
 */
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
    // Chunks of at most 2^30 bytes fit uInt; an empty view skips the loop and returns start
    // unchanged.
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
    // Bits leave at the low end: entry 128 shifts down to 1, and its eighth step yields
    // 0x82F63B78.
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

}  // namespace quillmora::binfmt
