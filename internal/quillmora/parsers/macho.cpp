// Mach-O: a thin image (either class, either byte order) with its header
// and load commands, segments, sections, UUIDs and library and loader paths
// decoded; or a fat file with its architecture records, each with the thin
// image it points at. Images that several records share are parsed once.
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/macho.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// The 64-bit types are the 32-bit numbers with bit 24 set: 7 is x86 and 0x01000007 is x86_64. A
// type not listed comes back as its hex number.
std::string cpuTypeName(uint32_t cputype) {
  switch (cputype) {
    case 7: return "x86";
    case 12: return "arm";
    case 18: return "ppc";
    case 0x01000007: return "x86_64";
    case 0x0100000C: return "arm64";
    case 0x01000012: return "ppc64";
    default: return "0x" + kit::FormatHexUint(cputype);
  }
}

std::string machoFileType(uint32_t filetype) {
  static constexpr const char* kNames[] = {"OBJECT", "EXECUTE", "FVMLIB",     "CORE", "PRELOAD",    "DYLIB",
                                           "DYLINKER", "BUNDLE", "DYLIB_STUB", "DSYM", "KEXT_BUNDLE"};
  // File types count from 1, so 2 gives "EXECUTE" at index 1. The lower bound keeps 0 from
  // wrapping around in filetype - 1; 0 and numbers above 11 come back in decimal.
  if (filetype >= 1 && filetype <= std::size(kNames)) return kNames[filetype - 1];
  return std::to_string(filetype);
}

namespace {

// Load command names by number, from 1.
constexpr const char* kCommandNames[] = {
    "LC_SEGMENT",          "LC_SYMTAB",
    "LC_SYMSEG",           "LC_THREAD",
    "LC_UNIXTHREAD",       "LC_LOADFVMLIB",
    "LC_IDFVMLIB",         "LC_IDENT",
    "LC_FVMFILE",          "LC_PREPAGE",
    "LC_DYSYMTAB",         "LC_LOAD_DYLIB",
    "LC_ID_DYLIB",         "LC_LOAD_DYLINKER",
    "LC_ID_DYLINKER",      "LC_PREBOUND_DYLIB",
    "LC_ROUTINES",         "LC_SUB_FRAMEWORK",
    "LC_SUB_UMBRELLA",     "LC_SUB_CLIENT",
    "LC_SUB_LIBRARY",      "LC_TWOLEVEL_HINTS",
    "LC_PREBIND_CKSUM",    "LC_LOAD_WEAK_DYLIB",
    "LC_SEGMENT_64",       "LC_ROUTINES_64",
    "LC_UUID",             "LC_RPATH",
    "LC_CODE_SIGNATURE",   "LC_SEGMENT_SPLIT_INFO",
    "LC_REEXPORT_DYLIB",   "LC_LAZY_LOAD_DYLIB",
    "LC_ENCRYPTION_INFO",  "LC_DYLD_INFO",
    "LC_LOAD_UPWARD_DYLIB", "LC_VERSION_MIN_MACOSX",
    "LC_VERSION_MIN_IPHONEOS", "LC_FUNCTION_STARTS",
    "LC_DYLD_ENVIRONMENT", "LC_MAIN",
    "LC_DATA_IN_CODE",     "LC_SOURCE_VERSION",
    "LC_DYLIB_CODE_SIGN_DRS", "LC_ENCRYPTION_INFO_64",
    "LC_LINKER_OPTION",    "LC_LINKER_OPTIMIZATION_HINT",
    "LC_VERSION_MIN_TVOS", "LC_VERSION_MIN_WATCHOS",
    "LC_NOTE",             "LC_BUILD_VERSION",
    "LC_DYLD_EXPORTS_TRIE", "LC_DYLD_CHAINED_FIXUPS",
    "LC_FILESET_ENTRY"};
// A name's place in the table is its command number, so a lost or doubled entry would shift the
// names after it. This catches a changed count, though not two names swapped.
static_assert(std::size(kCommandNames) == 0x35);

// Bit 31 marks commands that the dynamic linker must understand to load the image; the number
// itself is in the lower bits.
constexpr uint32_t kRequired = 0x80000000u;

}  // namespace

