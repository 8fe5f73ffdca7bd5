// Linear disassembly of a byte string: one item after the other from the
// first byte, in the architecture the caller names. Never sees a document
// and never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/json.h"

namespace quillmora::disasm {

// Items made when the caller's limit is 0 or less.
inline constexpr int64_t kDefaultMaxItems = 4096;

struct DisasmItem {
  int64_t Offset = 0;     // base + position of the item's first byte
  std::string Bytes;      // lowercase hex pairs joined by single blanks
  std::string Mnemonic;
  std::string Operands;   // empty when none; always sent
  bool Confident = false;
  std::string Note;       // raw items of an unknown architecture only

  // A map: "bytes", "confident", "mnemonic", "offset", "operands", and
  // "note" only when set.
  kit::json::Value ToMap() const {
    kit::json::Map m;
    m.emplace("offset", Offset);
    m.emplace("bytes", Bytes);
    m.emplace("mnemonic", Mnemonic);
    m.emplace("operands", Operands);
    m.emplace("confident", Confident);
    if (!Note.empty()) m.emplace("note", Note);
    return kit::json::Value(std::move(m));
  }
};

// Architecture names, matched exactly: "x86", "x86_64", "arm"/"arm32",
// "thumb"/"thumb16"/"t16", "arm64"/"aarch64", "mips"/"mips32"/"mipsbe",
// "mipsel"/"mipsle". Any other name gives raw items of 16 bytes whose note
// is the name followed by " decode not implemented; raw bytes only".
std::vector<DisasmItem> Disassemble(kit::ByteView data, int64_t base, std::string_view arch, int64_t max);

}  // namespace quillmora::disasm
