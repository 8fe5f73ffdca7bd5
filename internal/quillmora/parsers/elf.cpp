// ELF: the identification bytes, the file header, every program header and
// every section header, with the symbols of symbol-table sections and the
// entries of the dynamic section as the children of their section headers.
// Both classes and both byte orders; the magic itself is not checked, so the
// "elf" kind reads any file long enough for a header. Headers and entries
// are read from one cursor's windows, the names of each string table from
// a cursor of its own.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quillmora/binfmt/layout.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/elf.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

namespace {

using binfmt::Endian;
using binfmt::LayoutField;

std::string Hex(uint64_t v) { return "0x" + kit::FormatHexUint(v); }

}  // namespace

// ---- Name tables ----

std::string elfType(uint16_t v) {
  switch (v) {
    case 1: return "REL";
    case 2: return "EXEC";
    case 3: return "DYN";
    case 4: return "CORE";
    default: return "UNKNOWN";
  }
}

std::string elfMachine(uint16_t v) {
  switch (v) {
    case 3: return "x86";
    case 8: return "MIPS";
    case 40: return "ARM";
    case 62: return "x86_64";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    default: return "other";
  }
}

std::string elfProgramType(uint32_t v) {
  static constexpr const char* kNames[] = {"NULL", "LOAD", "DYNAMIC", "INTERP", "NOTE", "SHLIB", "PHDR", "TLS"};
  if (v < std::size(kNames)) return kNames[v];
  return Hex(v);
}

std::string elfSectionType(uint32_t v) {
  switch (v) {
    case 0: return "NULL";
    case 1: return "PROGBITS";
    case 2: return "SYMTAB";
    case 3: return "STRTAB";
    case 4: return "RELA";
    case 5: return "HASH";
    case 6: return "DYNAMIC";
    case 7: return "NOTE";
    case 8: return "NOBITS";
    case 9: return "REL";
    case 11: return "DYNSYM";
    case 14: return "INIT_ARRAY";
    case 15: return "FINI_ARRAY";
    case 17: return "GROUP";
    case 18: return "SYMTAB_SHNDX";
    default: return Hex(v);
  }
}

namespace {

struct FlagLetter {
  uint64_t bit;
  char letter;
};

template <size_t N>
std::string Letters(uint64_t v, const FlagLetter (&table)[N]) {
  std::string out;
  for (const FlagLetter& f : table) {
    if ((v & f.bit) != 0) out += f.letter;
  }
  return out.empty() ? "-" : out;
}

}  // namespace

std::string elfProgramFlags(uint32_t v) {
  static constexpr FlagLetter kFlags[] = {{0x4, 'R'}, {0x2, 'W'}, {0x1, 'X'}};
  return Letters(v, kFlags);
}

std::string elfSectionFlags(uint64_t v) {
  static constexpr FlagLetter kFlags[] = {{0x1, 'W'},  {0x2, 'A'},  {0x4, 'X'},  {0x10, 'M'},
                                          {0x20, 'S'}, {0x40, 'I'}, {0x400, 'T'}};
  return Letters(v, kFlags);
}

std::string elfSymbolBind(uint8_t info) {
  const unsigned bind = info >> 4;
  static constexpr const char* kNames[] = {"LOCAL", "GLOBAL", "WEAK"};
  if (bind < std::size(kNames)) return kNames[bind];
  return Hex(bind);
}

std::string elfSymbolType(uint8_t info) {
  const unsigned type = info & 0xF;
  static constexpr const char* kNames[] = {"NOTYPE", "OBJECT", "FUNC", "SECTION", "FILE", "COMMON", "TLS"};
  if (type < std::size(kNames)) return kNames[type];
  return Hex(type);
}

std::string elfSymbolVisibility(uint8_t other) {
  static constexpr const char* kNames[] = {"DEFAULT", "INTERNAL", "HIDDEN", "PROTECTED"};
  return kNames[other & 3];
}

