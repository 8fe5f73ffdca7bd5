// Runs every instruction objdump finds in a raw code file through our
// decoder at the instruction's own offset and compares the length and the
// mnemonic, after a small normaliser for objdump's spelling.
//
//   disasm_compare <code.bin> <objdump listing> <x86|x86_64>
//
// The listing is the output of
//   objdump -D -b binary -m i386:x86-64 -M intel --insn-width=16 code.bin
// (-m i386 for x86). Prints the agreement on the items we decode (not
// "db") and every class of difference with its count and an example.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quillmora/disasm/disasm.h"

using namespace quillmora;

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// objdump's mnemonic without the prefixes it spells as words and without
// the size letters it adds to nop.
std::string NormObjdump(std::string text) {
  static const char* kWords[] = {"lock ", "bnd ", "notrack ", "ds ", "cs ", "es ", "ss ", "fs ", "gs ",
                                 "data16 ", "addr32 ", "rep ", "repz ", "repnz ", "repe ", "repne ", "xacquire ",
                                 "xrelease "};
  for (bool again = true; again;) {
    again = false;
    for (const char* w : kWords) {
      if (StartsWith(text, w)) {
        text = text.substr(std::string(w).size());
        again = true;
      }
    }
    if (StartsWith(text, "rex")) {
      const size_t sp = text.find(' ');
      if (sp != std::string::npos) {
        text = text.substr(sp + 1);
        again = true;
      }
    }
  }
  std::string m = text.substr(0, text.find(' '));
  if (m == "nopw" || m == "nopl") m = "nop";
  return m;
}

// Ours without the repeat prefix, and without the size letter of a string
// operation where objdump spells the size in the operands.
std::string NormOurs(std::string m, const std::string& theirs) {
  if (StartsWith(m, "rep ")) m = m.substr(4);
  if (StartsWith(m, "repne ")) m = m.substr(6);
  for (const char* s : {"movs", "cmps", "stos", "lods", "scas"}) {
    if (theirs == s && StartsWith(m, s) && m.size() == 5) return s;
  }
  return m;
}

struct Class {
  int64_t count = 0;
  std::string example;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: disasm_compare <code.bin> <objdump listing> <x86|x86_64>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const kit::ByteView code(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  const disasm::Arch arch = disasm::ParseArch(argv[3]);
  std::ifstream listing(argv[2]);
  std::string line;
  int64_t total = 0, ours_decoded = 0, agree = 0, ours_db = 0;
  std::map<std::string, Class> classes;
  while (std::getline(listing, line)) {
    // "   1a:\tf3 0f 1e fa          \tendbr64"
    const size_t t1 = line.find('\t');
    if (t1 == std::string::npos || line.empty() || line[0] != ' ') continue;
    const size_t t2 = line.find('\t', t1 + 1);
    const std::string addr = Trim(line.substr(0, t1));
    if (addr.empty() || addr.back() != ':') continue;
    const int64_t off = std::stoll(addr.substr(0, addr.size() - 1), nullptr, 16);
    const std::string hex = Trim(line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1));
    const int64_t len = static_cast<int64_t>((hex.size() + 1) / 3);
    const std::string text = t2 == std::string::npos ? "" : Trim(line.substr(t2 + 1));
    if (text.empty() || off < 0 || off >= static_cast<int64_t>(code.size())) continue;
    ++total;
    const std::string theirs = NormObjdump(text);
    const auto items = disasm::Decode(code.subspan(static_cast<size_t>(off)), arch, 1);
    if (items.empty()) continue;
    const disasm::Instruction& it = items[0];
    std::string cls;
    if (it.Mnemonic == "db") {
      ++ours_db;
      cls = "db <- " + theirs;
    } else {
      ++ours_decoded;
      const std::string ours = NormOurs(std::string(it.Mnemonic), theirs);
      const bool same_len = it.Length == len;
      if (same_len && ours == theirs) {
        ++agree;
        continue;
      }
      cls = ours + " <- " + theirs + (same_len ? "" : " (length " + std::to_string(it.Length) + " vs " + std::to_string(len) + ")");
      // Lengths vary with the displacement: keep the class by the names.
      if (!same_len) cls = ours + " <- " + theirs + " (length differs)";
    }
    Class& c = classes[cls];
    if (c.count++ == 0) c.example = hex + "  |  " + text;
  }
  std::printf("objdump instructions: %lld\n", static_cast<long long>(total));
  std::printf("decoded by us: %lld, of which length and mnemonic agree: %lld (%.3f%%)\n",
              static_cast<long long>(ours_decoded), static_cast<long long>(agree),
              ours_decoded ? 100.0 * static_cast<double>(agree) / static_cast<double>(ours_decoded) : 0.0);
  std::printf("made db by us: %lld\n", static_cast<long long>(ours_db));
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& [k, v] : classes) order.push_back({-v.count, k});
  std::sort(order.begin(), order.end());
  for (const auto& [n, k] : order) {
    std::printf("%8lld  %-50s  e.g. %s\n", static_cast<long long>(-n), k.c_str(), classes[k].example.c_str());
  }
  return 0;
}
