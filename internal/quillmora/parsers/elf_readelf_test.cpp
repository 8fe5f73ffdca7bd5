// The ELF parser held against GNU readelf on the machine's own binaries:
// every ELF file under /usr/bin and /usr/lib/x86_64-linux-gnu parses, and
// for a sample (all of them with QUILLMORA_READELF_ALL=1) the header,
// program-header, section-header, symbol and dynamic fields equal what
// `readelf -h -l -S -W`, `readelf -s -W` and `readelf -d` print. Objects
// converted by objcopy to the 32-bit and big-endian classes are compared
// the same way.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/elf.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {
namespace {

namespace fs = std::filesystem;

// The fields are copied into owned strings, so Headers can insert an empty name into the list, and
// Symbols can keep using them while it searches the line.
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view t : kit::Fields(line)) out.emplace_back(t);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// An empty string is not hex. Headers uses this to tell an address column from a type name, and
// Symbols to tell a row from the heading, whose second word "Value" fails at its V. The cast
// matters because isxdigit is undefined for a negative char.
bool AllHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Throws std::invalid_argument on empty text, so a header label that readelf did not print ends
// the test with an exception instead of comparing as zero.
uint64_t HexNum(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  return std::stoull(std::string(s), nullptr, 16);
}
// readelf writes symbol sizes in decimal, and large ones in hexadecimal.
uint64_t SizeNum(std::string_view s) {
  return s.starts_with("0x") ? HexNum(s) : std::stoull(std::string(s), nullptr, 10);
}
// readelf pads addresses with zeros, so they pass through a number on the way to the parser's
// spelling: 0000000000001040 becomes 0x1040.
std::string H(uint64_t v) { return "0x" + kit::FormatHexUint(v); }

// readelf's names of types our tables also know or show as numbers.
const std::map<std::string, uint32_t> kProgramTypes = {
    {"NULL", 0},         {"LOAD", 1},          {"DYNAMIC", 2},        {"INTERP", 3},
    {"NOTE", 4},         {"SHLIB", 5},         {"PHDR", 6},           {"TLS", 7},
    {"GNU_EH_FRAME", 0x6474e550}, {"GNU_STACK", 0x6474e551}, {"GNU_RELRO", 0x6474e552},
    {"GNU_PROPERTY", 0x6474e553}};
// The values are numbers, not the parser's texts: elfSectionType turns them into the expected
// text, so a type the parser has no name for still compares. RELR maps to 19, which the parser
// shows as 0x13. "LOOS+0xffffff3" is readelf's own spelling of 0x60000000 + 0xffffff3.
const std::map<std::string, uint32_t> kSectionTypes = {
    {"NULL", 0},          {"PROGBITS", 1},      {"SYMTAB", 2},        {"STRTAB", 3},
    {"RELA", 4},          {"HASH", 5},          {"DYNAMIC", 6},       {"NOTE", 7},
    {"NOBITS", 8},        {"REL", 9},           {"SHLIB", 10},        {"DYNSYM", 11},
    {"INIT_ARRAY", 14},   {"FINI_ARRAY", 15},   {"PREINIT_ARRAY", 16}, {"GROUP", 17},
    {"RELR", 19},         {"GNU_HASH", 0x6ffffff6}, {"VERDEF", 0x6ffffffd}, {"VERNEED", 0x6ffffffe},
    {"VERSYM", 0x6fffffff}, {"X86_64_UNWIND", 0x70000001}, {"LLVM_ADDRSIG", 0x6fff4c03},
    {"GNU_ATTRIBUTES", 0x6ffffff5}, {"GNU_LIBLIST", 0x6ffffff7}, {"LOOS+0xffffff3", 0x6ffffff3}};
// Maps readelf's word to the parser's text. IFUNC is type 10, which the parser leaves as a hex
// number; a word not in the table is compared as readelf wrote it.
const std::map<std::string, std::string> kSymTypes = {
    {"NOTYPE", "NOTYPE"}, {"OBJECT", "OBJECT"}, {"FUNC", "FUNC"}, {"SECTION", "SECTION"},
    {"FILE", "FILE"},     {"COMMON", "COMMON"}, {"TLS", "TLS"},   {"IFUNC", "0xa"}};
const std::map<std::string, std::string> kSymBinds = {
    {"LOCAL", "LOCAL"}, {"GLOBAL", "GLOBAL"}, {"WEAK", "WEAK"}, {"UNIQUE", "0xa"}};
