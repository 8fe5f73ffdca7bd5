/*
 * Checks the ZIP parser in two ways: against small archives assembled byte by byte, and against
 * real archives whose structure zipinfo reports independently. The builders at the top each return
 * one record, and tests join them in file order, so the offsets passed to the central and end
 * records must equal the summed lengths of what precedes them. Parsed trees are then compared as
 * text lines or by name lookup. For the real archives, the report of zipinfo is read into plain
 * structs and compared with the tree field by field. Those tests are skipped when the tools are
 * absent.
 */
#include "quillmora/parsers/zip.h"

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/builders.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;
using testkit::B;
using testkit::Cat;
using testkit::PutLE;

// ---- Hand-made records ----

Bytes Local(std::string_view name, uint32_t comp, uint16_t method = 0, uint16_t flags = 0, Bytes data = {}) {
  // 30 is the length of the fixed part of a local header. Fields not written below stay zero,
  // among them the extra field length, so the data follows the name directly.
  Bytes b(30, 0);
  PutLE(b, 0, 0x04034b50, 4);
  PutLE(b, 4, 20, 2);
  PutLE(b, 6, flags, 2);
  PutLE(b, 8, method, 2);
  // DOS time keeps seconds in units of two, so 28 stands for 56; hours start at bit 11 and minutes
  // at bit 5.
  PutLE(b, 10, (12 << 11) | (34 << 5) | 28, 2);        // 12:34:56
  PutLE(b, 12, ((2024 - 1980) << 9) | (2 << 5) | 3, 2);  // 2024-02-03
  PutLE(b, 14, 0xdeadbeef, 4);
  // The declared size is independent of the length of data, which lets a test describe an entry
  // whose sizes are zero or wrong. The uncompressed size is one more, so that swapping the two
  // fields would show in the expected text.
  PutLE(b, 18, comp, 4);
  PutLE(b, 22, comp + 1, 4);
  PutLE(b, 26, name.size(), 2);
  return Cat({b, B(name), data});
}

// The method is fixed at 8 whatever the local header says, so a directory line reading "deflate"
// beside a local "store" proves the value came from this record. The CRC has leading zeros to
// check that it is padded to eight digits. A one-letter name gives 46 + 1 = 47 bytes.
Bytes Central(std::string_view name, uint32_t lfh, uint32_t comp = 3) {
  Bytes b(46, 0);
  PutLE(b, 0, 0x02014b50, 4);
  PutLE(b, 10, 8, 2);
  PutLE(b, 16, 0x0000abcd, 4);
  PutLE(b, 20, comp, 4);
  PutLE(b, 28, name.size(), 2);
  PutLE(b, 42, lfh, 4);
  return Cat({b, B(name)});
}

// The same count goes into both entry fields, this disk's and the total, as in an archive on one
// disk. The record takes 22 bytes plus the comment.
Bytes End(uint16_t total, uint32_t cd_size, uint32_t cd_offset, std::string_view comment = "") {
  Bytes b(22, 0);
  PutLE(b, 0, 0x06054b50, 4);
  PutLE(b, 8, total, 2);
  PutLE(b, 10, total, 2);
  PutLE(b, 12, cd_size, 4);
  PutLE(b, 16, cd_offset, 4);
  PutLE(b, 20, comment.size(), 2);
  return Cat({b, B(comment)});
}

// The record's own size field leaves out the signature and itself: 56 - 4 - 8 = 44. The per-disk
// entry count at 24 stays zero, so the expected "entries=1" comes from the total at 32.
Bytes Zip64Record(uint64_t entries, uint64_t cd_size, uint64_t cd_offset) {
  Bytes b(56, 0);
  PutLE(b, 0, 0x06064b50, 4);
  PutLE(b, 4, 44, 8);
  PutLE(b, 32, entries, 8);
  PutLE(b, 40, cd_size, 8);
  PutLE(b, 48, cd_offset, 8);
  return b;
}

// The locator is 20 bytes and has to stand directly before the end record, which is how the tests
// below place it.
Bytes Locator(uint64_t record) {
  Bytes b(20, 0);
  PutLE(b, 0, 0x07064b50, 4);
  PutLE(b, 8, record, 8);
  return b;
}

class ZipTest : public ParserDocTest {
 protected:
  Field Parse(const Bytes& data) { return ParseOk(ParseZIP, data); }
};

