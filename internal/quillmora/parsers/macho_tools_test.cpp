// The Mach-O parser held against llvm-objdump on objects and executables
// made by clang's Apple targets and lld, thin and fat (llvm-lipo).
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/macho.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {
namespace {

// Splits at newlines and drops them. A last line without one is kept, and empty text gives no
// lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Base 0 lets the prefix decide, since the dump mixes both styles: "0x1000" is read as hex and
// "56" as decimal. An empty string, such as a key the block lacks, throws.
uint64_t Num(const std::string& s) { return std::stoull(s, nullptr, 0); }
// Hex with its "0x", as the parser writes addresses and sizes; the calls without the second
// argument add the prefix by hand.
std::string Alt(uint64_t v) { return kit::FormatHexUint(v, true); }

// The command number of a name llvm-objdump prints.
uint32_t CommandNumber(const std::string& name) {
  // Looked up before the parser's own table, whose names don't carry the top bit: the search below
  // would find LC_RPATH at 0x1c and lose the bit that the expected value and note depend on.
  // LC_DYLD_INFO_ONLY needs an entry too, because the parser names that command LC_DYLD_INFO.
  static const std::map<std::string, uint32_t> kRequired = {
      {"LC_DYLD_INFO_ONLY", 0x80000022}, {"LC_LOAD_WEAK_DYLIB", 0x80000018}, {"LC_RPATH", 0x8000001c},
      {"LC_REEXPORT_DYLIB", 0x8000001f}, {"LC_LOAD_UPWARD_DYLIB", 0x80000023}, {"LC_MAIN", 0x80000028},
      {"LC_DYLD_EXPORTS_TRIE", 0x80000033}, {"LC_DYLD_CHAINED_FIXUPS", 0x80000034}};
  if (auto it = kRequired.find(name); it != kRequired.end()) return it->second;
  for (uint32_t n = 1; n <= 0x35; ++n) {
    if (loadCommandName(n).name == name) return n;
  }
  // Records the failure and goes on with 0, so the remaining commands are still compared.
  ADD_FAILURE() << "unknown command " << name;
  return 0;
}

// One "Load command" block of llvm-objdump: its first value of each key,
// and its sections' values likewise.
struct Block {
  std::map<std::string, std::string> keys;
  std::vector<std::map<std::string, std::string>> sections;
};

struct Dump {
  std::vector<std::string> header;  // magic cputype cpusubtype caps filetype ncmds sizeofcmds flags
  std::vector<Block> commands;
};

Dump ObjDump(const std::string& path) {
  Dump d;
  const auto lines = Lines(testkit::RunOk("llvm-objdump-14 --macho --private-headers --non-verbose " + path));
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto t = kit::Fields(lines[i]);
    if (t.empty()) continue;
    // The line after the titles holds the values. It is then visited as an ordinary line as well,
    // and ignored there because no command has been opened yet.
    if (t[0] == "magic" && i + 1 < lines.size()) {
      for (auto v : kit::Fields(lines[i + 1])) d.header.emplace_back(v);
      continue;
    }
    if (t[0] == "Load" && t.size() == 3 && t[1] == "command") {
      d.commands.emplace_back();
      continue;
    }
    // Drops everything ahead of the first "Load command" line, where there is no block to store it
    // in.
    if (d.commands.empty()) continue;
    Block& b = d.commands.back();
    if (t[0] == "Section" && t.size() == 1) {
      b.sections.emplace_back();
      continue;
    }
    // Once a section has opened, keys go to the latest one until the next "Load command" line
    // starts a new block. This keeps a section's segname and flags apart from those of its
    // segment.
    auto& keys = b.sections.empty() ? b.keys : b.sections.back();
    std::string_view line = kit::TrimSpace(lines[i]);
    const size_t gap = line.find(' ');
    if (gap == std::string_view::npos) {
      keys.try_emplace(std::string(line), "");
    } else {
      // Splits at the first space: "name /usr/lib/dyld (offset 12)" becomes the key "name" with
      // the rest as its value. try_emplace leaves an existing key alone, so a repeated one keeps
      // its first value.
      keys.try_emplace(std::string(line.substr(0, gap)), std::string(kit::TrimSpace(line.substr(gap))));
    }
  }
  return d;
}

// The path of "name /usr/lib/dyld (offset 12)".
std::string PathOf(const std::string& v) { return v.substr(0, v.rfind(" (offset")); }

// Checks the thin tree against llvm-objdump's view of the file; returns the
// number of commands compared.
size_t CompareThin(const std::string& path, const Field& root) {
  SCOPED_TRACE(path);
  const Dump d = ObjDump(path);
  EXPECT_EQ(d.header.size(), 8u);
  // EXPECT_EQ doesn't stop the function, so this return is what protects the indexing of the
  // header below.
  if (d.header.size() != 8) return 0;
  std::map<std::string, std::string> ours;
  for (const Field& f : root.Children) ours[f.Name] = f.Value;
  EXPECT_EQ(ours["magic"], d.header[0]);
  EXPECT_EQ(ours["cputype"], cpuTypeName(static_cast<uint32_t>(Num(d.header[1]))));
  // The dump prints the top byte of the subtype in a column of its own, while the parser shows the
  // whole word: subtype 2 with capabilities 0x80 is 0x80000002.
  EXPECT_EQ(ours["cpusubtype"], "0x" + kit::FormatHexUint(Num(d.header[2]) | (Num(d.header[3]) << 24)));
  EXPECT_EQ(ours["filetype"], machoFileType(static_cast<uint32_t>(Num(d.header[4]))));
  EXPECT_EQ(ours["ncmds"], d.header[5]);
  EXPECT_EQ(ours["sizeofcmds"], d.header[6]);
  EXPECT_EQ(ours["flags"], d.header[7]);

  const Field& cmds = root.Children.back();
  EXPECT_EQ(cmds.Children.size(), d.commands.size());
  // Bounded by both lists, as a mismatch in their lengths has been reported but hasn't ended the
  // comparison.
  for (size_t i = 0; i < d.commands.size() && i < cmds.Children.size(); ++i) {
    SCOPED_TRACE(i);
    // A copy, because operator[] inserts missing keys and the dump is const.
    auto k = d.commands[i].keys;
    const Field& got = cmds.Children[i];
    const uint32_t cmd = CommandNumber(k["cmd"]);
    const LoadCommandName name = loadCommandName(cmd);
    EXPECT_EQ(got.Name, name.name);
    EXPECT_EQ(got.Note, name.required ? "required" : "");
    EXPECT_EQ(got.Length, static_cast<int64_t>(Num(k["cmdsize"])));
    // The parser's fallback form, which stands unless a branch below replaces it.
    std::string value = kit::Sprintf("cmd=0x%08x size=%llu", cmd, static_cast<unsigned long long>(Num(k["cmdsize"])));
    // Some branches test `low` and others `cmd`, and the difference matters: the parser decodes a
    // library command with or without the top bit, but a loader command only without it.
    const uint32_t low = cmd & 0x7fffffff;
    if (low == 0x19 || cmd == 0x01) {
      value = "name=" + kit::Quote(k["segname"]) + " vm=" + Alt(Num(k["vmaddr"])) + "+" + Alt(Num(k["vmsize"])) +
              " file=" + Alt(Num(k["fileoff"])) + "+" + Alt(Num(k["filesize"])) + " nsects=" + k["nsects"];
      // The parser lists sections for 64-bit segments alone, so a 32-bit segment must have no
      // children even where the dump shows its sections.
      const size_t listed = low == 0x19 ? d.commands[i].sections.size() : 0;
      EXPECT_EQ(got.Children.size(), listed);
      for (size_t j = 0; j < listed && j < got.Children.size(); ++j) {
        auto s = d.commands[i].sections[j];
        EXPECT_EQ(got.Children[j].Name, s["sectname"]);
        // The dump's numbers are parsed and printed again, so an offset given there in decimal,
        // say 3840, matches the parser's 0xf00.
        EXPECT_EQ(got.Children[j].Value, "seg=" + kit::Quote(s["segname"]) + " addr=" + Alt(Num(s["addr"])) +
                                             " size=" + Alt(Num(s["size"])) + " file=" + Alt(Num(s["offset"])));
      }
    } else if (cmd == 0x1B) {
      // Lowered to match the parser's lower-case digits, whichever case the dump uses.
      std::string uuid = kit::ToLowerASCII(k["uuid"]);
      value = "UUID=" + uuid;
    } else if (low == 0x0C) {
      value = "lib=" + kit::Quote(PathOf(k["name"]));
    } else if (cmd == 0x0E) {
      value = "dylinker=" + kit::Quote(PathOf(k["name"]));
    } else if (low == 0x22) {
      value = "LC_DYLD_INFO";
    } else if (cmd == 0x24) {
      value = "LC_VERSION_MIN_MACOSX";
    } else if (low == 0x28) {
      value = "LC_MAIN / entry point";
    }
    EXPECT_EQ(got.Value, value);
  }
  return cmds.Children.size();
}

// Every node of a tree, one line each, with its offset moved by `shift`.
void Render(const Field& f, int64_t shift, std::string& out) {
  // Copies the node without its children, since NodeLine needs just the node; the children are
  // rendered one by one below with the same shift.
  Field copy(f.Name, f.Type, f.Offset + shift, f.Length, f.Value, f.Note.str());
  out += NodeLine(copy) + "\n";
  for (const Field& c : f.Children) Render(c, shift, out);
}

class MachOAgainstLlvm : public ParserDocTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"clang-16", "ld64.lld-14", "llvm-objdump-14", "llvm-lipo-14"}) {
      // GTEST_SKIP returns from SetUp and the test body doesn't run, so a machine without one of
      // these tools reports a skip and not a failure.
      if (!testkit::HaveTool(tool)) GTEST_SKIP() << "no " << tool;
    }
    dir_ = tmp_.dir() + "/";
  }
  Field ParseFile(const std::string& path) {
    auto doc = document::Document::Open(path);
    EXPECT_TRUE(doc.has_value());
    auto got = ParseMachO(**doc);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    // A failed parse is reported above and then yields an empty Field, so this helper can return a
    // value and be called inside expressions.
    return got ? std::move(*got) : Field();
  }
  // Objects of each target and executables linked against two libraries
  // (one standing in for the system library).
  void Build() {
    // main calls other(), which is defined elsewhere, so the executable has to load a library.
    const std::string src = tmp_.Write("t.c",
                                       "extern int other(void); int counter = 3;\n"
                                       "const char *greeting = \"hi\";\n"
                                       "int main(void) { return other() + counter; }\n");
    const std::string lib = tmp_.Write("o.c", "int other(void) { return 7; }\n");
    // The asm label sets the symbol name exactly. Without it the Mach-O target would put an
    // underscore in front, as in the `_main` passed to the linker.
    const std::string sys = tmp_.Write("s.c", "void binder(void) __asm__(\"dyld_stub_binder\"); void binder(void) {}\n");
    const std::string d = dir_;
    ASSERT_NO_FATAL_FAILURE(testkit::Shell("clang-16 -target i386-apple-macos10.7 -c -o " + d + "i386.o " + src));
    for (const char* arch : {"x86_64", "arm64"}) {
      const std::string a = arch, t = "clang-16 -target " + a + "-apple-macos11 -c ";
      const std::string ld = "ld64.lld-14 -arch " + a + " -platform_version macos 11.0 11.0 ";
      // The steps build on each other: three objects, then a library from each of two of them,
      // then the executable linked against both. The && chain stops at the first failure. An
      // ASSERT ends only Build itself, which is why its callers wrap it in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_NO_FATAL_FAILURE(testkit::Shell(
          t + "-o " + d + a + ".o " + src + " && " + t + "-o " + d + a + "-o.o " + lib + " && " + t + "-o " + d + a +
          "-s.o " + sys + " && " + ld + "-dylib -install_name /usr/lib/libother.dylib -o " + d + a + "-libother.dylib " +
          d + a + "-o.o && " + ld + "-dylib -install_name /usr/lib/libSystem.B.dylib -o " + d + a + "-libSystem.dylib " +
          d + a + "-s.o && " + ld + "-execute -e _main -o " + d + a + "-exe " + d + a + ".o " + d + a +
          "-libother.dylib " + d + a + "-libSystem.dylib"));
    }
  }
  std::string dir_;
};

