/*
 * Builds Mach-O images byte by byte in memory and checks the field tree, the error text or the
 * node count that ParseMachO gives for them. The command builders each return one load command,
 * Thin puts a header in front of a list of these, Fat writes a table of architecture records, and
 * Place lays images at the offsets those records name. Sizes and counts can be given apart from
 * the bytes really written, which is how the tests make images that contradict themselves.
 * Expected lines spell out offsets and lengths, so a change to a builder's layout moves them as
 * well.
 */
#include "quillmora/parsers/macho.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;

// ---- A writer of Mach-O images ----

class Writer {
 public:
  Writer(bool big) : big_(big) {}
  // Appends the low `width` bytes of v and drops higher bits silently. Put(0x19, 4) gives 19 00 00
  // 00 in little order and 00 00 00 19 in big. The width must not pass 8, or the shift would reach
  // the 64 bits of v.
  void Put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      b.push_back(static_cast<uint8_t>(v >> shift));
    }
  }
  void U32(uint64_t v) { Put(v, 4); }
  void U64(uint64_t v) { Put(v, 8); }
  // A fixed-width name field: shorter text is filled with zeros, longer text is cut, and text of
  // exactly `width` characters gets no terminating NUL.
  void Text(std::string_view s, size_t width) {
    for (size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  }
  // Grows and never shrinks, so PadTo(0) does nothing; the builders rely on that when cmdsize is
  // left at 0.
  void PadTo(size_t n) { b.resize(std::max(b.size(), n), 0); }
  Bytes b;

 private:
  bool big_;
};

struct Form {
  bool is64, big;
};
// Both word sizes in both byte orders, little before big.
constexpr Form kForms[] = {{false, false}, {false, true}, {true, false}, {true, true}};

struct Sect {
  std::string name, seg;
  uint64_t addr, size;
  uint32_t offset;
};

// Commands: each returns its bytes, cmdsize as given (0: the natural size).
Bytes Command(const Form& f, uint32_t cmd, uint32_t cmdsize, const Bytes& body = {}) {
  Writer w(f.big);
  w.U32(cmd);
  // The size field and the bytes need not agree: a body longer than the given cmdsize is still
  // written whole, while a shorter one is padded. A 16-byte body with cmdsize 0 gives a command of
  // 24 bytes.
  w.U32(cmdsize == 0 ? static_cast<uint32_t>(8 + body.size()) : cmdsize);
  w.b.insert(w.b.end(), body.begin(), body.end());
  w.PadTo(cmdsize);
  return w.b;
}
Bytes Segment64(const Form& f, std::string_view name, uint32_t nsects, const std::vector<Sect>& sects,
                uint32_t cmdsize = 0) {
  Writer w(f.big);
  w.U32(0x19);
  // The fixed part takes 72 bytes and each section 80, so two sections give 232. The nsects field
  // comes from the caller and may differ from the number of sections written.
  w.U32(cmdsize == 0 ? static_cast<uint32_t>(72 + 80 * sects.size()) : cmdsize);
  w.Text(name, 16);
  w.U64(0x100000000), w.U64(0x4000), w.U64(0), w.U64(0x4000);
  w.U32(7), w.U32(5), w.U32(nsects), w.U32(0);
  for (const Sect& s : sects) {
    w.Text(s.name, 16), w.Text(s.seg, 16);
    w.U64(s.addr), w.U64(s.size), w.U32(s.offset);
    // The fields above fill 52 bytes of the section; the 28 zeros complete its 80. Without them
    // the next section would start too early.
    w.PadTo(w.b.size() + 28);
  }
  w.PadTo(cmdsize);
  return w.b;
}
Bytes Segment32(const Form& f, std::string_view name, uint32_t cmdsize = 56) {
  Writer w(f.big);
  w.U32(0x01);
  w.U32(cmdsize);
  w.Text(name, 16);
  w.U32(0x1000), w.U32(0x2000), w.U32(0), w.U32(0x3000);
  w.U32(7), w.U32(5), w.U32(0), w.U32(0);
  w.PadTo(cmdsize);
  // PadTo handles a cmdsize above the natural 56 and resize one below it: 48 cuts off the last
  // four words, or as much of them as lies past byte 48, while the size field also says 48.
  w.b.resize(cmdsize);
  return w.b;
}
// A library or loader command with its path at `at`.
Bytes PathCommand(const Form& f, uint32_t cmd, std::string_view path, uint32_t at, uint32_t cmdsize) {
  Writer w(f.big);
  w.U32(cmd);
  w.U32(cmdsize);
  w.U32(at);
  // The three words above take 12 bytes, so an `at` of 12 adds nothing and 24 leaves 12 zero bytes
  // before the path. An `at` below 12 would make the field disagree with where the text lands.
  w.PadTo(at);
  // Written without a NUL. One follows only if the padding up to cmdsize leaves room, so
  // "abcdefgh" at 24 in a command of 32 bytes runs right to the end.
  w.Text(path, path.size());
  w.PadTo(cmdsize);
  w.b.resize(cmdsize);
  return w.b;
}

