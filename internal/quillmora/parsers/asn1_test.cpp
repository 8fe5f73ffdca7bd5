// The ASN.1 tree over hand-made elements: lengths in every form, high tag
// numbers, the value of each kind, broken elements, PEM, depth and budget.
#include "quillmora/parsers/asn1.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/der.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/parsers/registry.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;

// Blanks are dropped first, so a case can set tag, length and content apart. Text that does not
// decode fails the test through EXPECT_TRUE but still returns, with empty Bytes, so a typing slip
// in a case also shows up as a parse of an empty document.
Bytes Hex(std::string_view hex) {
  std::string h;
  for (char c : hex) {
    if (c != ' ') h.push_back(c);
  }
  auto b = kit::HexDecode(h);
  EXPECT_TRUE(b.has_value()) << hex;
  return b ? *b : Bytes{};
}

// The tree in pre-order, one NodeLine per node, indented two blanks per
// level.
std::vector<std::string> Lines(const Field& root) {
  std::vector<std::string> out;
  // The walk keeps its own stack of pointers into the tree, so root must outlive the call and stay
  // unchanged during it; a deep tree costs heap here, not call stack.
  std::vector<std::pair<const Field*, int>> pending{{&root, 0}};
  while (!pending.empty()) {
    // The pair is copied out, not bound by reference, because pop_back destroys the element it
    // came from.
    auto [f, depth] = pending.back();
    pending.pop_back();
    out.push_back(std::string(2 * static_cast<size_t>(depth), ' ') + NodeLine(*f));
    // Children go on the stack last to first, so the first child is popped next and its whole
    // subtree is printed before its sibling.
    for (auto it = f->Children.rbegin(); it != f->Children.rend(); ++it) pending.emplace_back(&*it, depth + 1);
  }
  return out;
}

// Adds a whole-document parse to the fixture. Tests that need an offset, a small budget or the
// document itself call ParseASN1 directly.
class ASN1Test : public ParserDocTest {
 public:
  // The three-argument ParseASN1 runs on a fresh budget of kNodeLimit, so no case here can use up
  // the nodes of another.
  Result<Field> Parse(const Bytes& b) {
    auto doc = Doc(b);
    return ParseASN1(*doc, 0, doc->Size());
  }
};

// One input and its expected outcome. A failed parse is written as a single line starting with
// "error: ", so success and failure share one comparison.
struct Case {
  const char* name;
  std::string hex;
  std::vector<std::string> want;  // the tree's lines, or {"error: <text>"}
};

// Takes the fixture by reference because a free function has no other way to reach Parse. The
// comparison is an EXPECT, so a wrong case is reported under its name and the rest still run.
void RunCases(ASN1Test& t, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = t.Parse(Hex(c.hex));
    std::vector<std::string> lines;
    if (got) {
      lines = Lines(*got);
    } else {
      lines = {"error: " + got.error().message()};
    }
    EXPECT_EQ(lines, c.want);
  }
}