// Keyed by the whole text after "Machine:". A machine not listed here has its e_machine left
// uncompared, so a new target needs an entry to be covered.
const std::map<std::string, uint16_t> kMachines = {
    {"Advanced Micro Devices X86-64", 62}, {"Intel 80386", 3}, {"AArch64", 183},
    {"ARM", 40}, {"RISC-V", 243}, {"MIPS R3000", 8}, {"None", 0}};

// Section flags as our letters, in our order.
std::string OurFlags(std::string_view readelf) {
  // The loop runs over our letters and not over readelf's, which fixes the order and drops letters
  // the parser does not show: "AXG" gives "AX", and a lone "G" gives "-".
  std::string out;
  for (char c : std::string_view("WAXMSIT")) {
    if (readelf.find(c) != std::string_view::npos) out += c;
  }
  return out.empty() ? "-" : out;
}

// Totals over all files of one test. The tests set floors on some of them, so that a run in which
// the row filters matched nothing cannot pass.
struct Tally {
  int64_t files = 0, headers = 0, programs = 0, sections = 0, symbols = 0, dynamic = 0;
  int64_t unknown_types = 0;  // fields compared all but the type readelf names in words
};

// Compares one parsed file with readelf's output. It keeps pointers into the root's children and a
// reference to the tally, so both must outlive it. Headers must run before Symbols, because it
// fills readelf_names_, through which Symbols finds its tables.
class Comparison {
 public:
  Comparison(const std::string& path, const Field& root, Tally& tally) : path_(path), t_(tally) {
    for (const Field& f : root.Children) {
      // The e_ fields are the nodes without a type; the ei_ ones carry a type such as u8 and stay
      // out of the map.
      if (f.Type.empty()) header_[f.Name] = f.Value;
      if (f.Type == "program_header") programs_.push_back(&f);
      if (f.Type == "section_header") sections_.push_back(&f);
    }
  }