// A thin image of the commands; ncmds and sizeofcmds as counted unless
// given.
Bytes Thin(const Form& f, const std::vector<Bytes>& cmds, int64_t ncmds = -1, int64_t sizeofcmds = -1) {
  Writer w(f.big);
  w.U32(f.is64 ? 0xFEEDFACF : 0xFEEDFACE);
  w.U32(f.is64 ? 0x01000007 : 7);
  w.U32(3);
  w.U32(2);
  size_t total = 0;
  for (const Bytes& c : cmds) total += c.size();
  // Any negative value means "count it", which leaves 0 free to be given as a real count.
  w.U32(ncmds < 0 ? cmds.size() : static_cast<uint64_t>(ncmds));
  w.U32(sizeofcmds < 0 ? total : static_cast<uint64_t>(sizeofcmds));
  w.U32(0x00200085);
  // The 64-bit header has one word more, which makes it 32 bytes instead of 28.
  if (f.is64) w.U32(0);
  for (const Bytes& c : cmds) w.b.insert(w.b.end(), c.begin(), c.end());
  return w.b;
}

struct Arch {
  uint32_t cputype, sub;
  int64_t offset, size;
};
Bytes Fat(bool wide, const std::vector<Arch>& archs, uint32_t nfat = 0) {
  // The fat table is big-endian whatever the order of the images it points to.
  Writer w(true);
  w.U32(wide ? 0xCAFEBABF : 0xCAFEBABE);
  w.U32(nfat == 0 ? archs.size() : nfat);
  for (const Arch& a : archs) {
    w.U32(a.cputype), w.U32(a.sub);
    if (wide) {
      // A wide record is 32 bytes and a narrow one 20. Going through uint64_t keeps the bit
      // pattern of a negative offset, so one past the signed range can be written.
      w.U64(static_cast<uint64_t>(a.offset)), w.U64(static_cast<uint64_t>(a.size)), w.U32(12), w.U32(0);
    } else {
      w.U32(static_cast<uint64_t>(a.offset)), w.U32(static_cast<uint64_t>(a.size)), w.U32(12);
    }
  }
  return w.b;
}
void Place(Bytes& b, size_t at, const Bytes& image) {
  // Grows the buffer just far enough and fills the gap with zeros. Bytes already at `at` are
  // overwritten, so callers pick offsets behind the fat table and apart from each other.
  if (b.size() < at + image.size()) b.resize(at + image.size(), 0);
  std::copy(image.begin(), image.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
}

class MachOTest : public ParserDocTest {
 protected:
  Field Parse(const Bytes& b) { return ParseOk(ParseMachO, b); }
  std::string Error(const Bytes& b) {
    auto got = ParseMachO(*Doc(b));
    // A parse that succeeds yields text no expected message equals, so the comparison fails
    // readably instead of asking a good result for its error.
    return got ? "no error" : got.error().message();
  }
  // The load-command nodes of a thin root.
  static const Field& Commands(const Field& thin) { return thin.Children.back(); }
};

TEST_F(MachOTest, ThinImageInEveryClassAndByteOrder) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(std::string(f.is64 ? "64" : "32") + (f.big ? " big" : " little"));
    const Bytes uuid = kit::ToBytes("\x4c\x4c\x44\x75\x55\x55\x31\x44\xa1\xee\x33\x65\x4a\x79\x3d\x3c");
    std::vector<Bytes> cmds = {
        f.is64 ? Segment64(f, "__TEXT", 2, {{"__text", "__TEXT", 0x100000f00, 0x2a, 0xf00}, {"__cstring", "__TEXT", 0x100000f2a, 6, 0xf2a}})
               : Segment32(f, "__TEXT"),
        Command(f, 0x1B, 0, uuid),
        PathCommand(f, 0x0C, "/usr/lib/libSystem.B.dylib", 24, 56),
        PathCommand(f, 0x0E, "/usr/lib/dyld", 12, 32),
        Command(f, 0x80000028, 24),
        Command(f, 0x80000022, 48),
        Command(f, 0x32, 24),
    };
    const Bytes image = Thin(f, cmds);
    const Field root = Parse(image);
    // The commands start right after the header, and everything behind it is commands, so
    // sizeofcmds follows from the image size: 440 in the 64-bit images and 264 in the 32-bit ones.
    const int64_t hlen = f.is64 ? 32 : 28;
    const int64_t sizeofcmds = static_cast<int64_t>(image.size()) - hlen;
    EXPECT_EQ(NodeLine(root), std::string(f.is64 ? "Mach-O (64)" : "Mach-O (32)") + "|container|0|" +
                                  std::to_string(image.size()) + "|");
    EXPECT_EQ(ChildLines(root), (std::vector<std::string>{
                                    std::string("magic|u32|0|4|") + (f.is64 ? "0xfeedfacf" : "0xfeedface"),
                                    std::string("cputype|u32|4|4|") + (f.is64 ? "x86_64" : "x86"),
                                    "cpusubtype|u32|8|4|0x3",
                                    "filetype|u32|12|4|EXECUTE",
                                    "ncmds|u32|16|4|7",
                                    "sizeofcmds|u32|20|4|" + std::to_string(sizeofcmds),
                                    "flags|u32|24|4|0x00200085",
                                    "load_commands|list|" + std::to_string(hlen) + "|" + std::to_string(sizeofcmds) + "|",
                                }));
    int64_t at = hlen;
    std::vector<std::string> want;
    // Keeps a running offset, so the calls must follow the order of `cmds` and give each command's
    // true size; one wrong size moves every later expected line.
    auto add = [&](const std::string& name, size_t size, const std::string& value) {
      want.push_back(name + "|load_command|" + std::to_string(at) + "|" + std::to_string(size) + "|" + value);
      at += static_cast<int64_t>(size);
    };
    if (f.is64) {
      add("LC_SEGMENT_64", 232, R"(name="__TEXT" vm=0x100000000+0x4000 file=0x0+0x4000 nsects=2)");
    } else {
      add("LC_SEGMENT", 56, R"(name="__TEXT" vm=0x1000+0x2000 file=0x0+0x3000 nsects=0)");
    }
    add("LC_UUID", 24, "UUID=4c4c4475-5555-3144-a1ee-33654a793d3c");
    add("LC_LOAD_DYLIB", 56, R"(lib="/usr/lib/libSystem.B.dylib")");
    add("LC_LOAD_DYLINKER", 32, R"(dylinker="/usr/lib/dyld")");
    add("LC_MAIN", 24, "LC_MAIN / entry point|required");
    add("LC_DYLD_INFO", 48, "LC_DYLD_INFO|required");
    // A command without a decoding of its own falls back to its number and size.
    add("LC_BUILD_VERSION", 24, "cmd=0x00000032 size=24");
    EXPECT_EQ(ChildLines(Commands(root)), want);
    if (f.is64) {
      // Sections begin after the 72 fixed bytes of the segment, which itself starts at 32: 32 + 72
      // = 104, and the next is 80 further on at 184.
      EXPECT_EQ(ChildLines(Commands(root).Children[0]),
                (std::vector<std::string>{
                    "__text|section64|104|80|seg=\"__TEXT\" addr=0x100000f00 size=0x2a file=0xf00",
                    "__cstring|section64|184|80|seg=\"__TEXT\" addr=0x100000f2a size=0x6 file=0xf2a",
                }));
    }
  }
}