// The second to last number of a line is the element's offset, the last its full length with tag
// and length bytes: 0482 0100 and 256 bytes of content give 260. One readable element is the root
// itself; two or more go under an "ASN.1" container. A broken element is an error only when it
// comes first at the top level; later, or inside a SEQUENCE, it just ends that list. Nine length
// bytes are refused even where they spell a 1, while eight are read and then measured against the
// buffer.
TEST_F(ASN1Test, LengthsAndBrokenElements) {
  RunCases(*this, {
      {"empty document", "", {"error: asn1: empty range"}},
      {"one byte", "05", {"error: short TLV"}},
      {"a single NULL is the root itself", "0500", {"NULL|null|0|2|null"}},
      {"two elements under a container", "0500 0500",
       {"ASN.1|container|0|4|", "  NULL|null|0|2|null", "  NULL|null|2|2|null"}},
      {"a trailing byte after the first element is ignored", "0500 ff", {"NULL|null|0|2|null"}},
      {"a broken second element ends the list", "0500 0405 41", {"NULL|null|0|2|null"}},
      {"indefinite length", "3080 0000", {"error: bad length"}},
      {"content longer than the bytes", "040541", {"error: length exceeds buffer"}},
      {"high tag cut before its length", "1f81", {"error: truncated length"}},
      {"nine length bytes", "0489 000000000000000001 00", {"error: bad length"}},
      {"eight length bytes of all ones", "0488 ffffffffffffffff", {"error: length exceeds buffer"}},
      {"length form counting more bytes than there are", "0482 01", {"error: bad length"}},
      {"long-form lengths", "0481 03 414243", {"OCTET STRING|octet string|0|6|\"ABC\" (3 bytes)"}},
      {"a long form that is not minimal is taken as it reads", "0483 000002 4142",
       {"OCTET STRING|octet string|0|7|\"AB\" (2 bytes)"}},
      {"two-byte long form", "0482 0100" + std::string(512, '0'),
       {"OCTET STRING|octet string|0|260|" + std::string(512, '0') + " (256 bytes)"}},
      {"a SEQUENCE ending in a broken element keeps what came before", "3007 0201 05 0405 4142",
       {"SEQUENCE|sequence|0|9|", "  INTEGER|integer|2|3|5 (1 bytes)"}},
      {"a SEQUENCE whose first inner element is broken has no children", "3002 1f81",
       {"SEQUENCE|sequence|0|4|"}},
      {"empty SEQUENCE", "3000", {"SEQUENCE|sequence|0|2|"}},
      {"nested offsets count from the document", "3007 3105 0c0161 0500",
       {"SEQUENCE|sequence|0|9|", "  SET|set|2|7|", "    UTF8String|utf8string|4|3|\"a\"",
        "    NULL|null|7|2|null"}},
  });
}

// High tag numbers carry seven bits a byte, the top bit meaning that more follow: 81 48 is 1 * 128
// + 72 = 200, and 9d 01 is 29 * 128 + 1 = 3713. In 1f 81 81 81 the top bit is set on each byte, so
// the number never ends and no length is found. Bit 0x20 of the first byte marks a constructed
// element, which is why a0 gets a child and 80 gets a value.
TEST_F(ASN1Test, TagNumbersAndClasses) {
  RunCases(*this, {
      {"high tag number in two bytes", "1f8148 00", {"tag 200|tag|0|4|"}},
      {"high tag number in one byte", "1f1e 00", {"tag 30|tag|0|3|"}},
      {"universal tag outside the table", "0900", {"tag 9|tag|0|2|"}},
      {"application class", "6300", {"APP 3|tag|0|2|"}},
      {"application class, high number", "5f9d01 01 41", {"APP 3713|tag|0|5|\"A\""}},
      {"private class", "c100", {"PRIV 1|tag|0|2|"}},
      {"context-specific constructed", "a003 020102", {"[0]|tag|0|5|", "  INTEGER|integer|2|3|2 (1 bytes)"}},
      // Values are chosen by the tag number, whatever the class.
      {"context [2] reads as an INTEGER", "820105", {"[2]|tag|0|3|5 (1 bytes)"}},
      {"context [0] reads by the generic rule", "80024142", {"[0]|tag|0|4|\"AB\""}},
      {"context [6] reads as an object identifier", "8603550403", {"[6]|tag|0|5|2.5.4.3 commonName"}},
      // A high tag number wider than 64 bits keeps its low 64 bits (here 1,
      // a BOOLEAN by number, empty so by the generic rule).
      {"a very long tag number", "1f 81 808080808080808080 01 00", {"BOOLEAN|boolean|0|13|"}},
      {"a high tag number running to the end", "1f 81 81 81", {"error: truncated length"}},
  });
}

