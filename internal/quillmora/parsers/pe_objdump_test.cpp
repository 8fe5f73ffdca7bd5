// The PE parser beside objdump on real images: images that objcopy makes
// from ELF files of three architectures, the EFI binaries of the machine's
// packages, and two DLLs cross-built with mingw-w64 (testdata/pe, with the
// script that made them). Header and section fields are compared with
// what objdump -x prints of them; imports, exports and the resource directory tree with what
// objdump -p prints of them.
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {
namespace {

// Parses bare hex digits, so "1000" gives 4096. Text with no hex digit makes std::stoull throw,
// which is why callers pass regex captures or the tail of a line whose prefix already matched.
uint64_t Hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

// Scans direct children only and returns the first match in order, or null. The pointer points
// into f, so f must outlive it and stay unmodified.
const Field* Child(const Field& f, std::string_view name) {
  for (const Field& c : f.Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// The number after "key=" in a value ("vaddr=0x1000 vsize=12 ...").
uint64_t ValueOf(const std::string& value, const std::string& key) {
  // This is a plain substring search, so a key has to be given whole: asking for "size" in
  // "vsize=12 raw=0x400 rsize=512" would find the tail of "vsize=" and give 12.
  const size_t at = value.find(key + "=");
  if (at == std::string::npos) {
    ADD_FAILURE() << key << " not in " << value;
    return 0;
  }
  // Base 0 lets one call read both notations the parser uses, 0x1000 as hex and 65536 as decimal.
  // Parsing stops at the space before the next key.
  return std::stoull(value.substr(at + key.size() + 1), nullptr, 0);
}

// What objdump -f -h -p prints of an image, in the parts compared here.
struct Objdump {
  // Keys are spelled as objdump prints them. The comparison looks the parser's field names up
  // here, so both sides must use the same spelling.
  std::map<std::string, uint64_t> header;  // file and optional header fields
  std::string arch;
  // Kept as printed. CTime turns the parser's number into the same text instead of this being
  // parsed back.
  std::string time;
  struct Section {
    std::string name;
    // Rows are built by position from braces in both RunObjdump and FromTree. All three are the
    // same type, so reordering them here would still compile and would silently swap values.
    uint64_t size, vma, fileOff;
  };
  std::vector<Section> sections;
  std::vector<std::string> imports;    // "dll oft stamp first_thunk" then "  member" lines
  std::vector<std::string> exports;    // "module base functions names", then "name rva" lines
  std::vector<std::string> resources;  // the directory tree in walk order
};

// Reads the output line by line as a small state machine: a heading sets the current part, and
// most patterns are tried only in their own part. Import and resource lines are emitted as they
// come. Exports are gathered first and joined after the loop, because a name and its address stand
// in different tables.
Objdump RunObjdump(const std::string& tool, const std::string& path) {
  Objdump o;
  // -x without the symbol table and relocations, which an image made from
  // an object file lacks.
  const std::string out = testkit::RunOk("TZ=UTC LC_ALL=C " + tool + " -f -h -p '" + path + "'");
  // Two spellings share this pattern. Characteristics has a 0x prefix and fills groups 1 and 2;
  // the tab-separated fields fill groups 3 and 4. The patterns are static so that they are
  // compiled once, not once per image.
  static const std::regex field(R"(^(Characteristics) 0x([0-9a-f]+)$|^(Magic|AddressOfEntryPoint|BaseOfCode|ImageBase|SectionAlignment|FileAlignment|SizeOfImage|Subsystem)\t+([0-9a-f]+).*$)");
  // Captures name, size, virtual address and file offset. The column between the last two, the
  // load address, is matched but not captured.
  static const std::regex section(R"(^ +\d+ (\S+) +([0-9a-f]+) +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+) +2\*\*\d+$)");
  // Groups 1, 2 and 4 are used below: lookup table, time stamp and first thunk. Group 3 is the
  // address of the DLL name, whose text is taken from a later line.
  static const std::regex descriptor(R"(^ [0-9a-f]{8}\t([0-9a-f]{8}) ([0-9a-f]{8}) [0-9a-f]{8} ([0-9a-f]{8}) ([0-9a-f]{8})$)");
  static const std::regex member(R"(^\t[0-9a-f]+\t +(\d+)  (\S+)$)");
  // Captures the index in the address table and the RVA. Only rows that end in "Export RVA" match,
  // so other rows leave no entry in rvaOf.
  static const std::regex eat(R"(^\t\[ *(\d+)\] \+base\[ *\d+\] ([0-9a-f]+) Export RVA$)");
  static const std::regex namePtr(R"(^\t\[ *(\d+)\] (\S+)$)");
  static const std::regex dir(R"(^([0-9a-f]+) +\w+ Table: Char: \d+, Time: ([0-9a-f]+), Ver: (\d+)/(\d+), Num Names: (\d+), IDs: (\d+)$)");
  static const std::regex idEntry(R"(^([0-9a-f]+) +Entry: ID: 0x([0-9a-f]+), Value: 0x([0-9a-f]+)$)");
  static const std::regex nameEntry(R"(^([0-9a-f]+) +Entry: name: \[val: ([0-9a-f]+) len \d+\]: (.*), Value: 0x([0-9a-f]+)$)");
  static const std::regex leaf(R"(^([0-9a-f]+) +Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+), Codepage: (\d+)$)");
  // Everything before the first heading is kHead, the one part where header fields are accepted.
  // kBody stands for stretches that hold nothing to collect except section rows.
  enum { kHead, kBody, kImports, kExports, kNames, kResources } part = kHead;
  std::string module;
  uint64_t base = 0, nFunctions = 0, nNames = 0;
  bool haveCount = false;
  std::map<uint64_t, uint64_t> rvaOf;  // by index of the address table
  std::vector<std::pair<uint64_t, std::string>> names;
  std::string dll;
  size_t pos = 0;
  // A last line without a newline is still handled: nl becomes out.size(), and pos then moves one
  // past it, which ends the loop.
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    std::smatch m;
    // The prefix is 14 characters long and the name ends at the comma, so "architecture:
    // i386:x86-64, flags ..." gives "i386:x86-64".
    if (line.starts_with("architecture: ")) o.arch = line.substr(14, line.find(',') - 14);
    if (line.starts_with("Time/Date\t")) o.time = line.substr(line.find_first_not_of('\t', 9));
    if (line.starts_with("The Data Directory")) part = kBody;
    if (line.starts_with("The Import Tables")) part = kImports;
    if (line.starts_with("The Export Tables")) part = kExports;
    if (line.starts_with("[Ordinal/Name Pointer] Table")) part = kNames;
    if (line.starts_with("The .rsrc Resource Directory section")) part = kResources;
    // These headings close whichever table was open. Without the reset, the rows under them would
    // still be tried against the patterns of the previous part.
    if (line.starts_with("The Function Table") || line.starts_with("PE File Base Relocations") ||
        line.starts_with("Sections:")) {
      part = kBody;
    }
    // Whichever alternative matched decides the groups to read. emplace keeps the first value if a
    // field name occurs twice.
    if (part == kHead && std::regex_match(line, m, field)) {
      if (m[1].matched) {
        o.header.emplace(m[1].str(), Hex(m[2].str()));
      } else {
        o.header.emplace(m[3].str(), Hex(m[4].str()));
      }
    }
    // Tried in every part, because the pattern is specific enough to need no heading.
    if (std::regex_match(line, m, section)) {
      o.sections.push_back({m[1].str(), Hex(m[2].str()), Hex(m[3].str()), Hex(m[4].str())});
    }
    if (part == kImports) {
      // The numbers come on the descriptor row and the DLL name on a later line, so the numbers
      // wait in dll until the name arrives and completes the entry.
      if (std::regex_match(line, m, descriptor)) {
        dll = kit::Sprintf("oft=0x%llx timestamp=0x%llx first_thunk=0x%llx",
                           static_cast<unsigned long long>(Hex(m[1].str())),
                           static_cast<unsigned long long>(Hex(m[2].str())),
                           static_cast<unsigned long long>(Hex(m[4].str())));
      } else if (line.starts_with("\tDLL Name: ")) {
        o.imports.push_back(line.substr(11) + " " + dll);
      } else if (std::regex_match(line, m, member)) {
        // An import by ordinal is written as "#16". Going through stoull and to_string drops
        // padding zeros, so the text equals what FromTree builds.
        o.imports.push_back("  " + (m[2].str() == "<none>" ? "#" + std::to_string(std::stoull(m[1].str()))
                                                            : m[2].str()));
      }
    }
    if (part == kExports) {
      if (line.starts_with("Name \t")) module = line.substr(line.rfind(' ') + 1);
      if (line.starts_with("Ordinal Base \t")) base = std::stoull(line.substr(line.rfind('\t') + 1));
      // The first of the two such lines is the count, the second the table's address.
      if (line.starts_with("\tExport Address Table \t\t") && !haveCount) {
        // Read as hex. haveCount stops the later line with the same prefix from replacing the
        // count with an address.
        nFunctions = Hex(line.substr(line.rfind('\t') + 1));
        haveCount = true;
      }
      if (line.starts_with("\t[Name Pointer/Ordinal] Table\t")) nNames = Hex(line.substr(line.rfind('\t') + 1));
      // Stored by index, because the name table that comes later refers to functions by that index
      // and not in table order.
      if (std::regex_match(line, m, eat)) rvaOf[std::stoull(m[1].str())] = Hex(m[2].str());
    }
    if (part == kNames && std::regex_match(line, m, namePtr)) names.emplace_back(std::stoull(m[1].str()), m[2].str());
    if (part == kResources) {
      if (std::regex_match(line, m, dir)) {
        o.resources.push_back(kit::Sprintf("%llx dir time=%llx ver=%s.%s named=%s ids=%s",
                                           static_cast<unsigned long long>(Hex(m[1].str())),
                                           static_cast<unsigned long long>(Hex(m[2].str())), m[3].str().c_str(),
                                           m[4].str().c_str(), m[5].str().c_str(), m[6].str().c_str()));
      } else if (std::regex_match(line, m, idEntry)) {
        o.resources.push_back(kit::Sprintf("%llx entry %llx %llx", static_cast<unsigned long long>(Hex(m[1].str())),
                                           static_cast<unsigned long long>(Hex(m[2].str())),
                                           static_cast<unsigned long long>(Hex(m[3].str()))));
      } else if (std::regex_match(line, m, nameEntry)) {
        // A named entry also carries its decoded name, so the comparison covers the parser's
        // UTF-16 decoding and not just the numbers.
        o.resources.push_back(kit::Sprintf("%llx entry %llx %llx", static_cast<unsigned long long>(Hex(m[1].str())),
                                           static_cast<unsigned long long>(Hex(m[2].str())),
                                           static_cast<unsigned long long>(Hex(m[4].str()))) +
                              " " + m[3].str());
      } else if (std::regex_match(line, m, leaf)) {
        o.resources.push_back(kit::Sprintf("%llx leaf rva=%llx size=%llx cp=%s",
                                           static_cast<unsigned long long>(Hex(m[1].str())),
                                           static_cast<unsigned long long>(Hex(m[2].str())),
                                           static_cast<unsigned long long>(Hex(m[3].str())), m[4].str().c_str()));
      }
    }
  }
  // An image without an export table never sets module and adds no line here, matching a parser
  // tree that has no export directory.
  if (!module.empty()) {
    o.exports.push_back(kit::Sprintf("%s base=%llu functions=%llu names=%llu", module.c_str(),
                                     static_cast<unsigned long long>(base),
                                     static_cast<unsigned long long>(nFunctions),
                                     static_cast<unsigned long long>(nNames)));
    // objdump numbers the name table by the address-table index each name
    // selects.
    for (const auto& [index, name] : names) {
      // The ordinal is base plus index: base 1 and index 2 give 3. If the address table had no
      // matching row for the index, rvaOf[index] creates a zero and the line shows rva=0x0.
      o.exports.push_back(kit::Sprintf("  %s ordinal=%llu rva=0x%llx", name.c_str(),
                                       static_cast<unsigned long long>(base + index),
                                       static_cast<unsigned long long>(rvaOf[index])));
    }
  }
  return o;
}

// The same parts of the parser's tree, in objdump's terms.
struct Ours {
  // Uses the parser's field names as keys, which must be the ones in Objdump::header.
  std::map<std::string, uint64_t> header;
  uint64_t machine = 0;
  uint64_t stamp = 0;
  std::vector<Objdump::Section> sections;  // sizes as objdump shows them
  std::vector<std::string> imports;
  std::vector<std::string> exports;
  std::vector<std::string> resources;
};

// Walks the tree in pre-order, parent line before its children. Offsets are made relative to base:
// with the directory at 1024, an entry at 1040 prints as 10 in hex. Types without a line of their
// own, such as payloads, are still descended into.
void ResourceLines(const Field& f, int64_t base, std::vector<std::string>& out) {
  if (f.Type == "resource_directory_header") {
    const std::string& v = f.Value;
    const size_t ver = v.find("version=");
    // The version is the last item in the value, so everything after the 8 characters of
    // "version=" belongs to it, for example "4.0".
    out.push_back(kit::Sprintf("%llx dir time=%llx ver=%s named=%llu ids=%llu",
                               static_cast<unsigned long long>(f.Offset - base),
                               static_cast<unsigned long long>(ValueOf(v, "timestamp")),
                               v.substr(ver + 8).c_str(), static_cast<unsigned long long>(ValueOf(v, "named")),
                               static_cast<unsigned long long>(ValueOf(v, "ids"))));
  } else if (f.Type == "resource_entry") {
    const uint64_t name = ValueOf(f.Value, "name");
    std::string line = kit::Sprintf("%llx entry %llx %llx", static_cast<unsigned long long>(f.Offset - base),
                                    static_cast<unsigned long long>(name),
                                    static_cast<unsigned long long>(ValueOf(f.Value, "target")));
    // Bit 31 of the name field marks a string name. The field name is "entry[0] Zz", so the text
    // after its first space is the decoded string.
    if ((name & 0x80000000u) != 0) line += " " + f.Name.substr(f.Name.find(' ') + 1);
    out.push_back(line);
  } else if (f.Type == "resource_data") {
    out.push_back(kit::Sprintf("%llx leaf rva=%llx size=%llx cp=%llu", static_cast<unsigned long long>(f.Offset - base),
                               static_cast<unsigned long long>(ValueOf(f.Value, "data_rva")),
                               static_cast<unsigned long long>(ValueOf(f.Value, "size")),
                               static_cast<unsigned long long>(ValueOf(f.Value, "codepage"))));
  }
  for (const Field& c : f.Children) ResourceLines(c, base, out);
}

// Flattens a parsed tree into lists that can be compared directly with RunObjdump's. It expects
// the root of a successful parse: Characteristics, Machine and TimeDateStamp are dereferenced
// without a null check.
Ours FromTree(const Field& root) {
  Ours o;
  for (const char* k : {"Characteristics"}) o.header[k] = std::stoull(Child(root, k)->Value, nullptr, 16);
  // The value reads like "0x8664 (x86_64)"; stoull stops at the space, so the label does no harm.
  o.machine = std::stoull(Child(root, "Machine")->Value, nullptr, 16);
  o.stamp = std::stoull(Child(root, "TimeDateStamp")->Value);
  uint64_t imageBase = 0;
  if (const Field* opt = Child(root, "optional_header")) {
    for (const Field& c : opt->Children) {
      // Subsystem is left out because its value is usually a word, on which stoull would throw.
      // Magic, "0x020b (PE32+)", parses up to its space.
      if (c.Name != "Subsystem") o.header[c.Name] = std::stoull(c.Value, nullptr, 0);
    }
    if (const Field* s = Child(*opt, "Subsystem")) {
      // A label: compare the number behind it.
      static const std::map<std::string, uint64_t> numbers = {
          {"native", 1},         {"windows_gui", 2},      {"windows_cui", 3},
          {"posix_cui", 7},      {"windows_ce_gui", 9},   {"efi_application", 10},
          {"efi_boot_service_driver", 11}, {"efi_runtime_driver", 12}};
      // A subsystem without a name is shown by the parser as hex, so "0xe" falls through to the
      // second branch and gives 14.
      auto it = numbers.find(s->Value);
      o.header["Subsystem"] = it != numbers.end() ? it->second : std::stoull(s->Value, nullptr, 16);
    }
    // Stays 0 for an image without an optional header, and section addresses are then the bare
    // RVAs.
    if (o.header.contains("ImageBase")) imageBase = o.header["ImageBase"];
  }
  for (const Field& c : root.Children) {
    if (c.Type == "section") {
      const uint64_t vaddr = ValueOf(c.Value, "vaddr");
      const uint64_t vsize = ValueOf(c.Value, "vsize");
      const uint64_t rsize = ValueOf(c.Value, "rsize");
      const bool uninitialised = (ValueOf(c.Value, "flags") & 0x80) != 0;
      // objdump shows the virtual size where it is set and smaller than the
      // raw size, or where an uninitialised section has no raw data.
      const uint64_t size = vsize != 0 && (rsize > vsize || (rsize == 0 && uninitialised)) ? vsize : rsize;
      // objdump prints absolute addresses, so the image base is added: 0x140000000 and 0x1000 give
      // 0x140001000.
      o.sections.push_back({c.Name, size, imageBase + vaddr, ValueOf(c.Value, "raw")});
    } else if (c.Type == "import_descriptor") {
      // In "dll=KERNEL32.dll oft=..." the name runs from character 4, after "dll=", to the first
      // space.
      const size_t dll = c.Value.find(' ');
      o.imports.push_back(c.Value.substr(4, dll - 4) +
                          kit::Sprintf(" oft=0x%llx timestamp=0x%llx first_thunk=0x%llx",
                                       static_cast<unsigned long long>(ValueOf(c.Value, "oft")),
                                       static_cast<unsigned long long>(ValueOf(c.Value, "timestamp")),
                                       static_cast<unsigned long long>(ValueOf(c.Value, "first_thunk"))));
      for (const Field& t : c.Children) {
        // "ordinal=16" becomes "#16" and "name=GetTickCount" loses its 5-character prefix, the
        // same two shapes that RunObjdump emits.
        o.imports.push_back("  " + (t.Value.starts_with("ordinal=") ? "#" + t.Value.substr(8) : t.Value.substr(5)));
      }
    } else if (c.Type == "export_directory") {
      o.exports.push_back(c.Value.substr(7, c.Value.find(' ') - 7) +
                          kit::Sprintf(" base=%llu functions=%llu names=%llu",
                                       static_cast<unsigned long long>(ValueOf(c.Value, "ordinal_base")),
                                       static_cast<unsigned long long>(ValueOf(c.Value, "functions")),
                                       static_cast<unsigned long long>(ValueOf(c.Value, "names"))));
      for (const Field& e : c.Children) {
        // The name is cut at " ordinal=" and not at the first space, so a symbol that contains
        // spaces stays whole.
        const std::string name = e.Value.substr(5, e.Value.find(" ordinal=") - 5);
        o.exports.push_back(kit::Sprintf("  %s ordinal=%llu rva=0x%llx", name.c_str(),
                                         static_cast<unsigned long long>(ValueOf(e.Value, "ordinal")),
                                         static_cast<unsigned long long>(ValueOf(e.Value, "rva"))));
      }
    } else if (c.Type == "resource_directory") {
      // The directory field's own offset is the base, since objdump numbers the tree from the
      // start of the resource data.
      ResourceLines(c, c.Offset, o.resources);
    }
  }
  return o;
}

// Formats in UTC because the tool is run with TZ=UTC and the C locale. %e pads a one-digit day
// with a space, as ctime does: stamp 0 gives "Thu Jan  1 00:00:00 1970".
std::string CTime(uint64_t stamp) {
  const auto t = static_cast<time_t>(stamp);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}

// Maps the COFF machine number to objdump's architecture name. An unlisted machine gives "?",
// which equals no real name and so fails the comparison.
std::string ArchOf(uint64_t machine) {
  switch (machine) {
    case 0x14C: return "i386";
    case 0x8664: return "i386:x86-64";
    case 0xAA64: return "aarch64";
    default: return "?";
  }
}

struct Image {
  std::string path;
  std::string objdump;
  // When set, all three lists must have entries, because two empty lists would compare equal and
  // prove nothing.
  bool directories = false;  // imports, exports or resources to compare
};

// Compares one image; returns the number of values compared.
int CompareWithObjdump(const Image& img) {
  SCOPED_TRACE(img.path);
  auto doc = document::Document::Open(img.path);
  EXPECT_TRUE(doc.has_value());
  // EXPECT does not stop the function, so it returns by hand before using the missing value. The 0
  // also fails the caller's minimum count.
  if (!doc) return 0;
  auto tree = ParsePE(**doc);
  EXPECT_TRUE(tree.has_value()) << tree.error().message();
  if (!tree) return 0;
  const Objdump want = RunObjdump(img.objdump, img.path);
  const Ours got = FromTree(*tree);
  int compared = 0;
  EXPECT_EQ(ArchOf(got.machine), want.arch);
  EXPECT_EQ(CTime(got.stamp), want.time);
  compared += 2;
  // Driven by the fields the parser produced, so an image without an optional header compares
  // Characteristics alone here.
  for (const auto& [name, value] : got.header) {
    if (!want.header.contains(name)) {
      ADD_FAILURE() << name << " not shown by objdump";
      continue;
    }
    EXPECT_EQ(value, want.header.at(name)) << name;
    ++compared;
  }
  EXPECT_EQ(got.sections.size(), want.sections.size());
  // The smaller count keeps both indexes in range when the lists differ in length, a difference
  // the line above has already reported.
  for (size_t i = 0; i < std::min(got.sections.size(), want.sections.size()); ++i) {
    SCOPED_TRACE(want.sections[i].name);
    // A long name ("/4") is an offset into the symbol string table, which
    // objdump reads and the parser shows as stored.
    if (!got.sections[i].name.starts_with("/")) {
      EXPECT_EQ(got.sections[i].name, want.sections[i].name);
    }
    EXPECT_EQ(got.sections[i].size, want.sections[i].size);
    EXPECT_EQ(got.sections[i].vma, want.sections[i].vma);
    EXPECT_EQ(got.sections[i].fileOff, want.sections[i].fileOff);
    compared += 4;
  }
  // Comparing whole vectors checks number, order and text at once, including which member belongs
  // to which DLL.
  EXPECT_EQ(got.imports, want.imports);
  EXPECT_EQ(got.exports, want.exports);
  EXPECT_EQ(got.resources, want.resources);
  compared += static_cast<int>(got.imports.size() + got.exports.size() + got.resources.size());
  if (img.directories) {
    EXPECT_FALSE(got.imports.empty() || got.exports.empty() || got.resources.empty());
  }
  return compared;
}

class PeObjdumpTest : public ParserDocTest {};

TEST_F(PeObjdumpTest, ObjcopyImagesOfThreeArchitectures) {
  if (!testkit::HaveTool("objcopy") || !testkit::HaveTool("gcc")) GTEST_SKIP() << "no binutils";
  const std::string d = tmp_.dir();
  std::vector<Image> images;
  // x86-64: a static executable as an EFI application, and an object
  // without an optional header.
  testkit::Shell("cd " + d +
                 " && printf 'int f(int x){return x*3;}\\nint g=5;\\nconst char s[]=\"hello\";\\nint z[64];\\n' > a.c"
                 " && gcc -c -O2 a.c -o a.o && gcc -O2 -nostdlib -static -Wl,-e,f a.o -o a.elf"
                 " && objcopy -O pei-x86-64 --subsystem efi-app a.elf a.efi && objcopy -O pei-x86-64 a.o ao.pe");
  images.push_back({d + "/a.efi", "objdump"});
  images.push_back({d + "/ao.pe", "objdump"});
  // i386, from assembly (no 32-bit C library needed).
  testkit::Shell("cd " + d +
                 " && printf '.text\\n.globl _start\\n_start:\\n movl $1, %%eax\\n ret\\n.data\\nv: .long 5\\n"
                 ".section .rodata\\ns: .asciz \"hi\"\\n' > s.s && as --32 s.s -o s.o"
                 " && ld -m elf_i386 -e _start s.o -o s.elf && objcopy -O pei-i386 --subsystem console s.elf s.exe");
  images.push_back({d + "/s.exe", "objdump"});
  // A missing cross toolchain is recorded as a failure, whereas missing native tools skip the
  // test. The native images are still compared.
  if (testkit::HaveTool("aarch64-linux-gnu-as")) {
    testkit::Shell("cd " + d +
                   " && printf '.text\\n.globl _start\\n_start:\\n mov x0, #1\\n ret\\n.data\\nv: .word 5\\n' > t.s"
                   " && aarch64-linux-gnu-as t.s -o t.o && aarch64-linux-gnu-ld -e _start t.o -o t.elf"
                   " && aarch64-linux-gnu-objcopy -O pei-aarch64-little --subsystem efi-app t.elf t.efi");
    images.push_back({d + "/t.efi", "aarch64-linux-gnu-objdump"});
  } else {
    ADD_FAILURE() << "no aarch64 binutils (scripts/install-deps.sh installs them)";
  }
  // The threshold guards against a run that compares almost nothing. Without an optional header an
  // image yields 3 header values plus 4 per section, so two sections make 11 and just pass.
  for (const Image& img : images) EXPECT_GT(CompareWithObjdump(img), 10);
}

TEST_F(PeObjdumpTest, EfiBinariesOfThePackages) {
  // Patterns that match nothing only make ls complain, and that output is discarded, so an absent
  // package shortens the list.
  const std::string found = testkit::Run(
      "ls /usr/lib/shim/*.efi /usr/lib/systemd/boot/efi/*.efi /usr/lib/systemd/boot/efi/*.efi.stub 2>/dev/null");
  int images = 0;
  for (std::string_view rest = found; !rest.empty();) {
    // Without a final newline nl is npos, and substr(0, npos) then takes the whole remainder as
    // the last path.
    const size_t nl = rest.find('\n');
    const std::string path(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (path.empty()) continue;
    EXPECT_GT(CompareWithObjdump({path, "objdump"}), 20);
    ++images;
  }
  // Decided after the loop, so the test is skipped only if no path was found.
  if (images == 0) GTEST_SKIP() << "no EFI binaries (shim-unsigned, systemd-boot-efi)";
}

TEST_F(PeObjdumpTest, CrossBuiltDLLs) {
  for (const char* name : {"pe64.dll", "pe32.dll"}) {
    // The path is built from the source directory, so the test does not depend on the working
    // directory.
    const std::string path = std::string(QUILLMORA_SOURCE_DIR) + "/internal/quillmora/parsers/testdata/pe/" + name;
    EXPECT_GT(CompareWithObjdump({path, "objdump", true}), 60);
  }
}

}  // namespace
}  // namespace quillmora::parsers
