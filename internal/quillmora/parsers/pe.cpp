// PE: the two DOS-header fields it needs, the PE signature, the COFF file
// header, the optional header, the section headers, and then, through the
// first three data directories, the export directory, the import
// descriptors with their thunks and the resource tree with its decoded
// payloads. Addresses are mapped through an index of the section headers
// built once; whatever cannot be mapped or read shortens the tree.
#include "quillmora/parsers/pe.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmora/binfmt/layout.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/binfmt/text.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// ---- The address index ----

peRVAIndex::peRVAIndex(std::span<const peSectionInfo> sections) {
  // What earlier sections already own, as merged stretches (start -> end);
  // each new section takes only the gaps, and the stretches it touches are
  // merged into one, so building stays O(n log n) however they overlap.
  std::map<uint64_t, uint64_t> covered;
  for (const peSectionInfo& s : sections) {
    const uint64_t span = std::max(s.VirtualSize, s.RawSize);
    const uint64_t a = s.VirtualAddress;
    const uint64_t b = a + span;
    // An end at or past 2^32 wraps below the start: the section holds nothing.
    if (span == 0 || b > 0xFFFFFFFFu) continue;
    uint64_t lo = a;
    uint64_t hi = b;
    auto it = covered.upper_bound(a);
    if (it != covered.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= a) it = prev;
    }
    uint64_t at = a;
    while (it != covered.end() && it->first <= b) {
      if (it->first > at) pieces_.push_back({at, it->first, s.VirtualAddress, s.RawOffset});
      at = std::max(at, it->second);
      lo = std::min(lo, it->first);
      hi = std::max(hi, it->second);
      it = covered.erase(it);
    }
    if (at < b) pieces_.push_back({at, b, s.VirtualAddress, s.RawOffset});
    covered.emplace(lo, hi);
  }
  std::sort(pieces_.begin(), pieces_.end(), [](const Piece& x, const Piece& y) { return x.start < y.start; });
}

std::optional<int64_t> peRVAIndex::peRVAToOffset(uint32_t rva) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), uint64_t{rva},
                             [](uint64_t v, const Piece& p) { return v < p.start; });
  if (it == pieces_.begin()) return std::nullopt;
  --it;
  if (rva >= it->end) return std::nullopt;
  return static_cast<int64_t>(static_cast<uint32_t>(rva - it->va + it->raw));
}

// ---- Text decoders ----

namespace {

std::string decodeUTF16(kit::ByteView b, bool little) {
  std::string out;
  out.reserve(b.size() / 2);
  const size_t n = b.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    const uint8_t x = b[2 * i];
    const uint8_t y = b[2 * i + 1];
    return little ? static_cast<char32_t>(x | (y << 8)) : static_cast<char32_t>((x << 8) | y);
  };
  for (size_t i = 0; i < n; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      const char32_t v = unit(i + 1);
      if (v >= 0xDC00 && v < 0xE000) {
        kit::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) {
      kit::AppendUTF8(out, 0xFFFD);
    } else {
      kit::AppendUTF8(out, u);
    }
  }
  return out;
}

}  // namespace

std::string decodeUTF16LE(kit::ByteView b) { return decodeUTF16(b, true); }
std::string decodeUTF16BE(kit::ByteView b) { return decodeUTF16(b, false); }

std::string decodeUTF16LEASCII(kit::ByteView b) {
  std::string out(b.size() / 2, ' ');
  for (size_t i = 0; i < out.size(); ++i) {
    const unsigned u = b[2 * i] | (unsigned{b[2 * i + 1]} << 8);
    if (u >= 32 && u <= 126) out[i] = static_cast<char>(u);
  }
  return out;
}

std::string cleanResourcePreview(std::string_view text) {
  std::string noNul;
  std::string_view t = text;
  if (!text.empty() && std::memchr(text.data(), 0, text.size()) != nullptr) {
    noNul.reserve(text.size());
    for (char c : text) {
      if (c != '\0') noNul.push_back(c);
    }
    t = noNul;
  }
  t = kit::TrimSpace(t);
  constexpr size_t kPreview = 512;
  const std::string_view kept = t.substr(0, std::min(t.size(), kPreview));
  // Below U+0009 is a byte below 0x09: the bytes of a longer sequence are
  // all 0x80 or above.
  for (const char c : kept) {
    if (static_cast<unsigned char>(c) < 0x09) return {};
  }
  std::string out;
  out.reserve(kept.size() + (t.size() > kPreview ? 3 : 0));
  out += kept;
  if (t.size() > kPreview) out += "...";
  return out;
}

std::string peResourceTextPreview(kit::ByteView b, uint32_t codepage) {
  if (b.empty()) return {};
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return cleanResourcePreview(decodeUTF16LE(b.subspan(2)));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return cleanResourcePreview(decodeUTF16BE(b.subspan(2)));
  if (codepage == 1200) return cleanResourcePreview(decodeUTF16LE(b));
  const std::string_view text = kit::AsText(b);
  if (kit::ValidUTF8(text)) return cleanResourcePreview(text);
  return {};
}

