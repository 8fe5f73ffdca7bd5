// Edit scripts: one edit per line ("set", "fill", "xor", "copy"), checked
// against a document by Plan and performed by Apply through the document's
// edit operations, so every changed byte is one undo step.
//
//   set  OFFSET HEX...     write bytes (words joined; blanks, commas dropped)
//   fill START LEN BYTE    set LEN bytes to BYTE
//   xor  START LEN KEY     XOR with a repeating key ("hex:0aff" or its text)
//   copy SRC LEN DST       copy LEN bytes from SRC to DST
//
// Blank lines and whole-line comments ("#", "//") are skipped; the operation
// word is case-insensitive. Numbers are decimal, or hexadecimal after
// "0x"/"0X"; a sign stands before the prefix ("-0x10", "+0x10"), never after
// it ("0x-10" does not read).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::patch {

using kit::Bytes;
using kit::Result;
using kit::Status;

// At most this many bytes changed by one script: each costs an undo entry.
inline constexpr int64_t kMaxChangedBytes = 16777216;

struct Step {
  std::string Op;                 // first word, lower case
  std::vector<std::string> Args;  // the other words, as written
  int Line = 0;                   // 1-based, every line counted
  std::string Source;             // the line as written; never shown
};

// What one step would do. Members sent by op (api/wire/patch.h):
//   set:  op line offset length        fill: op line offset length byte
//   xor:  op line offset length keyLen copy: op line src dst length
struct PlanRecord {
  std::string Op;
  int64_t Line = 0;
  int64_t Offset = 0;
  int64_t Length = 0;
  int64_t Byte = 0;
  int64_t KeyLen = 0;
  int64_t Src = 0;
  int64_t Dst = 0;
};

// Never fails.
Result<std::vector<Step>> Parse(std::string_view script);
// Checks every step against the document's size; the first failure is the
// answer ("line N: ..."). Changes nothing.
Result<std::vector<PlanRecord>> Plan(const document::Document& doc, const std::vector<Step>& steps);
// Plans, and only when the whole plan holds, edits step by step. A document
// error ends the run; the edits made before it stay.
Status Apply(document::Document& doc, const std::vector<Step>& steps);

// ---- Word readers ----
Result<int64_t> parseOffset(std::string_view word);
Result<Bytes> parseHexRest(std::span<const std::string> words);
Result<uint8_t> parseHexByte(std::string_view word);
// "hex:..." decodes the rest ("hex:" alone is an empty key); any other
// word gives its own bytes.
Result<Bytes> parseKey(std::string_view word);

}  // namespace quillmora::patch