TEST(ZipValues, MethodsFlagsAndDates) {
  EXPECT_EQ(zipMethod(0), "0 (store)");
  EXPECT_EQ(zipMethod(8), "8 (deflate)");
  EXPECT_EQ(zipMethod(99), "99 (aes)");
  EXPECT_EQ(zipMethod(7), "7");
  EXPECT_EQ(zipFlags(0), "0x0000");
  EXPECT_EQ(zipFlags(0x0806), "0x0806 (utf8)");  // bits 1 and 2 have no name
  // 0x0809 is 0x0800 + 8 + 1, so bits 11, 3 and 0 are set; names are listed from the lowest bit
  // up.
  EXPECT_EQ(zipFlags(0x0809), "0x0809 (encrypted|data-descriptor|utf8)");
  EXPECT_EQ(zipDOSDateTime(0, 0), "0");
  EXPECT_EQ(zipDOSDateTime(((2024 - 1980) << 9) | (2 << 5) | 3, (12 << 11) | (34 << 5) | 28), "2024-02-03 12:34:56");
  // Out-of-range parts print as computed.
  EXPECT_EQ(zipDOSDateTime(0, 1), "1980-00-00 00:00:02");
  // All bits set gives year 1980 + 127, month 15 and day 31, then hour 31, minute 63 and second 31
  // * 2 = 62.
  EXPECT_EQ(zipDOSDateTime(0xFFFF, 0xFFFF), "2107-15-31 31:63:62");
}

TEST_F(ZipTest, LocalEntryFields) {
  // The local entry takes 30 + 5 + 3 = 38 bytes and the central one 46 + 5 = 51, so the end record
  // starts at 89 and the file is 111 bytes long. The expected offsets below follow from these
  // sums.
  const Field root = Parse(Cat({Local("a.txt", 3, 8, 0x0808, B("xyz")), Central("a.txt", 0), End(1, 51, 38)}));
  ASSERT_EQ(root.Children.size(), 3u);
  EXPECT_EQ(NodeLine(root), "ZIP|container|0|111|");
  const Field& e = root.Children[0];
  EXPECT_EQ(NodeLine(e), "a.txt|entry|0|38|8 (deflate) comp=3 uncomp=4");
  EXPECT_EQ(ChildLines(e), (std::vector<std::string>{
                               "signature|bytes|0|4|PK\\x03\\x04",
                               "version_needed|u16le|4|2|20",
                               "flags|u16le|6|2|0x0808 (data-descriptor|utf8)",
                               "method|u16le|8|2|8 (deflate)",
                               "mod_time|dostime|10|4|2024-02-03 12:34:56",
                               "crc32|u32le|14|4|0xdeadbeef",
                               "compressed_size|u32le|18|4|3",
                               "uncompressed_size|u32le|22|4|4",
                               "name|ascii|30|5|a.txt",
                               "data|bytes|35|3|3 bytes",
                           }));
  EXPECT_EQ(NodeLine(root.Children[1]), "central_directory|directory|38|51|");
  EXPECT_EQ(ChildLines(root.Children[1]),
            (std::vector<std::string>{"a.txt|cd_entry|38|51|8 (deflate) crc=0x0000abcd comp=3 lfh@0x0"}));
  EXPECT_EQ(NodeLine(root.Children[2]), "end_of_central_directory|eocd|89|22|1 entries, cd@0x26 size=51");
  EXPECT_EQ(ChildLines(root.Children[2]), (std::vector<std::string>{"total_entries|u16le|99|2|1",
                                                                     "cd_size|u32le|101|4|51",
                                                                     "cd_offset|u32le|105|4|0x26",
                                                                     "comment_length|u16le|109|2|0"}));
}