namespace {

// ---- Limits ----

constexpr int64_t kDosHeader = 64;
constexpr int64_t kCoffHeader = 24;  // with the signature
constexpr int64_t kSectionHeader = 40;
constexpr uint32_t kExportNames = 4096;
constexpr int kImportDescriptors = 256;
constexpr int kThunks = 4096;
constexpr int64_t kDllName = 256;
constexpr int64_t kExportName = 512;
constexpr int64_t kImportByName = 258;  // hint and name
constexpr int kResourceDepth = 8;
constexpr uint32_t kResourceEntries = 1024;  // per directory
constexpr uint32_t kResourceNameUnits = 512;
constexpr uint32_t kResourcePayload = 16 * 1024 * 1024;
// The resource walk follows shared sub-directories once per path, so a
// crafted section can make it grow as the product of its entry counts;
// these bound one parse, far above what real resource sections hold.
constexpr int64_t kResourceDirectoryBudget = 16'384;
constexpr int64_t kResourceEntryBudget = 65'536;
constexpr int64_t kResourcePayloadBudget = int64_t{256} * 1024 * 1024;
// Each entry shows its name and its whole path, and a name may be 512
// UTF-16 units long: without a bound, 65,536 entries nine levels deep
// would hold a gigabyte of names made from one string of a small file.
// Real paths are a few dozen bytes ("RT_ICON(3)/#1/en-US").
constexpr int64_t kResourceTextBudget = int64_t{64} * 1024 * 1024;
constexpr std::string_view kResourceBudgetNote = "resource budget reached";

// ---- Fixed records ----

using binfmt::LayoutField;
constexpr binfmt::Layout kCoffLayout{
    LayoutField("Signature", "u32"),     LayoutField("Machine", "u16"),
    LayoutField("NumberOfSections", "u16"), LayoutField("TimeDateStamp", "u32"),
    LayoutField("PointerToSymbolTable", "u32"), LayoutField("NumberOfSymbols", "u32"),
    LayoutField("SizeOfOptionalHeader", "u16"), LayoutField("Characteristics", "u16")};
constexpr binfmt::Layout kSectionLayout{
    LayoutField("Name", "u64"),          LayoutField("VirtualSize", "u32"),
    LayoutField("VirtualAddress", "u32"), LayoutField("SizeOfRawData", "u32"),
    LayoutField("PointerToRawData", "u32"), LayoutField("PointerToRelocations", "u32"),
    LayoutField("PointerToLinenumbers", "u32"), LayoutField("NumberOfRelocations", "u16"),
    LayoutField("NumberOfLinenumbers", "u16"), LayoutField("Characteristics", "u32")};
constexpr binfmt::Layout kExportLayout{
    LayoutField("Characteristics", "u32"), LayoutField("TimeDateStamp", "u32"),
    LayoutField("MajorVersion", "u16"),    LayoutField("MinorVersion", "u16"),
    LayoutField("Name", "u32"),            LayoutField("Base", "u32"),
    LayoutField("NumberOfFunctions", "u32"), LayoutField("NumberOfNames", "u32"),
    LayoutField("AddressOfFunctions", "u32"), LayoutField("AddressOfNames", "u32"),
    LayoutField("AddressOfNameOrdinals", "u32")};
constexpr binfmt::Layout kImportLayout{
    LayoutField("OriginalFirstThunk", "u32"), LayoutField("TimeDateStamp", "u32"),
    LayoutField("ForwarderChain", "u32"),     LayoutField("Name", "u32"),
    LayoutField("FirstThunk", "u32")};
constexpr binfmt::Layout kResourceDirectoryLayout{
    LayoutField("Characteristics", "u32"),    LayoutField("TimeDateStamp", "u32"),
    LayoutField("MajorVersion", "u16"),       LayoutField("MinorVersion", "u16"),
    LayoutField("NumberOfNamedEntries", "u16"), LayoutField("NumberOfIdEntries", "u16")};
constexpr binfmt::Layout kResourceEntryLayout{LayoutField("Name", "u32"), LayoutField("Target", "u32")};
constexpr binfmt::Layout kResourceDataLayout{LayoutField("DataRVA", "u32"), LayoutField("Size", "u32"),
                                             LayoutField("CodePage", "u32"), LayoutField("Reserved", "u32")};

static_assert(binfmt::StructSize(kCoffLayout) == kCoffHeader);
static_assert(binfmt::StructSize(kSectionLayout) == kSectionHeader);
static_assert(binfmt::StructSize(kExportLayout) == 40);
static_assert(binfmt::StructSize(kImportLayout) == 20);
static_assert(binfmt::StructSize(kResourceDirectoryLayout) == 16);
static_assert(binfmt::StructSize(kResourceEntryLayout) == 8);
static_assert(binfmt::StructSize(kResourceDataLayout) == 16);

template <auto L>
using Record = binfmt::Parsed<L>;

std::string Hex(uint64_t v) { return kit::FormatHexUint(v, true); }

template <class T>
T As(int64_t v) {
  return static_cast<T>(v);
}

uint16_t LE16At(kit::ByteView b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t LE32At(kit::ByteView b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string_view peMachine(uint16_t m) {
  switch (m) {
    case 0x14C: return "i386";
    case 0x1C0: return "ARM";
    case 0x200: return "IA64";
    case 0x8664: return "x86_64";
    case 0xAA64: return "ARM64";
    default: return "?";
  }
}

std::string peSubsystem(uint16_t s) {
  switch (s) {
    case 1: return "native";
    case 2: return "windows_gui";
    case 3: return "windows_cui";
    case 7: return "posix_cui";
    case 9: return "windows_ce_gui";
    case 10: return "efi_application";
    case 11: return "efi_boot_service_driver";
    case 12: return "efi_runtime_driver";
    default: return Hex(s);
  }
}

constexpr std::array<std::string_view, 16> kDataDirectoryNames = {
    "export", "import", "resource",     "exception",    "certificate", "base_reloc",   "debug",       "architecture",
    "global_ptr", "tls", "load_config", "bound_import", "iat",         "delay_import", "clr_runtime", "reserved"};

struct peDataDirectory {
  std::string_view Name;
  uint32_t RVA = 0;
  uint32_t Size = 0;
};

std::vector<peDataDirectory> peDataDirectories(kit::ByteView b, size_t start) {
  std::vector<peDataDirectory> out;
  if (b.size() < start) return out;
  const size_t count = std::min<size_t>((b.size() - start) / 8, 16);
  for (size_t i = 0; i < count; ++i) {
    out.push_back({kDataDirectoryNames[i], LE32At(b, start + 8 * i), LE32At(b, start + 8 * i + 4)});
  }
  return out;
}

struct OptionalHeader {
  Field field;
  std::vector<peDataDirectory> dirs;
};

OptionalHeader parsePEOptionalHeader(kit::ByteView b, int64_t o) {
  const uint16_t magic = LE16At(b, 0);
  const bool plus = magic == 0x20B;
  OptionalHeader h{Field("optional_header", "optional_header", o, static_cast<int64_t>(b.size()),
                         plus ? "PE32+" : "PE32"),
                   {}};
  if (b.size() < 28) return h;
  auto& c = h.field.Children;
  c.emplace_back("Magic", "u16le", o, 2, kit::Sprintf("0x%04x (%s)", magic, plus ? "PE32+" : "PE32"));
  c.emplace_back("AddressOfEntryPoint", "u32le", o + 16, 4, Hex(LE32At(b, 16)));
  c.emplace_back("BaseOfCode", "u32le", o + 20, 4, Hex(LE32At(b, 20)));
  const size_t need = plus ? 112 : 96;
  if (b.size() < need) return h;
  if (plus) {
    const uint64_t base = LE32At(b, 24) | (uint64_t{LE32At(b, 28)} << 32);
    c.emplace_back("ImageBase", "u64le", o + 24, 8, Hex(base));
  } else {
    c.emplace_back("ImageBase", "u32le", o + 28, 4, Hex(LE32At(b, 28)));
  }
  c.emplace_back("SectionAlignment", "u32le", o + 32, 4, Hex(LE32At(b, 32)));
  c.emplace_back("FileAlignment", "u32le", o + 36, 4, Hex(LE32At(b, 36)));
  c.emplace_back("SizeOfImage", "u32le", o + 56, 4, Hex(LE32At(b, 56)));
  c.emplace_back("Subsystem", "u16le", o + 68, 2, peSubsystem(LE16At(b, 68)));
  h.dirs = peDataDirectories(b, need);
  return h;
}

// ---- The parse state ----

// A text made of pieces and numbers, built in place and taken as a string
// of exactly its length: the values of a parse are built many thousands
// of times per call, most of them short.
class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  Text& operator<<(std::string_view s) {
    if (big_.empty() && n_ + s.size() <= sizeof buf_) {
      if (!s.empty()) std::memcpy(buf_ + n_, s.data(), s.size());
      n_ += s.size();
    } else {
      if (big_.empty()) big_.assign(buf_, n_);
      big_ += s;
    }
    return *this;
  }
  Text& operator<<(char c) { return *this << std::string_view(&c, 1); }
  Text& Dec(uint64_t v) {
    char d[20];
    const auto r = std::to_chars(d, d + sizeof d, v);
    return *this << std::string_view(d, static_cast<size_t>(r.ptr - d));
  }
  Text& Hex(uint64_t v) {
    char d[18];
    return *this << kit::FormatHexUintInto(d, v, true);
  }
  std::string_view View() const { return big_.empty() ? std::string_view(buf_, n_) : std::string_view(big_); }
  std::string Take() {
    if (!big_.empty()) return std::move(big_);
    return std::string(buf_, n_);
  }

 private:
  char buf_[240];
  size_t n_ = 0;
  std::string big_;  // once the text outgrows buf_
};

struct PeContext {
  PeContext(const document::Document& d, NodeBudget& b)
      : doc(d), tables(d), names(d, document::DocCursor::kMinWindow), lists(d), data(d), payloads(d), budget(b) {}
  const document::Document& doc;
  // One cursor per stream of reads, so that tables, the names they point
  // at and the lists they open do not evict each other's windows.
  document::DocCursor tables;
  document::DocCursor names;
  document::DocCursor lists;
  // Resource data entries and their payloads, which resource compilers
  // lay out in two runs after the directories, in the order of the walk.
  document::DocCursor data;
  document::DocCursor payloads;
  NodeBudget& budget;
  std::vector<peSectionInfo> sections;
  std::optional<peRVAIndex> index;

  std::optional<int64_t> Map(uint32_t rva) const { return index->peRVAToOffset(rva); }
  // A node's share of the budget, by the length of its texts; once the
  // budget is spent every walk ends.
  bool Charge(const Field& f) { return !budget.spent() && budget.Take(NodeCost(f)); }
  bool Charge(std::span<const Field> fs) {
    int64_t n = 0;
    for (const Field& f : fs) n += NodeCost(f);
    return !budget.spent() && budget.Take(n);
  }
};

// Up to n bytes at off, cut at the end; empty when nothing can be read.
document::Window PeekOr(document::DocCursor& cur, int64_t off, int64_t n) {
  auto w = cur.Peek(off, n);
  return w ? std::move(*w) : document::Window();
}

// The record at off, or none when the document cannot hold all of it.
template <auto L>
std::optional<Record<L>> ReadRecord(document::DocCursor& cur, int64_t off) {
  const document::Window w = PeekOr(cur, off, binfmt::StructSize(L));
  auto r = binfmt::ParseLayout<L>(w.view(), binfmt::Endian::Little);
  if (!r) return std::nullopt;
  return *r;
}

// Up to n bytes at off as a view into the cursor's buffer, valid until the
// cursor is next used; empty when nothing can be read. For walks of many
// small reads, which then take no share of the buffer for each.
kit::ByteView ViewOr(document::DocCursor& cur, int64_t off, int64_t n) {
  auto v = cur.PeekView(off, n);
  return v ? *v : kit::ByteView();
}

// The record at off through a view, or none when the document cannot hold
// all of it.
template <auto L>
std::optional<Record<L>> ViewRecord(document::DocCursor& cur, int64_t off) {
  auto r = binfmt::ParseLayout<L>(ViewOr(cur, off, binfmt::StructSize(L)), binfmt::Endian::Little);
  if (!r) return std::nullopt;
  return *r;
}

std::string readCString(document::DocCursor& cur, int64_t off, int64_t max) {
  const document::Window w = PeekOr(cur, off, max);
  return binfmt::CStringOf(w.view());
}

std::string readImportByName(document::DocCursor& cur, int64_t off) {
  const document::Window w = PeekOr(cur, off, kImportByName);
  if (w.size() <= 2) return {};
  return binfmt::CStringOf(w.view().subspan(2));
}

// A name found at an RVA, or rva_0x.. of the RVA.
std::string NameAt(PeContext& pe, uint32_t rva, int64_t max) {
  std::string name;
  if (auto off = pe.Map(rva)) name = readCString(pe.names, *off, max);
  if (name.empty()) name = (Text() << "rva_").Hex(rva).Take();
  return name;
}

// ---- Exports ----

std::vector<Field> parsePEExports(PeContext& pe, uint32_t rva) {
  std::vector<Field> out;
  const auto dirOff = pe.Map(rva);
  if (!dirOff) return out;
  const auto d = ReadRecord<kExportLayout>(pe.tables, *dirOff);
  if (!d) return out;
  const auto nameRva = As<uint32_t>(d->get<"Name">());
  const auto base = As<uint32_t>(d->get<"Base">());
  const auto nFunctions = As<uint32_t>(d->get<"NumberOfFunctions">());
  const auto nNames = As<uint32_t>(d->get<"NumberOfNames">());
  const auto functionsRva = As<uint32_t>(d->get<"AddressOfFunctions">());
  const auto namesRva = As<uint32_t>(d->get<"AddressOfNames">());
  const auto ordinalsRva = As<uint32_t>(d->get<"AddressOfNameOrdinals">());
  Field exports("exports", "export_directory", *dirOff, 40,
                (Text() << "module=" << NameAt(pe, nameRva, kExportName) << " ordinal_base=")
                    .Dec(base)
                    .operator<<(" functions=")
                    .Dec(nFunctions)
                    .operator<<(" names=")
                    .Dec(nNames)
                    .Take());
  if (!pe.Charge(exports)) return out;
  const auto names = pe.Map(namesRva);
  const auto ordinals = pe.Map(ordinalsRva);
  const auto functions = pe.Map(functionsRva);
  if (names && ordinals && functions) {
    const uint32_t count = std::min(nNames, kExportNames);
    // The three tables are read once each: the name and ordinal tables for
    // the names listed, the function table as far as a 16-bit index reaches.
    const document::Window nameTab = PeekOr(pe.tables, *names, int64_t{4} * count);
    const document::Window ordTab = PeekOr(pe.lists, *ordinals, int64_t{2} * count);
    const int64_t fnWant = int64_t{4} * std::min<int64_t>(nFunctions, 0x10000);
    const document::Window fnTab = PeekOr(pe.data, *functions, fnWant);
    exports.Children.reserve(std::min<size_t>(count, nameTab.size() / 4));
    for (uint32_t m = 0; m < count; ++m) {
      if (nameTab.size() < size_t{4} * m + 4) break;
      const uint32_t nr = LE32At(nameTab.view(), size_t{4} * m);
      const std::string name = NameAt(pe, nr, kExportName);
      if (ordTab.size() < size_t{2} * m + 2) break;
      const uint16_t index = LE16At(ordTab.view(), size_t{2} * m);
      if (index >= nFunctions) continue;
      if (fnTab.size() < size_t{4} * index + 4) break;
      const uint32_t fn = LE32At(fnTab.view(), size_t{4} * index);
      Text value;
      (value << "name=" << name << " ordinal=").Dec(uint32_t{base + index}) << " rva=";
      value.Hex(fn);
      if (auto at = pe.Map(fn)) (value << " file=").Hex(static_cast<uint64_t>(*at));
      Field e(((Text() << "export[").Dec(m) << "] " << name).Take(), "export", *names + int64_t{4} * m, 4,
              value.Take());
      if (!pe.Charge(e)) break;
      exports.Children.push_back(std::move(e));
    }
  }
  out.push_back(std::move(exports));
  return out;
}

// ---- Imports ----

// One thunk of an import list as read, before its node is made.
struct ImportThunk {
  int64_t at = 0;
  uint64_t value = 0;
  // For a thunk that names its import by a hint/name entry: the entry's
  // offset, then the index of its name among the names read.
  int64_t nameOff = -1;
  size_t name = 0;
};

struct ImportDescriptor {
  int64_t at = 0;
  std::string value;
  size_t first = 0;  // its thunks, in the list of all
  size_t count = 0;
};

void readPEImportThunks(PeContext& pe, uint32_t oft, uint32_t ft, bool plus, std::vector<ImportThunk>& thunks) {
  const auto start = pe.Map(oft != 0 ? oft : ft);
  if (!start) return;
  const int64_t width = plus ? 8 : 4;
  // The whole list at most in one read (32 KiB).
  const document::Window list = PeekOr(pe.lists, *start, width * kThunks);
  const uint64_t top = plus ? uint64_t{1} << 63 : uint64_t{1} << 31;
  for (int k = 0; k < kThunks; ++k) {
    const size_t pos = static_cast<size_t>(width) * static_cast<size_t>(k);
    if (list.size() < pos + static_cast<size_t>(width)) break;
    const uint64_t v = plus ? (uint64_t{LE32At(list.view(), pos)} | (uint64_t{LE32At(list.view(), pos + 4)} << 32))
                            : uint64_t{LE32At(list.view(), pos)};
    if (v == 0) break;
    ImportThunk t{*start + static_cast<int64_t>(pos), v};
    if ((v & top) == 0) {
      if (auto off = pe.Map(static_cast<uint32_t>(v))) t.nameOff = *off;
    }
    thunks.push_back(t);
  }
}

std::vector<Field> parsePEImports(PeContext& pe, uint32_t rva, bool plus) {
  std::vector<Field> out;
  const auto table = pe.Map(rva);
  if (!table) return out;
  // First every list as read; then the names, in document order, so that
  // however a file scatters up to a million of them the window that serves
  // them moves forward only; then the nodes, each charged for its text.
  std::vector<ImportDescriptor> descs;
  std::vector<ImportThunk> thunks;
  for (int j = 0; j < kImportDescriptors; ++j) {
    const int64_t at = *table + int64_t{20} * j;
    const auto d = ReadRecord<kImportLayout>(pe.tables, at);
    if (!d) break;
    const auto oft = As<uint32_t>(d->get<"OriginalFirstThunk">());
    const auto stamp = As<uint32_t>(d->get<"TimeDateStamp">());
    const auto chain = As<uint32_t>(d->get<"ForwarderChain">());
    const auto name = As<uint32_t>(d->get<"Name">());
    const auto ft = As<uint32_t>(d->get<"FirstThunk">());
    if ((oft | stamp | chain | name | ft) == 0) break;
    Text value;
    (value << "dll=" << NameAt(pe, name, kDllName) << " oft=").Hex(oft) << " first_thunk=";
    (value.Hex(ft) << " timestamp=").Hex(stamp);
    ImportDescriptor desc{at, value.Take(), thunks.size(), 0};
    readPEImportThunks(pe, oft, ft, plus, thunks);
    desc.count = thunks.size() - desc.first;
    descs.push_back(std::move(desc));
  }
  std::vector<size_t> named;
  for (size_t i = 0; i < thunks.size(); ++i) {
    if (thunks[i].nameOff >= 0) named.push_back(i);
  }
  std::stable_sort(named.begin(), named.end(),
                   [&](size_t x, size_t y) { return thunks[x].nameOff < thunks[y].nameOff; });
  std::vector<std::string> names;
  for (size_t k = 0; k < named.size(); ++k) {
    ImportThunk& t = thunks[named[k]];
    if (k == 0 || t.nameOff != thunks[named[k - 1]].nameOff) names.push_back(readImportByName(pe.names, t.nameOff));
    t.name = names.size() - 1;
  }
  for (size_t j = 0; j < descs.size(); ++j) {
    ImportDescriptor& d = descs[j];
    Field desc(((Text() << "import[").Dec(j) << ']').Take(), "import_descriptor", d.at, 20, std::move(d.value));
    if (!pe.Charge(desc)) break;
    desc.Children.reserve(d.count);
    for (size_t k = 0; k < d.count; ++k) {
      const ImportThunk& t = thunks[d.first + k];
      Text value;
      if (t.nameOff >= 0) {
        const std::string& name = names[t.name];
        if (name.empty()) {
          (value << "name_rva=").Hex(t.value);
        } else {
          value << "name=" << name;
        }
      } else if (plus ? (t.value >> 63) != 0 : (t.value >> 31) != 0) {
        (value << "ordinal=").Dec(t.value & 0xFFFF);
      } else {
        (value << "thunk=").Hex(t.value);
      }
      Field thunk(((Text() << "thunk[").Dec(k) << ']').Take(), "import_thunk", t.at, plus ? 8 : 4, value.Take());
      if (!pe.Charge(thunk)) break;
      desc.Children.push_back(std::move(thunk));
    }
    out.push_back(std::move(desc));
    if (pe.budget.spent()) break;
  }
  return out;
}

// ---- Resources ----

std::string_view peResourceTypeName(uint32_t id) {
  switch (id) {
    case 1: return "RT_CURSOR";
    case 2: return "RT_BITMAP";
    case 3: return "RT_ICON";
    case 4: return "RT_MENU";
    case 5: return "RT_DIALOG";
    case 6: return "RT_STRING";
    case 7: return "RT_FONTDIR";
    case 8: return "RT_FONT";
    case 9: return "RT_ACCELERATOR";
    case 10: return "RT_RCDATA";
    case 11: return "RT_MESSAGETABLE";
    case 12: return "RT_GROUP_CURSOR";
    case 14: return "RT_GROUP_ICON";
    case 16: return "RT_VERSION";
    case 17: return "RT_DLGINCLUDE";
    case 19: return "RT_PLUGPLAY";
    case 20: return "RT_VXD";
    case 21: return "RT_ANICURSOR";
    case 22: return "RT_ANIICON";
    case 23: return "RT_HTML";
    case 24: return "RT_MANIFEST";
    default: return {};
  }
}

std::string peLanguageName(uint32_t id) {
  switch (id) {
    case 0: return "LANG_NEUTRAL";
    case 1033: return "en-US";
    case 2057: return "en-GB";
    default: return kit::Sprintf("lang-0x%04x", id);
  }
}

constexpr std::array<std::string_view, 6> versionStringKeys = {"CompanyName", "FileDescription", "FileVersion",
                                                               "ProductName", "ProductVersion", "OriginalFilename"};

size_t align4(size_t p) { return (p + 3) & ~size_t{3}; }

struct VersionKey {
  std::string key;
  size_t after = 0;
};

VersionKey readPEVersionKey(kit::ByteView b, size_t start) {
  for (size_t p = start; p + 1 < b.size(); p += 2) {
    if (b[p] == 0 && b[p + 1] == 0) return {decodeUTF16LE(b.subspan(start, p - start)), p + 2};
  }
  return {};
}

std::vector<Field> decodePEVersionResource(kit::ByteView b, int64_t a) {
  std::vector<Field> out;
  if (b.size() < 6) return out;
  const VersionKey k = readPEVersionKey(b, 6);
  out.emplace_back("version_info", "version_info", a, static_cast<int64_t>(b.size()),
                   "key=" + k.key +
                       kit::Sprintf(" length=%u valueLength=%u type=%u", LE16At(b, 0), LE16At(b, 2), LE16At(b, 4)));
  if (k.key == "VS_VERSION_INFO") {
    const size_t c = align4(k.after);
    if (c + 52 <= b.size() && LE32At(b, c) == 0xFEEF04BD) {
      auto hi = [&](size_t at) { return LE32At(b, at) >> 16; };
      auto lo = [&](size_t at) { return LE32At(b, at) & 0xFFFF; };
      out.emplace_back("fixed_file_info", "version_fixed", a + static_cast<int64_t>(c), 52,
                       kit::Sprintf("file=%u.%u.%u.%u product=%u.%u.%u.%u flags=0x%x type=0x%x subtype=0x%x",
                                    hi(c + 8), lo(c + 8), hi(c + 12), lo(c + 12), hi(c + 16), lo(c + 16), hi(c + 20),
                                    lo(c + 20), LE32At(b, c + 28), LE32At(b, c + 36), LE32At(b, c + 40)));
    }
  }
  const std::string text = decodeUTF16LEASCII(b);
  if (text.find("StringFileInfo") != std::string::npos || text.find("VarFileInfo") != std::string::npos) {
    for (std::string_view key : versionStringKeys) {
      if (text.find(key) != std::string::npos) {
        out.emplace_back(std::string(key), "version_string_hint", a, static_cast<int64_t>(b.size()),
                         std::string(key));
      }
    }
  }
  return out;
}

std::vector<Field> decodePEStringTable(kit::ByteView b, int64_t a) {
  std::vector<Field> out;
  size_t p = 0;
  for (int i = 0; i < 16; ++i) {
    if (p + 2 > b.size()) break;
    const size_t n = LE16At(b, p);
    if (p + 2 + 2 * n > b.size()) break;
    if (n > 0) {
      out.emplace_back(kit::Sprintf("string[%d]", i), "resource_string", a + static_cast<int64_t>(p + 2),
                       static_cast<int64_t>(2 * n), decodeUTF16LE(b.subspan(p + 2, 2 * n)));
    }
    p += 2 + 2 * n;
  }
  return out;
}

struct ResourceWalk {
  ResourceWalk(PeContext& p, uint32_t b) : pe(p), base(b) {}
  PeContext& pe;
  uint32_t base;
  // One cursor per depth: resource compilers lay the directories out level
  // by level, each level in the order of the walk, so the walk, which goes
  // down and back up, reads each level forward. With one cursor it would
  // move its window back and forth between two levels at every directory.
  std::array<std::optional<document::DocCursor>, kResourceDepth + 1> levels;
  int64_t directoriesLeft = kResourceDirectoryBudget;
  int64_t entriesLeft = kResourceEntryBudget;
  int64_t payloadLeft = kResourcePayloadBudget;
  int64_t textLeft = kResourceTextBudget;
  bool spent = false;
  std::vector<uint32_t> onPath;  // directory offsets from the root down
  std::string paths;             // the path of the entry being walked

  void appendResourceName(Text& out, uint32_t nameWord, int depth) {
    if ((nameWord & 0x80000000u) != 0) {
      const uint32_t off = nameWord & 0x7FFFFFFFu;
      const int64_t at = static_cast<uint32_t>(base + off);
      const kit::ByteView cw = ViewOr(pe.names, at, 2);
      if (cw.size() == 2) {
        const uint32_t count = LE16At(cw, 0);
        if (count >= 1 && count <= kResourceNameUnits) {
          const kit::ByteView units = ViewOr(pe.names, at + 2, int64_t{2} * count);
          if (units.size() == size_t{2} * count) {
            out << decodeUTF16LE(units);
            return;
          }
        }
      }
      (out << "name@").Hex(off);
      return;
    }
    const uint32_t id = nameWord & 0xFFFF;
    if (depth == 0) {
      const std::string_view type = peResourceTypeName(id);
      if (type.empty()) {
        (out << '#').Dec(id);
      } else {
        (out << type << '(').Dec(id) << ')';
      }
      return;
    }
    if (depth == 2) {
      out << peLanguageName(id);
      return;
    }
    (out << '#').Dec(id);
  }

  void addPayloadFields(std::vector<Field>& out, int64_t at, uint32_t size, std::string_view path,
                        uint32_t codepage) {
    if (size > kResourcePayload) {
      Field f("payload", "resource_payload", at, size, "too large to decode");
      if (pe.Charge(f)) out.push_back(std::move(f));
      return;
    }
    if (at > pe.doc.Size()) return;
    Field shown("payload", "resource_payload", at, size, (Text().Dec(size) << " bytes").Take());
    if (!pe.Charge(shown)) return;
    const int64_t want = std::min<int64_t>(size, pe.doc.Size() - at);
    const kit::ByteView b = want > payloadLeft ? kit::ByteView() : ViewOr(pe.payloads, at, want);
    // An empty view for a payload that has bytes is one that could not be
    // read.
    if (want > payloadLeft || (want > 0 && b.empty())) {
      // Past the budget the payload keeps its size but is not read.
      if (want > payloadLeft) {
        spent = true;
        payloadLeft = 0;
      }
      out.push_back(std::move(shown));
      return;
    }
    payloadLeft -= want;
    const std::string_view type = path.substr(0, path.find('/'));
    const bool version = type.starts_with("RT_VERSION");
    if (version || type.starts_with("RT_STRING")) {
      std::vector<Field> decoded = version ? decodePEVersionResource(b, at) : decodePEStringTable(b, at);
      if (!pe.Charge(decoded)) decoded.clear();
      out.reserve(out.size() + 1 + decoded.size());
      out.push_back(std::move(shown));
      for (Field& f : decoded) out.push_back(std::move(f));
      return;
    }
    // At most one field of text, made in place after the payload's.
    const bool manifest = type.starts_with("RT_MANIFEST");
    std::string preview = peResourceTextPreview(b, codepage);
    if (!manifest && preview.empty()) {
      out.push_back(std::move(shown));
      return;
    }
    out.reserve(out.size() + 2);
    out.push_back(std::move(shown));
    Field& text = manifest ? out.emplace_back("manifest", "manifest", at, size, std::move(preview))
                           : out.emplace_back("text_preview", "text", at, size, std::move(preview));
    if (!pe.Charge(text)) out.pop_back();
  }

  std::vector<Field> parsePEResourceDataEntry(uint32_t off, std::string_view path) {
    std::vector<Field> out;
    const int64_t at = static_cast<uint32_t>(base + off);
    const auto d = ViewRecord<kResourceDataLayout>(pe.data, at);
    if (!d) return out;
    const auto rva = As<uint32_t>(d->get<"DataRVA">());
    const auto size = As<uint32_t>(d->get<"Size">());
    const auto codepage = As<uint32_t>(d->get<"CodePage">());
    const auto file = pe.Map(rva);
    Text value;
    (value << "data_rva=").Hex(rva) << " size=";
    (value.Dec(size) << " codepage=").Dec(codepage);
    if (file) (value << " file=").Hex(static_cast<uint64_t>(*file));
    Field data("data", "resource_data", at, 16, value.Take());
    if (!pe.Charge(data)) return out;
    if (file && size != 0) addPayloadFields(data.Children, *file, size, path, codepage);
    out.reserve(1);
    out.push_back(std::move(data));
    return out;
  }

  // The depth is at most kResourceDepth + 1, so the recursion is bounded
  // whatever the file says.
  // path is the first pathLen bytes of paths: the entries of a walk extend
  // their parent's path in place rather than each making its own string.
  std::vector<Field> parsePEResourceDirectory(uint32_t off, int depth, size_t pathLen) {
    std::vector<Field> out;
    if (depth > kResourceDepth) return out;
    if (std::find(onPath.begin(), onPath.end(), off) != onPath.end()) return out;
    if (directoriesLeft == 0) {
      spent = true;
      return out;
    }
    const uint32_t dirAt = base + off;  // wraps in 32 bits
    std::optional<document::DocCursor>& level = levels[static_cast<size_t>(depth)];
    if (!level) level.emplace(pe.doc, document::DocCursor::kMinWindow);
    const auto h = ViewRecord<kResourceDirectoryLayout>(*level, dirAt);
    if (!h) return out;
    const auto stamp = As<uint32_t>(h->get<"TimeDateStamp">());
    const auto major = As<uint16_t>(h->get<"MajorVersion">());
    const auto minor = As<uint16_t>(h->get<"MinorVersion">());
    const auto named = As<uint16_t>(h->get<"NumberOfNamedEntries">());
    const auto ids = As<uint16_t>(h->get<"NumberOfIdEntries">());
    kit::ByteView entries;
    {
      Text value;
      (value << "named=").Dec(named) << " ids=";
      (value.Dec(ids) << " timestamp=").Hex(stamp) << " version=";
      (value.Dec(major) << '.').Dec(minor);
      Field header(((Text() << "directory depth=").Dec(static_cast<uint64_t>(depth))).Take(),
                   "resource_directory_header", dirAt, 16, value.Take());
      if (!pe.Charge(header)) return out;
      --directoriesLeft;
      onPath.push_back(off);
      const uint32_t count = std::min<uint32_t>(uint32_t{named} + ids, kResourceEntries);
      // The entries at once (at most 8 KiB); the walk below them reads
      // through the other levels' cursors, so this view stays valid.
      entries = ViewOr(*level, int64_t{dirAt} + 16, int64_t{8} * count);
      // Room for the entries there are; a walk that ends early gives back
      // what it did not use.
      out.reserve(1 + std::min<size_t>({count, entries.size() / 8, static_cast<size_t>(entriesLeft)}));
      out.push_back(std::move(header));
    }
    const uint32_t count = static_cast<uint32_t>(entries.size() / 8);
    for (uint32_t i = 0; i < count; ++i) {
      if (entriesLeft == 0) {
        spent = true;
        break;
      }
      const int64_t at = int64_t{dirAt} + 16 + int64_t{8} * i;
      const auto e =
          binfmt::ParseLayout<kResourceEntryLayout>(entries.subspan(size_t{8} * i, 8), binfmt::Endian::Little);
      if (!e) break;
      const auto nameWord = As<uint32_t>(e->get<"Name">());
      const auto target = As<uint32_t>(e->get<"Target">());
      // The entry's name is written once, straight after its label.
      Text label;
      (label << "entry[").Dec(i) << "] ";
      const size_t nameAt = label.View().size();
      appendResourceName(label, nameWord, depth);
      const std::string_view entryName = label.View().substr(nameAt);
      const auto text = static_cast<int64_t>(2 * entryName.size() + pathLen + 1);
      if (text > textLeft) {
        spent = true;
        break;
      }
      paths.resize(pathLen);
      if (pathLen != 0) paths += '/';
      paths += entryName;
      const size_t entryPathLen = paths.size();
      Text value;
      (value << "name=").Hex(nameWord) << " target=";
      value.Hex(target) << " path=" << paths;
      Field entry(label.Take(), "resource_entry", at, 8, value.Take());
      if (!pe.Charge(entry)) break;
      --entriesLeft;
      textLeft -= text;
      if ((target & 0x80000000u) != 0) {
        entry.Children = parsePEResourceDirectory(target & 0x7FFFFFFFu, depth + 1, entryPathLen);
      } else {
        entry.Children = parsePEResourceDataEntry(target & 0x7FFFFFFFu, std::string_view(paths).substr(0, entryPathLen));
      }
      out.push_back(std::move(entry));
    }
    if (out.size() < out.capacity()) out.shrink_to_fit();
    onPath.pop_back();
    return out;
  }
};

std::vector<Field> parsePEResources(PeContext& pe, uint32_t rva, uint32_t size) {
  std::vector<Field> out;
  const auto base = pe.Map(rva);
  if (!base) return out;
  Field resources("resources", "resource_directory", *base, size,
                  ((Text() << "rva=").Hex(rva) << " size=").Dec(size).Take());
  if (!pe.Charge(resources)) return out;
  ResourceWalk walk(pe, static_cast<uint32_t>(*base));
  resources.Children = walk.parsePEResourceDirectory(0, 0, 0);
  if (walk.spent) resources.Note = std::string(kResourceBudgetNote);
  out.push_back(std::move(resources));
  return out;
}

}  // namespace

// ---- The entry ----

Result<Field> ParsePE(const document::Document& doc, NodeBudget& budget) {
  PeContext pe(doc, budget);
  const document::Window dos = PeekOr(pe.tables, 0, kDosHeader);
  if (dos.size() < kDosHeader) return kit::Fail("too short");
  const int64_t p = LE32At(dos.view(), 60);
  Field root("PE", "container", 0, 0);
  root.Children.emplace_back("e_magic", "", 0, 2, "MZ");
  root.Children.emplace_back("e_lfanew", "", 60, 4, Hex(static_cast<uint64_t>(p)));

  // "PE" and two zero bytes.
  constexpr int64_t kSignature = 0x00004550;
  const auto coff = ReadRecord<kCoffLayout>(pe.tables, p);
  if (!coff || coff->get<"Signature">() != kSignature) return kit::Fail("no PE signature");
  const auto machine = As<uint16_t>(coff->get<"Machine">());
  const auto nSections = As<uint16_t>(coff->get<"NumberOfSections">());
  const auto stamp = As<uint32_t>(coff->get<"TimeDateStamp">());
  const auto optSize = As<uint16_t>(coff->get<"SizeOfOptionalHeader">());
  const auto characteristics = As<uint16_t>(coff->get<"Characteristics">());
  root.Children.emplace_back("Signature", "", p, 4, R"(PE\x00\x00)");
  root.Children.emplace_back("Machine", "", p + 4, 2,
                             kit::Sprintf("0x%04x (", machine) + std::string(peMachine(machine)) + ")");
  root.Children.emplace_back("NumberOfSections", "", p + 6, 2, std::to_string(nSections));
  root.Children.emplace_back("TimeDateStamp", "", p + 8, 4, std::to_string(stamp));
  root.Children.emplace_back("SizeOfOptionalHeader", "", p + 20, 2, std::to_string(optSize));
  root.Children.emplace_back("Characteristics", "", p + 22, 2, kit::Sprintf("0x%04x", characteristics));
  // The fixed headers are always shown; the budget only ends the walks.
  static_cast<void>(pe.Charge(root));
  static_cast<void>(pe.Charge(root.Children));

  std::vector<peDataDirectory> dirs;
  bool plus = false;
  if (optSize != 0) {
    const document::Window opt = PeekOr(pe.tables, p + kCoffHeader, optSize);
    if (opt.size() >= 2) {
      OptionalHeader h = parsePEOptionalHeader(opt.view(), p + kCoffHeader);
      plus = LE16At(opt.view(), 0) == 0x20B;
      dirs = std::move(h.dirs);
      static_cast<void>(pe.Charge(h.field));
      static_cast<void>(pe.Charge(h.field.Children));
      root.Children.push_back(std::move(h.field));
    }
  }

  const int64_t table = p + kCoffHeader + optSize;
  for (int64_t i = 0; i < nSections; ++i) {
    const int64_t at = table + kSectionHeader * i;
    const document::Window w = PeekOr(pe.tables, at, kSectionHeader);
    auto s = binfmt::ParseLayout<kSectionLayout>(w.view(), binfmt::Endian::Little);
    if (!s) break;
    peSectionInfo info{binfmt::CStringOf(w.view().subspan(0, 8)), As<uint32_t>(s->get<"VirtualAddress">()),
                       As<uint32_t>(s->get<"VirtualSize">()), As<uint32_t>(s->get<"PointerToRawData">()),
                       As<uint32_t>(s->get<"SizeOfRawData">()), As<uint32_t>(s->get<"Characteristics">())};
    Text value;
    (value << "vaddr=").Hex(info.VirtualAddress) << " vsize=";
    (value.Dec(info.VirtualSize) << " raw=").Hex(info.RawOffset) << " rsize=";
    (value.Dec(info.RawSize) << " flags=").Hex(info.Characteristics);
    Field section(info.Name, "section", at, kSectionHeader, value.Take());
    if (!pe.Charge(section)) break;
    root.Children.push_back(std::move(section));
    pe.sections.push_back(std::move(info));
  }
  pe.index.emplace(pe.sections);

  auto present = [&](size_t i) { return dirs.size() > i && dirs[i].RVA != 0 && dirs[i].Size != 0; };
  auto append = [&](std::vector<Field> fields) {
    for (Field& f : fields) root.Children.push_back(std::move(f));
  };
  if (present(0)) append(parsePEExports(pe, dirs[0].RVA));
  if (present(1)) append(parsePEImports(pe, dirs[1].RVA, plus));
  if (present(2)) append(parsePEResources(pe, dirs[2].RVA, dirs[2].Size));
  budget.Mark(root);
  return root;
}

Result<Field> ParsePE(const document::Document& doc) {
  NodeBudget budget;
  return ParsePE(doc, budget);
}

}  // namespace quillmora::parsers