TEST_F(MachOAgainstLlvm, ThinObjectsAndExecutables) {
  ASSERT_NO_FATAL_FAILURE(Build());
  size_t commands = 0;
  std::set<std::string> decoded;
  for (const char* name : {"i386.o", "x86_64.o", "arm64.o", "x86_64-exe", "arm64-exe", "x86_64-libother.dylib"}) {
    const Field root = ParseFile(dir_ + name);
    commands += CompareThin(dir_ + name, root);
    for (const Field& c : root.Children.back().Children) {
      // A value starting with "cmd=" is the fallback form, so this collects the kinds the parser
      // really decoded.
      if (!c.Value.starts_with("cmd=")) decoded.insert(c.Name);
    }
  }
  // Keeps the test from passing on next to nothing. The exact set below does the same for the
  // kinds; LC_SEGMENT in it rests on i386.o, the one 32-bit file.
  EXPECT_GT(commands, 30u);
  // Between them the files hold most of the decoded kinds.
  EXPECT_EQ(decoded, (std::set<std::string>{"LC_SEGMENT", "LC_SEGMENT_64", "LC_UUID", "LC_LOAD_DYLIB",
                                            "LC_LOAD_DYLINKER", "LC_MAIN", "LC_DYLD_INFO",
                                            "LC_VERSION_MIN_MACOSX"}));
}