// The edges between the ways a value is printed. An INTEGER is decimal up to eight bytes and hex
// from nine. The generic rule quotes printable bytes and shows others as hex, cut after 32 bytes
// with an ellipsis and the full count; an OCTET STRING is not cut there, as the 256-byte case
// among the lengths shows. A BOOLEAN whose content is not one byte falls back to the generic rule.
// The bytes c3 a9 pass through a UTF8String as they are, while a lone e9 in a T61String is
// escaped.
TEST_F(ASN1Test, PrimitiveValues) {
  RunCases(*this, {
      {"BOOLEAN true", "0101ff", {"BOOLEAN|boolean|0|3|true"}},
      {"BOOLEAN false", "010100", {"BOOLEAN|boolean|0|3|false"}},
      {"BOOLEAN of two bytes", "01020000", {"BOOLEAN|boolean|0|4|0000"}},
      {"INTEGER -1", "0201ff", {"INTEGER|integer|0|3|-1 (1 bytes)"}},
      {"INTEGER 255", "020200ff", {"INTEGER|integer|0|4|255 (2 bytes)"}},
      {"empty INTEGER", "0200", {"INTEGER|integer|0|2|0 (0 bytes)"}},
      {"INTEGER of eight bytes, smallest", "02088000000000000000",
       {"INTEGER|integer|0|10|-9223372036854775808 (8 bytes)"}},
      {"INTEGER of nine bytes keeps its leading zero", "0209 00ffffffffffffffff",
       {"INTEGER|integer|0|11|0x00ffffffffffffffff (9 bytes)"}},
      {"ENUMERATED by the generic rule", "0a0102", {"ENUMERATED|enumerated|0|3|02"}},
      {"BIT STRING with no bits", "030100", {"BIT STRING|bit string|0|3|unused=0 bits="}},
      {"empty BIT STRING", "0300", {"BIT STRING|bit string|0|2|empty"}},
      {"BIT STRING", "030307ab80", {"BIT STRING|bit string|0|5|unused=7 bits=ab80"}},
      {"printable OCTET STRING", "0403414243", {"OCTET STRING|octet string|0|5|\"ABC\" (3 bytes)"}},
      {"binary OCTET STRING", "04020001", {"OCTET STRING|octet string|0|4|0001 (2 bytes)"}},
      {"empty OCTET STRING", "0400", {"OCTET STRING|octet string|0|2| (0 bytes)"}},
      {"OCTET STRING with tab and newline", "040341090a", {"OCTET STRING|octet string|0|5|\"A\\t\\n\" (3 bytes)"}},
      {"NULL with content", "050141", {"NULL|null|0|3|null"}},
      {"UTF8String", "0c02c3a9", {"UTF8String|utf8string|0|4|\"\xc3\xa9\""}},
      {"T61String with a Latin-1 byte", "1401e9", {"T61String|t61string|0|3|\"\\xe9\""}},
      {"PrintableString", "1302 5553", {"PrintableString|printablestring|0|4|\"US\""}},
      {"IA5String with a control byte", "1602 6101", {"IA5String|ia5string|0|4|\"a\\x01\""}},
      {"empty UTF8String", "0c00", {"UTF8String|utf8string|0|2|\"\""}},
      {"UTCTime", "170d 3235303130313030303030305a",
       {"UTCTime|utctime|0|15|\"250101000000Z\" (time)"}},
      {"GeneralizedTime", "180f 32303530303130313030303030305a",
       {"GeneralizedTime|generalizedtime|0|17|\"20500101000000Z\" (time)"}},
      {"generic text", "0702 6869", {"tag 7|tag|0|4|\"hi\""}},
      {"generic binary of 32 bytes", "0720 " + std::string(64, 'f'),
       {"tag 7|tag|0|34|" + std::string(64, 'f')}},
      {"generic binary of 33 bytes", "0721 " + std::string(66, 'f'),
       {"tag 7|tag|0|35|" + std::string(64, 'f') + "\xE2\x80\xA6 (33 bytes)"}},
      {"generic empty", "0700", {"tag 7|tag|0|2|"}},
  });
}