TEST_F(MachOTest, Errors) {
  const Form le64{true, false};
  // The size is tested before the magic: seven bytes are too few whatever they hold, while eight
  // zero bytes get as far as the magic check.
  EXPECT_EQ(Error(Bytes(7, 0xcf)), "file too small for Mach-O");
  EXPECT_EQ(Error(Bytes()), "file too small for Mach-O");
  EXPECT_EQ(Error(Bytes(8, 0)), "not a Mach-O file");
  Bytes cut = Thin(le64, {});
  // One byte short of the 64-bit header fails, and the full 32 bytes parse even with no commands.
  // Below, 27 bytes are likewise one short of the 32-bit header.
  cut.resize(31);
  EXPECT_EQ(Error(cut), "truncated Mach-O header");
  cut.resize(32);
  EXPECT_EQ(Parse(cut).Name, "Mach-O (64)");
  Bytes cut32 = Thin({false, true}, {});
  cut32.resize(27);
  EXPECT_EQ(Error(cut32), "truncated Mach-O header");
}

TEST_F(MachOTest, CommandDecodings) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas can't capture; each builds its command anew for the
    // form it is handed.
    Bytes (*cmd)(const Form&);
    std::string line;  // name|value[|note]
  } cases[] = {
      {"64-bit segment in a 32-bit image", [](const Form& f) { return Segment64(f, "__DATA", 0, {}); },
       "LC_SEGMENT_64|cmd=0x00000019 size=72"},
      {"32-bit segment of 48 bytes", [](const Form& f) { return Segment32(f, "__DATA", 48); },
       "LC_SEGMENT|cmd=0x00000001 size=48"},
      {"segment name of 16 characters", [](const Form& f) { return Segment32(f, "0123456789abcdef"); },
       R"(LC_SEGMENT|name="0123456789abcdef" vm=0x1000+0x2000 file=0x0+0x3000 nsects=0)"},
      {"segment name with a NUL at 6",
       [](const Form& f) { return Segment32(f, std::string_view("__LINK\0DIT", 10)); },
       R"(LC_SEGMENT|name="__LINK" vm=0x1000+0x2000 file=0x0+0x3000 nsects=0)"},
      {"weak library", [](const Form& f) { return PathCommand(f, 0x80000018, "/x", 24, 32); },
       "LC_LOAD_WEAK_DYLIB|cmd=0x80000018 size=32|required"},
      {"library with the required bit", [](const Form& f) { return PathCommand(f, 0x8000000C, "/x", 24, 32); },
       R"(LC_LOAD_DYLIB|lib="/x"|required)"},
      {"library path to the end of the command", [](const Form& f) { return PathCommand(f, 0x0C, "abcdefgh", 24, 32); },
       R"(LC_LOAD_DYLIB|lib="abcdefgh")"},
      {"library path offset at cmdsize", [](const Form& f) { return PathCommand(f, 0x0C, "", 32, 32); },
       "LC_LOAD_DYLIB|cmd=0x0000000c size=32"},
      {"library command of 24 bytes", [](const Form& f) { return PathCommand(f, 0x0C, "/x", 12, 24); },
       "LC_LOAD_DYLIB|cmd=0x0000000c size=24"},
      {"loader path in 13 bytes", [](const Form& f) { return PathCommand(f, 0x0E, "d", 12, 13); },
       R"(LC_LOAD_DYLINKER|dylinker="d")"},
      {"loader path with a byte to escape", [](const Form& f) { return PathCommand(f, 0x0E, "a\"\n", 12, 16); },
       R"(LC_LOAD_DYLINKER|dylinker="a\"\n")"},
      {"loader with the required bit", [](const Form& f) { return PathCommand(f, 0x8000000E, "/d", 12, 16); },
       "LC_LOAD_DYLINKER|cmd=0x8000000e size=16|required"},
      {"uuid in 16 bytes", [](const Form& f) { return Command(f, 0x1B, 16); }, "LC_UUID|cmd=0x0000001b size=16"},
      {"encryption info", [](const Form& f) { return Command(f, 0x21, 16); }, "LC_ENCRYPTION_INFO|encryption info"},
      {"encryption info of 12 bytes", [](const Form& f) { return Command(f, 0x21, 12); },
       "LC_ENCRYPTION_INFO|cmd=0x00000021 size=12"},
      {"dyld info", [](const Form& f) { return Command(f, 0x22, 8); }, "LC_DYLD_INFO|LC_DYLD_INFO"},
      {"dyld info only", [](const Form& f) { return Command(f, 0x80000022, 48); }, "LC_DYLD_INFO|LC_DYLD_INFO|required"},
      {"macOS version", [](const Form& f) { return Command(f, 0x24, 16); }, "LC_VERSION_MIN_MACOSX|LC_VERSION_MIN_MACOSX"},
      {"iOS version", [](const Form& f) { return Command(f, 0x25, 16); },
       "LC_VERSION_MIN_IPHONEOS|cmd=0x00000025 size=16"},
      {"main", [](const Form& f) { return Command(f, 0x80000028, 24); }, "LC_MAIN|LC_MAIN / entry point|required"},
      {"data in code", [](const Form& f) { return Command(f, 0x29, 16); }, "LC_DATA_IN_CODE|cmd=0x00000029 size=16"},
      {"fileset entry", [](const Form& f) { return Command(f, 0x35, 8); }, "LC_FILESET_ENTRY|cmd=0x00000035 size=8"},
      {"past the table", [](const Form& f) { return Command(f, 0x36, 8); }, "LC_0x36|cmd=0x00000036 size=8"},
      {"zero", [](const Form& f) { return Command(f, 0, 8); }, "LC_0x0|cmd=0x00000000 size=8"},
      {"past the table, required", [](const Form& f) { return Command(f, 0x80000040, 8); },
       "LC_0x40|cmd=0x80000040 size=8|required"},
  };
  // Both forms are 32-bit because the first case needs a 64-bit segment in an image of the other
  // class.
  for (const Form f : {Form{false, false}, Form{false, true}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (f.big ? " big" : " little"));
      const Field root = Parse(Thin(f, {c.cmd(f)}));
      ASSERT_EQ(Commands(root).Children.size(), 1u);
      const Field& n = Commands(root).Children[0];
      // The note and its separator are added only when there is one, so a case without a third
      // part also checks that no note was set.
      EXPECT_EQ(n.Name + "|" + n.Value + (n.Note.empty() ? "" : "|" + n.Note.str()), c.line);
    }
  }
}