std::string elfSymbolSection(uint16_t shndx) {
  switch (shndx) {
    case 0: return "UND";
    case 0xFFF1: return "ABS";
    case 0xFFF2: return "COMMON";
    default: return std::to_string(shndx);
  }
}

std::string elfDynamicTag(int64_t tag) {
  static constexpr const char* kNames[] = {
      "NULL",   "NEEDED", "PLTRELSZ", "PLTGOT", "HASH",  "STRTAB", "SYMTAB",   "RELA",  "RELASZ",
      "RELAENT", "STRSZ", "SYMENT",   "INIT",   "FINI",  "SONAME", "RPATH",    "SYMBOLIC", "REL",
      "RELSZ",  "RELENT", "PLTREL",   "DEBUG",  "TEXTREL", "JMPREL"};
  if (tag >= 0 && tag < static_cast<int64_t>(std::size(kNames))) return kNames[tag];
  if (tag == 29) return "RUNPATH";
  // Signed: a negative tag keeps its minus sign after the 0x.
  return "0x" + kit::FormatHexInt(tag);
}

std::string_view elfStringAt(kit::ByteView table, uint64_t index) {
  if (index >= table.size()) return {};
  const auto* start = table.data() + index;
  const size_t left = table.size() - static_cast<size_t>(index);
  const void* nul = std::memchr(start, 0, left);
  const size_t n = nul == nullptr ? left : static_cast<size_t>(static_cast<const uint8_t*>(nul) - start);
  return kit::AsText(kit::ByteView(start, n));
}

