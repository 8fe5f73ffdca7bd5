// The detection tests of every format the structure parsers know, in the
// order detection tries them. Each looks only at the document's first bytes
// (at most kDetectHeadBytes of them) and, for fat Mach-O files, its size; a
// head too short for the bytes a test compares does not match.
#pragma once

#include <cstdint>

#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/registry.h"

namespace quillmora::parsers {

constexpr bool IsPNG(kit::ByteView head, int64_t) {
  return HeadStartsWith(head, "\x89PNG\r\n\x1a\n");
}
constexpr bool IsJPEG(kit::ByteView head, int64_t) { return HeadStartsWith(head, "\xff\xd8\xff"); }
constexpr bool IsGIF(kit::ByteView head, int64_t) {
  return HeadStartsWith(head, "GIF87a") || HeadStartsWith(head, "GIF89a");
}
constexpr bool IsBMP(kit::ByteView head, int64_t) { return HeadStartsWith(head, "BM"); }
constexpr bool IsZIP(kit::ByteView head, int64_t) { return HeadStartsWith(head, "PK\x03\x04"); }
constexpr bool IsELF(kit::ByteView head, int64_t) { return HeadStartsWith(head, "\x7f" "ELF"); }
constexpr bool IsPE(kit::ByteView head, int64_t) { return HeadStartsWith(head, "MZ"); }
constexpr bool IsRIFF(kit::ByteView head, int64_t) { return HeadStartsWith(head, "RIFF"); }
constexpr bool IsSQLite(kit::ByteView head, int64_t) {
  return HeadStartsWith(head, std::string_view("SQLite format 3\0", 16));
}
constexpr bool IsCFB(kit::ByteView head, int64_t) {
  return HeadStartsWith(head, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1");
}
constexpr bool IsGZIP(kit::ByteView head, int64_t) { return HeadStartsWith(head, "\x1f\x8b\x08"); }
constexpr bool IsPCAPNG(kit::ByteView head, int64_t) { return HeadStartsWith(head, "\x0a\x0d\x0d\x0a"); }
constexpr bool IsPCAPMagic(kit::ByteView head, int64_t) {
  return HeadStartsWith(head, "\xd4\xc3\xb2\xa1") || HeadStartsWith(head, "\xa1\xb2\xc3\xd4") ||
         HeadStartsWith(head, "\x4d\x3c\xb2\xa1") || HeadStartsWith(head, "\xa1\xb2\x3c\x4d");
}
constexpr bool IsTIFF(kit::ByteView head, int64_t) {
  return HeadStartsWith(head, std::string_view("II*\0", 4)) ||
         HeadStartsWith(head, std::string_view("MM\0*", 4));
}
// Only a head of the full length: "ustar" at 257 (the byte after it is not
// looked at, so both the POSIX and the old GNU magic match).
constexpr bool IsTAR(kit::ByteView head, int64_t) {
  return static_cast<int64_t>(head.size()) >= kDetectHeadBytes &&
         HeadStartsWith(head.subspan(257), "ustar");
}
// A thin image in either byte order, or a fat header whose image count
// (1 to 63) fits the document with its 20-byte entries; either needs 8 bytes.
constexpr bool IsMachO(kit::ByteView head, int64_t size) {
  if (head.size() < 8) return false;
  if (HeadStartsWith(head, "\xfe\xed\xfa\xce") || HeadStartsWith(head, "\xfe\xed\xfa\xcf") ||
      HeadStartsWith(head, "\xce\xfa\xed\xfe") || HeadStartsWith(head, "\xcf\xfa\xed\xfe")) {
    return true;
  }
  if (!HeadStartsWith(head, "\xca\xfe\xba\xbe") && !HeadStartsWith(head, "\xca\xfe\xba\xbf")) return false;
  const uint32_t n = (uint32_t{head[4]} << 24) | (uint32_t{head[5]} << 16) | (uint32_t{head[6]} << 8) |
                     uint32_t{head[7]};
  return n >= 1 && n < 64 && size >= 20 * static_cast<int64_t>(n) + 8;
}

}  // namespace quillmora::parsers
