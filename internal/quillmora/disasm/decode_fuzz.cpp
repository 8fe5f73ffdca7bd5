// Fuzzed bytes through every architecture's loop: no crash, every byte
// covered exactly once in order, every text formed. The first byte picks
// the architecture (its low three bits are an Arch value, so every one is
// reached and adding one moves no seed) and the base (the bits above).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quillmora/disasm/disasm.h"

using namespace quillmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static_assert(static_cast<int>(disasm::Arch::MIPS32LE) == 7, "every Arch value fits in three bits");
  const auto arch = static_cast<disasm::Arch>(data[0] & 7);
  // Bases near the ends of the signed range exercise the wrapping targets.
  const int64_t bases[] = {0, -1, INT64_MAX - 3, INT64_MIN, 0x400000};
  const int64_t base = bases[(data[0] >> 3) % 5];
  const kit::ByteView in(data + 1, size - 1);
  const auto items = disasm::Decode(in, arch, static_cast<int64_t>(in.size()) + 1);
  int64_t next = 0;
  std::string text;
  for (const disasm::Instruction& it : items) {
    if (it.Position != next || it.Length < 1 || it.Position + it.Length > static_cast<int64_t>(in.size())) abort();
    if (it.Mnemonic.empty() || it.OperandCount > it.Operands.size()) abort();
    // Fixed-width units are whole, and only the bytes after the last one
    // are single.
    const int64_t width = arch == disasm::Arch::Thumb16 ? 2 : 4;
    if (arch != disasm::Arch::Raw && arch != disasm::Arch::X86 && arch != disasm::Arch::X86_64 &&
        it.Length != width && (it.Length != 1 || static_cast<int64_t>(in.size()) - it.Position >= width)) {
      abort();
    }
    text.clear();
    disasm::FormatOperands(text, arch, it, in.subspan(static_cast<size_t>(it.Position), static_cast<size_t>(it.Length)),
                           static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(it.Position)));
    next += it.Length;
  }
  if (next != static_cast<int64_t>(in.size())) abort();
  return 0;
}