// Splits bit 31 off before the lookup: 0x80000022 becomes number 0x22, "LC_DYLD_INFO", with
// required set. Number 0 and numbers past the table get a hex name, such as "LC_0x99" for
// 0x80000099.
LoadCommandName loadCommandName(uint32_t cmd) {
  const uint32_t low = cmd & ~kRequired;
  LoadCommandName out;
  out.required = (cmd & kRequired) != 0;
  if (low >= 1 && low <= std::size(kCommandNames)) {
    out.name = kCommandNames[low - 1];
  } else {
    out.name = "LC_0x" + kit::FormatHexUint(low);
  }
  return out;
}

namespace {

using binfmt::Endian;

constexpr int64_t kFatHeader = 8;
constexpr int64_t kFatRecord32 = 20;
constexpr int64_t kFatRecord64 = 32;
constexpr int64_t kThinHeader32 = 28;
constexpr int64_t kThinHeader64 = 32;
// The cmd and cmdsize words that start each command. The segment sizes below include them, but not
// the section records that follow a segment.
constexpr int64_t kCommandHeader = 8;
constexpr int64_t kSegment64 = 72;
constexpr int64_t kSegment32 = 56;
constexpr int64_t kSection64 = 80;
// Two 16-byte names, two 64-bit numbers and one 32-bit offset: 16 + 16 + 8 + 8 + 4 = 52 of the
// record's 80 bytes.
constexpr int64_t kSection64Read = 52;  // the fields decoded of a section record
constexpr int64_t kPathChunk = 64 * 1024;

std::string Alt(uint64_t v) { return kit::FormatHexUint(v, true); }

// What the magic decides: the byte order for the readers of one image, and whether its header has
// the 32-bit or 64-bit layout.
struct Thin {
  Endian order;
  bool is64;
};

// The thin magic of the first four bytes, if they hold one.
std::optional<Thin> ThinMagic(kit::ByteView b) {
  if (b.size() < 4) return std::nullopt;
  // Read as big-endian whatever the file's order, so a little-endian image shows its magic
  // reversed: the bytes CE FA ED FE stand for FEEDFACE.
  const uint32_t be = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  switch (be) {
    case 0xCEFAEDFE: return Thin{Endian::Little, false};
    case 0xCFFAEDFE: return Thin{Endian::Little, true};
    case 0xFEEDFACE: return Thin{Endian::Big, false};
    case 0xFEEDFACF: return Thin{Endian::Big, true};
    default: return std::nullopt;
  }
}

// Parse chooses by magic between Fat and ThinImage; Fat comes back to ThinImage through Inline for
// each new offset. Nodes are charged to one shared budget, and when it runs out the tree built so
// far is returned as a success, not as an error.
class MachOParser {
 public:
  MachOParser(const document::Document& doc, NodeBudget& budget) : cur_(doc), size_(cur_.Size()), budget_(budget) {}

  Result<Field> Parse() {
    auto head = cur_.Peek(0, std::min<int64_t>(size_, kFatHeader));
    if (!head) return kit::Fail(head.error());
    if (static_cast<int64_t>(head->size()) < kFatHeader) return kit::Fail("file too small for Mach-O");
    const uint32_t magic = binfmt::BE32(head->view()).value_or(0);
    // Starts as the failure that is returned when neither magic matches.
    Result<Field> root = kit::Fail("not a Mach-O file");
    // The two fat magics differ in record size: CAFEBABE has 32-bit offsets and sizes, CAFEBABF
    // 64-bit ones.
    if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) {
      root = Fat(magic == 0xCAFEBABF);
    } else if (auto thin = ThinMagic(head->view())) {
      root = ThinImage(0, *thin);
    }
    if (root) budget_.Mark(*root);
    return root;
  }

 private:
  // Asks spent() first, so nothing more is taken once the budget has ended.
  bool Charge(const Field& f) { return !budget_.spent() && budget_.Take(NodeCost(f)); }

