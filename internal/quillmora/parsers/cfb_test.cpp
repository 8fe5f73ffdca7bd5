/*
 * Builds small compound files in memory, parses them with ParseCFB and compares the resulting
 * nodes, as text lines, with expected ones. Header gives a 512-byte header and Entry a 128-byte
 * directory entry; joined in that order, with the default first sector of 0 and 512-byte sectors,
 * the first entry lands at offset 512, where the parser looks for the directory. The tables vary
 * sector sizes, name lengths and truncation. The last test writes real files with the gsf tool and
 * checks the parser against the Python library olefile, so it needs both installed.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/builders.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::parsers {

// Declared outside the unnamed namespace so that they link to the definitions in cfb.cpp; inside
// it they would name separate local functions with no body. The parameter types have to stay in
// step with those definitions.
std::string cfbEntryLabel(std::string_view name, int64_t ordinal);
std::string cfbObjType(uint8_t t);

namespace {

using testkit::PutLE;

using namespace std::string_literals;

// A 512-byte header of version 3.62 with the sector shift and first
// directory sector given.
std::string Header(uint16_t shift = 9, uint32_t first_dir = 0) {
  // Fields not written below read as 0, which is why the expected lines show 0 for the directory,
  // mini FAT and DIFAT sector counts.
  std::string h(512, '\0');
  h.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  PutLE(h, 24, 62, 2);
  PutLE(h, 26, 3, 2);
  PutLE(h, 28, 0xFFFE, 2);
  PutLE(h, 30, shift, 2);
  PutLE(h, 32, 6, 2);
  PutLE(h, 44, 1, 4);
  PutLE(h, 48, first_dir, 4);
  PutLE(h, 56, 4096, 4);
  PutLE(h, 60, 0xFFFFFFFE, 4);
  PutLE(h, 68, 0xFFFFFFFE, 4);
  return h;
}

// A 128-byte directory entry; the name is written as UTF-16LE with its
// terminator, and the stored length is that of the name unless given.
std::string Entry(std::u16string name, uint8_t type, uint64_t size, int name_len = -1) {
  std::string e(128, '\0');
  // Stops at 32 units, the 64 bytes of the name field, so a long name cannot run into the length
  // stored at 64.
  for (size_t i = 0; i < name.size() && i < 32; ++i) PutLE(e, 2 * i, name[i], 2);
  // A negative argument means "compute it", because 0 is itself a length under test. "Root Entry"
  // has 10 units, so 2 x 10 + 2 = 22 is stored; the terminator comes from the zero fill.
  PutLE(e, 64, static_cast<uint16_t>(name_len >= 0 ? name_len : static_cast<int>(2 * name.size() + 2)), 2);
  e[66] = static_cast<char>(type);
  PutLE(e, 120, size, 8);
  return e;
}

class CfbTest : public ParserDocTest {};

TEST(CfbText, Labels) {
  EXPECT_EQ(cfbEntryLabel("Root Entry", 0), "entry[0] Root Entry");
  EXPECT_EQ(cfbEntryLabel("", 3), "entry[3]");
  // The escape ends at the S because that is not a hex digit. A name starting with A to F would be
  // swallowed into the escape and need a split literal.
  EXPECT_EQ(cfbEntryLabel("\x05SummaryInformation", 1), "entry[1] SummaryInformation");
  EXPECT_EQ(cfbEntryLabel("\x01\x02", 2), "entry[2] \x01\x02");  // nothing left: the raw name
  // The two-byte character is above U+0020, so both of its bytes are kept.
  EXPECT_EQ(cfbEntryLabel("caf\xc3\xa9", 4), "entry[4] caf\xc3\xa9");
  EXPECT_EQ(cfbObjType(1), "storage");
  EXPECT_EQ(cfbObjType(2), "stream");
  EXPECT_EQ(cfbObjType(5), "root");
  EXPECT_EQ(cfbObjType(0x33), "type51");
}

TEST_F(CfbTest, HeaderAndFirstDirectorySector) {
  // Four entries fill one 512-byte sector, for a file of 1024 bytes. The second is free, to show
  // that it is left out.
  const std::string file = Header() + Entry(u"Root Entry", 5, 64) + Entry(u"", 0, 0) +
                           Entry(u"\x05SummaryInformation", 2, 4000) + Entry(u"Data", 1, 0);
  auto got = ParseCFB(*Doc(file));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(NodeLine(*got), "CFB/OLE|container|0|1024|v3.62 sector=512");
  EXPECT_EQ(ChildLines(*got), (std::vector<std::string>{
                                  "signature|bytes|0|8|D0 CF 11 E0 A1 B1 1A E1",
                                  "minor_version|u16le|24|2|62",
                                  "major_version|u16le|26|2|3",
                                  "byte_order|u16le|28|2|0xfffe",
                                  "sector_shift|u16le|30|2|9 (512 bytes)",
                                  "mini_sector_shift|u16le|32|2|6 (64 bytes)",
                                  "num_dir_sectors|u32le|40|4|0",
                                  "num_fat_sectors|u32le|44|4|1",
                                  "first_dir_sector|u32le|48|4|0",
                                  "mini_stream_cutoff|u32le|56|4|4096",
                                  "first_minifat_sector|u32le|60|4|4294967294",
                                  "num_minifat_sectors|u32le|64|4|0",
                                  "first_difat_sector|u32le|68|4|4294967294",
                                  "num_difat_sectors|u32le|72|4|0",
                                  "directory|directory|512|512|3 entries",
                              }));
  // The directory is appended after the header fields, so it is the last child. The free slot at
  // 640 leaves a gap in the offsets but none in the ordinals.
  EXPECT_EQ(ChildLines(got->Children.back()), (std::vector<std::string>{
                                                  "entry[0] Root Entry|dir_entry|512|128|root size=64",
                                                  "entry[1] SummaryInformation|dir_entry|768|128|stream size=4000",
                                                  "entry[2] Data|dir_entry|896|128|storage size=0",
                                              }));
}

TEST_F(CfbTest, Directories) {
  // 1 + 30 + 1 entries fill the 32 slots of a 4096-byte sector. The last one sits at 8192 + 31 x
  // 128 = 12160, and its size of all one bits must print as an unsigned number.
  const std::string four_k_dir = Entry(u"Root Entry", 5, 0) + std::string(128 * 30, '\0') +
                                 Entry(u"Last", 2, 0xFFFFFFFFFFFFFFFFull);
  // A directory node carries the declared sector length even when the file ends sooner, hence 512
  // for a sector holding a single entry. Length 64 leaves 62 name bytes, whose zero padding does
  // not show in the label; length 5 leaves 3, of which the odd byte adds nothing. In the cut case
  // the file ends at 771, so the third slot at 768 cannot be read in full. First sector 5 points
  // at 6 x 512 = 3072, past a file of 640 bytes.
  struct Case {
    const char* what;
    std::string data;
    std::string directory;  // its node line, or empty for none
    std::vector<std::string> entries;
  } cases[] = {
      {"4096-byte sectors: the directory at (1 + 1) x 4096, 32 slots",
       Header(12, 1) + std::string(8192 - 512, '\0') + four_k_dir,
       "directory|directory|8192|4096|2 entries",
       {"entry[0] Root Entry|dir_entry|8192|128|root size=0",
        "entry[1] Last|dir_entry|12160|128|stream size=18446744073709551615"}},
      {"a first sector of 2 with 512-byte sectors",
       Header(9, 2) + std::string(1024, '\0') + Entry(u"R", 5, 1), "directory|directory|1536|512|1 entries",
       {"entry[0] R|dir_entry|1536|128|root size=1"}},
      {"name lengths of 0, 1 and 66 give the ordinal alone",
       Header() + Entry(u"A", 5, 0, 0) + Entry(u"B", 2, 0, 1) + Entry(u"C", 2, 0, 66) + Entry(u"D", 2, 0, 64),
       "directory|directory|512|512|4 entries",
       {"entry[0]|dir_entry|512|128|root size=0", "entry[1]|dir_entry|640|128|stream size=0",
        "entry[2]|dir_entry|768|128|stream size=0", "entry[3] D|dir_entry|896|128|stream size=0"}},
      {"a name of two bytes only (its length 4) and an odd length",
       Header() + Entry(u"XY", 5, 0, 4) + Entry(u"XY", 2, 0, 5), "directory|directory|512|512|2 entries",
       {"entry[0] X|dir_entry|512|128|root size=0", "entry[1] X|dir_entry|640|128|stream size=0"}},
      {"a lone surrogate reads U+FFFD", Header() + Entry(u"a\xD800", 5, 0),
       "directory|directory|512|512|1 entries", {"entry[0] a\xEF\xBF\xBD|dir_entry|512|128|root size=0"}},
      {"the directory cut after two entries", Header() + Entry(u"R", 5, 0) + Entry(u"S", 2, 0) + "xyz",
       "directory|directory|512|512|2 entries",
       {"entry[0] R|dir_entry|512|128|root size=0", "entry[1] S|dir_entry|640|128|stream size=0"}},
      {"every entry free", Header() + std::string(512, '\0'), "", {}},
      {"end of chain as the first sector", Header(9, 0xFFFFFFFE) + Entry(u"R", 5, 0), "", {}},
      {"0xFFFFFFFF wraps to the header's place", Header(9, 0xFFFFFFFF) + Entry(u"R", 5, 0), "", {}},
      {"a directory past the end", Header(9, 5) + Entry(u"R", 5, 0), "", {}},
      {"a header of 76 bytes", Header().substr(0, 76), "", {}},
      {"a header of 511 bytes", Header().substr(0, 511), "", {}},
      {"a shift of 64: no sector", Header(64, 0) + Entry(u"R", 5, 0), "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseCFB(*Doc(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_GE(got->Children.size(), 14u);
    if (c.directory.empty()) {
      // The header fields are listed even when no directory can be read: a missing directory is
      // not an error.
      EXPECT_EQ(got->Children.size(), 14u);
      continue;
    }
    // Stops the test before index 14 is used on a shorter list.
    ASSERT_EQ(got->Children.size(), 15u);
    EXPECT_EQ(NodeLine(got->Children[14]), c.directory);
    EXPECT_EQ(ChildLines(got->Children[14]), c.entries);
  }
}

// Checks the two places that show the sector size: the root's value and the sector_shift field.
// The rows run from the smallest shift through 63, the largest whose size fits in 64 unsigned
// bits, to 64 and above, which read as 0 bytes.
TEST_F(CfbTest, SectorShifts) {
  struct Case {
    uint16_t shift;
    const char* field;
    const char* root;
  } cases[] = {
      {9, "9 (512 bytes)", "v3.62 sector=512"},
      {12, "12 (4096 bytes)", "v3.62 sector=4096"},
      {0, "0 (1 bytes)", "v3.62 sector=1"},
      {63, "63 (9223372036854775808 bytes)", "v3.62 sector=9223372036854775808"},
      {64, "64 (0 bytes)", "v3.62 sector=0"},
      {65535, "65535 (0 bytes)", "v3.62 sector=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shift);
    auto got = ParseCFB(*Doc(Header(c.shift, 0) + Entry(u"R", 5, 0)));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Value, c.root);
    // Child 4 is sector_shift, after the signature, the two version fields and the byte order;
    // adding a field before it moves this index.
    EXPECT_EQ(got->Children[4].Value, c.field);
  }
}

// 75 bytes is one short of the minimum. The wrong signature differs in its last byte only, so a
// comparison of fewer than eight bytes would let it pass.
TEST_F(CfbTest, Errors) {
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"75 bytes", Header().substr(0, 75), "cfb too short"},
      {"empty", "", "cfb too short"},
      {"a wrong signature", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE0"s + Header().substr(8), "not a compound file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParseCFB(*Doc(c.data));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// Compound files written by libgsf, beside what olefile reads of their
// header and of the entries of the first directory sector.
TEST_F(CfbTest, AgreesWithOlefile) {
  const std::string dir = tmp_.Path("ole");
  testkit::Shell("mkdir -p " + dir + " && cd " + dir +
                 " && printf 'hello world' > a.txt && head -c 10000 /dev/zero > b.bin"
                 " && head -c 300 /dev/zero > c && gsf createole two.ole a.txt b.bin >/dev/null 2>&1"
                 " && gsf createole five.ole a.txt b.bin c a.txt c >/dev/null 2>&1");
  // A fatal assertion inside a helper returns from that helper alone, so the test has to stop
  // itself here.
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"two.ole", "five.ole"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    // The script is passed to the shell within double quotes, so it has to keep to single quotes
    // and avoid dollar signs and backquotes. It prints the version line, twelve numbers, the byte
    // order and then the entries. The slice keeps it to the first directory sector, as the parser
    // does; i places the offset and counts empty slots, while n numbers only the entries present.
    const std::string script =
        "import olefile, sys\n"
        "o = olefile.OleFileIO(sys.argv[1])\n"
        "print(f'v{o.dll_version}.{o.minor_version} sector={o.sector_size}')\n"
        "for v in (o.minor_version, o.dll_version, o.sector_shift, o.mini_sector_shift, o.num_dir_sectors,"
        " o.num_fat_sectors, o.first_dir_sector, o.mini_stream_cutoff_size, o.first_mini_fat_sector,"
        " o.num_mini_fat_sectors, o.first_difat_sector, o.num_difat_sectors): print(v)\n"
        "print('0x%04x' % o.byte_order)\n"
        "types = {1: 'storage', 2: 'stream', 5: 'root'}\n"
        "n = 0\n"
        "for i, d in enumerate(o.direntries[:o.sector_size // 128]):\n"
        "    if d is None: continue\n"
        "    print(f'entry[{n}] {d.name}|{(o.first_dir_sector + 1) * o.sector_size + 128 * i}|"
        "{types.get(d.entry_type)} size={d.size}')\n"
        "    n += 1\n";
    const std::string out = testkit::RunOk("/usr/bin/python3 -c \"" + script + "\" " + path);
    std::vector<std::string> want;
    for (std::string_view l : kit::Fields(out)) want.emplace_back(l);
    auto doc = document::Document::Open(path);
    ASSERT_TRUE(doc.has_value());
    auto got = ParseCFB(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The order has to follow what the script prints, which is why the fields are looked up by
    // name and byte_order comes last instead of in header order.
    std::vector<std::string> have{got->Value};
    for (const char* field : {"minor_version", "major_version", "sector_shift", "mini_sector_shift",
                              "num_dir_sectors", "num_fat_sectors", "first_dir_sector", "mini_stream_cutoff",
                              "first_minifat_sector", "num_minifat_sectors", "first_difat_sector",
                              "num_difat_sectors", "byte_order"}) {
      for (const Field& c : got->Children) {
        // Cuts "9 (512 bytes)" to "9", as olefile gives the bare shift. A value without a blank is
        // kept whole, since find then returns npos.
        if (c.Name == field) have.push_back(c.Value.substr(0, c.Value.find(' ')));
      }
    }
    ASSERT_EQ(got->Children.size(), 15u);
    for (const Field& e : got->Children.back().Children) {
      have.push_back(e.Name + "|" + std::to_string(e.Offset) + "|" + e.Value);
    }
    // olefile's lines split at blanks too: compare the same way.
    std::vector<std::string> have_split;
    for (const std::string& h : have) {
      for (std::string_view t : kit::Fields(h)) have_split.emplace_back(t);
    }
    // The header gives 15 words: two from the version line, twelve numbers and the byte order.
    // Output without any entry therefore fails here, even if both sides agree.
    EXPECT_GE(want.size(), 17u);  // the header fields and at least two entries
    EXPECT_EQ(have_split, want);
  }
}

}  // namespace
}  // namespace quillmora::parsers
