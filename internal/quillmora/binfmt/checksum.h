// Checksums of binary formats.
#pragma once

#include <cstdint>

#include "quillmora/kit/bytes.h"

namespace quillmora::binfmt {

// CRC-32 with the IEEE 802.3 polynomial (zlib, gzip, PNG).
uint32_t CRC32(kit::ByteView b);
// The same fed piece by piece: the CRC of the bytes behind crc followed by
// b (start from 0).
uint32_t CRC32Update(uint32_t crc, kit::ByteView b);
// The CRC-32 of A followed by B from the CRC-32 of each and B's length.
// CRC32Combine(x, 0, n) ^ y undoes it: given the CRC of A and of A followed
// by B, that is the CRC of B, without reading B again.
uint32_t CRC32Combine(uint32_t crc_a, uint32_t crc_b, int64_t len_b);
// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value all
// ones, final complement.
uint32_t CRC32C(kit::ByteView b);

// The 32-bit xxHash (XXH32) of the bytes with a seed (LZ4 frame headers).
uint32_t XXH32(kit::ByteView b, uint32_t seed);

}  // namespace quillmora::binfmt
