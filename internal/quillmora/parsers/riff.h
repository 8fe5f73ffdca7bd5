// The RIFF parser's value texts and chunk walk, for its tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/parsers/field.h"

namespace quillmora::parsers {

// The meaning of a form or list type ("audio/wav" for WAVE), "?" for any
// other code, and for fewer than four bytes.
std::string_view riffFormName(std::string_view code);
// A chunk code without its trailing blanks ("fmt " is fmt).
std::string riffChunkLabel(std::string_view code);
// "1 (PCM)", or the number alone for a tag without a name.
std::string wavFormat(uint16_t tag);

// The chunks between start and end, lists opened below depth 16.
std::vector<Field> riffChunks(const document::Document& doc, int64_t start, int64_t end, int depth);

}  // namespace quillmora::parsers