TEST_F(ZipTest, TrailingRecords) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<std::string> top;  // the root's children
  };
  const Bytes one = Cat({Local("f", 2, 0, 0, B("hi")), Central("f", 0)});  // 33 + 47 bytes
  // A zip64 archive: the 32-bit offset is FFFFFFFF, the record gives 33.
  const Bytes zip64 = Cat({one, Zip64Record(1, 47, 33), Locator(80), End(1, 0xFFFFFFFF, 0xFFFFFFFF)});
  // A locator whose record offset holds no record.
  const Bytes bad_locator = Cat({one, Zip64Record(1, 47, 33), Locator(81), End(1, 0xFFFFFFFF, 0xFFFFFFFF)});
  // The signature inside an earlier comment loses to the record nearer the end.
  const Bytes two_ends = Cat({one, End(1, 47, 33, "xx"), End(1, 47, 33)});
  // A data descriptor entry with zero sizes: the local walk lands on its
  // data and stops; the central directory is listed all the same.
  const Bytes descriptor = Cat({Local("d", 0, 8, 0x0008, B("DATA....")), Central("d", 0), End(1, 47, 39)});
  // The header declares a 12-byte name, but the cut at 34 leaves four bytes of it. The entry is
  // still expected to span 30 + 12 = 42 bytes, more than the file holds.
  Bytes cut_name = Local("name-is-long", 0);
  cut_name.resize(34);
  // Two cases pin the bound on the directory offset: 500 lies far outside, while 102 is exactly
  // the file size of 80 + 22 and is refused too. Offset 0 in an empty archive is inside the file,
  // so a directory of length zero is listed. A bad offset drops the directory but keeps the end
  // record.
  const Case cases[] = {
      {"empty archive", End(0, 0, 0),
       {"central_directory|directory|0|0|", "end_of_central_directory|eocd|0|22|0 entries, cd@0x0 size=0"}},
      {"cd offset past the end", Cat({one, End(1, 47, 500)}),
       {"f|entry|0|33|0 (store) comp=2 uncomp=3", "end_of_central_directory|eocd|80|22|1 entries, cd@0x1f4 size=47"}},
      {"cd offset at the size", Cat({one, End(1, 47, 102)}),
       {"f|entry|0|33|0 (store) comp=2 uncomp=3", "end_of_central_directory|eocd|80|22|1 entries, cd@0x66 size=47"}},
      {"zip64", zip64,
       {"f|entry|0|33|0 (store) comp=2 uncomp=3", "zip64_eocd|zip64|80|56|entries=1 cd@0x21",
        "central_directory|directory|33|47|",
        "end_of_central_directory|eocd|156|22|1 entries, cd@0xffffffff size=4294967295"}},
      {"zip64 locator without record", bad_locator,
       {"f|entry|0|33|0 (store) comp=2 uncomp=3",
        "end_of_central_directory|eocd|156|22|1 entries, cd@0xffffffff size=4294967295"}},
      {"two end records", two_ends,
       {"f|entry|0|33|0 (store) comp=2 uncomp=3", "central_directory|directory|33|47|",
        "end_of_central_directory|eocd|104|22|1 entries, cd@0x21 size=47"}},
      {"data descriptor", descriptor,
       {"d|entry|0|31|8 (deflate) comp=0 uncomp=1", "central_directory|directory|39|47|",
        "end_of_central_directory|eocd|86|22|1 entries, cd@0x27 size=47"}},
      {"no end record", one, {"f|entry|0|33|0 (store) comp=2 uncomp=3"}},
      {"zeros", Bytes(300, 0), {}},
      {"name past the end", cut_name,
       {"name|entry|0|42|0 (store) comp=0 uncomp=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Field root = Parse(c.data);
    // The root spans the real file even where a child claims more, as in the cut name case.
    EXPECT_EQ(root.Length, static_cast<int64_t>(c.data.size()));
    EXPECT_EQ(ChildLines(root), c.top);
  }
  // The zip64 end node gains the locator; the directory is walked from the
  // 64-bit offset.
  const Field z = Parse(zip64);
  // The locator follows the 56-byte record at 80, hence 136, and it is appended after the end
  // record's own fields.
  EXPECT_EQ(NodeLine(z.Children[3].Children.back()), "zip64_locator|bytes|136|20|zip64 EOCD @0x50");
  EXPECT_EQ(ChildLines(z.Children[2]),
            (std::vector<std::string>{"f|cd_entry|33|47|8 (deflate) crc=0x0000abcd comp=3 lfh@0x0"}));
  // The name node keeps its declared length.
  const Field cut = Parse(cut_name);
  EXPECT_EQ(NodeLine(cut.Children[0].Children[8]), "name|ascii|30|12|name");
}

TEST_F(ZipTest, EachWalkListsAtMost5000Entries) {
  Bytes locals, central;
  for (uint32_t i = 0; i < 5001; ++i) {
    const std::string name = "f" + std::to_string(i);
    // The central record goes first because the current size of locals is the offset at which this
    // entry's local header is about to be placed.
    central = Cat({central, Central(name, static_cast<uint32_t>(locals.size()))});
    locals = Cat({locals, Local(name, 1, 0, 0, B("x"))});
  }
  const Field root = Parse(Cat({locals, central, End(5001, static_cast<uint32_t>(central.size()),
                                                     static_cast<uint32_t>(locals.size()))}));
  // The children are 5000 local entries, then the directory at index 5000 and the end record at
  // 5001. The limit stops the listing of entries, not the search for the trailing records, and the
  // end record still shows its stored count of 5001.
  ASSERT_EQ(root.Children.size(), 5002u);
  EXPECT_EQ(root.Children[4999].Name, "f4999");
  EXPECT_EQ(root.Children[5000].Children.size(), 5000u);
  EXPECT_EQ(root.Children[5000].Children.back().Name, "f4999");
  EXPECT_EQ(root.Children[5001].Value.substr(0, 12), "5001 entries");
}

TEST_F(ZipTest, TheNodeBudgetEndsTheWalks) {
  Bytes data;
  for (int i = 0; i < 100; ++i) data = Cat({data, Local("x", 0)});
  // Four entries use 48 of the 50 nodes and a fifth would reach 60. Running out is not a failure:
  // the call succeeds with a partial tree and a note on the root.
  NodeBudget budget(50);
  auto root = ParseZIP(*Doc(data), budget);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Children.size(), 4u);  // 12 nodes each
  EXPECT_EQ(root->Note, "node limit reached");
}