  // Runs readelf once and reads the output three times: for the "label: value" lines, the program
  // headers and the section headers. Each table row is rebuilt as the text the parser should have
  // produced, so a whole node is compared as one string.
  void Headers() {
    const std::string out = testkit::RunOk("readelf -h -l -S -W " + path_ + " 2>/dev/null");
    std::map<std::string, std::string> h;
    for (const std::string& l : Lines(out)) {
      const size_t colon = l.find(':');
      // Label lines are indented by exactly two blanks; deeper lines belong to other parts of the
      // output. The first colon ends the label, so colons in the value survive.
      if (l.starts_with("  ") && colon != std::string::npos && !l.starts_with("   ")) {
        h[std::string(kit::TrimSpace(std::string_view(l).substr(0, colon)))] =
            std::string(kit::TrimSpace(std::string_view(l).substr(colon + 1)));
      }
    }
    ++t_.files;
    // Without a blank, find gives npos and the whole string is returned.
    auto first_word = [](const std::string& s) { return s.substr(0, s.find(' ')); };
    // "64 (bytes into file)" becomes 0x40.
    auto bytes_into = [&](const std::string& s) { return H(std::stoull(first_word(s))); };
    // readelf's "DYN (Shared object file)" and our "3 (DYN)" both reduce to "DYN".
    Expect("e_type", h["Type"].empty() ? "" : first_word(h["Type"]), Paren(header_["e_type"]));
    if (auto m = kMachines.find(h["Machine"]); m != kMachines.end()) {
      Expect("e_machine", std::to_string(m->second), header_["e_machine"].substr(0, header_["e_machine"].find(' ')));
    }
    Expect("e_entry", H(HexNum(h["Entry point address"])), header_["e_entry"]);
    Expect("e_phoff", bytes_into(h["Start of program headers"]), header_["e_phoff"]);
    Expect("e_shoff", bytes_into(h["Start of section headers"]), header_["e_shoff"]);
    Expect("e_phentsize", first_word(h["Size of program headers"]), header_["e_phentsize"]);
    Expect("e_phnum", first_word(h["Number of program headers"]), header_["e_phnum"]);
    Expect("e_shentsize", first_word(h["Size of section headers"]), header_["e_shentsize"]);
    Expect("e_shnum", first_word(h["Number of section headers"]), header_["e_shnum"]);
    Expect("e_shstrndx", first_word(h["Section header string table index"]), header_["e_shstrndx"]);
    ++t_.headers;

    // Program headers: Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align,
    // the flags possibly spread over blanks ("R E").
    std::vector<std::string> want_programs;
    bool in_programs = false;
    for (const std::string& l : Lines(out)) {
      if (l.starts_with("Program Headers:")) in_programs = true;
      if (l.starts_with(" Section to Segment")) in_programs = false;
      if (!in_programs) continue;
      const auto t = Tokens(l);
      // A row has at least eight fields, and its second is the offset with 0x; this drops the
      // heading and the lines between the rows.
      if (t.size() < 8 || !t[1].starts_with("0x")) continue;
      std::string flags;
      // The flags are whatever lies between the sixth field and the last one. "R E" splits into
      // two fields, which are joined again, with readelf's E written as our X: "RX".
      for (size_t i = 6; i + 1 < t.size(); ++i) {
        for (char c : t[i]) flags += c == 'E' ? 'X' : c;
      }
      std::string type;
      if (auto k = kProgramTypes.find(t[0]); k != kProgramTypes.end()) {
        type = elfProgramType(k->second);
      } else {
        // The type stays empty, which makes the expected text begin with "type= "; ExpectValue
        // takes that as the sign to leave the type out.
        ++t_.unknown_types;
      }
      // The physical address, t[3], is skipped since the parser's text has no such field. Sizes go
      // from hex to decimal: 0x000500 is expected as 1280.
      want_programs.push_back("type=" + type + " offset=" + H(HexNum(t[1])) + " vaddr=" + H(HexNum(t[2])) +
                              " filesz=" + std::to_string(HexNum(t[4])) + " memsz=" + std::to_string(HexNum(t[5])) +
                              " flags=" + (flags.empty() ? "-" : flags) + " align=" + H(HexNum(t.back())));
    }
    // The counts must agree before the loop indexes both lists. A failure here returns from this
    // method alone; Compare is what stops the rest.
    ASSERT_EQ(want_programs.size(), programs_.size()) << path_;
    for (size_t i = 0; i < programs_.size(); ++i) {
      ExpectValue("program[" + std::to_string(i) + "]", want_programs[i], programs_[i]->Value);
      ++t_.programs;
    }

    // Section headers: [Nr] Name Type Address Off Size ES Flg Lk Inf Al,
    // the name and the flags possibly empty.
    std::vector<std::pair<std::string, std::string>> want_sections;
    for (const std::string& l : Lines(out)) {
      const size_t close = l.find(']');
      if (!l.starts_with("  [") || close == std::string::npos || l.find("[Nr]") != std::string::npos) continue;
      // Small indexes are padded, as in "[ 1]"; stoi skips the leading blank.
      const int index = std::stoi(l.substr(3, close - 3));
      auto t = Tokens(std::string_view(l).substr(close + 1));
      // The shortest row, with neither name nor flags, has eight fields: type, address, offset,
      // size, entry size, link, info and alignment.
      if (t.size() < 8) continue;
      // With no name the type comes first and the address lands in t[1]. Inserting an empty name
      // puts the columns back in place, so that ten fields mean flags are present and nine mean
      // they are not.
      if (AllHex(t[1])) t.insert(t.begin(), "");  // no name
      const std::string name = t[0].empty() ? "section[" + std::to_string(index) + "]" : t[0];
      const std::string flags = t.size() == 10 ? OurFlags(t[6]) : "-";
      const size_t n = t.size();
      std::string type;
      if (auto k = kSectionTypes.find(t[1]); k != kSectionTypes.end()) {
        type = elfSectionType(k->second);
      } else {
        ++t_.unknown_types;
      }
      // Link, info and alignment are counted from the end, where the optional flags column cannot
      // shift them. Size and entry size are hex in readelf's table (18 becomes 24), but the
      // alignment is decimal.
      want_sections.emplace_back(name, "type=" + type + " offset=" + H(HexNum(t[3])) +
                                           " size=" + std::to_string(HexNum(t[4])) + " addr=" + H(HexNum(t[2])) +
                                           " flags=" + flags + " link=" + t[n - 3] + " info=" + t[n - 2] +
                                           " align=" + H(std::stoull(t[n - 1])) +
                                           " entsize=" + std::to_string(HexNum(t[5])));
    }
    // Saved before the names below are replaced, because readelf's symbol listing goes on using
    // its own names for the tables.
    for (const auto& w : want_sections) readelf_names_.push_back(w.first);
    // A section-name table over 1 MiB is not read.
    const size_t shstrndx = std::stoul(header_["e_shstrndx"]);
    if (shstrndx < want_sections.size()) {
      const std::string& v = want_sections[shstrndx].second;
      // The size is read back out of the expected text; 6 is the length of " size=". A table of
      // exactly 1 MiB still counts as read.
      const size_t at = v.find(" size=") + 6;
      if (std::stoull(v.substr(at, v.find(' ', at) - at)) > (1u << 20)) {
        for (size_t i = 0; i < want_sections.size(); ++i) want_sections[i].first = "section[" + std::to_string(i) + "]";
      }
    }
    ASSERT_EQ(want_sections.size(), sections_.size()) << path_;
    for (size_t i = 0; i < sections_.size(); ++i) {
      Expect("section name " + std::to_string(i), want_sections[i].first, sections_[i]->Name);
      ExpectValue(want_sections[i].first, want_sections[i].second, sections_[i]->Value);
      ++t_.sections;
    }
  }