namespace {

// ---- Layouts ----
// The file header from e_type (offset 16) to e_shstrndx.
constexpr binfmt::Layout kHeader32{
    LayoutField("type", "u16"),      LayoutField("machine", "u16"),   LayoutField("version", "u32"),
    LayoutField("entry", "u32"),     LayoutField("phoff", "u32"),     LayoutField("shoff", "u32"),
    LayoutField("flags", "u32"),     LayoutField("ehsize", "u16"),    LayoutField("phentsize", "u16"),
    LayoutField("phnum", "u16"),     LayoutField("shentsize", "u16"), LayoutField("shnum", "u16"),
    LayoutField("shstrndx", "u16")};
constexpr binfmt::Layout kHeader64{
    LayoutField("type", "u16"),      LayoutField("machine", "u16"),   LayoutField("version", "u32"),
    LayoutField("entry", "u64"),     LayoutField("phoff", "u64"),     LayoutField("shoff", "u64"),
    LayoutField("flags", "u32"),     LayoutField("ehsize", "u16"),    LayoutField("phentsize", "u16"),
    LayoutField("phnum", "u16"),     LayoutField("shentsize", "u16"), LayoutField("shnum", "u16"),
    LayoutField("shstrndx", "u16")};
constexpr binfmt::Layout kProgram32{
    LayoutField("type", "u32"),   LayoutField("offset", "u32"), LayoutField("vaddr", "u32"),
    LayoutField("paddr", "u32"),  LayoutField("filesz", "u32"), LayoutField("memsz", "u32"),
    LayoutField("flags", "u32"),  LayoutField("align", "u32")};
constexpr binfmt::Layout kProgram64{
    LayoutField("type", "u32"),   LayoutField("flags", "u32"),  LayoutField("offset", "u64"),
    LayoutField("vaddr", "u64"),  LayoutField("paddr", "u64"),  LayoutField("filesz", "u64"),
    LayoutField("memsz", "u64"),  LayoutField("align", "u64")};
constexpr binfmt::Layout kSection32{
    LayoutField("name", "u32"),   LayoutField("type", "u32"),   LayoutField("flags", "u32"),
    LayoutField("addr", "u32"),   LayoutField("offset", "u32"), LayoutField("size", "u32"),
    LayoutField("link", "u32"),   LayoutField("info", "u32"),   LayoutField("addralign", "u32"),
    LayoutField("entsize", "u32")};
constexpr binfmt::Layout kSection64{
    LayoutField("name", "u32"),   LayoutField("type", "u32"),   LayoutField("flags", "u64"),
    LayoutField("addr", "u64"),   LayoutField("offset", "u64"), LayoutField("size", "u64"),
    LayoutField("link", "u32"),   LayoutField("info", "u32"),   LayoutField("addralign", "u64"),
    LayoutField("entsize", "u64")};
constexpr binfmt::Layout kSymbol32{LayoutField("name", "u32"), LayoutField("value", "u32"),
                                   LayoutField("size", "u32"), LayoutField("info", "u8"),
                                   LayoutField("other", "u8"), LayoutField("shndx", "u16")};
constexpr binfmt::Layout kSymbol64{LayoutField("name", "u32"),  LayoutField("info", "u8"),
                                   LayoutField("other", "u8"),  LayoutField("shndx", "u16"),
                                   LayoutField("value", "u64"), LayoutField("size", "u64")};
constexpr binfmt::Layout kDynamic32{LayoutField("tag", "u32"), LayoutField("val", "u32")};
constexpr binfmt::Layout kDynamic64{LayoutField("tag", "u64"), LayoutField("val", "u64")};

constexpr int64_t kHeaderFieldsAt = 16;
constexpr int64_t kMinHeader32 = 52;
constexpr int64_t kMinHeader64 = 64;
constexpr uint64_t kMaxSectionNames = 1 << 20;
constexpr uint64_t kMaxSymbolStrings = 8 << 20;
constexpr uint64_t kMaxEntries = 4096;
// String tables kept for reuse: symbol tables and the dynamic section of a
// real file link to one or two of them.
constexpr size_t kCachedTables = 4;
// A string table is read in windows of this size as its names are looked
// up, so a table of megabytes costs only the windows its names lie in.
constexpr int64_t kStringWindow = document::DocCursor::kMinWindow;
// Headers and entries are read in windows of this size: the parser reads
// at most 4,096 entries of a table, usually far fewer bytes than a large
// window would hold.
constexpr int64_t kEntryWindow = document::DocCursor::kMinWindow;
// Each window read costs a node per KiB, so a file of many sections linked
// to many large tables, or of names scattered over one, cannot make a call
// read gigabytes.
constexpr int64_t kTableBytesPerNode = 1024;

constexpr uint32_t kSymtab = 2;
constexpr uint32_t kDynamic = 6;
constexpr uint32_t kDynsym = 11;

uint64_t U(int64_t v) { return static_cast<uint64_t>(v); }

struct SectionInfo {
  uint32_t nameOff = 0;
  uint32_t typ = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t fileOff = 0;
  uint64_t secSize = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t align = 0;
  uint64_t entrySize = 0;
  int64_t at = 0;
  int64_t length = 0;
};

// offset + size lies within a document of doc_size bytes; a sum that wraps
// does not.
bool Within(uint64_t offset, uint64_t size, int64_t doc_size) {
  uint64_t end = 0;
  return kit::CheckedAdd(offset, size, &end) && end <= static_cast<uint64_t>(doc_size);
}

// A string table of the document, read through a cursor of its own as
// names are looked up: the texts are those elfStringAt gives over the
// table's bytes. A window that cannot be read gives an empty name.
class Strings {
 public:
  Strings(const document::Document& doc, uint64_t offset, uint64_t size)
      : cur_(doc, kStringWindow), start_(static_cast<int64_t>(offset)), size_(size) {}

  bool empty() const { return size_ == 0; }

