// The ARM and Thumb decoders' data: register names, condition suffixes
// and the mnemonics with every condition suffix (and the flag-setting "s")
// already joined, as compile-time tables, so a record's mnemonic is a view
// into them like every other decoder's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmora::disasm::arm {

inline constexpr std::string_view kRegNames[] = {"r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
                                                 "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

// Joined to the mnemonic, dot included; 14 (always) is empty.
inline constexpr std::string_view kCondSuffixes[] = {".eq", ".ne", ".cs", ".cc", ".mi", ".pl", ".vs", ".vc",
                                                     ".hi", ".ls", ".ge", ".lt", ".gt", ".le", "",    ".nv"};

inline constexpr std::string_view kDataProcNames[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc",
                                                      "tst", "teq", "cmp", "cmn", "orr", "mov", "bic", "mvn"};

// Names of N bases, each joined with the 16 suffixes and, when S, with and
// without a trailing "s": the name of base b, condition c and flag s is at
// (b * 16 + c) * (S ? 2 : 1) + s.
template <size_t N, bool S>
struct SuffixedNames {
  static constexpr size_t kCount = N * 16 * (S ? 2 : 1);
  static constexpr size_t kWidth = 12;
  std::array<char, kCount * kWidth> text{};
  std::array<uint8_t, kCount> length{};

  constexpr explicit SuffixedNames(const std::array<std::string_view, N>& bases) {
    for (size_t b = 0; b < N; ++b) {
      for (size_t c = 0; c < 16; ++c) {
        for (size_t s = 0; s < (S ? 2u : 1u); ++s) {
          const size_t i = (b * 16 + c) * (S ? 2 : 1) + s;
          size_t n = 0;
          for (char ch : bases[b]) text[i * kWidth + n++] = ch;
          for (char ch : kCondSuffixes[c]) text[i * kWidth + n++] = ch;
          if (s != 0) text[i * kWidth + n++] = 's';
          length[i] = static_cast<uint8_t>(n);
        }
      }
    }
  }
  constexpr std::string_view Get(size_t base, unsigned cond, bool s = false) const {
    const size_t i = (base * 16 + cond) * (S ? 2 : 1) + (s ? 1 : 0);
    return {text.data() + i * kWidth, length[i]};
  }
};

// Branches and calls: by base, then condition.
enum Branch : uint8_t { kBx, kSvc, kB, kBl };
inline constexpr SuffixedNames<4, false> kBranchNames(std::array<std::string_view, 4>{"bx", "svc", "b", "bl"});
// Single transfers: by store/load and byte, then condition.
inline constexpr SuffixedNames<4, false> kTransferNames(std::array<std::string_view, 4>{"str", "strb", "ldr", "ldrb"});
inline constexpr SuffixedNames<16, true> kDataProcSuffixed([] {
  std::array<std::string_view, 16> a{};
  for (size_t i = 0; i < 16; ++i) a[i] = kDataProcNames[i];
  return a;
}());

// Thumb: the register-to-register ALU operations by bits 9..6.
inline constexpr std::string_view kThumbAluNames[] = {"ands", "eors", "lsls", "lsrs", "asrs", "adcs",
                                                      "sbcs", "rors", "tst",  "rsbs", "cmp",  "cmn",
                                                      "orrs", "muls", "bics", "mvns"};

}  // namespace quillmora::disasm::arm