// ---- Archives made by zip, held against zipinfo -v ----

struct InfoEntry {
  std::string name;
  // -1 marks a value that was not found in the report, so a pattern that stops matching fails the
  // comparison instead of passing as zero.
  int64_t offset = -1, comp = -1, uncomp = -1;
  std::string crc, version, method;
};
struct Info {
  std::vector<InfoEntry> entries;
  // The comment length starts at 0, not -1, because a report without that line means an archive
  // without a comment.
  int64_t total = -1, cd_size = -1, cd_offset = -1, end_offset = -1, comment = 0;
};

Info ZipInfo(const std::string& path) {
  Info info;
  // The C locale keeps the report in the English wording that the patterns expect. The path is put
  // in single quotes, so it must not contain one.
  std::istringstream in(testkit::RunOk("LC_ALL=C zipinfo -v '" + path + "'"));
  std::smatch m;
  bool want_name = false;
  for (std::string line; std::getline(in, line);) {
    // Gives the first group of the pattern as a number, or -1 when the line does not match. The
    // match object points into the current line and must be read before the next one is fetched.
    auto num = [&](const char* re) {
      return std::regex_search(line, m, std::regex(re)) ? std::stoll(m[1].str()) : int64_t{-1};
    };
    if (line.starts_with("Central directory entry #")) {
      info.entries.emplace_back();
      want_name = true;
      continue;
    }
    // The name comes on a line of its own after the heading, indented by two spaces; the dashed
    // rule between them is passed over. A member name starting with a hyphen would be taken for
    // that rule, so test archives must avoid such names.
    if (want_name && line.starts_with("  ") && !line.starts_with("  -")) {
      info.entries.back().name = line.substr(2);
      want_name = false;
      continue;
    }
    if (auto v = num(R"(comment is (\d+) bytes long)"); v >= 0) info.comment = v;
    if (auto v = num(R"(Actual end-cent-dir record offset:\s+(\d+))"); v >= 0) info.end_offset = v;
    if (auto v = num(R"(central directory contains (\d+) entr)"); v >= 0) info.total = v;
    if (auto v = num(R"(central directory is (\d+) )"); v >= 0) info.cd_size = v;
    // The report breaks this sentence across lines, so the directory offset stands on a
    // continuation line that begins with "is".
    if (auto v = num(R"(^\s+is (\d+) \()"); v >= 0) info.cd_offset = v;
    // Entry values belong to the latest heading seen; before the first one there is no entry to
    // fill, and back() would be undefined.
    if (info.entries.empty()) continue;
    InfoEntry& e = info.entries.back();
    if (auto v = num(R"(offset of local header from start of archive:\s+(\d+))"); v >= 0) e.offset = v;
    // Anchored at the line start because "uncompressed size:" contains the same words and would
    // otherwise overwrite this value.
    if (auto v = num(R"(^\s+compressed size:\s+(\d+))"); v >= 0) e.comp = v;
    if (auto v = num(R"(uncompressed size:\s+(\d+))"); v >= 0) e.uncomp = v;
    if (std::regex_search(line, m, std::regex(R"(32-bit CRC value \(hex\):\s+([0-9a-f]+))"))) e.crc = m[1];
    // The header stores the version as major * 10 + minor, so "2.0" becomes 20 and "4.5" becomes
    // 45.
    if (std::regex_search(line, m, std::regex(R"(minimum software version required to extract:\s+(\d+)\.(\d))")))
      e.version = std::to_string(std::stoi(m[1]) * 10 + std::stoi(m[2]));
    if (std::regex_search(line, m, std::regex(R"(compression method:\s+(.*)$)"))) e.method = m[1];
  }
  return info;
}

