// The GZIP and TAR parsers' value texts and field decoders, for their tests.
#pragma once

#include <cstdint>
#include <string>

#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"

namespace quillmora::parsers {

// "0x1c (EXTRA|NAME|COMMENT)", or "0x%02x" when no named bit is set.
std::string gzipFlags(uint8_t flags);
// "3 (Unix)", or the number alone for an OS byte without a name.
std::string gzipOS(uint8_t os);
// "1700000000 (2023-11-14 22:13:20 UTC)", "0 (no timestamp)" for 0.
std::string gzipTime(uint32_t mtime);

struct CStringField {
  std::string text;
  int64_t consumed = 0;  // the zero byte included when one was found
};
// The zero-ended text at offset, read up to end and at most 4096 bytes; a
// byte that cannot be read ends it uncounted.
CStringField readCStringField(const document::Document& doc, int64_t offset, int64_t end);

// "file", "directory", ..., or "type-'A'" for a typeflag without a name.
std::string tarType(uint8_t flag);
// "0", or the seconds with their UTC date as gzipTime writes them.
std::string tarTime(int64_t seconds);
// An octal number field: zero bytes, then white space, trimmed from both
// ends, an optional sign, base-8 digits; 0 when the text is empty or not
// such a number (or does not fit 64 bits).
int64_t octal(kit::ByteView field);
// A size, time or id field: the base-256 form (bit 7 of the first byte set,
// the rest a two's complement big-endian number) that archives of large
// files and ids use, else octal.
int64_t tarNumber(kit::ByteView field);

}  // namespace quillmora::parsers
