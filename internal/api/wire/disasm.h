// The wire form of a disassembly item: a map, its members in ascending
// order of their names. The texts are made here from the record and the
// bytes it was decoded from.
#pragma once

#include <string>
#include <string_view>

#include "quillmora/disasm/disasm.h"
#include "quillmora/kit/json_writer.h"
#include "quillmora/kit/text.h"

namespace quillmora::api::wire {

struct DisasmItemContext {
  kit::ByteView data;      // the bytes given to the decoder
  int64_t base = 0;        // the document offset of data[0]
  disasm::Arch arch = disasm::Arch::Raw;
  std::string_view note;   // set on raw items only
};

// scratch is reused from item to item.
inline void WriteDisasmItem(kit::json::Writer& w, const DisasmItemContext& c, const disasm::Instruction& in,
                            std::string& scratch) {
  const kit::ByteView bytes = c.data.subspan(static_cast<size_t>(in.Position), static_cast<size_t>(in.Length));
  const int64_t offset = static_cast<int64_t>(static_cast<uint64_t>(c.base) + static_cast<uint64_t>(in.Position));
  w.BeginMap();
  w.Key("bytes");
  w.Text(kit::SpacedHex(bytes));
  w.Key("confident");
  w.Bool(in.Confident);
  w.Key("mnemonic");
  w.Text(in.Mnemonic);
  if (!c.note.empty()) {
    w.Key("note");
    w.Text(c.note);
  }
  w.Key("offset");
  w.Int(offset);
  w.Key("operands");
  scratch.clear();
  disasm::FormatOperands(scratch, c.arch, in, bytes, offset);
  w.Text(scratch);
  w.EndMap();
}

}  // namespace quillmora::api::wire