  // Each "Symbol table" line selects a section node and restarts the count; the rows after it are
  // paired in order with that node's children. Needs the names that Headers collected.
  void Symbols() {
    const std::string out = testkit::RunOk("readelf -s -W " + path_ + " 2>/dev/null");
    const Field* table = nullptr;
    size_t listed = 0;
    for (std::string l : Lines(out)) {
      // A binding or type in an operating system's range: "<OS specific>: 10".
      for (size_t at; (at = l.find("<OS specific>: ")) != std::string::npos;) {
        // 15 is the length of "<OS specific>: ". Rewriting "<OS specific>: 10" as 0xa turns three
        // words into one, so the columns after it keep their places. The loop covers a line where
        // both binding and type are written this way.
        const size_t num = at + 15, end = l.find(' ', num);
        l.replace(at, end - at, H(std::stoull(l.substr(num, end - num))));
      }
      if (l.starts_with("Symbol table '")) {
        const std::string name = l.substr(14, l.find('\'', 14) - 14);
        table = SectionNamed(name);
        listed = 0;
        // Not fatal: with a null table the rows that follow are skipped, and the next table is
        // still compared.
        EXPECT_NE(table, nullptr) << path_ << " " << name;
        continue;
      }
      const auto t = Tokens(l);
      if (table == nullptr || t.size() < 7 || !t[0].ends_with(":") || !AllHex(t[1])) continue;
      // stoul stops at the colon of "12:".
      const size_t i = std::stoul(t[0]);
      if (i >= 4096) continue;  // the parser lists the first 4,096
      ASSERT_LT(listed, table->Children.size()) << path_ << " " << table->Name;
      const Field& got = table->Children[listed++];
      // The name is the rest of the line; readelf adds the version of a
      // dynamic symbol ("@GLIBC_2.2.5 (2)").
      std::string name;
      if (t.size() > 7) {
        // The name may contain blanks, so it is cut from the line and not taken from the fields.
        // The nested searches move past the value, the visibility and the section index in turn,
        // so that a name equal to an earlier column is not found too soon.
        const size_t at = l.find(t[7], l.find(t[6], l.find(t[5], l.find(t[1]) + t[1].size())) + t[6].size());
        name = l.substr(at);
      }
      // 5 is the length of "name=". The placeholder <unnamed:N> counts as an empty name, which is
      // what readelf prints.
      std::string ours = got.Value.substr(5, got.Value.find(" bind=") - 5);
      if (ours.starts_with("<unnamed:")) ours.clear();
      // readelf names a section symbol without a name of its own after
      // its section.
      if (ours.empty() && t[3] == "SECTION") name.clear();
      if (name != ours) {
        const bool versioned = name.starts_with(ours + "@") && !ours.empty();
        if (!versioned) Expect("symbol name " + std::to_string(i), name, ours);
      }
      std::string type = kSymTypes.contains(t[3]) ? kSymTypes.at(t[3]) : t[3];
      std::string bind = kSymBinds.contains(t[4]) ? kSymBinds.at(t[4]) : t[4];
      const std::string ndx = t[6] == "COM" ? "COMMON" : t[6];
      // The comparison starts at " bind=", since the name was settled above and may differ by its
      // version.
      const std::string rest = got.Value.substr(got.Value.find(" bind="));
      ExpectValue(table->Name + " symbol " + std::to_string(i),
                  " bind=" + bind + " type=" + type + " vis=" + t[5] + " shndx=" + ndx + " value=" +
                      H(HexNum(t[1])) + " size=" + std::to_string(SizeNum(t[2])),
                  rest);
      ++t_.symbols;
    }
  }

