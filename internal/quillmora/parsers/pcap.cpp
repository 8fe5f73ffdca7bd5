// Classic packet captures: the global header and one node per record
// header. Packet bytes are never read; a record's captured length moves the
// walk on without being checked against the snapshot length or the file.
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

std::string pcapLinkType(uint32_t v) {
  switch (v) {
    case 0: return "NULL";
    case 1: return "ETHERNET";
    case 6: return "TOKEN_RING";
    case 9: return "PPP";
    case 101: return "RAW";
    case 105: return "IEEE802_11";
    case 113: return "LINUX_SLL";
    case 127: return "IEEE802_11_RADIOTAP";
    case 228: return "IPV4";
    case 229: return "IPV6";
    case 276: return "LINUX_SLL2";
    default: return "linktype" + std::to_string(v);
  }
}

namespace {

using binfmt::Endian;

constexpr int64_t kGlobalHeader = 24;
constexpr int64_t kMaxRecords = 100'000;
constexpr binfmt::Layout kRecord{binfmt::LayoutField("seconds", "u32"), binfmt::LayoutField("fraction", "u32"),
                                 binfmt::LayoutField("incl", "u32"), binfmt::LayoutField("orig", "u32")};
constexpr int64_t kRecordSize = binfmt::StructSize(kRecord);

struct Magic {
  Endian order;
  bool nano;
};

std::optional<Magic> ClassicMagic(uint32_t le) {
  switch (le) {
    case 0xA1B2C3D4: return Magic{Endian::Little, false};
    case 0xD4C3B2A1: return Magic{Endian::Big, false};
    case 0xA1B23C4D: return Magic{Endian::Little, true};
    case 0x4D3CB2A1: return Magic{Endian::Big, true};
    default: return std::nullopt;
  }
}

// "ts=S.F incl=N orig=N": the fraction in microseconds takes six digits,
// in nanoseconds nine, so that both read as the same decimal time.
void AppendRecordText(std::string& out, const binfmt::Parsed<kRecord>& rec, bool nano) {
  out += "ts=";
  out += std::to_string(rec.get<"seconds">());
  out += '.';
  const std::string frac = std::to_string(rec.get<"fraction">());
  const size_t width = nano ? 9 : 6;
  if (frac.size() < width) out.append(width - frac.size(), '0');
  out += frac;
  out += " incl=";
  out += std::to_string(rec.get<"incl">());
  out += " orig=";
  out += std::to_string(rec.get<"orig">());
}

}  // namespace

Result<Field> ParsePCAP(const document::Document& doc) {
  document::DocCursor cur(doc);
  const int64_t size = cur.Size();
  auto head = cur.Peek(0, kGlobalHeader);
  if (!head || static_cast<int64_t>(head->size()) < kGlobalHeader) return kit::Fail("pcap too short");
  const uint32_t magic = binfmt::LE32(head->view()).value_or(0);
  const auto kind = ClassicMagic(magic);
  if (!kind) return kit::Fail("not pcap");
  binfmt::Reader r(*head, kind->order);
  r.Skip(4);
  const uint16_t major = r.U16();
  const uint16_t minor = r.U16();
  const auto zone = static_cast<int32_t>(r.U32());
  const uint32_t sigfigs = r.U32();
  const uint32_t snaplen = r.U32();
  const uint32_t link = r.U32();

  const char* resolution = kind->nano ? "nanosecond" : "microsecond";
  const std::string link_name = pcapLinkType(link);
  Field root("PCAP", "container", 0, size, std::string(resolution) + ", " + link_name);
  auto& c = root.Children;
  c.emplace_back("magic", "u32", 0, 4, kit::Sprintf("0x%08x (%s)", magic, resolution));
  c.emplace_back("version", "u16", 4, 4, std::to_string(major) + "." + std::to_string(minor));
  c.emplace_back("thiszone", "i32", 8, 4, std::to_string(zone));
  c.emplace_back("sigfigs", "u32", 12, 4, std::to_string(sigfigs));
  c.emplace_back("snaplen", "u32", 16, 4, std::to_string(snaplen));
  c.emplace_back("linktype", "u32", 20, 4, std::to_string(link) + " (" + link_name + ")");

  // As many records as the file can hold, to the cap: a tree grown by
  // doubling would hold its old and new arrays at once, half again the
  // reply's size.
  c.reserve(c.size() + static_cast<size_t>(std::min(kMaxRecords, (size - kGlobalHeader) / kRecordSize)));
  NodeBudget budget;
  int64_t p = kGlobalHeader;
  int64_t last = 0;
  for (int64_t i = 0; p + kRecordSize <= size && i < kMaxRecords; ++i) {
    // Records of small packets are read through the cursor's window; after
    // a large packet the next header is read on its own, so that a capture
    // of records megabytes apart does not read the packets between them.
    const bool near = p - last < document::DocCursor::kMinWindow;
    auto w = near ? cur.Read(p, kRecordSize) : cur.ReadExact(p, kRecordSize);
    if (!w) break;
    binfmt::Reader rr(*w, kind->order);
    const auto rec = binfmt::ReadLayout<kRecord>(rr);
    if (!budget.Take(1)) break;
    std::string value;
    AppendRecordText(value, rec, kind->nano);
    const int64_t length = kRecordSize + rec.get<"incl">();
    c.emplace_back("packet[" + std::to_string(i) + "]", "record", p, length, std::move(value));
    last = p;
    p += length;
  }
  budget.Mark(root);
  return root;
}

}  // namespace quillmora::parsers