  std::string At(uint64_t index, NodeBudget& budget) {
    std::string out;
    if (index >= size_) return out;
    int64_t pos = start_ + static_cast<int64_t>(index);
    const int64_t end = start_ + static_cast<int64_t>(size_);
    while (pos < end) {
      const int64_t fills = cur_.Fills();
      auto w = cur_.Peek(pos, std::min(kStringWindow, end - pos));
      const int64_t filled = (cur_.Fills() - fills) * (kStringWindow / kTableBytesPerNode);
      if (!w || w->empty() || (filled > 0 && (budget.spent() || !budget.Take(filled)))) return {};
      const std::string_view part = elfStringAt(w->view(), 0);
      out += part;
      if (part.size() < w->size()) break;  // its NUL is in this window
      pos += static_cast<int64_t>(w->size());
    }
    return out;
  }

 private:
  document::DocCursor cur_;
  int64_t start_;
  uint64_t size_;
};

class ElfParser {
 public:
  ElfParser(const document::Document& doc, NodeBudget& budget)
      : doc_(doc), cur_(doc, kEntryWindow), size_(cur_.Size()), budget_(budget) {}

  Result<Field> Parse() {
    auto head = cur_.Peek(0, kMinHeader64);
    if (!head || static_cast<int64_t>(head->size()) < kMinHeader32) return kit::Fail("elf too short");
    const uint8_t ei_class = (*head)[4];
    const uint8_t ei_data = (*head)[5];
    is64_ = ei_class == 2;
    if (is64_ && static_cast<int64_t>(head->size()) < kMinHeader64) return kit::Fail("elf too short");
    order_ = ei_data == 2 ? Endian::Big : Endian::Little;

    const std::string class_text = is64_ ? "64-bit" : "32-bit";
    const std::string data_text = ei_data == 2 ? "big-endian" : "little-endian";
    Field root("ELF", "container", 0, size_, class_text + " " + data_text);
    root.Children.emplace_back("ei_mag", "bytes", 0, 4, R"(\x7fELF)");
    root.Children.emplace_back("ei_class", "u8", 4, 1, class_text);
    root.Children.emplace_back("ei_data", "u8", 5, 1, data_text);
    root.Children.emplace_back("ei_version", "u8", 6, 1, std::to_string((*head)[6]));
    root.Children.emplace_back("ei_osabi", "u8", 7, 1, std::to_string((*head)[7]));

    uint16_t type = 0, machine = 0, phentsize = 0, phnum = 0, shentsize = 0, shnum = 0, shstrndx = 0;
    uint64_t entry = 0, phoff = 0, shoff = 0;
    const bool read = Decode<kHeader64, kHeader32>(head->view().subspan(kHeaderFieldsAt), [&](const auto& h) {
      type = static_cast<uint16_t>(h.template get<"type">());
      machine = static_cast<uint16_t>(h.template get<"machine">());
      entry = U(h.template get<"entry">());
      phoff = U(h.template get<"phoff">());
      shoff = U(h.template get<"shoff">());
      phentsize = static_cast<uint16_t>(h.template get<"phentsize">());
      phnum = static_cast<uint16_t>(h.template get<"phnum">());
      shentsize = static_cast<uint16_t>(h.template get<"shentsize">());
      shnum = static_cast<uint16_t>(h.template get<"shnum">());
      shstrndx = static_cast<uint16_t>(h.template get<"shstrndx">());
    });
    if (!read) return kit::Fail("elf too short");
    // Header nodes name a value and locate no bytes.
    auto header = [&](const char* name, std::string value) { root.Children.emplace_back(name, "", 0, 0, std::move(value)); };
    header("e_type", std::to_string(type) + " (" + elfType(type) + ")");
    header("e_machine", std::to_string(machine) + " (" + elfMachine(machine) + ")");
    header("e_entry", Hex(entry));
    header("e_phoff", Hex(phoff));
    header("e_shoff", Hex(shoff));
    header("e_phentsize", std::to_string(phentsize));
    header("e_phnum", std::to_string(phnum));
    header("e_shentsize", std::to_string(shentsize));
    header("e_shnum", std::to_string(shnum));
    header("e_shstrndx", std::to_string(shstrndx));
    if (!budget_.Take(static_cast<int64_t>(root.Children.size()) + 1)) {
      budget_.Mark(root);
      return root;
    }

    ProgramHeaders(root, phoff, phentsize, phnum);
    SectionHeaders(root, shoff, shentsize, shnum, shstrndx);
    budget_.Mark(root);
    return root;
  }