// The first sub-identifier packs two arcs: 55 is 85 = 2 * 40 + 5, so 2.5. The two large cases sit
// on either side of 2^31: 87 ff ff ff 7f is 2^31 - 1, and 88 80 80 80 00 is 8 * 2^28 = 2^31.
// Cut-off or padded content still gives text instead of an error, and a name follows only where
// the table has one.
TEST_F(ASN1Test, ObjectIdentifiers) {
  RunCases(*this, {
      {"commonName", "0603550403", {"OBJECT IDENTIFIER|object identifier|0|5|2.5.4.3 commonName"}},
      {"sha256WithRSAEncryption", "06092a864886f70d01010b",
       {"OBJECT IDENTIFIER|object identifier|0|11|1.2.840.113549.1.1.11 sha256WithRSAEncryption"}},
      {"Ed25519", "06032b6570", {"OBJECT IDENTIFIER|object identifier|0|5|1.3.101.112 Ed25519"}},
      {"outside the table", "0603550404", {"OBJECT IDENTIFIER|object identifier|0|5|2.5.4.4"}},
      {"first arc 2 from 80 up", "0603883703", {"OBJECT IDENTIFIER|object identifier|0|5|2.999.3"}},
      {"cut-off final sub-identifier", "06025580", {"OBJECT IDENTIFIER|object identifier|0|4|2.5"}},
      {"padding byte in a sub-identifier", "0603558001", {"OBJECT IDENTIFIER|object identifier|0|5|2.5.1"}},
      {"sub-identifier above 2^31-1", "06065588808080 00",
       {"OBJECT IDENTIFIER|object identifier|0|8|2.5.2147483648"}},
      {"largest sub-identifier", "060655 87ffffff7f",
       {"OBJECT IDENTIFIER|object identifier|0|8|2.5.2147483647"}},
      {"first byte 120 read leniently", "06027880", {"OBJECT IDENTIFIER|object identifier|0|4|3.0"}},
      {"empty", "0600", {"OBJECT IDENTIFIER|object identifier|0|2|"}},
  });
}

TEST(DERTest, ObjectIdentifierReadings) {
  // The strict reading refuses what the lenient one turns into text.
  EXPECT_EQ(der::DecodeOID(Hex("2a864886f70d010101")), "1.2.840.113549.1.1.1");
  // 88 37 is 8 * 128 + 55 = 1079; from 80 up the first arc is 2 and the second is the rest, 1079 -
  // 80 = 999.
  EXPECT_EQ(der::DecodeOID(Hex("8837")), "2.999");
  EXPECT_EQ(der::DecodeOID(Hex("")), std::nullopt);
  EXPECT_EQ(der::DecodeOID(Hex("5580")), std::nullopt);
  EXPECT_EQ(der::DecodeOID(Hex("558001")), std::nullopt);
  // The lenient reading splits 120 as 3 * 40 + 0, though a first arc goes no higher than 2 in the
  // standard.
  EXPECT_EQ(der::ManualOID(Hex("78")), "3.0");
  // The 80 adds seven zero bits and asks for more, so 80 01 is simply 1.
  EXPECT_EQ(der::ManualOID(Hex("55 8001 03")), "2.5.1.3");
  // A run longer than 64 bits wraps and prints signed.
  EXPECT_EQ(der::ManualOID(Hex("55 ffffffffffffffffff7f")), "2.5.-1");
  // The note brings its own leading blank, so it can be appended straight to the dotted text; an
  // identifier without a name yields an empty string and leaves no stray blank.
  EXPECT_EQ(der::OIDNote("2.5.29.19"), " basicConstraints");
  EXPECT_EQ(der::OIDNote("2.5.29"), "");
}

