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
// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value all
// ones, final complement.
uint32_t CRC32C(kit::ByteView b);

}  // namespace quillmora::binfmt
