/*
 * Checks the TAR parser on blocks built in memory and on archives GNU tar writes. The handmade
 * tests start from one valid header, overwrite single fields and join it with data blocks, then
 * compare node lines and the total length. For real archives, the listing of tar is split into
 * records and walked in step with the parsed entries; permissions, owner and date are rebuilt from
 * the field values in the form tar prints, so both sides compare as text. Those tests are skipped
 * where the tools are not installed.
 */
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/gzip.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/builders.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;
using testkit::B;
using testkit::Cat;
using testkit::Put;

// A header block: name, size in octal and typeflag, the POSIX magic.
Bytes Header(std::string_view name, std::string_view size = "00000000000", char type = '0') {
  // Fields not set below stay zero. That includes the checksum, which the parser does not look at,
  // and the prefix, which a test adds when it needs one.
  Bytes h(512, 0);
  Put(h, 0, B(name));
  // Seven digits in a field of eight leave a zero byte at the end. The ids below are octal as
  // well: 0001750 is 1000.
  Put(h, 100, B("0000644"));
  Put(h, 108, B("0001750"));
  Put(h, 116, B("0001750"));
  Put(h, 124, B(size));
  Put(h, 136, B("14524770400"));  // 1700000000
  h[156] = static_cast<uint8_t>(type);
  // The literal is split because \000 would be read as a single character, and the length is given
  // because a plain literal would end at the first zero.
  Put(h, 257, B(std::string_view("ustar\0" "00", 8)));
  Put(h, 265, B("user"));
  Put(h, 297, B("group"));
  return h;
}

// For archives that must parse; the tests of errors and of the node budget call the parser
// themselves.
class TarTest : public ParserDocTest {
 protected:
  Field Parse(const Bytes& data) { return ParseOk(ParseTAR, data); }
};

TEST(TarValues, NumbersTypesAndTimes) {
  struct Num {
    const char* name;
    Bytes field;
    // Both functions get the same bytes. They agree as long as the top bit of the first byte is
    // clear, since tarNumber then hands the field to octal; with the bit set, octal finds no
    // digits and gives 0.
    int64_t octal, number;
  };
  // The negative row shows the sign rule: its bytes are inverted to 99, and ~99 is -100. In the
  // size row 0x0240000000 is 9 * 2^30. Text that is not octal, does not fit or has a zero byte
  // between digits gives 0 and no error.
  const Num nums[] = {
      {"plain", B("0000644\0"), 420, 420},
      {"spaces and zeros", B(std::string_view("\0 17 \0\0", 7)), 15, 15},
      {"sign", B("-10"), -8, -8},
      {"empty", Bytes(12, 0), 0, 0},
      {"not octal", B("0009"), 0, 0},
      {"inner zero", B(std::string_view("7\0" "7", 3)), 0, 0},
      {"too large", B("7777777777777777777777"), 0, 0},
      // The base-256 form: a marker bit, then a big-endian number.
      {"base-256 size", Bytes{0x80, 0, 0, 0, 0, 0, 0, 2, 0x40, 0, 0, 0}, 0, int64_t{9} << 30},
      {"base-256 id", Bytes{0x80, 0, 0, 0, 0, 0x2d, 0xc6, 0xc0}, 0, 3000000},
      {"base-256 negative", Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x9c}, 0, -100},
      {"base-256 past 63 bits", Bytes{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
  };
  for (const Num& n : nums) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(octal(n.field), n.octal);
    EXPECT_EQ(tarNumber(n.field), n.number);
  }
  EXPECT_EQ(tarType(0), "file");
  EXPECT_EQ(tarType('0'), "file");
  EXPECT_EQ(tarType('5'), "directory");
  EXPECT_EQ(tarType('x'), "pax-header");
  EXPECT_EQ(tarType('A'), "type-'A'");
  // The number 1 is not the digit '1', so this is no hardlink. Zero is the one raw number that has
  // a type name.
  EXPECT_EQ(tarType(1), "type-'\\x01'");
  // The flag is quoted as a code point, so a byte above 0x7F still gives readable text.
  EXPECT_EQ(tarType(0x80), "type-'\\u0080'");
  EXPECT_EQ(tarTime(0), "0");
  EXPECT_EQ(tarTime(1700000000), "1700000000 (2023-11-14 22:13:20 UTC)");
  EXPECT_EQ(tarTime(-100), "-100 (1969-12-31 23:58:20 UTC)");
}