TEST_F(MachOTest, CommandWalksEndQuietly) {
  const Form f{true, false};
  // Each command is 16 bytes, so three make a sizeofcmds of 48. The cases patch c[4], the low byte
  // of the little-endian cmdsize, since Command reads a 0 argument as the natural size. With
  // sizeofcmds 40 the third command, at 32 to 48, no longer fits.
  const Bytes a = Command(f, 0x32, 16), b = Command(f, 0x2A, 16);
  struct Case {
    const char* what;
    Bytes image;
    size_t commands;
  } cases[] = {
      {"as counted", Thin(f, {a, b, a}), 3},
      {"ncmds below the commands", Thin(f, {a, b, a}, 2), 2},
      {"ncmds above the commands", Thin(f, {a, b, a}, 9), 3},
      {"cmdsize 0", [&] { Bytes c = Command(f, 0x32, 16); c[4] = 0; return Thin(f, {a, c, b}); }(), 1},
      {"cmdsize 7", [&] { Bytes c = Command(f, 0x32, 16); c[4] = 7; return Thin(f, {a, c, b}); }(), 1},
      {"cmdsize past sizeofcmds", Thin(f, {a, b, a}, 3, 40), 2},
      {"sizeofcmds past the file", Thin(f, {a, b}, 3, 1000), 2},
      {"cmdsize past the end of the file", [&] { Bytes i = Thin(f, {a, b}); i.resize(i.size() - 1); return i; }(), 1},
      {"a command header cut short", [&] { Bytes i = Thin(f, {a, b}); i.resize(i.size() - 10); return i; }(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Parse must succeed in each case: a damaged command ends the list and keeps those read before
    // it, and the command after a bad cmdsize isn't looked for.
    EXPECT_EQ(Commands(Parse(c.image)).Children.size(), c.commands);
  }
  // Sections: as many as nsects names and the command holds.
  const Sect s{"__s", "__SEG", 1, 2, 3};
  // Ten sections are claimed, but the command has room for three and 79 bytes more, one short of a
  // fourth.
  EXPECT_EQ(Commands(Parse(Thin(f, {Segment64(f, "__SEG", 10, {s, s, s}, 72 + 3 * 80 + 79)}))).Children[0].Children.size(), 3u);
  EXPECT_EQ(Commands(Parse(Thin(f, {Segment64(f, "__SEG", 2, {s, s, s})}))).Children[0].Children.size(), 2u);
  // The count is far beyond the single section held. Multiplied by 80 in 32 bits it would wrap, so
  // the bound has to come from the command's size.
  EXPECT_EQ(Commands(Parse(Thin(f, {Segment64(f, "__SEG", 0xFFFFFFFF, {s})}))).Children[0].Children.size(), 1u);
}

TEST_F(MachOTest, NameTables) {
  EXPECT_EQ(cpuTypeName(12), "arm");
  EXPECT_EQ(cpuTypeName(18), "ppc");
  // 0x01000000 on top of a base number picks the 64-bit name: 12 is arm and 0x0100000C arm64.
  // Another high byte, as in 0x0200000C, has no name and prints as hex.
  EXPECT_EQ(cpuTypeName(0x0100000C), "arm64");
  EXPECT_EQ(cpuTypeName(0x01000012), "ppc64");
  EXPECT_EQ(cpuTypeName(0x0200000C), "0x200000c");
  EXPECT_EQ(machoFileType(6), "DYLIB");
  EXPECT_EQ(machoFileType(11), "KEXT_BUNDLE");
  // Numbers on either side of the table, 0 and 12, come back as decimal text.
  EXPECT_EQ(machoFileType(0), "0");
  EXPECT_EQ(machoFileType(12), "12");
  EXPECT_EQ(loadCommandName(1).name, "LC_SEGMENT");
  EXPECT_EQ(loadCommandName(0x1C).name, "LC_RPATH");
  EXPECT_EQ(loadCommandName(0x2D).name, "LC_LINKER_OPTION");
  EXPECT_EQ(loadCommandName(0x31).name, "LC_NOTE");
  EXPECT_EQ(loadCommandName(0x34).name, "LC_DYLD_CHAINED_FIXUPS");
  // The top bit is split off into `required` and plays no part in the name lookup.
  EXPECT_TRUE(loadCommandName(0x80000034).required);
  EXPECT_FALSE(loadCommandName(0x34).required);
}

TEST_F(MachOTest, FatFiles) {
  const Bytes thin = Thin({true, false}, {Command({true, false}, 0x32, 24)});
  const std::string thin_len = std::to_string(thin.size());
  // Two records: an image, and offset 0.
  Bytes fat = Fat(false, {{0x01000007, 3, 64, static_cast<int64_t>(thin.size())}, {7, 3, 0, 10}});
  Place(fat, 64, thin);
  Field root = Parse(fat);
  // The fat root has length 0 rather than the file's size, unlike a thin root.
  EXPECT_EQ(NodeLine(root), "Mach-O fat|container|0|0|");
  ASSERT_EQ(root.Children.size(), 4u);
  EXPECT_EQ(ChildLines(root), (std::vector<std::string>{
                                  "magic|u32|0|4|0xcafebabe",
                                  "nfat_arch|u32|4|4|2",
                                  "arch[0]|fat_arch|8|20|cpu=x86_64 sub=0x3 offset=64 size=" + thin_len,
                                  "arch[1]|fat_arch|28|20|cpu=x86 sub=0x3 offset=0 size=10",
                              }));
  ASSERT_EQ(root.Children[2].Children.size(), 1u);
  const Field& image = root.Children[2].Children[0];
  EXPECT_EQ(NodeLine(image), "Mach-O (64)|container|64|" + thin_len + "|");
  // Offsets inside an embedded image count from the start of the document, so its first command is
  // at 64 + 32 = 96.
  EXPECT_EQ(image.Children[0].Offset, 64);
  EXPECT_EQ(Commands(image).Children[0].Offset, 64 + 32);
  // A record with offset 0 is listed but not followed; there the parser would find the fat table
  // itself.
  EXPECT_TRUE(root.Children[3].Children.empty());

  // Images that fail are dropped: a bad magic, a fat magic, a cut header,
  // an image whose 8 bytes pass the end.
  Bytes bad = Fat(false, {{7, 0, 96, 8}, {7, 0, 128, 8}, {7, 0, 160, 8}, {7, 0, 185, 8}});
  Place(bad, 96, kit::ToBytes("\xfe\xed\xfa\xcf\0\0\0\0"));
  // Spoils the first byte of the magic just placed, so the image at 96 is rejected by its magic.
  bad[96] = 0;
  Place(bad, 128, Fat(false, {{7, 0, 0, 0}}));
  Place(bad, 160, Thin({true, true}, {}));
  // Leaves 30 of the 32 header bytes of the image at 160, and 5 bytes from offset 185. It must
  // come after the Place calls, which would grow the buffer again.
  bad.resize(190);
  root = Parse(bad);
  ASSERT_EQ(root.Children.size(), 6u);
  // The records themselves stay in the tree; only the child image is absent, and the parse as a
  // whole succeeds.
  for (size_t i = 2; i < 6; ++i) EXPECT_TRUE(root.Children[i].Children.empty()) << i;

  // 32-byte records with 64-bit offsets: one past the signed range reads
  // negative and is not followed.
  Bytes wide = Fat(true, {{0x0100000C, 0x80000002, 96, 1}, {12, 9, static_cast<int64_t>(0x8000000000000060ull), 5}});
  Place(wide, 96, thin);
  root = Parse(wide);
  EXPECT_EQ(root.Children[0].Value, "0xcafebabf");
  ASSERT_EQ(root.Children.size(), 4u);
  EXPECT_EQ(NodeLine(root.Children[2]), "arch[0]|fat_arch|8|32|cpu=arm64 sub=0x80000002 offset=96 size=1");
  // The record claims a size of 1, yet the image is read in full: the offset decides whether it is
  // followed, not the size.
  EXPECT_EQ(root.Children[2].Children.size(), 1u);
  // 0x8000000000000060 as a signed number is the lowest 64-bit value plus 96.
  EXPECT_EQ(NodeLine(root.Children[3]), "arch[1]|fat_arch|40|32|cpu=arm sub=0x9 offset=-9223372036854775712 size=5");
  EXPECT_TRUE(root.Children[3].Children.empty());
}

TEST_F(MachOTest, FatRecordsReadWhileTheyFit) {
  // A class file shares the fat magic: its version bytes are the count.
  Bytes cls = kit::ToBytes(std::string_view("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8));
  // Room for three records of 20 bytes and 19 bytes more, so the fourth can't be read although the
  // count says 52.
  cls.resize(8 + 20 * 3 + 19, 0x11);
  const Field root = Parse(cls);
  EXPECT_EQ(root.Children[1].Value, "52");
  EXPECT_EQ(root.Children.size(), 2u + 3u);
  // The last whole record. Its offset lies far outside this small file, which affects the image
  // and not the record.
  EXPECT_EQ(root.Children[4].Value, "cpu=0x11111111 sub=0x11111111 offset=286331153 size=286331153");
}

TEST_F(MachOTest, RecordsSharingAnImageGiveEqualChildren) {
  const Form f{false, true};
  const Bytes thin = Thin(f, {Segment32(f, "__A"), Command(f, 0x1B, 24), PathCommand(f, 0x0E, "/l", 12, 16)});
  std::vector<Arch> archs;
  for (int i = 0; i < 5; ++i) archs.push_back({18, 0, 256, static_cast<int64_t>(thin.size())});
  // The sixth record names a second copy at 512 and gives size 1. The first copy is 124 bytes long
  // and ends at 380, so the two don't overlap.
  archs.push_back({18, 0, 512, 1});
  Bytes fat = Fat(false, archs);
  Place(fat, 256, thin);
  Place(fat, 512, thin);
  const Field root = Parse(fat);
  ASSERT_EQ(root.Children.size(), 8u);
  // A lambda can't name itself, so it receives itself as an argument in order to recurse. The
  // lines include offsets, which means equal text also proves equal positions.
  auto render = [](const Field& node, auto& self) -> std::string {
    std::string s = NodeLine(node) + "\n";
    for (const Field& c : node.Children) s += self(c, self);
    return s;
  };
  const std::string first = render(root.Children[2].Children.at(0), render);
  for (size_t i = 3; i < 7; ++i) EXPECT_EQ(render(root.Children[i].Children.at(0), render), first) << i;
  // The image at another offset is the same bytes, 256 further on.
  const Field& other = root.Children[7].Children.at(0);
  EXPECT_EQ(other.Offset, 512);
  EXPECT_EQ(Commands(other).Children[2].Value, "dylinker=\"/l\"");
}

// A fat file of many records naming one image of many commands: the budget
// ends the walk however the copies are made.
TEST_F(MachOTest, ManyRecordsOfOneLargeImageStopAtTheBudget) {
  const Form f{true, false};
  // Commands of 8 bytes are the smallest possible and give the most nodes per byte. One image
  // holds 100,000 of them, so 63 full copies would come to more than 6.3 million nodes.
  std::vector<Bytes> cmds(100'000, Command(f, 0x32, 8));
  const Bytes thin = Thin(f, cmds);
  std::vector<Arch> archs(63, Arch{0x01000007, 3, 4096, static_cast<int64_t>(thin.size())});
  Bytes fat = Fat(false, archs);
  Place(fat, 4096, thin);
  auto root = ParseMachO(*Doc(fat));
  ASSERT_TRUE(root.has_value());
  // Reaching the limit isn't an error: the tree built so far is returned, with the note on its
  // root.
  EXPECT_EQ(root->Note, kNodeLimitNote);
  int64_t nodes = 0;
  // Counts with an explicit stack instead of recursion. The pointers stay valid because the tree
  // isn't changed during the walk.
  std::vector<const Field*> pending{&*root};
  while (!pending.empty()) {
    const Field* n = pending.back();
    pending.pop_back();
    ++nodes;
    for (const Field& c : n->Children) pending.push_back(&c);
  }
  EXPECT_LE(nodes, kNodeLimit);
  // Several records must have been listed before the stop, so the budget isn't spent on the first
  // image alone, and the bound below shows that the walk did stop early.
  EXPECT_GT(root->Children.size(), 2u + 5u);
  EXPECT_LT(root->Children.size(), 2u + 63u);
}

}  // namespace
}  // namespace quillmora::parsers