  // Pairs readelf's rows in order with the children of the DYNAMIC section. The tag is checked for
  // each row; the value is checked for NEEDED, for a lone hex number and for a size in bytes.
  // Other forms, such as flags in words, are held to the tag alone.
  void Dynamic() {
    const std::string out = testkit::RunOk("readelf -d " + path_ + " 2>/dev/null");
    const Field* dyn = nullptr;
    for (const Field* s : sections_) {
      if (s->Value.starts_with("type=DYNAMIC ")) dyn = s;
    }
    size_t listed = 0;
    for (const std::string& l : Lines(out)) {
      const auto t = Tokens(l);
      if (t.size() < 2 || !t[0].starts_with("0x") || !t[1].starts_with("(")) continue;
      ASSERT_NE(dyn, nullptr) << path_;
      ASSERT_LT(listed, dyn->Children.size()) << path_;
      const Field& got = dyn->Children[listed++];
      const int64_t tag = static_cast<int64_t>(HexNum(t[0]));
      // Ten characters, 0x and eight digits, mean a 32-bit file. Its tag is sign-extended from 32
      // bits: 0x80000000 is expected as 0x-80000000, not as a positive number.
      const std::string tag32 = t[0].size() == 10 ? elfDynamicTag(static_cast<int32_t>(tag)) : elfDynamicTag(tag);
      EXPECT_TRUE(got.Value.starts_with(tag32 + "=")) << path_ << " " << got.Value << " vs " << l;
      if (tag == 1) {
        const size_t open = l.find('['), close = l.rfind(']');
        Expect("needed", "NEEDED=" + l.substr(open + 1, close - open - 1), got.Value);
      } else if (t.size() == 3 && t[2].starts_with("0x")) {
        Expect("dynamic value", tag32 + "=" + H(HexNum(t[2])), got.Value);
      } else if (t.size() == 4 && t[3] == "(bytes)") {
        // These sizes are decimal: "1234 (bytes)" is expected as 0x4d2.
        Expect("dynamic value", tag32 + "=" + H(std::stoull(t[2])), got.Value);
      }
      ++t_.dynamic;
    }
    if (dyn != nullptr) {
      // Catches entries the parser lists beyond those readelf printed; the check in the loop
      // covers the opposite case.
      EXPECT_EQ(listed, dyn->Children.size()) << path_;
    }
  }

 private:
  // "3 (DYN)" gives "DYN": the last character is taken to be the closing bracket. Text without a
  // bracket comes back whole.
  static std::string Paren(const std::string& v) {
    const size_t open = v.find('(');
    return open == std::string::npos ? v : v.substr(open + 1, v.size() - open - 2);
  }
  // Our node of the section readelf names so (our name may be
  // "section[%d]" where readelf read a table we do not).
  const Field* SectionNamed(const std::string& name) const {
    // When several sections share a name, the first one is returned.
    for (size_t i = 0; i < readelf_names_.size() && i < sections_.size(); ++i) {
      if (readelf_names_[i] == name) return sections_[i];
    }
    return nullptr;
  }
  // Reports at most five mismatches per file but goes on counting, so one shifted table does not
  // flood the log. The failure is not fatal, and later fields are still compared.
  void Expect(const std::string& what, const std::string& want, const std::string& got) {
    if (want != got && ++mismatches_ <= 5) ADD_FAILURE() << path_ << " " << what << ": readelf " << want << ", ours " << got;
  }
  // A value whose "type=" readelf named in words we do not know is compared
  // without it.
  void ExpectValue(const std::string& what, const std::string& want, const std::string& got) {
    if (want.starts_with("type= ")) {
      // Both sides are cut to begin at the blank before "offset=".
      Expect(what, want.substr(5), got.substr(got.find(' ')));
    } else {
      Expect(what, want, got);
    }
  }