TEST_F(TarTest, EntryFields) {
  Bytes h = Header("file.txt", "00000000005");
  Put(h, 345, B("some/dir"));
  const Field root = Parse(Cat({h, Bytes(512, 'd'), Bytes(1024, 0)}));
  // The document has 2048 bytes, but the walk stops after the first of the two zero blocks: 1024 +
  // 512 = 1536.
  EXPECT_EQ(NodeLine(root), "TAR|container|0|1536|");
  ASSERT_EQ(root.Children.size(), 2u);
  EXPECT_EQ(NodeLine(root.Children[0]), "some/dir/file.txt|entry|0|1024|file size=5");
  // The name field keeps the bare name, while the entry above joins it to the prefix with a slash.
  // Just trailing zeros are trimmed, so the zero inside the magic stays, and the expected string
  // needs its length of 18 + 8 = 26.
  EXPECT_EQ(ChildLines(root.Children[0]), (std::vector<std::string>{
                                              "name|asciiz|0|100|file.txt",
                                              "mode|octal|100|8|0644",
                                              "uid|octal|108|8|1000",
                                              "gid|octal|116|8|1000",
                                              "size|octal|124|12|5",
                                              "mtime|octal|136|12|1700000000 (2023-11-14 22:13:20 UTC)",
                                              "typeflag|u8|156|1|file",
                                              std::string("magic|ascii|257|8|ustar\0" "00", 26),
                                              "uname|asciiz|265|32|user",
                                              "gname|asciiz|297|32|group",
                                              "prefix|asciiz|345|155|some/dir",
                                          }));
  EXPECT_EQ(NodeLine(root.Children[1]), "end_of_archive|bytes|1024|512|zero block");
}

TEST_F(TarTest, Walks) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> entries;
    int64_t length;
  };
  // The GNU form of the magic ends in two blanks and a zero; all three are trimmed, which the
  // check after the loop relies on.
  Bytes gnu = Header("old", "0", 'A');
  Put(gnu, 257, B(std::string_view("ustar  \0", 8)));
  Bytes spaced = Header("  a b  ");
  // Sizes are octal and rounded up to whole blocks: 1000 is 512 and takes one, 1001 is 513 and
  // takes two. The length is then 1536 although the document ends at 1024, as an entry is not cut
  // to fit. A negative size takes no data blocks. The block full of z becomes an entry because its
  // magic is not tested, and its size, not being octal, counts as 0. A rest of 300 bytes is too
  // short for a header and ends the walk.
  const Case cases[] = {
      {"size 1", Cat({Header("a", "1"), Bytes(512, 1), Bytes(512, 0)}), {"a|entry|0|1024|file size=1", "end_of_archive|bytes|1024|512|zero block"}, 1536},
      {"size 512", Cat({Header("a", "1000"), Bytes(512, 1)}), {"a|entry|0|1024|file size=512"}, 1024},
      {"size 513 cut off", Cat({Header("a", "1001"), Bytes(512, 1)}), {"a|entry|0|1536|file size=513"}, 1536},
      {"negative size", Cat({Header("a", "-1")}), {"a|entry|0|512|file size=-1"}, 512},
      {"base-256 size", Cat({[] {
                                Bytes h = Header("big");
                                Put(h, 124, Bytes{0x80, 0, 0, 0, 0, 0, 0, 2, 0x40, 0, 0, 0});
                                return h;
                              }()}),
       {"big|entry|0|9663676928|file size=9663676416"}, 9663676928},
      {"first block zero", Bytes(1024, 0), {"end_of_archive|bytes|0|512|zero block"}, 512},
      {"later magic not tested", Cat({Header("a"), Bytes(512, 'z')}),
       {"a|entry|0|512|file size=0", std::string(155, 'z') + "/" + std::string(100, 'z') + "|entry|512|512|type-'z' size=0"},
       1024},
      {"odd type and gnu magic", gnu, {"old|entry|0|512|type-'A' size=0"}, 512},
      {"trailing blanks only", spaced, {"  a b|entry|0|512|file size=0"}, 512},
      {"cut block", Cat({Header("a"), Bytes(300, 0)}), {"a|entry|0|512|file size=0"}, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Field root = Parse(c.data);
    EXPECT_EQ(ChildLines(root), c.entries);
    EXPECT_EQ(root.Length, c.length);
  }
  // Index 7 is the magic, after name, mode, uid, gid, size, mtime and typeflag.
  EXPECT_EQ(Parse(gnu).Children[0].Children[7].Value, "ustar");
}

TEST_F(TarTest, Errors) {
  EXPECT_EQ(ParseTAR(*Doc(Bytes{})).error().message(), "no tar entries");
  // Detected by its head, too short for a header.
  Bytes head(300, 0);
  Put(head, 257, B("ustar"));
  auto got = DetectAndParse(*Doc(head));
  EXPECT_EQ(got.error().message(), "no tar entries");
}

