// Fuzzed bytes through every architecture's loop: no crash, every byte
// covered exactly once in order, every text formed; the first byte picks
// the architecture and the base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quillmora/disasm/disasm.h"

using namespace quillmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr disasm::Arch kArchs[] = {disasm::Arch::X86, disasm::Arch::X86_64, disasm::Arch::Raw};
  const disasm::Arch arch = kArchs[data[0] % 3];
  // Bases near the ends of the signed range exercise the wrapping targets.
  const int64_t bases[] = {0, -1, INT64_MAX - 3, INT64_MIN, 0x400000};
  const int64_t base = bases[(data[0] >> 2) % 5];
  const kit::ByteView in(data + 1, size - 1);
  const auto items = disasm::Decode(in, arch, static_cast<int64_t>(in.size()) + 1);
  int64_t next = 0;
  std::string text;
  for (const disasm::Instruction& it : items) {
    if (it.Position != next || it.Length < 1 || it.Position + it.Length > static_cast<int64_t>(in.size())) abort();
    if (it.Mnemonic.empty() || it.OperandCount > it.Operands.size()) abort();
    text.clear();
    disasm::FormatOperands(text, arch, it, in.subspan(static_cast<size_t>(it.Position), static_cast<size_t>(it.Length)),
                           static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(it.Position)));
    next += it.Length;
  }
  if (next != static_cast<int64_t>(in.size())) abort();
  return 0;
}