 private:
  // Decodes the first bytes of data by the layout of the file's class and
  // hands the values to take; false when the data is too short.
  template <auto L64, auto L32, class F>
  bool Decode(kit::ByteView data, F&& take) const {
    if (is64_) {
      auto v = binfmt::ParseLayout<L64>(data, order_);
      if (v) take(*v);
      return v.has_value();
    }
    auto v = binfmt::ParseLayout<L32>(data, order_);
    if (v) take(*v);
    return v.has_value();
  }

  // Takes a node's share of the budget; once any walk has spent it, every
  // walk ends.
  bool Charge(const Field& f) { return !budget_.spent() && budget_.Take(NodeCost(f)); }

  // The position of entry i of a table, or -1 when it lies before the start
  // or does not end inside the document.
  int64_t EntryAt(uint64_t table, uint64_t i, uint16_t entsize) const {
    const int64_t pos = kit::SatAdd(static_cast<int64_t>(table), static_cast<int64_t>(i * entsize));
    if (pos < 0 || kit::SatAdd(pos, entsize) > size_) return -1;
    return pos;
  }

  void ProgramHeaders(Field& root, uint64_t phoff, uint16_t phentsize, uint16_t phnum) {
    if (phoff == 0 || phentsize == 0 || phnum == 0) return;
    const int64_t need = is64_ ? binfmt::StructSize(kProgram64) : binfmt::StructSize(kProgram32);
    if (phentsize < need) return;
    for (uint64_t i = 0; i < phnum; ++i) {
      const int64_t pos = EntryAt(phoff, i, phentsize);
      if (pos < 0) return;
      auto w = cur_.Peek(pos, need);
      if (!w || static_cast<int64_t>(w->size()) < need) return;
      uint32_t type = 0, flags = 0;
      uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0, align = 0;
      const bool read = Decode<kProgram64, kProgram32>(w->view(), [&](const auto& p) {
        type = static_cast<uint32_t>(p.template get<"type">());
        flags = static_cast<uint32_t>(p.template get<"flags">());
        offset = U(p.template get<"offset">());
        vaddr = U(p.template get<"vaddr">());
        filesz = U(p.template get<"filesz">());
        memsz = U(p.template get<"memsz">());
        align = U(p.template get<"align">());
      });
      if (!read) return;
      Field node("program[" + std::to_string(i) + "]", "program_header", pos, phentsize,
                 "type=" + elfProgramType(type) + " offset=" + Hex(offset) + " vaddr=" + Hex(vaddr) +
                     " filesz=" + std::to_string(filesz) + " memsz=" + std::to_string(memsz) +
                     " flags=" + elfProgramFlags(flags) + " align=" + Hex(align));
      if (!Charge(node)) return;
      root.Children.push_back(std::move(node));
    }
  }