TEST_F(TarTest, TenThousandHeadersAtMost) {
  Bytes data;
  const Bytes h = Header("f");
  // With size 0 each header is followed directly by the next, and there is no zero block, so it is
  // the header limit that ends the walk.
  for (int i = 0; i < 10001; ++i) data.insert(data.end(), h.begin(), h.end());
  const Field root = Parse(data);
  EXPECT_EQ(root.Children.size(), 10000u);
  EXPECT_EQ(root.Length, 10000 * 512);
  NodeBudget budget(100);
  auto cut = ParseTAR(*Doc(data), budget);
  ASSERT_TRUE(cut.has_value());
  // Seven entries use 91 of the 100 and an eighth would need 104. An entry is charged together
  // with its fields before it is added, so none appears half filled.
  EXPECT_EQ(cut->Children.size(), 7u);  // 13 nodes each
  EXPECT_EQ(cut->Note, "node limit reached");
}

// ---- Archives of GNU tar, held against tar -tvf ----

struct Listed {
  // As tar prints them: owner is user/group, and date is day and time joined by a blank, to the
  // minute.
  std::string perms, owner, date, name;
  int64_t size = 0;
};

std::vector<Listed> TarList(const std::string& path, bool numeric) {
  // The listing runs in UTC because the parser shows its times in UTC, and in the C locale so that
  // the words " link to " searched for below are not translated.
  std::vector<Listed> out;
  std::istringstream in(
      testkit::RunOk("TZ=UTC LC_ALL=C tar " + std::string(numeric ? "--numeric-owner " : "") + "-tvf '" + path + "'"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    Listed l;
    std::string day, time;
    f >> l.perms >> l.owner >> l.size >> day >> time;
    // Takes the rest of the line, so a name may contain blanks; the leading ones are skipped
    // first.
    std::getline(f >> std::ws, l.name);
    // Links are listed with their target, which the header's name field does not hold. Names in
    // these tests must not contain either separator themselves, or they would be cut too.
    if (auto arrow = l.name.find(" -> "); arrow != std::string::npos) l.name.resize(arrow);
    if (auto link = l.name.find(" link to "); link != std::string::npos) l.name.resize(link);
    l.date = day + " " + time;
    out.push_back(l);
  }
  return out;
}

std::map<std::string, std::string> Values(const Field& entry) {
  std::map<std::string, std::string> v;
  for (const Field& c : entry.Children) v[c.Name] = c.Value;
  return v;
}

// "-rw-r--r--" of a mode and typeflag.
std::string Perms(const std::string& type, int64_t mode) {
  std::string s = type == "directory" ? "d" : type == "symlink" ? "l" : type == "hardlink" ? "h" : "-";
  const char* rwx = "rwxrwxrwx";
  // Runs from bit 8, read for the owner, down to bit 0: 0644 gives rw-r--r--. Higher mode bits are
  // ignored.
  for (int i = 0; i < 9; ++i) s += (mode >> (8 - i) & 1) ? rwx[i] : '-';
  return s;
}

class TarToolTest : public TarTest {
 protected:
  // Every entry tar lists, in order, against the headers that are not
  // extensions (pax and GNU long-name records).
  // A name over 100 bytes is whole in a ustar header (prefix and name); GNU
  // and pax archives keep it in the extension record before the header.
  void Check(const std::string& path, bool numeric, size_t want, bool long_names_whole = true) {
    SCOPED_TRACE(path);
    const std::vector<Listed> listed = TarList(path, numeric);
    ASSERT_EQ(listed.size(), want);
    auto doc = document::Document::Open(path);
    ASSERT_TRUE(doc.has_value());
    auto got = DetectAndParse(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Name, "tar");
    std::vector<const Field*> entries;
    for (const Field& c : got->Root.Children) {
      // Drops the end marker, which tar does not list.
      if (c.Type != "entry") continue;
      const std::string type = Values(c)["typeflag"];
      // The parser returns extension records as entries of their own, while tar applies them to
      // the member that follows and lists that alone. Leaving them in would shift the pairing by
      // index.
      if (type.starts_with("pax-") || type.starts_with("gnu-")) continue;
      entries.push_back(&c);
    }
    EXPECT_EQ(got->Root.Children.back().Name, "end_of_archive");
    ASSERT_EQ(entries.size(), want);
    for (size_t i = 0; i < want; ++i) {
      const Listed& l = listed[i];
      SCOPED_TRACE(l.name);
      auto v = Values(*entries[i]);
      if (long_names_whole || l.name.size() <= 100) {
        EXPECT_EQ(entries[i]->Name, l.name);
      } else {
        // The header holds just the beginning of a long name, so the comparison covers as much of
        // it as the entry has.
        EXPECT_EQ(entries[i]->Name, l.name.substr(0, entries[i]->Name.size()));
      }
      // The mode value is octal text such as 0644, so it is read back in base 8.
      EXPECT_EQ(Perms(v["typeflag"], std::stoll(v["mode"], nullptr, 8)), l.perms);
      EXPECT_EQ((numeric ? v["uid"] + "/" + v["gid"] : v["uname"] + "/" + v["gname"]), l.owner);
      if (v["typeflag"] == "file") {
        EXPECT_EQ(v["size"], std::to_string(l.size));
      }
      // tar shows minutes; the value holds seconds.
      ASSERT_GE(v["mtime"].size(), 30u) << v["mtime"];
      // Sixteen characters after the bracket reach to the minute, as in 2023-11-14 22:13. The size
      // test before it makes sure a date is there: a plain 0 has none, and -100 with its date is
      // exactly 30 long.
      EXPECT_EQ(v["mtime"].substr(v["mtime"].find('(') + 1, 16), l.date);
    }
  }
};

TEST_F(TarToolTest, ArchivesOfTarAgreeWithTarList) {
  if (!testkit::HaveTool("tar")) GTEST_SKIP() << "no tar";
  testkit::TempDir t("tartv");
  // With the leaf's name the path has 132 bytes, over the 100 of the name field. The ustar format
  // then splits it into prefix and name, and the other two write an extension record.
  const std::string deep = "d/" + std::string(60, 'p') + "/" + std::string(60, 'q');
  // The order of the arguments and the sorting keep the archives the same on each run. Because
  // a.txt is stored before hard, the second name of the same file becomes the hardlink entry.
  testkit::Shell("cd '" + t.dir() + "' && mkdir -p src/" + deep + " && cd src && printf 'hello\\n' > a.txt" +
                 " && seq 1 3000 > d/b.txt && chmod 755 d/b.txt && ln -s a.txt link && ln a.txt hard" +
                 " && printf x > " + deep + "/leaf.txt && touch -d @1700000000 a.txt " + deep + "/leaf.txt" +
                 " && for f in ustar gnu pax; do tar --format=$f --sort=name -cf ../$f.tar a.txt d hard link; done");
  for (const char* f : {"ustar", "gnu", "pax"}) {
    // a.txt, d/, d/b.txt, d/ppp/, d/ppp/qqq/, leaf.txt, hard, link
    const bool ustar = std::string(f) == "ustar";
    // Checked twice, since tar prints either owner names or numeric ids and the parser returns
    // both.
    Check(t.Path(std::string(f) + ".tar"), false, 8, ustar);
    Check(t.Path(std::string(f) + ".tar"), true, 8, ustar);
  }
}

// GNU tar writes numbers too large for their octal field in the base-256
// form: ids over 2,097,151, times before 1970 or after 2242, and sizes of
// 8 GiB and more (a sparse file, piped through dd so the archive stays
// sparse too).
TEST_F(TarToolTest, Base256NumbersAgreeWithTarList) {
  if (!testkit::HaveTool("tar") || !testkit::HaveTool("dd")) GTEST_SKIP() << "no tar";
  testkit::TempDir t("tar256");
  // Each number is past its octal field: 3000000 and 4000000 exceed seven digits, 10000000000
  // seconds and 8590000128 bytes exceed eleven, and -100 has a sign. The big file is a whole
  // number of 512-byte blocks, so no padding follows its data.
  testkit::Shell("cd '" + t.dir() + "' && printf 'hello\\n' > a.txt" +
                 " && tar --format=gnu --owner=big:3000000 --group=grp:4000000 --mtime=@-100 -cf ids.tar a.txt" +
                 " && tar --format=gnu --mtime=@10000000000 -cf future.tar a.txt" +
                 " && truncate -s 8590000128 big.bin && touch -d @1700000000 big.bin" +
                 " && tar --format=gnu -cf - big.bin a.txt | dd of=big.tar bs=1M conv=sparse status=none" +
                 " && rm big.bin");
  Check(t.Path("ids.tar"), false, 1);
  Check(t.Path("ids.tar"), true, 1);
  Check(t.Path("future.tar"), true, 1);
  Check(t.Path("big.tar"), true, 2);
  auto doc = document::Document::Open(t.Path("big.tar"));
  ASSERT_TRUE(doc.has_value());
  auto got = DetectAndParse(**doc);
  ASSERT_TRUE(got.has_value());
  const Field& big = got->Root.Children[0];
  EXPECT_EQ(big.Value, "file size=8590000128");
  EXPECT_EQ(big.Length, 512 + 8590000128);
  EXPECT_EQ(got->Root.Children[1].Name, "a.txt");
  // The second header is found right after the first one and its data, which shows that the 64-bit
  // size is used to step over the member.
  EXPECT_EQ(got->Root.Children[1].Offset, 512 + 8590000128);
}

}  // namespace
}  // namespace quillmora::parsers
