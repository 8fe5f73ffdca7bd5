/*
 * Checks the two capture parsers against captures built byte by byte, and then against files
 * written by the Wireshark command-line tools. Small builders append headers, records and blocks
 * to one writer. Each result goes through the parser and is compared as text lines, so a wrong
 * offset, length or value shows in the failed line. The builders let a declared length disagree
 * with the bytes that follow, which is how the tests reach the points where a walk stops. The last
 * test needs text2pcap, editcap and capinfos on the machine and takes capinfos as the reference.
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

// Both functions are defined in the parsers' sources outside their unnamed namespaces. These
// declarations must stay in quillmora::parsers and outside the unnamed namespace below, or they
// would name different functions and the link would fail.
std::string pcapLinkType(uint32_t v);
std::string pcapngBlock(uint32_t type);

namespace {

using testkit::ByteWriter;

using namespace std::string_literals;

// A classic global header: the magic's bytes as they stand in the file.
ByteWriter Global(std::string_view magic, bool big, uint32_t link = 1, int32_t zone = 0) {
  // The magic goes in as raw bytes, while big sets the order of the fields after it. The two
  // arguments must agree, or the parser reads those fields swapped.
  ByteWriter o{big, std::string(magic)};
  // With the four magic bytes this makes 24, so the first record starts at offset 24. A negative
  // zone is written as its 32-bit two's complement pattern.
  o.U16(2).U16(4).U32(static_cast<uint32_t>(zone)).U32(0).U32(65535).U32(link);
  return o;
}
// incl is what the header claims and data is how many bytes are really written, so a test can make
// them differ. Returns the writer it was given, so that more bytes can be chained on.
ByteWriter& Record(ByteWriter& o, uint32_t sec, uint32_t frac, uint32_t incl, uint32_t orig, size_t data) {
  return o.U32(sec).U32(frac).U32(incl).U32(orig).Raw(std::string(data, 'p'));
}

class PcapTest : public ParserDocTest {};

TEST(PcapText, Names) {
  EXPECT_EQ(pcapLinkType(0), "NULL");
  EXPECT_EQ(pcapLinkType(1), "ETHERNET");
  EXPECT_EQ(pcapLinkType(127), "IEEE802_11_RADIOTAP");
  EXPECT_EQ(pcapLinkType(276), "LINUX_SLL2");
  // A link type not in the table keeps its number in the name, whereas an unknown block type, as
  // in the last line, is just "block".
  EXPECT_EQ(pcapLinkType(147), "linktype147");
  EXPECT_EQ(pcapngBlock(6), "EnhancedPacket");
  EXPECT_EQ(pcapngBlock(0x0A0D0D0A), "SectionHeader");
  EXPECT_EQ(pcapngBlock(2), "block");
}

// Offsets follow from the captured length, not the original one: record 0 takes 16 + 3 = 19 bytes
// from 24, so record 1 starts at 43 and its bare 16-byte header ends the file at 59. A zone of -1
// must come back signed, and the fraction 42 must be padded to .000042.
TEST_F(PcapTest, ClassicHeaderAndRecords) {
  ByteWriter o = Global("\xD4\xC3\xB2\xA1", false, 1, -1);
  Record(o, 1700000000, 42, 3, 60, 3);
  Record(o, 1700000001, 999999, 0, 0, 0);
  auto got = ParsePCAP(*Doc(o.b));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(NodeLine(*got), "PCAP|container|0|59|microsecond, ETHERNET");
  EXPECT_EQ(ChildLines(*got), (std::vector<std::string>{
                                  "magic|u32|0|4|0xa1b2c3d4 (microsecond)",
                                  "version|u16|4|4|2.4",
                                  "thiszone|i32|8|4|-1",
                                  "sigfigs|u32|12|4|0",
                                  "snaplen|u32|16|4|65535",
                                  "linktype|u32|20|4|1 (ETHERNET)",
                                  "packet[0]|record|24|19|ts=1700000000.000042 incl=3 orig=60",
                                  "packet[1]|record|43|16|ts=1700000001.999999 incl=0 orig=0",
                              }));
}

// The magic is shown as read little-endian whatever the file's order, so the big-endian files show
// the swapped number. The original length of 70000, above the snapshot length of 65535, must not
// affect the walk.
TEST_F(PcapTest, ClassicForms) {
  struct Case {
    const char* what;
    std::string magic;
    bool big;
    const char* magic_value;
    const char* root;
    uint32_t frac;
    const char* ts;
  } cases[] = {
      {"little-endian micro", "\xD4\xC3\xB2\xA1", false, "0xa1b2c3d4 (microsecond)", "microsecond, linktype147", 7,
       "ts=5.000007"},
      {"big-endian micro", "\xA1\xB2\xC3\xD4", true, "0xd4c3b2a1 (microsecond)", "microsecond, linktype147", 7,
       "ts=5.000007"},
      // Nine digits: a nanosecond count read with six would show 7 ns as 7 us.
      {"little-endian nano", "\x4D\x3C\xB2\xA1", false, "0xa1b23c4d (nanosecond)", "nanosecond, linktype147", 7,
       "ts=5.000000007"},
      {"big-endian nano", "\xA1\xB2\x3C\x4D", true, "0x4d3cb2a1 (nanosecond)", "nanosecond, linktype147",
       999999999, "ts=5.999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ByteWriter o = Global(c.magic, c.big, 147, -2);
    Record(o, 5, c.frac, 2, 70000, 2);
    auto got = ParsePCAP(*Doc(o.b));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Value, c.root);
    // Six header fields and one record. Fatal on failure, because the lines below index into the
    // children.
    ASSERT_EQ(got->Children.size(), 7u);
    EXPECT_EQ(got->Children[0].Value, c.magic_value);
    EXPECT_EQ(got->Children[1].Value, "2.4");
    EXPECT_EQ(got->Children[2].Value, "-2");
    EXPECT_EQ(got->Children[5].Value, "147 (linktype147)");
    EXPECT_EQ(NodeLine(got->Children[6]), "packet[0]|record|24|18|" + std::string(c.ts) + " incl=2 orig=70000");
  }
}

TEST_F(PcapTest, ClassicWalkEnds) {
  ByteWriter huge = Global("\xD4\xC3\xB2\xA1", false);
  // The record is listed with its claimed length, 16 + 4,000,000,000, which does not fit a signed
  // 32-bit integer. The next position is then far past the 66-byte file, so the walk ends without
  // an error.
  Record(huge, 1, 2, 4'000'000'000u, 4'000'000'000u, 10);
  Record(huge, 1, 2, 0, 0, 0);  // never reached
  ByteWriter tail = Global("\xD4\xC3\xB2\xA1", false);
  // The first record ends at 24 + 17 = 41. One more header would need 57 bytes and the file has
  // 56, so the cut header gives no node.
  Record(tail, 1, 0, 1, 1, 1).Raw(std::string(15, 'h'));  // a cut header
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> records;
  } cases[] = {
      {"24 bytes: the header only", Global("\xD4\xC3\xB2\xA1", false).b, {}},
      {"a captured length of 4,000,000,000", huge.b,
       {"packet[0]|record|24|4000000016|ts=1.000002 incl=4000000000 orig=4000000000"}},
      {"15 bytes of a second header", tail.b, {"packet[0]|record|24|17|ts=1.000000 incl=1 orig=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParsePCAP(*Doc(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_GE(got->Children.size(), 6u);
    const std::vector<std::string> lines = ChildLines(*got);
    // Skips the six header fields; the size check above keeps begin() + 6 within the vector.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()), c.records);
  }
}

TEST_F(PcapTest, ClassicCapAt100000Records) {
  ByteWriter o = Global("\xD4\xC3\xB2\xA1", false);
  for (uint32_t i = 0; i < 100'005; ++i) Record(o, i, 0, 0, 0, 0);
  auto got = ParsePCAP(*Doc(o.b));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Children.size(), 6u + 100'000u);
  EXPECT_EQ(got->Children.back().Name, "packet[99999]");
  // Stopping at the record cap leaves no note on the root, although five records are not shown.
  EXPECT_EQ(got->Note, "");
}

TEST_F(PcapTest, Errors) {
  // Each input passes the checks that come before the one it is meant to fail: length first, then
  // the leading magic or block type, then the byte-order magic. The short inputs are one byte
  // under the 24 and 12 bytes required. The s suffix keeps the zero bytes, at which a plain
  // literal would be cut when made into a string.
  struct Case {
    const char* what;
    bool ng;
    std::string data;
    const char* error;
  } cases[] = {
      {"23 bytes of pcap", false, Global("\xD4\xC3\xB2\xA1", false).b.substr(0, 23), "pcap too short"},
      {"another magic", false, Global("\xD4\xC3\xB2\xA2", false).b, "not pcap"},
      {"11 bytes of pcapng", true, "\x0A\x0D\x0D\x0A\x1c\0\0\0\x4d\x3c\x2b"s, "pcapng too short"},
      {"another block first", true, "\x01\0\0\0\x1c\0\0\0\x4d\x3c\x2b\x1a"s, "not pcapng"},
      {"byte-order bytes of zero", true, "\x0A\x0D\x0D\x0A\x1c\0\0\0\0\0\0\0"s, "bad pcapng byte-order magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = c.ng ? ParsePCAPNG(*Doc(c.data)) : ParsePCAP(*Doc(c.data));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A section header of 28 bytes in the order given, then blocks of that
// order: each a type, a total length and a body to fill it.
ByteWriter Section(bool big) {
  ByteWriter o{big, {}};
  // The fields add up to the declared 28 bytes, with the length repeated at the end. The block
  // type reads the same in either byte order, so the parser can recognise a section before it
  // knows its order.
  o.U32(0x0A0D0D0A).U32(28).U32(0x1A2B3C4D).U16(1).U16(0).U32(0xFFFFFFFF).U32(0xFFFFFFFF).U32(28);
  return o;
}
// Writes no closing copy of the length; the parser reads only the first 12 bytes of a block. The
// guard keeps length - 8 from wrapping when the length is below 8.
ByteWriter& Block(ByteWriter& o, uint32_t type, uint32_t length) {
  o.U32(type).U32(length);
  if (length > 8) o.Raw(std::string(length - 8, '\0'));
  return o;
}

// Positions are running sums of the lengths: 28 + 20 + 32 + 13 = 93, which is where the second
// section of the joined file starts, off a 4-byte boundary.
TEST_F(PcapTest, NgBlocks) {
  ByteWriter le = Section(false);
  Block(le, 1, 20);
  Block(le, 6, 32);
  Block(le, 2, 13);  // lengths need not be multiples of 4
  ByteWriter be = Section(true);
  Block(be, 1, 20);
  Block(be, 3, 16);
  ByteWriter both = le;
  both.b += be.b;
  ByteWriter short_block = Section(false);
  // A length of 8 is below the 12-byte minimum. The walk stops there, so the valid block after it
  // must not appear.
  Block(short_block, 6, 8);
  Block(short_block, 6, 32);
  ByteWriter past_end = Section(false);
  Block(past_end, 1, 20);
  // Claims 100 bytes from offset 48 in a file of 76. Unlike a classic record that runs past the
  // end, such a block is left out.
  past_end.U32(6).U32(100).Raw(std::string(20, '\0'));
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> blocks;
  } cases[] = {
      {"one little-endian section", le.b,
       {"block[0] SectionHeader|block|0|28|type=0x0a0d0d0a length=28",
        "block[1] InterfaceDescription|block|28|20|type=0x00000001 length=20",
        "block[2] EnhancedPacket|block|48|32|type=0x00000006 length=32",
        "block[3] block|block|80|13|type=0x00000002 length=13"}},
      {"a big-endian section", be.b,
       {"block[0] SectionHeader|block|0|28|type=0x0a0d0d0a length=28",
        "block[1] InterfaceDescription|block|28|20|type=0x00000001 length=20",
        "block[2] SimplePacket|block|48|16|type=0x00000003 length=16"}},
      // Each section in its own order.
      {"a little-endian section, then a big-endian one", both.b,
       {"block[0] SectionHeader|block|0|28|type=0x0a0d0d0a length=28",
        "block[1] InterfaceDescription|block|28|20|type=0x00000001 length=20",
        "block[2] EnhancedPacket|block|48|32|type=0x00000006 length=32",
        "block[3] block|block|80|13|type=0x00000002 length=13",
        "block[4] SectionHeader|block|93|28|type=0x0a0d0d0a length=28",
        "block[5] InterfaceDescription|block|121|20|type=0x00000001 length=20",
        "block[6] SimplePacket|block|141|16|type=0x00000003 length=16"}},
      {"a block of total length 8 ends the walk", short_block.b,
       {"block[0] SectionHeader|block|0|28|type=0x0a0d0d0a length=28"}},
      {"a block past the end is not shown", past_end.b,
       {"block[0] SectionHeader|block|0|28|type=0x0a0d0d0a length=28",
        "block[1] InterfaceDescription|block|28|20|type=0x00000001 length=20"}},
      {"12 bytes of a section header", Section(false).b.substr(0, 12), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ParsePCAPNG(*Doc(c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(NodeLine(*got), "PCAPNG|container|0|" + std::to_string(c.data.size()) + "|");
    EXPECT_EQ(ChildLines(*got), c.blocks);
  }
}

TEST_F(PcapTest, NgCapAt100000Blocks) {
  ByteWriter o = Section(false);
  // 12 is the smallest length the walk accepts. The section header counts toward the cap here, so
  // 99,999 of these blocks are shown, while the classic header fields come on top of the record
  // cap.
  for (int i = 0; i < 100'010; ++i) Block(o, 3, 12);
  auto got = ParsePCAPNG(*Doc(o.b));
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->Children.size(), 100'000u);
  EXPECT_EQ(got->Children.back().Name, "block[99999] SimplePacket");
}

// Captures written by text2pcap and editcap in the microsecond, nanosecond
// and pcapng forms, beside capinfos: the packet count, the captured bytes,
// and the first and last packet times to the digit.
TEST_F(PcapTest, AgreesWithCapinfos) {
  const std::string dir = tmp_.Path("cap");
  std::string hex;
  for (int i = 0; i < 40; ++i) {
    hex += "0000  00 11 22 33 44 55 66 77 88 99 aa bb 08 00 45 00\n";
    // Packet sizes vary from 16 to 112 bytes: for i = 9, 9 % 7 = 2 further lines make 48. The
    // offset grows by 16 per line, and its return to 0000 starts the next packet.
    for (int j = 0; j < i % 7; ++j) hex += kit::Sprintf("%04x  01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10\n", 16 * (j + 1));
    hex += "\n";
  }
  testkit::Shell("mkdir -p " + dir);
  // A fatal assertion inside a called function returns only from that function, so the test has to
  // stop itself.
  ASSERT_FALSE(HasFatalFailure());
  tmp_.Write("cap/packets.txt", hex);
  // The shift by 0.123456789 s gives the nanosecond file digits that six places could not hold.
  // Joining two pcapng files with cat makes one capture of two sections.
  testkit::Shell("cd " + dir +
                 " && text2pcap -q -F pcap packets.txt micro.pcap && editcap -F nsecpcap -t 0.123456789 micro.pcap"
                 " nano.pcap && text2pcap -q packets.txt capture.pcapng && editcap -F pcapng -t 0.5 micro.pcap"
                 " converted.pcapng && cat capture.pcapng converted.pcapng > sections.pcapng");
  ASSERT_FALSE(HasFatalFailure());
  for (const char* name : {"micro.pcap", "nano.pcap", "capture.pcapng", "converted.pcapng", "sections.pcapng"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    const std::string out = testkit::RunOk("capinfos -T -r -M -c -d -a -e -S " + path + " 2>/dev/null");
    const auto fields = kit::Fields(out);
    // One row: file name, packet count, captured bytes, first time, last time.
    ASSERT_EQ(fields.size(), 5u) << out;
    auto doc = document::Document::Open(path);
    ASSERT_TRUE(doc.has_value());
    const bool ng = std::string_view(name).ends_with("pcapng");
    auto got = ng ? ParsePCAPNG(**doc) : ParsePCAP(**doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    int64_t packets = 0, data = 0;
    std::vector<std::string> times;
    if (ng) {
      int64_t end = 0;
      for (const Field& b : got->Children) {
        // Blocks must follow one another without a gap and, as checked after the loop, end exactly
        // at the end of the file. Otherwise a walk that stopped early could go unnoticed.
        EXPECT_EQ(b.Offset, end);
        end = b.Offset + b.Length;
        if (b.Name.ends_with("EnhancedPacket")) ++packets;
      }
      EXPECT_EQ(end, (*doc)->Size());
    } else {
      for (size_t i = 6; i < got->Children.size(); ++i) {
        const Field& r = got->Children[i];
        ++packets;
        // A record's length includes its 16-byte header; the rest is the captured length.
        data += r.Length - 16;
        // Takes the text between "ts=" and the first space: in "ts=5.000007 incl=2" the space is
        // at 11, so 8 characters are kept.
        times.push_back(r.Value.substr(3, r.Value.find(' ') - 3));
      }
      EXPECT_EQ(std::to_string(data), fields[2]);
      ASSERT_FALSE(times.empty());
      EXPECT_EQ(times.front(), fields[3]);
      EXPECT_EQ(times.back(), fields[4]);
    }
    EXPECT_EQ(std::to_string(packets), fields[1]);
  }
}

}  // namespace
}  // namespace quillmora::parsers