  Result<Field> Fat(bool wide) {
    Field root("Mach-O fat", "container", 0, 0);
    auto head = cur_.Read(0, kFatHeader);
    if (!head) return kit::Fail(head.error());
    // The fat header and its records are big-endian, whatever the order of the images inside.
    binfmt::Reader h(*head, Endian::Big);
    const uint32_t magic = h.U32();
    const uint32_t nfat = h.U32();
    root.Children.emplace_back("magic", "u32", 0, 4, kit::Sprintf("0x%08x", magic));
    root.Children.emplace_back("nfat_arch", "u32", 4, 4, std::to_string(nfat));
    // Pays for the root and its two fields, which are returned even if the budget does not cover
    // them.
    if (!budget_.Take(3)) return root;

    const int64_t record = wide ? kFatRecord64 : kFatRecord32;
    // Images already parsed, by offset: the index of the record node that
    // holds the image. An offset that gave no image is tried again (eight
    // bytes from the cursor's window), so the map holds only images.
    std::map<int64_t, size_t> seen;
    int64_t p = kFatHeader;
    // The file's size bounds the walk as well as nfat: in a 100-byte file with 20-byte records
    // only four fit (8 + 4 * 20 = 88), however many the header claims.
    for (uint32_t i = 0; i < nfat && p + record <= size_; ++i, p += record) {
      auto w = cur_.Read(p, record);
      if (!w) break;
      binfmt::Reader r(*w, Endian::Big);
      const uint32_t cputype = r.U32();
      const uint32_t cpusubtype = r.U32();
      // A 64-bit offset of 2^63 or more turns negative here and then fails the offset > 0 test, so
      // no image is looked for.
      const int64_t offset = wide ? static_cast<int64_t>(r.U64()) : int64_t{r.U32()};
      const int64_t size = wide ? static_cast<int64_t>(r.U64()) : int64_t{r.U32()};
      Field arch("arch[" + std::to_string(i) + "]", "fat_arch", p, record,
                 "cpu=" + cpuTypeName(cputype) + " sub=0x" + kit::FormatHexUint(cpusubtype) +
                     " offset=" + std::to_string(offset) + " size=" + std::to_string(size));
      if (!Charge(arch)) break;
      // Inline needs eight bytes at the offset; the saturating add keeps a huge offset from
      // wrapping to a small sum.
      if (offset > 0 && kit::SatAdd(offset, 8) <= size_) {
        // A repeated offset saves the parsing, not the budget: the copy is charged node by node,
        // as otherwise many records pointing at one image could grow the tree without limit.
        if (auto it = seen.find(offset); it != seen.end()) {
          const Field& image = root.Children[it->second].Children.front();
          if (!ChargeTree(image)) break;
          arch.Children.push_back(image);
        } else if (auto image = Inline(offset)) {
          arch.Children.push_back(std::move(*image));
          // The index this record is about to get, so it must be taken before the push below. For
          // the first record it is 2, after magic and nfat_arch. A failed Inline stores nothing,
          // and the record stays without a child.
          seen.emplace(offset, root.Children.size());
        }
      }
      root.Children.push_back(std::move(arch));
      // Inline may have used up the budget; the record is kept with what was decoded, and the walk
      // ends.
      if (budget_.spent()) break;
    }
    return root;
  }

  // Takes the budget of a copy of a whole tree (of bounded depth: an image,
  // its commands and their sections).
  bool ChargeTree(const Field& f) {
    if (!Charge(f)) return false;
    for (const Field& c : f.Children) {
      if (!ChargeTree(c)) return false;
    }
    return true;
  }

  Result<Field> Inline(int64_t offset) {
    auto head = cur_.Peek(offset, 8);
    if (!head || head->size() < 8) return kit::Fail("short arch payload");
    auto thin = ThinMagic(head->view());
    if (!thin) return kit::Fail("arch payload is not Mach-O");
    return ThinImage(offset, *thin);
  }

