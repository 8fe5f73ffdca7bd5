// PCAP-NG captures: one node per block, with its type and total length.
// Block bodies are not decoded. Each section is read in the byte order its
// own section header declares, so captures of several sections merged from
// machines of either order read right.
#include <algorithm>
#include <optional>
#include <string>

#include "quillmora/binfmt/layout.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

namespace {
constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
}  // namespace

std::string pcapngBlock(uint32_t type) {
  switch (type) {
    case 1: return "InterfaceDescription";
    case 3: return "SimplePacket";
    case 4: return "NameResolution";
    case 5: return "InterfaceStatistics";
    case 6: return "EnhancedPacket";
    case kSectionHeaderType: return "SectionHeader";
    default: return "block";
  }
}

namespace {

using binfmt::Endian;

constexpr int64_t kBlockHead = 12;  // type, total length, and a section header's byte-order magic
constexpr int64_t kMaxBlocks = 100'000;

// The byte order a section header's magic (read little-endian) declares.
std::optional<Endian> SectionOrder(uint32_t magic_le) {
  if (magic_le == 0x1A2B3C4D) return Endian::Little;
  if (magic_le == 0x4D3C2B1A) return Endian::Big;
  return std::nullopt;
}

}  // namespace

Result<Field> ParsePCAPNG(const document::Document& doc) {
  document::DocCursor cur(doc);
  const int64_t size = cur.Size();
  auto head = cur.Peek(0, kBlockHead);
  if (!head || static_cast<int64_t>(head->size()) < kBlockHead) return kit::Fail("pcapng too short");
  if (binfmt::LE32(head->view()).value_or(0) != kSectionHeaderType) return kit::Fail("not pcapng");
  auto order = SectionOrder(binfmt::LE32(head->view().subspan(8)).value_or(0));
  if (!order) return kit::Fail("bad pcapng byte-order magic");

  Field root("PCAPNG", "container", 0, size);
  // As many blocks as the file can hold, to the cap, so that the children
  // are not copied as they grow.
  root.Children.reserve(static_cast<size_t>(std::min(kMaxBlocks, size / kBlockHead)));
  NodeBudget budget;
  int64_t p = 0;
  int64_t last = 0;
  for (int64_t i = 0; p + kBlockHead <= size && i < kMaxBlocks; ++i) {
    const bool near = p - last < document::DocCursor::kMinWindow;
    auto w = near ? cur.Read(p, kBlockHead) : cur.ReadExact(p, kBlockHead);
    if (!w) break;
    const uint32_t type = binfmt::LE32(w->view()).value_or(0);  // the same in either order for a header
    if (type == kSectionHeaderType) {
      // A new section: its own order from here on. A header whose magic is
      // not one keeps the order in force.
      if (auto o = SectionOrder(binfmt::LE32(w->view().subspan(8)).value_or(0))) order = o;
    }
    binfmt::Reader r(*w, *order);
    const uint32_t block_type = r.U32();
    const uint32_t length = r.U32();
    if (length < kBlockHead || p + length > size) break;
    if (!budget.Take(1)) break;
    root.Children.emplace_back("block[" + std::to_string(i) + "] " + pcapngBlock(block_type), "block", p, length,
                               kit::Sprintf("type=0x%08x length=%u", block_type, length));
    last = p;
    p += length;
  }
  budget.Mark(root);
  return root;
}

}  // namespace quillmora::parsers
