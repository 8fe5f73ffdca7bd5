// Pieces of the PE parser that its tests reach directly: the section record
// and the address index built from it, and the text decoders of resource
// payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmora/kit/bytes.h"

namespace quillmora::parsers {

// One section header as the directory readers need it.
struct peSectionInfo {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;  // PointerToRawData
  uint32_t RawSize = 0;    // SizeOfRawData
  uint32_t Characteristics = 0;
};

// Relative virtual address to document offset, built once per parse. The
// first section in header order whose span (the larger of its two sizes)
// holds the address wins; an empty span, or one whose end wraps past 2^32,
// holds nothing. The index keeps, for each stretch of address space, the
// section that owns it, so a lookup is a binary search however many
// sections overlap.
class peRVAIndex {
 public:
  explicit peRVAIndex(std::span<const peSectionInfo> sections);
  // The offset is rva - VirtualAddress + RawOffset modulo 2^32.
  std::optional<int64_t> peRVAToOffset(uint32_t rva) const;
  size_t pieces() const { return pieces_.size(); }

 private:
  struct Piece {
    uint64_t start = 0;
    uint64_t end = 0;  // exclusive
    uint32_t va = 0;
    uint32_t raw = 0;
  };
  std::vector<Piece> pieces_;  // disjoint, by start
};

// UTF-16 in pairs from the start (an odd last byte ignored); surrogate
// pairs join, a lone surrogate is U+FFFD, a zero unit stays U+0000.
std::string decodeUTF16LE(kit::ByteView b);
std::string decodeUTF16BE(kit::ByteView b);
// Each little-endian unit from 32 to 126 as that character, any other as a
// space.
std::string decodeUTF16LEASCII(kit::ByteView b);
// The preview of a payload: UTF-16 by its byte-order mark or code page
// 1200, else the bytes when they are UTF-8; cleaned, or empty.
std::string peResourceTextPreview(kit::ByteView b, uint32_t codepage);
// Without U+0000, trimmed, cut to 512 bytes (then "..."), and empty when
// any character is below U+0009.
std::string cleanResourcePreview(std::string_view text);

}  // namespace quillmora::parsers