  std::string path_;
  Tally& t_;
  std::map<std::string, std::string> header_;
  std::vector<const Field*> programs_, sections_;
  // Holds the same order as sections_, so an index in one is valid in the other once Headers has
  // found the counts equal.
  std::vector<std::string> readelf_names_;
  int mismatches_ = 0;
};

std::vector<std::string> MachineElfFiles() {
  std::vector<std::string> out;
  for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
    std::error_code ec;
    // With an error code, a directory that does not exist gives the end iterator and the loop is
    // skipped instead of throwing.
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // is_regular_file follows links, so links are excluded separately; otherwise a library would
      // be listed again under each of its link names.
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string p = it->path().string();
      std::FILE* f = std::fopen(p.c_str(), "rb");
      if (f == nullptr) continue;
      char magic[4] = {};
      const size_t n = std::fread(magic, 1, 4, f);
      std::fclose(f);
      // The literal is split because E is a hex digit and would be read as part of the \x escape.
      if (n == 4 && std::string_view(magic, 4) == "\x7f" "ELF") out.push_back(p);
    }
  }
  // Directory order is unspecified. Sorting makes picking by index choose the same files on each
  // run of an unchanged machine.
  std::sort(out.begin(), out.end());
  return out;
}

Result<Field> ParseFile(const std::string& path) {
  auto doc = document::Document::Open(path);
  if (!doc) return kit::Fail(doc.error());
  return ParseELF(**doc);
}

// An ASSERT in a called method returns from that method only, so each call is wrapped to stop here
// at the first fatal failure. root must stay alive as long as c, which points into it.
void Compare(const std::string& path, Tally& tally) {
  SCOPED_TRACE(path);
  auto root = ParseFile(path);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  Comparison c(path, *root, tally);
  ASSERT_NO_FATAL_FAILURE(c.Headers());
  ASSERT_NO_FATAL_FAILURE(c.Symbols());
  ASSERT_NO_FATAL_FAILURE(c.Dynamic());
}

void Report(const Tally& t) {
  std::printf("readelf agreement: %lld files, %lld headers, %lld program headers, %lld section headers, "
              "%lld symbols, %lld dynamic entries (%lld types named only by readelf)\n",
              static_cast<long long>(t.files), static_cast<long long>(t.headers),
              static_cast<long long>(t.programs), static_cast<long long>(t.sections),
              static_cast<long long>(t.symbols), static_cast<long long>(t.dynamic),
              static_cast<long long>(t.unknown_types));
}

class ElfAgainstReadelf : public testkit::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Skipping in SetUp keeps the test body from running.
    if (!testkit::HaveTool("readelf")) GTEST_SKIP() << "no readelf";
  }
};

TEST_F(ElfAgainstReadelf, EveryElfOfTheMachineParses) {
  const auto files = MachineElfFiles();
  // Guards against a walk that finds almost nothing and passes.
  EXPECT_GT(files.size(), 100u);
  int64_t nodes = 0;
  for (const std::string& p : files) {
    auto root = ParseFile(p);
    ASSERT_TRUE(root.has_value()) << p << ": " << root.error().message();
    // A note marks a tree cut short at the node limit, so this requires that each file fits whole.
    EXPECT_TRUE(root->Note.empty()) << p << ": " << root->Note;
    nodes += static_cast<int64_t>(root->Children.size());
  }
  std::printf("%zu ELF files parsed, %lld top-level nodes\n", files.size(), static_cast<long long>(nodes));
}

TEST_F(ElfAgainstReadelf, FieldsEqualReadelfOnASampleOfTheMachine) {
  const auto files = MachineElfFiles();
  // The variable's presence is what counts, whatever its value.
  const bool all = std::getenv("QUILLMORA_READELF_ALL") != nullptr;
  std::vector<std::string> sample;
  for (size_t i = 0; i < files.size(); ++i) {
    // Index 0 is always taken, then 97, 194 and so on. The named files below are added even if the
    // sample already holds them.
    if (all || i % 97 == 0) sample.push_back(files[i]);
  }
  for (const char* p : {"/usr/bin/bash", "/usr/lib/x86_64-linux-gnu/libc.so.6", QUILLMORA_SERVER_BIN}) {
    if (fs::exists(p)) sample.push_back(p);
  }
  Tally tally;
  for (const std::string& p : sample) Compare(p, tally);
  Report(tally);
  EXPECT_GT(tally.symbols, 1000);
  EXPECT_GT(tally.dynamic, 100);
}