// Finds the first direct child of that name, or null. The pointer leads into the parent's vector,
// so it lasts only as long as that parent stays alive and unchanged.
const Field* Child(const Field& f, std::string_view name) {
  for (const Field& c : f.Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

class ZipToolTest : public ZipTest {
 protected:
  // A failed ASSERT leaves this function but not the calling test, so a second archive is still
  // checked after a first one fails.
  void Check(const std::string& path, size_t want_entries) {
    SCOPED_TRACE(path);
    const Info info = ZipInfo(path);
    ASSERT_EQ(info.entries.size(), want_entries);
    auto doc = Doc(testkit::ReadBytes(path));
    auto got = DetectAndParse(*doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Name, "zip");
    const Field& root = got->Root;
    const Field* dir = Child(root, "central_directory");
    const Field* end = Child(root, "end_of_central_directory");
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->Offset, info.end_offset);
    EXPECT_EQ(end->Length, 22 + info.comment);
    EXPECT_EQ(Child(*end, "total_entries")->Value, std::to_string(info.total));
    EXPECT_EQ(dir->Offset, info.cd_offset);
    EXPECT_EQ(dir->Length, info.cd_size);
    ASSERT_EQ(dir->Children.size(), want_entries);
    ASSERT_EQ(root.Children.size(), want_entries + 2);  // every local header, in file order
    // One index serves the report, the directory and the local entries, which relies on the
    // archive keeping its local headers in directory order.
    for (size_t i = 0; i < want_entries; ++i) {
      const InfoEntry& want = info.entries[i];
      SCOPED_TRACE(want.name);
      const Field& cd = dir->Children[i];
      EXPECT_EQ(cd.Name, want.name);
      const std::string tail = " crc=0x" + want.crc + " comp=" + std::to_string(want.comp) + " lfh@0x" +
                               kit::FormatHexInt(want.offset);
      EXPECT_TRUE(cd.Value.ends_with(tail)) << cd.Value << " vs " << tail;
      // Compares two yes-or-no answers: the entry must read as deflate exactly when zipinfo says
      // so, which also covers stored members without spelling out their name.
      EXPECT_EQ(cd.Value.starts_with("8 (deflate)"), want.method == "deflated") << want.method;
      const Field& local = root.Children[i];
      EXPECT_EQ(local.Name, want.name);
      EXPECT_EQ(local.Offset, want.offset);
      EXPECT_EQ(Child(local, "crc32")->Value, "0x" + want.crc);
      EXPECT_EQ(Child(local, "compressed_size")->Value, std::to_string(want.comp));
      EXPECT_EQ(Child(local, "uncompressed_size")->Value, std::to_string(want.uncomp));
      EXPECT_EQ(Child(local, "version_needed")->Value, want.version);
      // The data ends where the next header starts.
      const int64_t next = i + 1 < want_entries ? info.entries[i + 1].offset : info.cd_offset;
      EXPECT_EQ(local.Offset + local.Length, next);
    }
  }
};

TEST_F(ZipToolTest, ArchivesOfZipAgreeWithZipinfo) {
  if (!testkit::HaveTool("zip") || !testkit::HaveTool("zipinfo")) GTEST_SKIP() << "no zip";
  testkit::TempDir t("zipinfo");
  // The inputs cover a tiny file, compressible text, incompressible random bytes and a directory
  // entry. Naming "d" without recursion adds just that entry, which makes four in plain.zip. The
  // second archive is stored uncompressed and then given a comment, so its end record is longer
  // than 22 bytes.
  testkit::Shell("cd '" + t.dir() + "' && printf 'hello\\n' > a.txt && mkdir -p d/e && seq 1 3000 > d/b.txt" +
                 " && head -c 70000 /dev/urandom > d/e/r.bin && zip -q -X plain.zip a.txt d d/b.txt d/e/r.bin" +
                 " && zip -q -0 stored.zip a.txt d/b.txt && echo 'the comment' | zip -q -z stored.zip");
  Check(t.Path("plain.zip"), 4);
  Check(t.Path("stored.zip"), 2);
}

// A stored member over 4 GiB, written by Python's zipfile into a sparse
// file (runs of zeros are skipped, not written), needs the zip64 records.
TEST_F(ZipToolTest, Zip64ArchiveOfPythonAgreesWithZipinfo) {
  if (!testkit::HaveTool("python3") || !testkit::HaveTool("zipinfo")) GTEST_SKIP() << "no python3";
  testkit::TempDir t("zip64");
  const std::string path = t.Path("big.zip");
  // 257 writes of 16 MiB make 4,311,744,512 bytes, just over the 32-bit limit. The member's size
  // is unknown when its header is written, so zip64 has to be forced. The wrapper reports skipped
  // zeros as written to keep zipfile's own accounting right.
  testkit::Shell("python3 - '" + path + R"(' <<'PY'
import sys, zipfile
class Sparse:
    def __init__(self, f): self.f = f
    def write(self, b):
        if b.count(0) == len(b): self.f.seek(len(b), 1)
        else: self.f.write(b)
        return len(b)
    def __getattr__(self, name): return getattr(self.f, name)
with open(sys.argv[1], "wb") as raw:
    z = zipfile.ZipFile(Sparse(raw), "w", zipfile.ZIP_STORED)
    z.writestr("small.txt", "before the large member\n")
    zero = bytes(1 << 24)
    with z.open("large.bin", "w", force_zip64=True) as m:
        for _ in range(257): m.write(zero)
    z.writestr("after.txt", "after it\n")
    z.close()
    raw.truncate()
PY)");
  const Info info = ZipInfo(path);
  ASSERT_EQ(info.entries.size(), 3u);
  // Opened by path, since reading the file into a byte vector as the smaller tests do would take
  // more than 4 GiB of memory.
  auto big = document::Document::Open(path);
  ASSERT_TRUE(big.has_value());
  auto got = ParseZIP(**big);
  ASSERT_TRUE(got.has_value());
  const Field& root = *got;
  // The large member's local sizes are FFFFFFFF (its real sizes are in the
  // zip64 extra field): the walk trusts them and stops inside its data.
  ASSERT_GE(root.Children.size(), 5u);
  EXPECT_EQ(root.Children[0].Name, "small.txt");
  EXPECT_EQ(root.Children[1].Name, "large.bin");
  const Field* z64 = Child(root, "zip64_eocd");
  const Field* dir = Child(root, "central_directory");
  const Field* end = Child(root, "end_of_central_directory");
  ASSERT_NE(z64, nullptr);
  ASSERT_NE(dir, nullptr);
  ASSERT_NE(end, nullptr);
  // Both pointers lead into the root's child vector, so adding one checks that the nodes are
  // direct neighbours in the documented order.
  EXPECT_EQ(z64 + 1, dir);
  EXPECT_EQ(dir + 1, end);
  // zipinfo names the zip64 record the end record of such an archive.
  EXPECT_EQ(z64->Offset, info.end_offset);
  EXPECT_EQ(z64->Value, "entries=3 cd@0x" + kit::FormatHexInt(info.cd_offset));
  EXPECT_EQ(dir->Offset, info.cd_offset);
  // An offset above 32 bits cannot come from the end record, so this shows that the zip64 record
  // supplied it.
  EXPECT_GT(dir->Offset, int64_t{0xFFFFFFFF});
  EXPECT_EQ(dir->Length, info.cd_size);
  EXPECT_EQ(NodeLine(end->Children.back()), "zip64_locator|bytes|" + std::to_string(end->Offset - 20) +
                                                "|20|zip64 EOCD @0x" + kit::FormatHexInt(z64->Offset));
  ASSERT_EQ(dir->Children.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(dir->Children[i].Name, info.entries[i].name);
    // Sizes are left out of this comparison because the large member's 32-bit size fields hold
    // FFFFFFFF, while zipinfo reports the real ones.
    EXPECT_TRUE(dir->Children[i].Value.find(" crc=0x" + info.entries[i].crc + " ") != std::string::npos)
        << dir->Children[i].Value;
  }
  // The member after the large one starts past 4 GiB: its 32-bit offset
  // is FFFFFFFF in the directory entry, as zipinfo's 64-bit one is not.
  EXPECT_GT(info.entries[2].offset, int64_t{0xFFFFFFFF});
  EXPECT_TRUE(dir->Children[2].Value.ends_with("lfh@0xffffffff")) << dir->Children[2].Value;
}

}  // namespace
}  // namespace quillmora::parsers