TEST_F(MachOAgainstLlvm, FatFileOfThreeSlices) {
  ASSERT_NO_FATAL_FAILURE(Build());
  const std::vector<std::string> slices = {dir_ + "i386.o", dir_ + "x86_64-exe", dir_ + "arm64-exe"};
  ASSERT_NO_FATAL_FAILURE(testkit::Shell("llvm-lipo-14 -create " + slices[0] + " " + slices[1] + " " + slices[2] +
                                         " -output " + dir_ + "fat"));
  const Field root = ParseFile(dir_ + "fat");
  ASSERT_EQ(root.Children.size(), 2u + 3u);
  EXPECT_EQ(root.Children[0].Value, "0xcafebabe");
  EXPECT_EQ(root.Children[1].Value, "3");

  // llvm-objdump's records, in order: cputype, cpusubtype, offset, size.
  std::vector<std::map<std::string, std::string>> records;
  for (const std::string& l : Lines(testkit::RunOk("llvm-objdump-14 --macho --universal-headers --non-verbose " + dir_ + "fat"))) {
    const auto t = kit::Fields(l);
    // Each "architecture" line opens a record and the pairs after it fill that record. Lines
    // before the first one belong to the fat header and are skipped.
    if (t.size() >= 1 && t[0] == "architecture") records.emplace_back();
    if (t.size() >= 2 && !records.empty()) records.back().try_emplace(std::string(t[0]), std::string(t[1]));
  }
  ASSERT_EQ(records.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = records[i];
    const Field& arch = root.Children[2 + i];
    EXPECT_EQ(arch.Value, "cpu=" + cpuTypeName(static_cast<uint32_t>(Num(r["cputype"]))) + " sub=0x" +
                              kit::FormatHexUint(Num(r["cpusubtype"]) | (Num(r["capabilities"]) << 24)) +
                              " offset=" + r["offset"] + " size=" + r["size"]);
    ASSERT_EQ(arch.Children.size(), 1u);
    // The slice reads as the thin file it was made from, moved to its
    // offset.
    const int64_t offset = static_cast<int64_t>(Num(r["offset"]));
    // The first record is taken to be the i386 slice. The other two are told apart by cputype and
    // not by position: 16777223 is 0x01000007, which is x86_64.
    const std::string which = i == 0 ? slices[0] : (r["cputype"] == "16777223" ? slices[1] : slices[2]);
    std::string want, got;
    // The thin file's offsets are moved by the slice's offset while the embedded tree is rendered
    // as it stands, so equal text means the same nodes, lengths and values at the right places.
    Render(ParseFile(which), offset, want);
    Render(arch.Children[0], 0, got);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quillmora::parsers