TEST_F(ElfAgainstReadelf, OtherClassesAndByteOrders) {
  // objcopy converts between classes but not byte orders; clang's cross
  // targets and lld make big-endian objects and shared libraries.
  if (!testkit::HaveTool("objcopy") || !testkit::HaveTool("clang-16") || !testkit::HaveTool("ld.lld-14")) {
    GTEST_SKIP() << "no objcopy, clang-16 or ld.lld-14";
  }
  // The source yields a local and a global function, initialised data, a thread-local and an
  // undefined symbol. The last one is why the library cases first link a small library that
  // defines other(), which then appears as NEEDED.
  const std::string src = tmp_.Write("t.c",
                                     "int counter = 3; static int hidden(int x) { return x * 2; }\n"
                                     "int visible(int y) { return hidden(y) + counter; }\n"
                                     "__thread int per_thread; extern int other(void);\n"
                                     "int calls(void) { return other() + per_thread; }\n");
  const std::string lib = tmp_.Write("o.c", "int other(void) { return 7; }\n");
  struct Case {
    const char* what;
    std::string cmd;  // makes $OUT
    const char* value;
  };
  const std::string d = dir_ + "/";
  const Case cases[] = {
      {"objcopy elf32-i386", "cc -c -O1 -o " + d + "x.o " + src + " && objcopy -O elf32-i386 " + d + "x.o $OUT",
       "32-bit little-endian"},
      {"objcopy elf32-x86-64", "cc -c -O1 -o " + d + "y.o " + src + " && objcopy -O elf32-x86-64 " + d + "y.o $OUT",
       "32-bit little-endian"},
      {"mips object", "clang-16 -target mips-linux-gnu -c -O1 -o $OUT " + src, "32-bit big-endian"},
      {"ppc64 object", "clang-16 -target powerpc64-linux-gnu -c -O1 -o $OUT " + src, "64-bit big-endian"},
      {"mips shared library", "clang-16 -target mips-linux-gnu -c -fPIC -O1 -o " + d + "m.o " + src +
                                  " && clang-16 -target mips-linux-gnu -c -fPIC -o " + d + "mo.o " + lib +
                                  " && ld.lld-14 -shared -soname libo.so -o " + d + "libo.so " + d + "mo.o" +
                                  " && ld.lld-14 -shared -o $OUT " + d + "m.o " + d + "libo.so",
       "32-bit big-endian"},
      {"aarch64_be shared library", "clang-16 -target aarch64_be-linux-gnu -c -fPIC -O1 -o " + d + "s.o " + src +
                                   " && clang-16 -target aarch64_be-linux-gnu -c -fPIC -o " + d + "so.o " + lib +
                                   " && ld.lld-14 -shared -soname libs.so -o " + d + "libs.so " + d + "so.o" +
                                   " && ld.lld-14 -shared -o $OUT " + d + "s.o " + d + "libs.so",
       "64-bit big-endian"},
      {"i386 shared library", "clang-16 -target i386-linux-gnu -c -fPIC -O1 -o " + d + "l.o " + src +
                                  " && clang-16 -target i386-linux-gnu -c -fPIC -o " + d + "lo.o " + lib +
                                  " && ld.lld-14 -shared -soname libl.so -o " + d + "libl.so " + d + "lo.o" +
                                  " && ld.lld-14 -shared -o $OUT " + d + "l.o " + d + "libl.so",
       "32-bit little-endian"},
  };
  Tally tally;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = d + "out" + std::to_string(n++);
    // OUT is set as a shell variable in front of the command, which refers to it as $OUT.
    ASSERT_NO_FATAL_FAILURE(testkit::Shell("OUT=" + out + "; " + c.cmd));
    auto root = ParseFile(out);
    ASSERT_TRUE(root.has_value());
    // Checks that the tool made the intended class and byte order before its fields are compared.
    EXPECT_EQ(root->Value, c.value);
    Compare(out, tally);
  }
  Report(tally);
  // The floors are per case: five symbols in each of the seven files, and four program headers and
  // five dynamic entries in each of the three shared libraries. The plain objects have no program
  // headers or dynamic section.
  EXPECT_GE(tally.symbols, 7 * 5);
  EXPECT_GE(tally.programs, 3 * 4);
  EXPECT_GE(tally.dynamic, 3 * 5);
}

}  // namespace
}  // namespace quillmora::parsers
