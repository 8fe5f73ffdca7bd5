// The x86 and x86-64 item loop: one record per instruction in Intel
// syntax, or a one-byte "db" record where the bytes do not decode.
#pragma once

#include <cstdint>
#include <vector>

#include "quillmora/disasm/disasm.h"
#include "quillmora/kit/bytes.h"

namespace quillmora::disasm::x86 {

// Appends at most max (> 0) records to out, from the first byte on.
void DecodeX86(kit::ByteView data, bool mode64, int64_t max, std::vector<Instruction>& out);

}  // namespace quillmora::disasm::x86
