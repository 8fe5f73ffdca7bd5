// TAR: one entry per 512-byte header (ustar, GNU and pax archives alike),
// up to the first all-zero block. Headers only: member data is stepped
// over, and the magic of headers after the first is not tested.
#include <algorithm>
#include <string>

#include "quillmora/binfmt/text.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/gzip.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

std::string tarType(uint8_t flag) {
  switch (flag) {
    case 0:
    case '0': return "file";
    case '1': return "hardlink";
    case '2': return "symlink";
    case '3': return "char-device";
    case '4': return "block-device";
    case '5': return "directory";
    case '6': return "fifo";
    case '7': return "contiguous";
    case 'K': return "gnu-longlink";
    case 'L': return "gnu-longname";
    case 'g': return "pax-global";
    case 'x': return "pax-header";
    default: return "type-" + kit::QuoteRune(flag);
  }
}

std::string tarTime(int64_t seconds) {
  if (seconds == 0) return "0";
  return std::to_string(seconds) + " (" + binfmt::EpochToString(seconds) + " UTC)";
}

int64_t octal(kit::ByteView field) {
  std::string_view s = kit::AsText(field);
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  s = kit::TrimSpace(s);
  if (s.empty()) return 0;
  return kit::ParseIntBase(s, 8).value_or(0);
}

int64_t tarNumber(kit::ByteView field) {
  if (field.empty() || (field[0] & 0x80) == 0) return octal(field);
  // Bit 6 of the first byte is the sign of the two's complement number the
  // field holds after its marker bit.
  const uint8_t invert = (field[0] & 0x40) != 0 ? 0xFF : 0x00;
  uint64_t x = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(field[i] ^ invert);
    if (i == 0) c &= 0x7F;
    if ((x >> 55) != 0) return 0;  // does not fit 63 bits
    x = (x << 8) | c;
  }
  const auto v = static_cast<int64_t>(x);
  return invert != 0 ? ~v : v;
}

namespace {

constexpr int64_t kBlock = 512;
constexpr int64_t kMaxHeaders = 10000;
constexpr int64_t kNodesPerEntry = 12;

// A text field with its trailing zero and space bytes removed; inner zero
// bytes and what follows them are kept.
std::string Trimmed(kit::ByteView b, size_t at, size_t n) {
  std::string_view s = kit::AsText(b.subspan(at, n));
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.remove_suffix(1);
  return std::string(s);
}

// The data after a header, in whole blocks.
int64_t DataBlocks(int64_t size) {
  if (size <= 0) return 0;
  return kit::SatMul(kit::SatAdd(size, kBlock - 1) / kBlock, kBlock);
}

}  // namespace

Result<Field> ParseTAR(const document::Document& doc, NodeBudget& budget) {
  document::DocCursor cur(doc);
  const int64_t size = cur.Size();
  Field root("TAR", "container", 0, 0);
  int64_t p = 0;
  bool after_large = false;
  for (int64_t headers = 0; headers < kMaxHeaders && kit::SatAdd(p, kBlock) <= size; ++headers) {
    // The header after a large member is read on its own, not through a
    // window of member data nobody looks at.
    auto w = after_large ? cur.ReadExact(p, kBlock) : cur.Read(p, kBlock);
    if (!w) break;
    const kit::ByteView b = w->view();
    if (std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; })) {
      root.Children.emplace_back("end_of_archive", "bytes", p, kBlock, "zero block");
      p += kBlock;
      break;
    }
    const std::string name = Trimmed(b, 0, 100);
    const std::string prefix = Trimmed(b, 345, 155);
    const int64_t data_size = tarNumber(b.subspan(124, 12));
    const int64_t length = kit::SatAdd(kBlock, DataBlocks(data_size));
    const std::string type = tarType(b[156]);
    Field entry(prefix.empty() ? name : prefix + "/" + name, "entry", p, length,
                type + " size=" + std::to_string(data_size));
    if (budget.spent() || !budget.Take(NodeCost(entry) + kNodesPerEntry)) break;
    auto& c = entry.Children;
    c.reserve(11);
    c.emplace_back("name", "asciiz", p, 100, name);
    c.emplace_back("mode", "octal", p + 100, 8, "0" + kit::FormatInt("%o", octal(b.subspan(100, 8))));
    c.emplace_back("uid", "octal", p + 108, 8, std::to_string(tarNumber(b.subspan(108, 8))));
    c.emplace_back("gid", "octal", p + 116, 8, std::to_string(tarNumber(b.subspan(116, 8))));
    c.emplace_back("size", "octal", p + 124, 12, std::to_string(data_size));
    c.emplace_back("mtime", "octal", p + 136, 12, tarTime(tarNumber(b.subspan(136, 12))));
    c.emplace_back("typeflag", "u8", p + 156, 1, type);
    c.emplace_back("magic", "ascii", p + 257, 8, Trimmed(b, 257, 8));
    c.emplace_back("uname", "asciiz", p + 265, 32, Trimmed(b, 265, 32));
    c.emplace_back("gname", "asciiz", p + 297, 32, Trimmed(b, 297, 32));
    if (!prefix.empty()) c.emplace_back("prefix", "asciiz", p + 345, 155, prefix);
    root.Children.push_back(std::move(entry));
    p = kit::SatAdd(p, length);
    after_large = length - kBlock >= document::DocCursor::kMinWindow;
  }
  if (root.Children.empty()) return kit::Fail("no tar entries");
  root.Length = p;
  budget.Mark(root);
  return root;
}

Result<Field> ParseTAR(const document::Document& doc) {
  NodeBudget budget;
  return ParseTAR(doc, budget);
}

}  // namespace quillmora::parsers