  void SectionHeaders(Field& root, uint64_t shoff, uint16_t shentsize, uint16_t shnum, uint16_t shstrndx) {
    if (shoff == 0 || shentsize == 0 || shnum == 0) return;
    const int64_t need = is64_ ? binfmt::StructSize(kSection64) : binfmt::StructSize(kSection32);
    if (shentsize < need) return;
    // Room for the headers the document can hold, not for what the count claims.
    const uint64_t fit = shoff < static_cast<uint64_t>(size_) ? (static_cast<uint64_t>(size_) - shoff) / shentsize : 0;
    sections_.reserve(static_cast<size_t>(std::min<uint64_t>(shnum, fit)));
    for (uint64_t i = 0; i < shnum; ++i) {
      const int64_t pos = EntryAt(shoff, i, shentsize);
      if (pos < 0) break;
      auto w = cur_.Peek(pos, need);
      if (!w || static_cast<int64_t>(w->size()) < need) break;
      SectionInfo s;
      const bool read = Decode<kSection64, kSection32>(w->view(), [&](const auto& h) {
        s = {static_cast<uint32_t>(h.template get<"name">()), static_cast<uint32_t>(h.template get<"type">()),
             U(h.template get<"flags">()),                     U(h.template get<"addr">()),
             U(h.template get<"offset">()),                    U(h.template get<"size">()),
             static_cast<uint32_t>(h.template get<"link">()), static_cast<uint32_t>(h.template get<"info">()),
             U(h.template get<"addralign">()),                 U(h.template get<"entsize">()),
             pos,                                              shentsize};
      });
      if (!read) break;
      sections_.push_back(s);
    }

    std::shared_ptr<Strings> names;
    if (shstrndx < sections_.size()) names = StringTable(shstrndx, kMaxSectionNames);
    for (size_t i = 0; i < sections_.size(); ++i) {
      const SectionInfo& s = sections_[i];
      std::string name = names ? names->At(s.nameOff, budget_) : std::string();
      if (name.empty()) name = "section[" + std::to_string(i) + "]";
      Field node(std::move(name), "section_header", s.at, s.length,
                 "type=" + elfSectionType(s.typ) + " offset=" + Hex(s.fileOff) +
                     " size=" + std::to_string(s.secSize) + " addr=" + Hex(s.addr) +
                     " flags=" + elfSectionFlags(s.flags) + " link=" + std::to_string(s.link) +
                     " info=" + std::to_string(s.info) + " align=" + Hex(s.align) +
                     " entsize=" + std::to_string(s.entrySize));
      if (!Charge(node)) break;
      if (s.typ == kSymtab || s.typ == kDynsym) {
        SymbolEntries(s, node.Children);
      } else if (s.typ == kDynamic) {
        DynamicEntries(s, node.Children);
      }
      root.Children.push_back(std::move(node));
      if (budget_.spent()) break;
    }
  }