// The root covers the whole document, here 116 bytes with the leading text and the second block,
// while only the first block is decoded. Once a block decodes, a failure of the ASN.1 inside it is
// a Note on the PEM root, not an error. In the last case the dashes themselves are read as DER: 2d
// is the tag and the next 2d a length of 45, more than the 39 bytes left of 41.
TEST_F(ASN1Test, PEM) {
  // A certificate-shaped body: SEQUENCE { INTEGER 5, NULL }, offsets
  // counted through the decoded bytes from the range's start.
  const std::string body = kit::Base64Encode(Hex("3005 020105 0500"));
  auto got = Parse(kit::ToBytes("some text\n-----BEGIN CERTIFICATE-----\n" + body +
                                "\n-----END CERTIFICATE-----\n-----BEGIN X-----\nAAAA\n-----END X-----\n"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Lines(*got), (std::vector<std::string>{"PEM CERTIFICATE|container|0|116|", "  SEQUENCE|sequence|0|7|",
                                                   "    INTEGER|integer|2|3|5 (1 bytes)", "    NULL|null|5|2|null"}));

  auto empty = Parse(kit::ToBytes("-----BEGIN EMPTY-----\n-----END EMPTY-----\n"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(Lines(*empty),
            (std::vector<std::string>{"PEM EMPTY|container|0|42||pem decoded but asn1 failed: asn1: no TLV decoded"}));
  // MIA= decodes to 30 80, a SEQUENCE of indefinite length, so the Note carries the same "bad
  // length" that plain DER gets as an error.
  auto broken = Parse(kit::ToBytes("-----BEGIN KEY-----\nMIA=\n-----END KEY-----\n"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Note, "pem decoded but asn1 failed: bad length");
  EXPECT_TRUE(broken->Children.empty());

  // A block that is not well formed is no PEM: the bytes are read as DER.
  EXPECT_EQ(Parse(kit::ToBytes("-----BEGIN KEY-----\n!!\n-----END KEY-----\n")).error().message(),
            "length exceeds buffer");
}

// Offsets in the tree count from the start of the document, not of the range: the NULL sits at 2
// behind the two skipped ff bytes.
TEST_F(ASN1Test, Range) {
  auto doc = Doc(Hex("ffff 0500 0201 07"));
  auto got = ParseASN1(*doc, 2, 100);  // past the end: cut at the end
  ASSERT_TRUE(got);
  EXPECT_EQ(Lines(*got),
            (std::vector<std::string>{"ASN.1|container|2|5|", "  NULL|null|2|2|null", "  INTEGER|integer|4|3|7 (1 bytes)"}));
  // A negative length means up to the end of the document.
  auto neg = ParseASN1(*doc, 4, -1);
  ASSERT_TRUE(neg);
  EXPECT_EQ(NodeLine(*neg), "INTEGER|integer|4|3|7 (1 bytes)");
  // The document has 7 bytes, so a start of 7 is still in bounds but leaves nothing to read; a
  // negative start is a different error.
  EXPECT_EQ(ParseASN1(*doc, 7, 10).error().message(), "asn1: empty range");
  EXPECT_EQ(ParseASN1(*doc, -1, 3).error().message(), "range start out of bounds");
}

// n SEQUENCEs, each holding the next; the innermost holds an INTEGER.
Bytes Nested(int n) {
  // Built from the inside out, since an outer length can be written only when the size of its
  // content is known.
  Bytes b = Hex("020101");
  for (int i = 0; i < n; ++i) {
    Bytes outer;
    outer.push_back(0x30);
    // From 128 on, a single length byte would have its top bit set and be read as the long form.
    // The sizes run 3, 5, and so on to 127 and 129, so the 64th wrapper is the first to need 0x82.
    // Two length bytes hold up to 65535, far above what the callers here build.
    if (b.size() < 128) {
      outer.push_back(static_cast<uint8_t>(b.size()));
    } else {
      outer.push_back(0x82);
      outer.push_back(static_cast<uint8_t>(b.size() >> 8));
      outer.push_back(static_cast<uint8_t>(b.size()));
    }
    outer.insert(outer.end(), b.begin(), b.end());
    b = std::move(outer);
  }
  return b;
}

TEST_F(ASN1Test, DepthLimit) {
  // 64 levels of SEQUENCE open in full; the INTEGER sits on level 65.
  {
    auto got = Parse(Nested(asn1::kMaxDepth));
    ASSERT_TRUE(got);
    const Field* f = &*got;
    // The root is level 1, so 63 steps lead to level 64. Children.at throws when a child is
    // missing, so a tree that is too shallow fails the test instead of reading past the vector.
    for (int level = 1; level < asn1::kMaxDepth; ++level) f = &f->Children.at(0);
    ASSERT_EQ(f->Children.size(), 1u);
    EXPECT_EQ(f->Children[0].Name, "INTEGER");
    EXPECT_EQ(f->Note, "");
  }
  // One more: the SEQUENCE on level 65 is shown without its content.
  {
    auto got = Parse(Nested(asn1::kMaxDepth + 1));
    ASSERT_TRUE(got);
    const Field* f = &*got;
    // One step more than above: 64 steps from level 1 reach level 65.
    for (int level = 1; level <= asn1::kMaxDepth; ++level) f = &f->Children.at(0);
    EXPECT_EQ(f->Name, "SEQUENCE");
    EXPECT_EQ(f->Type, "sequence");
    EXPECT_EQ(f->Note, "depth limit reached");
    EXPECT_TRUE(f->Children.empty());
  }
  // A hostile depth (two bytes a level, indefinite-free) neither overflows
  // the stack nor builds more than the limit.
  Bytes deep;
  const int levels = 200000;
  for (int i = 0; i < levels; ++i) {
    deep.push_back(0x30);
    deep.push_back(0x84);
    // Each level is six bytes: the tag, 84 and four length bytes. The outermost therefore declares
    // 199999 * 6 = 1199994, the innermost 0, and each SEQUENCE ends exactly at the end of the
    // document. Writing from the outside in avoids copying the content once per level.
    const auto left = static_cast<uint32_t>((levels - 1 - i) * 6);
    for (int s = 24; s >= 0; s -= 8) deep.push_back(static_cast<uint8_t>(left >> s));
  }
  auto got = Parse(deep);
  ASSERT_TRUE(got);
  int depth = 1;
  // Follows first children only, which is the whole tree here, as each SEQUENCE holds at most one
  // element. Counting the root as 1 gives the 64 opened levels and the closed one below them.
  for (const Field* f = &*got; !f->Children.empty(); f = &f->Children[0]) ++depth;
  EXPECT_EQ(depth, asn1::kMaxDepth + 1);
}

TEST_F(ASN1Test, NodeBudgetEndsTheWalk) {
  // SEQUENCE of 100 NULLs over a budget of 11 nodes: the SEQUENCE and ten
  // NULLs, and the root says why the rest is missing.
  Bytes seq = {0x30, 0x81, 200};
  // 100 elements of two bytes fill the 200 declared above; a length over 127 is why the header
  // uses the 81 form.
  for (int i = 0; i < 100; ++i) {
    seq.push_back(0x05);
    seq.push_back(0x00);
  }
  auto doc = Doc(seq);
  // NodeCost puts a node with less than 64 bytes of name and value at 1, so 11 covers the SEQUENCE
  // and ten NULLs. Running out is no error: the result holds the partial tree.
  NodeBudget budget(11);
  auto got = ParseASN1(*doc, 0, doc->Size(), budget);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Note, std::string(kNodeLimitNote));
  EXPECT_EQ(got->Children.size(), 10u);
}

TEST_F(ASN1Test, SizeLimit) {
  auto over = document::Document::Open(tmp_.WriteZeros("over", asn1::kMaxBytes + 1));
  ASSERT_TRUE(over);
  EXPECT_EQ(ParseASN1(**over, 0, (*over)->Size()).error().message(), "asn1 parse skipped: file > 64 MiB");
  // At the limit the range is read: zeros are an end-of-contents element
  // each, as many as the budget holds.
  auto at = document::Document::Open(tmp_.WriteZeros("at", asn1::kMaxBytes));
  ASSERT_TRUE(at);
  // The file would give 33554432 two-byte elements, so a small budget keeps the test quick. All
  // 1000 nodes go to the children: the "ASN.1" container takes none. The child at index 999 then
  // starts at 999 * 2 = 1998.
  NodeBudget budget(1000);
  auto got = ParseASN1(**at, 0, (*at)->Size(), budget);
  ASSERT_TRUE(got);
  EXPECT_EQ(NodeLine(*got), "ASN.1|container|0|67108864||node limit reached");
  EXPECT_EQ(got->Children.size(), 1000u);
  EXPECT_EQ(NodeLine(got->Children[999]), "tag 0|tag|1998|2|");
}

// The same two bytes parse when the kind is named but match nothing in detection, so well-formed
// DER alone must not make a document count as ASN.1.
TEST_F(ASN1Test, ReachedByKindOnly) {
  auto doc = Doc(Hex("0500"));
  auto got = ParseByKind(ParserRows(), "asn1", *doc);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "asn1");
  EXPECT_EQ(NodeLine(got->Root), "NULL|null|0|2|null");
  EXPECT_EQ(DetectAndParse(*doc).error().message(), "no parser matched");
}

}  // namespace
}  // namespace quillmora::parsers
