// Helpers shared by the signature parsers. The readers of binary formats
// (cursor, layouts, checksums, texts) live in binfmt; the names the parsers
// know them by are kept here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/binfmt/text.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/context.h"

namespace quillmora::rodizova {

using binfmt::CRC32;
using binfmt::EpochToString;
// Unsigned little-endian value of the first four bytes; none when there are
// fewer.
using binfmt::LE32;
inline uint32_t crc32c(kit::ByteView b) { return binfmt::CRC32C(b); }
inline std::string GetCString(kit::ByteView b) { return binfmt::CStringOf(b); }

// The loop guard of block walks: the next position lies below the length
// and, once there was a previous step, strictly beyond it.
bool IsOffsetSafe(int64_t length, int64_t next, std::optional<int64_t> previous);

// Texts taken from the scanned data into a description (names, labels,
// banners) are cut to this many bytes; sizes and positions still count
// their full length.
inline constexpr int64_t kMaxDescriptionText = 4096;

bool containsInt(std::span<const int64_t> list, int64_t v);

// The text for a key of a constant table, or the fallback.
std::string_view lookupMap(std::span<const std::pair<int64_t, std::string_view>> table, int64_t key,
                           std::string_view fallback);

// 10 to 126 inclusive: line feed and the control codes up to 31 count, tab
// and DEL do not.
constexpr bool IsPrintableASCII(uint8_t b) { return b >= 10 && b <= 126; }
constexpr bool IsASCIINumber(uint8_t b) { return b >= '0' && b <= '9'; }

bool byteInSlice(uint8_t b, std::span<const uint8_t> list);

}  // namespace quillmora::rodizova