  // Section `index` as a string table when it lies inside the document and
  // holds at most `max` bytes, else none. The few tables used last are kept
  // with the windows read of them.
  std::shared_ptr<Strings> StringTable(uint32_t index, uint64_t max) {
    if (index >= sections_.size()) return nullptr;
    const SectionInfo& s = sections_[index];
    if (s.secSize > max || !Within(s.fileOff, s.secSize, size_)) return nullptr;
    for (size_t i = 0; i < tables_.size(); ++i) {
      if (tables_[i].index == index) {
        std::rotate(tables_.begin(), tables_.begin() + static_cast<std::ptrdiff_t>(i),
                    tables_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return tables_.front().strings;
      }
    }
    if (tables_.size() == kCachedTables) tables_.pop_back();
    tables_.insert(tables_.begin(), CachedTable{index, std::make_shared<Strings>(doc_, s.fileOff, s.secSize)});
    return tables_.front().strings;
  }

  // Entry layout of a symbol or dynamic walk: the entry size in use and the
  // number of entries, or a count of 0 when the section gives none.
  struct Walk {
    uint64_t entsize = 0;
    uint64_t count = 0;
  };
  Walk WalkOf(const SectionInfo& s, uint64_t standard) const {
    if (s.secSize == 0 || !Within(s.fileOff, s.secSize, size_)) return {};
    const uint64_t entsize = s.entrySize == 0 ? standard : s.entrySize;
    if (entsize < standard) return {};
    return {entsize, std::min(s.secSize / entsize, kMaxEntries)};
  }

  // The walk of a symbol or dynamic section: visit gets each entry's index,
  // position, size in use and values, and ends the walk by returning false.
  template <auto L64, auto L32, class F>
  void Entries(const SectionInfo& s, F&& visit) {
    const int64_t standard = is64_ ? binfmt::StructSize(L64) : binfmt::StructSize(L32);
    const Walk walk = WalkOf(s, static_cast<uint64_t>(standard));
    for (uint64_t i = 0; i < walk.count; ++i) {
      const int64_t pos = static_cast<int64_t>(s.fileOff + i * walk.entsize);
      auto w = cur_.Peek(pos, standard);
      if (!w || static_cast<int64_t>(w->size()) < standard) return;
      bool more = false;
      Decode<L64, L32>(w->view(), [&](const auto& e) { more = visit(i, pos, static_cast<int64_t>(walk.entsize), e); });
      if (!more) return;
    }
  }

  void SymbolEntries(const SectionInfo& s, std::vector<Field>& out) {
    const std::shared_ptr<Strings> strings = StringTable(s.link, kMaxSymbolStrings);
    Entries<kSymbol64, kSymbol32>(s, [&](uint64_t i, int64_t pos, int64_t entsize, const auto& e) {
      const auto info = static_cast<uint8_t>(e.template get<"info">());
      std::string name = strings ? strings->At(static_cast<uint32_t>(e.template get<"name">()), budget_) : std::string();
      if (name.empty()) name = "<unnamed:" + std::to_string(i) + ">";
      Field node("symbol[" + std::to_string(i) + "] " + name, "symbol", pos, entsize,
                 "name=" + name + " bind=" + elfSymbolBind(info) + " type=" + elfSymbolType(info) +
                     " vis=" + elfSymbolVisibility(static_cast<uint8_t>(e.template get<"other">())) +
                     " shndx=" + elfSymbolSection(static_cast<uint16_t>(e.template get<"shndx">())) +
                     " value=" + Hex(U(e.template get<"value">())) +
                     " size=" + std::to_string(U(e.template get<"size">())));
      if (!Charge(node)) return false;
      out.push_back(std::move(node));
      return true;
    });
  }

  void DynamicEntries(const SectionInfo& s, std::vector<Field>& out) {
    const std::shared_ptr<Strings> strings = StringTable(s.link, kMaxSymbolStrings);
    Entries<kDynamic64, kDynamic32>(s, [&](uint64_t i, int64_t pos, int64_t entsize, const auto& e) {
      // A 32-bit tag is signed: widen it with its sign.
      const int64_t tag = is64_ ? e.template get<"tag">()
                                : static_cast<int32_t>(static_cast<uint32_t>(e.template get<"tag">()));
      const uint64_t val = U(e.template get<"val">());
      std::string value = elfDynamicTag(tag) + "=" + Hex(val);
      if (tag == 1 && strings && !strings->empty()) {
        const std::string needed = strings->At(static_cast<uint32_t>(val), budget_);
        if (!needed.empty()) value = "NEEDED=" + needed;
      }
      Field node("dynamic[" + std::to_string(i) + "]", "dynamic_entry", pos, entsize, std::move(value));
      if (!Charge(node)) return false;
      out.push_back(std::move(node));
      return tag != 0;  // the NULL entry is the last
    });
  }

  struct CachedTable {
    uint32_t index;
    std::shared_ptr<Strings> strings;
  };

  const document::Document& doc_;
  document::DocCursor cur_;
  const int64_t size_;
  NodeBudget& budget_;
  bool is64_ = false;
  Endian order_ = Endian::Little;
  std::vector<SectionInfo> sections_;
  std::vector<CachedTable> tables_;  // most recently used first
};

}  // namespace

Result<Field> ParseELF(const document::Document& doc, NodeBudget& budget) { return ElfParser(doc, budget).Parse(); }

Result<Field> ParseELF(const document::Document& doc) {
  NodeBudget budget;
  return ParseELF(doc, budget);
}

}  // namespace quillmora::parsers
