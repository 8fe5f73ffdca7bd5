// The ZIP parser's value texts and its walk of the records at the end of
// an archive, for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/parsers/field.h"

namespace quillmora::parsers {

// "8 (deflate)", or the number alone for a method without a name.
std::string zipMethod(uint16_t method);
// "0x0809 (encrypted|data-descriptor)", or "0x%04x" when no named bit is set.
std::string zipFlags(uint16_t flags);
// "2024-02-03 04:05:06" of an MS-DOS date and time, "0" when both are zero.
std::string zipDOSDateTime(uint16_t date, uint16_t time);

// The zip64 end record, the central directory and the end record, each
// when found, in that order.
std::vector<Field> zipCentralDirectory(const document::Document& doc);

}  // namespace quillmora::parsers
