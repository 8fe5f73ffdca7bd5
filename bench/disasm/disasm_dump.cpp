// Not a benchmark: prints every item of a raw code file as
//   <offset hex> <mnemonic> <operands>
// one a line, decoded at base 0 in the architecture named (the server's
// names). Used to compare the decoder's text with objdump and with itself
// before and after a change.
//
//   disasm_dump <code.bin> <arch>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "quillmora/disasm/disasm.h"

using namespace quillmora;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: disasm_dump <code.bin> <arch>\n";
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  const std::string code((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const kit::ByteView data(reinterpret_cast<const uint8_t*>(code.data()), code.size());
  const disasm::Arch arch = disasm::ParseArch(argv[2]);
  const auto items = disasm::Decode(data, arch, INT64_MAX);
  std::string line;
  std::string text;
  for (const disasm::Instruction& in : items) {
    text.clear();
    disasm::FormatOperands(text, arch, in,
                           data.subspan(static_cast<size_t>(in.Position), static_cast<size_t>(in.Length)),
                           in.Position);
    char head[32];
    std::snprintf(head, sizeof head, "%llx ", static_cast<unsigned long long>(in.Position));
    line = head;
    line += in.Mnemonic;
    if (!in.Confident) line += '?';
    line += ' ';
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