  // Decodes the image at base, which is 0 for a thin file and the record's offset in a fat one.
  // Node positions are counted from the start of the document, not of the image.
  Result<Field> ThinImage(int64_t base, Thin t) {
    const int64_t hlen = t.is64 ? kThinHeader64 : kThinHeader32;
    if (kit::SatAdd(base, hlen) > size_) return kit::Fail("truncated Mach-O header");
    auto head = cur_.Read(base, hlen);
    if (!head) return kit::Fail(head.error());
    binfmt::Reader r(*head, t.order);
    const uint32_t magic = r.U32();
    const uint32_t cputype = r.U32();
    const uint32_t cpusubtype = r.U32();
    const uint32_t filetype = r.U32();
    const uint32_t ncmds = r.U32();
    const uint32_t sizeofcmds = r.U32();
    const uint32_t flags = r.U32();
    // One check covers the seven reads above, because the reader remembers a failure.
    if (!r.ok()) return kit::Fail(r.error()->ToError());

    Field root(t.is64 ? "Mach-O (64)" : "Mach-O (32)", "container", base, hlen + int64_t{sizeofcmds});
    root.Children.reserve(8);
    root.Children.emplace_back("magic", "u32", base, 4, kit::Sprintf("0x%08x", magic));
    root.Children.emplace_back("cputype", "u32", base + 4, 4, cpuTypeName(cputype));
    root.Children.emplace_back("cpusubtype", "u32", base + 8, 4, "0x" + kit::FormatHexUint(cpusubtype));
    root.Children.emplace_back("filetype", "u32", base + 12, 4, machoFileType(filetype));
    root.Children.emplace_back("ncmds", "u32", base + 16, 4, std::to_string(ncmds));
    root.Children.emplace_back("sizeofcmds", "u32", base + 20, 4, std::to_string(sizeofcmds));
    root.Children.emplace_back("flags", "u32", base + 24, 4, kit::Sprintf("0x%08x", flags));
    Field commands("load_commands", "list", base + hlen, sizeofcmds);
    // Nine nodes: the root, its seven header fields and the load_commands list. Without budget for
    // them the root goes back without the list.
    if (!budget_.Take(9)) return root;

    // The nodes show the declared sizeofcmds, but the walk stops at the end of the document if
    // that comes first.
    const int64_t end = std::min(base + hlen + int64_t{sizeofcmds}, size_);
    int64_t pos = base + hlen;
    for (uint32_t n = 0; n < ncmds && pos + kCommandHeader <= end; ++n) {
      auto w = cur_.Read(pos, kCommandHeader);
      if (!w) break;
      binfmt::Reader c(*w, t.order);
      const uint32_t cmd = c.U32();
      const uint32_t cmdsize = c.U32();
      // A cmdsize below 8 cannot cover its own header, and 0 would leave pos on the same command
      // for up to ncmds rounds. A command reaching past end also stops the walk; those before it
      // are kept.
      if (cmdsize < kCommandHeader || pos + int64_t{cmdsize} > end) break;
      if (!DecodeLoadCommand(pos, cmd, cmdsize, t, commands.Children)) break;
      pos += cmdsize;
    }
    root.Children.push_back(std::move(commands));
    return root;
  }

  // Text from pos up to its first NUL byte or limit, read in chunks, each
  // charged to the budget before it is kept; none when a read fails or the
  // budget ends.
  std::optional<std::string> PathAt(int64_t pos, int64_t limit) {
    std::string out;
    while (pos < limit) {
      // A missing NUL is no error: the text then runs to limit, chunk by chunk.
      auto w = cur_.Peek(pos, std::min(kPathChunk, limit - pos));
      if (!w || w->empty()) return std::nullopt;
      const void* nul = std::memchr(w->data(), 0, w->size());
      const size_t n = nul == nullptr ? w->size() : static_cast<size_t>(static_cast<const uint8_t*>(nul) - w->data());
      // The division rounds down, so a short path asks for 0 nodes; spent() is therefore tested on
      // its own.
      if (budget_.spent() || !budget_.Take(static_cast<int64_t>(n) / kTextBytesPerNode)) return std::nullopt;
      out.append(reinterpret_cast<const char*>(w->data()), n);
      if (nul != nullptr) break;
      pos += static_cast<int64_t>(w->size());
    }
    return out;
  }

