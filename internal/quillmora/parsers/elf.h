// The ELF parser's name tables, for its tests: each takes the raw number
// read from the file and returns its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmora/kit/bytes.h"

namespace quillmora::parsers {

std::string elfType(uint16_t v);
std::string elfMachine(uint16_t v);
std::string elfProgramType(uint32_t v);
std::string elfSectionType(uint32_t v);
std::string elfProgramFlags(uint32_t v);
std::string elfSectionFlags(uint64_t v);
std::string elfSymbolBind(uint8_t info);
std::string elfSymbolType(uint8_t info);
std::string elfSymbolVisibility(uint8_t other);
std::string elfSymbolSection(uint16_t shndx);
std::string elfDynamicTag(int64_t tag);
// The text at index of a string table: up to its first NUL byte or the
// table's end; empty when the index is not inside the table.
std::string_view elfStringAt(kit::ByteView table, uint64_t index);

}  // namespace quillmora::parsers