  // Appends the node of one command; false when a read failed or the
  // budget ended, which ends the command walk.
  bool DecodeLoadCommand(int64_t pos, uint32_t cmd, uint32_t cmdsize, Thin t, std::vector<Field>& out) {
    const LoadCommandName name = loadCommandName(cmd);
    const uint32_t low = cmd & ~kRequired;
    Field node(name.name, "load_command", pos, cmdsize, kit::Sprintf("cmd=0x%08x size=%u", cmd, cmdsize));
    if (name.required) node.Note = "required";
    // The fixed part of the command: at most a 64-bit segment's header.
    auto w = cur_.Read(pos, std::min<int64_t>(cmdsize, kSegment64));
    if (!w) return false;
    binfmt::Reader r(*w, t.order);
    // Reads the segment header in either width and returns the section count. The 32-bit form ends
    // at 8 + 16 + 4 * 4 + 8 + 4 = 52, within the 56 bytes that the caller has checked; the 64-bit
    // form ends at 68 of 72.
    auto segment = [&](bool wide) {
      r.Seek(8);
      const std::string segname(r.FixedCString(16));
      const uint64_t vmaddr = wide ? r.U64() : r.U32();
      const uint64_t vmsize = wide ? r.U64() : r.U32();
      const uint64_t fileoff = wide ? r.U64() : r.U32();
      const uint64_t filesize = wide ? r.U64() : r.U32();
      r.Skip(8);  // maxprot, initprot
      const uint32_t nsects = r.U32();
      node.Value = "name=" + kit::Quote(segname) + " vm=" + Alt(vmaddr) + "+" + Alt(vmsize) + " file=" +
                   Alt(fileoff) + "+" + Alt(filesize) + " nsects=" + std::to_string(nsects);
      return nsects;
    };

    // In a 32-bit image this command number falls through to the end and keeps the plain cmd and
    // size text.
    if (low == 0x19 && t.is64 && cmdsize >= kSegment64) {
      const uint32_t nsects = segment(true);
      if (!Charge(node)) return false;
      // nsects is held to what the command has room for: a cmdsize of 232 holds (232 - 72) / 80 =
      // 2 sections, even if the header claims 5.
      for (int64_t j = 0; j < nsects && kSegment64 + kSection64 * (j + 1) <= int64_t{cmdsize}; ++j) {
        const int64_t at = pos + kSegment64 + kSection64 * j;
        auto s = cur_.Read(at, kSection64Read);
        if (!s) return false;
        binfmt::Reader sr(*s, t.order);
        std::string sectname(sr.FixedCString(16));
        // A section names its own segment, which can differ from the command's: object files put
        // their sections under one unnamed segment.
        const std::string segname(sr.FixedCString(16));
        const uint64_t addr = sr.U64();
        const uint64_t size = sr.U64();
        const uint32_t offset = sr.U32();
        Field sect(std::move(sectname), "section64", at, kSection64,
                   "seg=" + kit::Quote(segname) + " addr=" + Alt(addr) + " size=" + Alt(size) + " file=" + Alt(offset));
        if (!Charge(sect)) {
          // The segment is already paid for, so it is kept with the sections that fitted before
          // the walk ends.
          out.push_back(std::move(node));
          return false;
        }
        node.Children.push_back(std::move(sect));
      }
      out.push_back(std::move(node));
      return true;
    }
    // Compares cmd, not low, so the number with bit 31 set does not match; the tests on low accept
    // both forms. The section count appears in the text, but no section nodes are made.
    if (cmd == 0x01 && cmdsize >= kSegment32) {
      segment(false);
    } else if (cmd == 0x1B && cmdsize >= 24) {
      r.Seek(8);
      const kit::ByteView u = r.Bytes(16);
      // Groups of 4, 2, 2, 2 and 6 bytes give the usual 8-4-4-4-12 hex digits.
      node.Value = "UUID=" + kit::HexEncode(u.subspan(0, 4)) + "-" + kit::HexEncode(u.subspan(4, 2)) + "-" +
                   kit::HexEncode(u.subspan(6, 2)) + "-" + kit::HexEncode(u.subspan(8, 2)) + "-" +
                   kit::HexEncode(u.subspan(10, 6));
    } else if ((low == 0x0C && cmdsize >= 25) || (cmd == 0x0E && cmdsize >= 13)) {
      // The minimum sizes are the fixed part plus one byte of path: 24 + 1 for a library, 12 + 1
      // for the loader.
      r.Seek(8);
      const uint32_t path_off = r.U32();
      // The path offset counts from the start of the command. One outside the command leaves the
      // cmd and size text in place.
      if (path_off < cmdsize) {
        auto path = PathAt(pos + path_off, pos + cmdsize);
        if (!path) return false;
        node.Value = (low == 0x0C ? "lib=" : "dylinker=") + kit::Quote(*path);
      }
    } else if (cmd == 0x21 && cmdsize >= 16) {
      node.Value = "encryption info";
    } else if (low == 0x22) {
      node.Value = "LC_DYLD_INFO";
    } else if (cmd == 0x24) {
      node.Value = "LC_VERSION_MIN_MACOSX";
    } else if (low == 0x28) {
      node.Value = "LC_MAIN / entry point";
    }
    // Catches a read past the fixed part in the branches above, and only then charges the node;
    // either failure ends the command walk without this node.
    if (!r.ok() || !Charge(node)) return false;
    out.push_back(std::move(node));
    return true;
  }

  // Must stay declared before size_, which is initialized from it.
  document::DocCursor cur_;
  const int64_t size_;
  NodeBudget& budget_;
};

}  // namespace

Result<Field> ParseMachO(const document::Document& doc, NodeBudget& budget) {
  return MachOParser(doc, budget).Parse();
}

// Gives each call a fresh default budget; the overload above lets a caller share one across
// parsers.
Result<Field> ParseMachO(const document::Document& doc) {
  NodeBudget budget;
  return ParseMachO(doc, budget);
}

}  // namespace quillmora::parsers
