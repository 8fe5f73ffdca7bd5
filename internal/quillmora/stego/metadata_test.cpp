// Picture metadata over hand-made files: the dispatch, PNG text chunks, GIF
// extensions, JPEG segments and the EXIF directories and value forms.
#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/document/document.h"
#include "quillmora/stego/stego.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::stego {
namespace {

using namespace std::string_literals;

// Two chars in braces pick the initializer-list constructor, so the result is two bytes long even
// when one of them is zero. Bits above the low 16 fall away in the casts: 0x12345 gives 23 45.
std::string BE16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string BE32(uint32_t v) { return BE16(v >> 16) + BE16(v & 0xFFFF); }
std::string LE16(uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string LE32(uint32_t v) { return LE16(v & 0xFFFF) + LE16(v >> 16); }

// compressBound gives room for the worst case, and compress2 then replaces n with the real size.
// The resize matters: tests that cut the stream or flip its last byte need the string to end
// exactly where the stream ends.
std::string Zlib(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size(), 9),
            Z_OK);
  out.resize(n);
  return out;
}

// Eight bytes, so the first chunk of a hand-made PNG starts at offset 8, where the scanner's walk
// begins.
const std::string kPNGSig = "\x89PNG\r\n\x1a\n"s;
// The length field counts the data alone, while the whole chunk takes data.size() + 12 bytes:
// length, type, data and CRC. The scanner steps over the CRC without checking it, so any four
// bytes serve.
std::string Chunk(const std::string& type, const std::string& data) {
  return BE32(static_cast<uint32_t>(data.size())) + type + data + "CRC!";
}
// 13 data bytes make a 25-byte chunk, so whatever follows the signature and this chunk starts at 8
// + 25 = 33, the offset several tests expect.
const std::string kIHDR = Chunk("IHDR", std::string(13, '\0'));
const std::string kIEND = Chunk("IEND", "");

// A JPEG segment: marker, length, payload.
std::string Seg(uint8_t marker, const std::string& payload) {
  // The length counts its own two bytes and the payload but not the marker: a payload of "c" gives
  // length 3 and a segment of 5 bytes. Payloads above 65533 bytes would wrap the 16-bit length.
  return "\xff"s + static_cast<char>(marker) + BE16(static_cast<uint32_t>(payload.size() + 2)) + payload;
}
// Two bytes, though the dispatch wants FF D8 FF. The third byte comes from the marker of the first
// segment, so a test file must go on after this with an FF.
const std::string kSOI = "\xff\xd8"s;

class MetadataTest : public testkit::TempDirTest {
 protected:
  // Writes the bytes to a file and scans it through the real document layer. The number in the
  // name gives each call its own file, since the table tests scan many inputs within one test. The
  // entries own their strings and so outlive the document, which closes on return.
  Result<std::vector<MetaEntry>> Scan(const std::string& bytes) {
    auto doc = document::Document::Open(tmp_.Write("f" + std::to_string(n_++), bytes));
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot stand in a function that returns one. The explicit return below stops the null
    // dereference instead.
    EXPECT_TRUE(doc.has_value());
    if (!doc) return kit::Fail("open");
    return ScanMetadata(**doc);
  }
  // For inputs that must be recognised. A failed scan is recorded here and becomes an empty list,
  // so callers that index the result still have to check its size first.
  std::vector<MetaEntry> Entries(const std::string& bytes) {
    auto r = Scan(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : std::vector<MetaEntry>();
  }
  int n_ = 0;
};

// kind | keyword | value | note, for compact comparisons.
std::string Show(const MetaEntry& e) { return e.Kind + "|" + e.Keyword + "|" + e.Value + "|" + e.Note; }
// Keeps the scanner's order, so comparing two of these lists checks the order of entries as well
// as their text.
std::vector<std::string> ShowAll(const std::vector<MetaEntry>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(Show(e));
  return out;
}

// Separates the three outcomes of the entry point: too short, unknown signature, and recognised. A
// recognised file without any metadata is a success with an empty list, not an error.
TEST_F(MetadataTest, DispatchAndErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: a list of `entries` entries
    size_t entries = 0;
  };
  // The 7-byte row carries a valid JPEG start, which proves that the size is tested before the
  // signature. The cut PNG signature is padded back to 8 bytes so that it passes the size test and
  // fails on the signature. The GIF rows of 8, 11 and 12 bytes are shorter than the 13-byte header
  // the GIF scan reads, yet still succeed with no entries.
  const std::vector<Case> cases = {
      {"empty", "", "file too small"},
      {"7 bytes", "\xff\xd8\xff\xe0\0\0\0"s, "file too small"},
      {"8 bytes of JPEG: an empty APP0", "\xff\xd8\xff\xe0\0\x02\0\0"s, "", 1},
      {"bare PNG signature", kPNGSig, ""},
      {"GIF of 8 bytes", "GIF89a\0\0"s, ""},
      {"GIF of 11 bytes", "GIF87a\x01\0\x01\0\0"s, ""},
      {"GIF of 12 bytes", "GIF89a\x01\0\x01\0\x80\0"s, ""},
      {"PNG signature cut", kPNGSig.substr(0, 7) + "x", "unsupported container (PNG, JPEG and GIF handled)"},
      {"text", "hello, world", "unsupported container (PNG, JPEG and GIF handled)"},
      {"BMP", "BM" + std::string(20, '\0'), "unsupported container (PNG, JPEG and GIF handled)"},
  };
  for (const Case& c : cases) {
    auto r = Scan(c.bytes);
    if (c.error.empty()) {
      // ASSERT leaves the test before r is dereferenced. The streamed error text is evaluated only
      // when the assertion fails, which is also the only time r holds an error.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.entries) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

// Each row wraps one text chunk in an otherwise plain PNG and compares the whole entry, so a row
// also proves which fields stay empty.
TEST_F(MetadataTest, PNGTextChunks) {
  // The first two bytes are a valid zlib header, so the failure comes from the data itself: the
  // low three bits of the next FF ask for a final block of type 3, which deflate reserves.
  const std::string damaged = "\x78\x9c\xff\xff\xff\xff"s;
  struct Case {
    const char* name;
    std::string type;
    std::string data;
    std::string want;  // Show() of the one entry
  };
  // After the keyword's zero, zTXt data has a method byte and then the stream; iTXt data has a
  // flag, a method, the language, a zero, the translated keyword, a zero and the text. The
  // near-miss rows fix the boundaries: a keyword alone is "truncated", but one more byte counts as
  // a method with an empty stream and gives "unexpected EOF". When an iTXt stream is damaged its
  // raw bytes are shown beside the note, whereas a damaged zTXt shows no value.
  const std::vector<Case> cases = {
      {"tEXt drops control bytes", "tEXt", "Title\0Hello\x01 World\x7f\t\r\n"s, "tEXt|Title|Hello World\t\r\n|"},
      {"tEXt keeps high bytes", "tEXt", "Author\0J\xc3\xb6rg \xff"s, "tEXt|Author|J\xc3\xb6rg \xff|"},
      {"keyword is raw", "tEXt", "k\x01y\0v"s, "tEXt|k\x01y|v|"},
      {"no separator", "tEXt", "just\x02text"s, "tEXt||justtext|no keyword separator"},
      {"empty tEXt", "tEXt", "", "tEXt|||no keyword separator"},
      {"zTXt", "zTXt", "Comment\0\0"s + Zlib("squeezed\x03 text"), "zTXt|Comment|squeezed text|"},
      {"zTXt method byte is not tested", "zTXt", "k\0\x07"s + Zlib("seven"), "zTXt|k|seven|"},
      {"zTXt only keyword", "zTXt", "Comment\0"s, "zTXt|Comment||truncated"},
      {"zTXt damaged", "zTXt", "Comment\0\0"s + damaged, "zTXt|Comment||zlib fail (method=0): zlib: invalid block type"},
      {"zTXt bad header", "zTXt", "k\0\x01xyz"s, "zTXt|k||zlib fail (method=1): zlib: incorrect header check"},
      {"zTXt cut short", "zTXt", "k\0\0"s + Zlib("some text here").substr(0, 6), "zTXt|k||zlib fail (method=0): unexpected EOF"},
      {"zTXt method only", "zTXt", "k\0\0"s, "zTXt|k||zlib fail (method=0): unexpected EOF"},
      {"iTXt language, no translation", "iTXt", "Title\0\0\0de\0\0Hallo"s, "iTXt|Title|[de/] Hallo|"},
      {"iTXt both", "iTXt", "Title\0\0\0fr\0Titre\0Bonjour"s, "iTXt|Title|[fr/Titre] Bonjour|"},
      {"iTXt neither", "iTXt", "Title\0\0\0\0\0plain\x05"s, "iTXt|Title|plain|"},
      {"iTXt compressed", "iTXt", "T\0\x01\0en\0\0"s + Zlib("deflated"), "iTXt|T|[en/] deflated|"},
      {"iTXt compressed but damaged", "iTXt", "T\0\x01\0\0\0ab\x01"s, "iTXt|T|ab|zlib fail: zlib: incorrect header check"},
      {"iTXt flag other than 1 is not inflated", "iTXt", "T\0\x02\0\0\0raw"s, "iTXt|T|raw|"},
      {"iTXt one flag byte", "iTXt", "T\0\x01"s, "iTXt|T||truncated"},
      {"iTXt no language end", "iTXt", "T\0\0\0en\x01gb"s, "iTXt|T|engb|"},
      {"iTXt no translated keyword end", "iTXt", "T\0\0\0en\0Ti\x01tel"s, "iTXt|T|Titel|"},
  };
  for (const Case& c : cases) {
    const std::string file = kPNGSig + kIHDR + Chunk(c.type, c.data) + kIEND;
    const auto es = Entries(file);
    ASSERT_EQ(es.size(), 1u) << c.name;
    EXPECT_EQ(Show(es[0]), c.want) << c.name;
    EXPECT_EQ(es[0].Offset, 33) << c.name;
    // The length spans the whole chunk, not just its data, and the offset above points at the
    // length field rather than at the text.
    EXPECT_EQ(es[0].Length, int64_t(c.data.size()) + 12) << c.name;
    EXPECT_EQ(es[0].Container, "png") << c.name;
  }
}

// Covers where the walk over chunks goes and where it stops. Entries found before a stop are kept,
// and stopping early is not reported as an error.
TEST_F(MetadataTest, PNGChunkWalk) {
  const std::string a = Chunk("tEXt", "a\0one"s), b = Chunk("zTXt", "b\0\0"s + Zlib("two"));
  const std::string c = Chunk("iTXt", "c\0\0\0\0\0three"s);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // The stops differ in cause. The chunk declaring 100 bytes has 13 bytes left, enough for the
  // 12-byte minimum but not for 100 + 12. The zTXt row lacks just the last CRC byte, and that is
  // enough to drop the chunk although its text is complete. The last row leaves 8 bytes, too few
  // to be read as a chunk.
  const std::vector<Case> cases = {
      {"in file order, other chunks stepped over", kPNGSig + kIHDR + a + Chunk("IDAT", "xx") + b + c + kIEND,
       {"tEXt|a|one|", "zTXt|b|two|", "iTXt|c|three|"}},
      {"after IEND nothing", kPNGSig + kIHDR + a + kIEND + b, {"tEXt|a|one|"}},
      {"a chunk past the end stops the walk", kPNGSig + a + BE32(100) + "tEXtshort", {"tEXt|a|one|"}},
      {"a text chunk past the end gives nothing", kPNGSig + a + b.substr(0, b.size() - 1), {"tEXt|a|one|"}},
      {"no IEND: the walk ends with the file", kPNGSig + a + c, {"tEXt|a|one|", "iTXt|c|three|"}},
      {"lower-case type is another chunk", kPNGSig + Chunk("text", "a\0b"s) + a, {"tEXt|a|one|"}},
      {"fewer than 12 bytes left", kPNGSig + a + "\0\0\0\0tEXt"s, {"tEXt|a|one|"}},
  };
  for (const Case& cs : cases) EXPECT_EQ(ShowAll(Entries(cs.bytes)), cs.want) << cs.name;

  // Offsets accumulate by whole chunks: a holds 5 data bytes and takes 17, so b is expected at 33
  // + 17 = 50.
  const auto es = Entries(kPNGSig + kIHDR + a + b);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].Offset, 33);
  EXPECT_EQ(es[0].Length, int64_t(a.size()));
  EXPECT_EQ(es[1].Offset, 33 + int64_t(a.size()));
  EXPECT_EQ(es[1].Length, int64_t(b.size()));
}

// The cap applies to the bytes read, before control bytes are dropped, and to each part
// separately. The iTXt value can therefore be longer than 4096: here it is 1 + 4096 + 1 + 1 + 2 +
// 4096 = 8197 bytes.
TEST_F(MetadataTest, TextsAreCutAt4096Bytes) {
  const std::string long_kw(5000, 'k'), long_text(6000, 'v');
  // The separator is found by walking the full 5000-byte keyword, so cutting the shown keyword
  // does not shift where the value starts.
  const auto es = Entries(kPNGSig + Chunk("tEXt", long_kw + "\0"s + "\x01" + long_text) +
                          Chunk("iTXt", "k\0\0\0"s + std::string(5000, 'l') + "\0"s + "t\0"s + long_text));
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].Keyword, std::string(4096, 'k'));
  EXPECT_EQ(es[0].Value, std::string(4095, 'v'));  // the 0x01 was looked at, then dropped
  EXPECT_EQ(es[1].Value, "[" + std::string(4096, 'l') + "/t] " + std::string(4096, 'v'));
}

TEST_F(MetadataTest, InflatedTextIsCheckedUpTo2MiB) {
  // A stream whose checksum is damaged inflates without error when its
  // output passes 2 MiB (the checksum is never reached), but not when it
  // ends before.
  auto damaged = [](size_t n) {
    std::string z = Zlib(std::string(n, 'a'));
    // The last byte belongs to the stream's checksum, so the compressed data before it still
    // inflates correctly and only the final check can fail.
    z.back() = static_cast<char>(z.back() ^ 1);
    return z;
  };
  const auto big = Entries(kPNGSig + Chunk("zTXt", "k\0\0"s + damaged(3u << 20)));
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(Show(big[0]), "zTXt|k|" + std::string(4096, 'a') + "|");
  // Exactly 2 MiB sits on the edge. The inflater's loop tests the produced count before it looks
  // at an error code, so reaching the cap counts as success whatever the last inflate call
  // returned.
  const auto exact = Entries(kPNGSig + Chunk("zTXt", "k\0\0"s + damaged(2u << 20)));
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].Note, "");
  // At 1 MiB the stream ends below the cap, the checksum is read, and the text already inflated is
  // discarded in favour of the note.
  const auto small = Entries(kPNGSig + Chunk("zTXt", "k\0\0"s + damaged(1u << 20)));
  ASSERT_EQ(small.size(), 1u);
  EXPECT_EQ(Show(small[0]), "zTXt|k||zlib fail (method=0): zlib: incorrect data check");
}

// The chunks of one file inflate at most 64 MiB of text between them: a
// chunk still inflating when that is spent fails to inflate, and the chunks
// before it read as they would alone.
TEST_F(MetadataTest, InflatedTextSharesOneBudgetPerFile) {
  // Builds n bytes that start with the chunk's number. The prefix ties each entry to its own
  // chunk, and because the rest is filler, text(i, 4096) equals the first 4096 bytes of any longer
  // text(i, n).
  auto text = [](int i, size_t n) {
    std::string t = "t" + std::to_string(i) + " ";
    return t + std::string(n - t.size(), 'a');
  };
  const std::string over = "inflated text of this file exceeds 64 MiB";
  std::string file = kPNGSig;
  const std::string two = Zlib(text(0, 2u << 20));
  // 31 texts of 2 MiB spend 62 MiB of the 64. Each stops exactly at the per-chunk cap and is
  // charged in full.
  for (int i = 0; i < 31; ++i) file += Chunk("zTXt", "k\0\0"s + (i == 0 ? two : Zlib(text(i, 2u << 20))));
  file += Chunk("zTXt", "k\0\0"s + Zlib(text(31, 3u << 19)));  // 1.5 MiB: ends within the budget
  file += Chunk("zTXt", "k\0\0"s + Zlib(text(32, 1u << 20)));  // 1 MiB: 0.5 MiB were left
  // The chunk before this one used up the last 0.5 MiB, and a failed chunk is charged for what it
  // produced. With nothing left, even five bytes of text fail. The method byte 2 marks this
  // entry's note apart from the previous one.
  file += Chunk("zTXt", "k\0\x02"s + Zlib("small"));
  // A failed iTXt shows its compressed bytes as the value, which is why only the note of this
  // entry is compared below.
  file += Chunk("iTXt", "T\0\x01\0\0\0"s + Zlib("deflated"));
  const auto es = Entries(file);
  // 31 + 1 + 1 + 1 + 1 chunks: spending the budget makes later chunks carry a note but does not
  // stop the walk or drop entries.
  ASSERT_EQ(es.size(), 35u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(es[size_t(i)].Value, text(i, 4096)) << i;
    EXPECT_EQ(es[size_t(i)].Note, "") << i;
  }
  EXPECT_EQ(Show(es[32]), "zTXt|k||zlib fail (method=0): " + over);
  EXPECT_EQ(Show(es[33]), "zTXt|k||zlib fail (method=2): " + over);
  EXPECT_EQ(es[34].Note, "zlib fail: " + over);
}

TEST_F(MetadataTest, AtMost65536Entries) {
  std::string file = kPNGSig;
  for (int i = 0; i < 65536 + 10; ++i) file += Chunk("tEXt", "k\0v"s);
  const auto es = Entries(file);
  ASSERT_EQ(es.size(), 65536u);
  // Each chunk has 3 data bytes and takes 15, so the last entry kept is number 65535 counting from
  // zero, at 8 + 65535 * 15 = 983033. This shows that the first entries are kept and the ten
  // surplus ones dropped.
  EXPECT_EQ(es.back().Offset, 8 + 65535 * 15);
}

// GIF building blocks.
const std::string kGIFHead = "GIF89a\x01\0\x01\0\0\0\0"s;  // no global colour table
// Cuts the data into blocks of at most 255 bytes, each behind its count byte, and closes the chain
// with a zero. 600 bytes become blocks of 255, 255 and 90, 604 bytes in all; empty data gives the
// closing zero alone.
std::string SubBlocks(const std::string& data) {
  std::string out;
  for (size_t i = 0; i < data.size(); i += 255) {
    const std::string part = data.substr(i, 255);
    out += static_cast<char>(part.size()) + part;
  }
  return out + "\0"s;
}
std::string Ext(uint8_t label, const std::string& data) { return "\x21"s + static_cast<char>(label) + SubBlocks(data); }
// An image: descriptor with a 4-entry local colour table, code size, data.
const std::string kImage = "\x2c\0\0\0\0\x01\0\x01\0\x81"s + std::string(12, '\0') + "\x02" + SubBlocks("\x44\x01") ;

// Covers both what each extension shows and how the scan gets past blocks that show nothing. Most
// rows place a comment next to the tested block, so a wrong step shows up as a missing or extra
// comment.
TEST_F(MetadataTest, GIFExtensions) {
  const std::string comment = Ext(0xFE, "a comment\x01"s);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // Flags 0x81 mean a table of 2 << 1 = 4 colours, 12 bytes, which the row fills with 'c'. An
  // application block shows its first 11 bytes as the keyword, trimmed of trailing zeros and
  // spaces mixed in any order; the loop data after NETSCAPE2.0 is all control bytes, so its value
  // is empty. Cutting the image at 22 bytes leaves its 10-byte descriptor and 12-byte table
  // complete and removes the code size byte.
  const std::vector<Case> cases = {
      {"comment", kGIFHead + comment + ";", {"Comment||a comment|"}},
      {"global colour table skipped", "GIF87a\x01\0\x01\0\x81\0\0"s + std::string(12, 'c') + comment, {"Comment||a comment|"}},
      {"long comment over sub-blocks", kGIFHead + Ext(0xFE, std::string(600, 'x')), {"Comment||" + std::string(600, 'x') + "|"}},
      {"plain text after its header", kGIFHead + Ext(0x01, std::string(12, '\x01') + "shown"), {"PlainText||shown|"}},
      {"plain text of 12 bytes", kGIFHead + Ext(0x01, "abcdefghijkl"), {"PlainText|||"}},
      {"netscape loop", kGIFHead + "\x21\xff\x0bNETSCAPE2.0\x03\x01\0\0\0"s, {"Application|NETSCAPE2.0||"}},
      {"identifier trimmed", kGIFHead + Ext(0xFF, "ABC  \0 \0\0\0\0data"s), {"Application|ABC|data|"}},
      {"short application data", kGIFHead + Ext(0xFF, "tiny"), {"Application||tiny|"}},
      {"graphic control gives nothing", kGIFHead + Ext(0xF9, "\x04\0\0\0"s) + comment, {"Comment||a comment|"}},
      {"images are stepped over", kGIFHead + kImage + comment + kImage + comment,
       {"Comment||a comment|", "Comment||a comment|"}},
      {"trailer ends the scan", kGIFHead + ";" + comment, {}},
      {"unknown byte ends the scan", kGIFHead + "\0"s + comment, {}},
      {"unterminated comment", kGIFHead + "\x21\xfe\x03" "abc"s, {}},
      {"sub-block past the end", kGIFHead + comment + "\x21\xfe\x09" "abc"s, {"Comment||a comment|"}},
      {"introducer as last byte", kGIFHead + comment + "\x21", {"Comment||a comment|"}},
      {"image cut in its descriptor", kGIFHead + comment + kImage.substr(0, 9), {"Comment||a comment|"}},
      {"image cut before its code size", kGIFHead + comment + kImage.substr(0, 22), {"Comment||a comment|"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShowAll(Entries(c.bytes)), c.want) << c.name;

  // The graphic control block takes 8 bytes (introducer, label, count, 4 data bytes, zero) after
  // the 13-byte header. It makes no entry, but the comment's offset must still account for it.
  const auto es = Entries(kGIFHead + Ext(0xF9, "\x04\0\0\0"s) + comment);
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].Offset, 13 + 8);
  EXPECT_EQ(es[0].Length, int64_t(comment.size()));
  EXPECT_EQ(es[0].Container, "gif");
}

TEST_F(MetadataTest, GIFChainsStopPast16MiB) {
  // The chain is cut once its data passes 16 MiB: the scan goes on right
  // after that block, inside the chain, where a zero byte ends it.
  const int64_t blocks = (16 << 20) / 255 + 1;
  std::string chain;
  chain.reserve(static_cast<size_t>(blocks) * 256 + 8);
  for (int64_t i = 0; i < blocks; ++i) chain += "\xff"s + std::string(255, 'z');
  // The large chain has no closing zero. The bytes right after its last block form a new comment,
  // so finding "q" proves that the scan resumed at exactly that position.
  const auto es = Entries(kGIFHead + "\x21\xfe"s + chain + "\x21\xfe\x01q\0"s);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].Value, std::string(4096, 'z'));
  // Introducer and label, then 256 bytes per block with its count. No closing zero is included,
  // since the chain was cut before one was read.
  EXPECT_EQ(es[0].Length, 2 + blocks * 256);
  EXPECT_EQ(es[1].Value, "q");
}

// Pins down the segment walk, the form of each kind of entry, and the EXIF header errors, which
// appear as notes on an entry rather than as a failed scan.
TEST_F(MetadataTest, JPEGSegments) {
  const std::string xmp_ns = "http://ns.adobe.com/xap/1.0/";
  const std::string app0 = Seg(0xE0, "JFIF\0\x01\x01\0\0\x01\0\x01\0\0"s);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // An APPn identifier is expected to end at its zero byte or be cut at 16 bytes; without a zero,
  // 10 bytes give no keyword while 20 give the first 16. The value states the payload size, not
  // the segment size. In the FF FF row the length 3 covers itself and one payload byte. In the
  // last row the length 9 asks for 7 payload bytes where 2 remain.
  const std::vector<Case> cases = {
      {"JFIF", kSOI + app0 + Seg(0xDA, "\x01\x02"), {"APP0|JFIF|14 bytes|"}},
      {"APP2 of 10 bytes without zero", kSOI + Seg(0xE2, "0123456789"), {"APP2||10 bytes|"}},
      {"APP2 of 20 bytes without zero", kSOI + Seg(0xE2, "0123456789abcdefghij"), {"APP2|0123456789abcdef|20 bytes|"}},
      {"zero at index 16", kSOI + Seg(0xEF, "0123456789abcdef\0x"s), {"APP15|0123456789abcdef|18 bytes|"}},
      {"identifier kept raw", kSOI + Seg(0xEE, "Ado\x01" "be\0"s), {"APP14|Ado\x01" "be|7 bytes|"}},
      {"COM", kSOI + Seg(0xFE, "hi\x01 there"), {"COM||hi there|"}},
      {"EXIF header too short", kSOI + Seg(0xE1, "Exif\0\0MM\0*"s), {"APP1/EXIF|||short TIFF header"}},
      {"EXIF byte order", kSOI + Seg(0xE1, "Exif\0\0XX\0*\0\0\0\x08"s), {"APP1/EXIF|||bad TIFF byte-order mark"}},
      {"EXIF magic", kSOI + Seg(0xE1, "Exif\0\0II\x2b\0\x08\0\0\0"s), {"APP1/EXIF|||bad TIFF magic"}},
      {"EXIF without entries", kSOI + Seg(0xE1, "Exif\0\0II\x2a\0\x08\0\0\0"s), {}},
      {"XMP", kSOI + Seg(0xE1, xmp_ns + "\0<x:xmpmeta>\x01</x:xmpmeta>"s), {"APP1/XMP|xmp|<x:xmpmeta></x:xmpmeta>|"}},
      {"XMP namespace alone", kSOI + Seg(0xE1, xmp_ns), {"APP1/XMP|xmp||"}},
      {"other APP1", kSOI + Seg(0xE1, "http://example.org/\0data"s), {"APP1|http://example.o|24 bytes|"}},
      {"Exif without its zero bytes", kSOI + Seg(0xE1, "Exif"), {"APP1||4 bytes|"}},
      {"other segments stepped over, restarts alone", kSOI + Seg(0xDB, "qt") + "\xff\xd0\xff\xd7"s + Seg(0xFE, "c"),
       {"COM||c|"}},
      {"nothing after start of scan", kSOI + Seg(0xDA, "x") + Seg(0xFE, "late"), {}},
      {"EOI does not end the walk", kSOI + Seg(0xFE, "one") + "\xff\xd9" + kSOI + Seg(0xFE, "two"),
       {"COM||one|", "COM||two|"}},
      {"FF FF is a segment with a length", kSOI + "\xff\xff\0\x03x"s + Seg(0xFE, "c"), {"COM||c|"}},
      {"a byte other than FF ends", kSOI + Seg(0xFE, "a") + "\x00\xfe\0\x03x"s, {"COM||a|"}},
      {"length below 2 ends", kSOI + Seg(0xFE, "a") + "\xff\xfe\0\x01xx"s, {"COM||a|"}},
      {"segment past the end", kSOI + Seg(0xFE, "a") + "\xff\xfe\0\x09xx"s, {"COM||a|"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShowAll(Entries(c.bytes)), c.want) << c.name;

  // The JFIF payload has 14 bytes, so its segment takes 2 + 2 + 14 = 18 from offset 2, and the
  // comment follows at 20.
  const auto es = Entries(kSOI + app0 + Seg(0xFE, "c"));
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].Offset, 2);
  EXPECT_EQ(es[0].Length, 18);
  EXPECT_EQ(es[1].Offset, 20);
  EXPECT_EQ(es[1].Length, 5);
  EXPECT_EQ(es[1].Container, "jpeg");
}

// A TIFF block in either byte order, laid out by hand: directories are
// written where the test says, and values that do not fit a field go to
// the end.
class TiffMaker {
 public:
  // Byte-order mark, the number 42 and the offset of the first directory make 8 bytes. That offset
  // is fixed at 8, so the first call to Dir must write IFD0.
  explicit TiffMaker(bool big) : big_(big) { data_ = (big ? "MM"s : "II"s) + U16(42) + U32(8); }
  std::string U16(uint32_t v) const { return big_ ? BE16(v) : LE16(v); }
  std::string U32(uint32_t v) const { return big_ ? BE32(v) : LE32(v); }
  // The count is independent of the value's size, which lets a test declare more values than it
  // supplies.
  struct Field {
    uint16_t tag, type;
    uint32_t count;
    std::string value;  // raw value bytes, placed in the field or out of line
  };
  // A directory at the current end; out-of-line values follow it.
  uint32_t Dir(const std::vector<Field>& fs, uint32_t next = 0) {
    const auto at = static_cast<uint32_t>(data_.size());
    std::string extra;
    // The first byte after the directory: a 2-byte entry count, 12 bytes per entry and the 4-byte
    // link to the next directory. A single entry at offset 8 puts its long value at 8 + 2 + 12 + 4
    // = 26.
    const auto extra_at = static_cast<uint32_t>(at + 2 + 12 * fs.size() + 4);
    data_ += U16(static_cast<uint32_t>(fs.size()));
    for (const Field& f : fs) {
      data_ += U16(f.tag) + U16(f.type) + U32(f.count);
      // TIFF keeps values of up to four bytes inside the entry itself, at the front of the field
      // in both byte orders, so the padding goes after the value. Longer ones are replaced by
      // their offset from the start of data_.
      if (f.value.size() <= 4) {
        data_ += f.value + std::string(4 - f.value.size(), '\0');
      } else {
        data_ += U32(extra_at + static_cast<uint32_t>(extra.size()));
        extra += f.value;
      }
    }
    data_ += U32(next) + extra;
    // Callers keep this offset because a directory often has to point at one written later; they
    // write a zero first and patch the link once the target's position is known.
    return at;
  }
  // Overwrites the 32-bit number at off.
  void Patch(uint32_t off, uint32_t v) { data_.replace(off, 4, U32(v)); }
  // Wraps the block in the Exif prefix and an APP1 segment. Offsets inside the block count from
  // its byte-order mark, so the prefix does not disturb them.
  std::string App1() const { return Seg(0xE1, "Exif\0\0"s + data_); }
  const std::string& data() const { return data_; }

 private:
  bool big_;
  std::string data_;
};

// Runs the same table in both byte orders with identical expected texts, so a value read in the
// wrong order fails in one of the two passes.
TEST_F(MetadataTest, EXIFValueForms) {
  for (const bool big : {false, true}) {
    TiffMaker t(big);
    auto shorts = [&](std::initializer_list<uint32_t> vs) {
      std::string s;
      for (uint32_t v : vs) s += t.U16(v);
      return s;
    };
    auto longs = [&](std::initializer_list<uint32_t> vs) {
      std::string s;
      for (uint32_t v : vs) s += t.U32(v);
      return s;
    };
    std::string bytes40;
    for (int i = 0; i < 40; ++i) bytes40 += static_cast<char>(i);
    const std::string hex32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    struct Row {
      TiffMaker::Field f;
      std::string want;
    };
    // The limits differ by type: 32 bytes in hex, 8 shorts, 6 longs, 4 rationals. Shorts and
    // unsigned longs end in an ellipsis when cut, while signed longs and rationals stop without
    // one. A zero denominator is printed as it stands, a count of zero gives an empty value, and
    // types 6 and 12 are named by number and count.
    const std::vector<Row> rows = {
        {{0x0100, 1, 3, "\x01\xab\x03"s}, "01ab03"},
        {{0x0101, 7, 32, bytes40.substr(0, 32)}, hex32},
        {{0x0102, 7, 40, bytes40}, hex32 + "\u2026 (40 bytes)"},
        {{0x010F, 2, 7, "Canon\0\0"s}, "Canon"},
        {{0x0110, 2, 6, "a\x01" "b\0c\0"s}, "abc"},
        {{0x0112, 3, 2, shorts({7, 65535})}, "7, 65535"},
        {{0x0115, 3, 10, shorts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}, "1, 2, 3, 4, 5, 6, 7, 8, \u2026"},
        {{0x0116, 3, 8, shorts({1, 2, 3, 4, 5, 6, 7, 8})}, "1, 2, 3, 4, 5, 6, 7, 8"},
        {{0x0117, 4, 7, longs({1, 2, 3, 4, 5, 6, 4294967295u})}, "1, 2, 3, 4, 5, 6, \u2026"},
        {{0x0111, 4, 1, longs({4294967295u})}, "4294967295"},
        {{0x9201, 9, 10, longs({0xFFFFFFFFu, 2, 3, 4, 5, 6, 7, 8, 9, 10})}, "-1, 2, 3, 4, 5, 6"},
        {{0x011A, 5, 1, longs({1, 0})}, "1/0"},
        {{0x011B, 5, 5, longs({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}, "1/2, 3/4, 5/6, 7/8"},
        {{0x9204, 10, 1, longs({0xFFFFFFFFu, 3})}, "-1/3"},
        {{0x0128, 6, 1, "\x01"s}, "type=6 count=1"},
        {{0x0131, 12, 3, ""}, "type=12 count=3"},
        {{0x0132, 3, 0, ""}, ""},
        {{0x927C, 7, 50, std::string(50, 'm')}, "50 bytes (vendor-specific, not decoded)"},
        {{0x0002, 2, 2, "x\0"s}, "x"},
        {{0xBEEF, 2, 2, "y\0"s}, "y"},
    };
    std::vector<TiffMaker::Field> fields;
    for (const Row& r : rows) fields.push_back(r.f);
    // A value pointing past the data.
    fields.push_back({0x013B, 4, 100, longs({1, 2})});
    t.Dir(fields);
    const std::string file = kSOI + t.App1();
    const auto es = Entries(file);
    ASSERT_EQ(es.size(), rows.size() + 1) << big;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(es[i].Kind, "IFD0");
      EXPECT_EQ(es[i].Value, rows[i].want) << big << " row " << i;
      // Every EXIF entry reports the position and size of the whole APP1 segment, not of its own
      // field in the directory.
      EXPECT_EQ(es[i].Offset, 2);
      EXPECT_EQ(es[i].Length, int64_t(file.size()) - 2);
    }
    // Tag numbers are named per directory: 0x0002 has no name in IFD0, though the GPS directory in
    // the next test shows it as GPSLatitude.
    EXPECT_EQ(es[rows.size() - 2].Keyword, "tag 0x0002");
    EXPECT_EQ(es[rows.size() - 1].Keyword, "tag 0xbeef");
    EXPECT_EQ(es[3].Keyword, "Make");
    EXPECT_EQ(es.back().Keyword, "Artist");
    // The 8 bytes of the two LONGs are there, but not the 400 the count asks.
    EXPECT_EQ(es.back().Value, "type=4 count=100 (oob)");
  }
}

// Links five directories together and checks the order in which they are listed, the names used in
// each, and which pointers are followed.
TEST_F(MetadataTest, EXIFDirectories) {
  TiffMaker t(true);
  // IFD0 at 8 with two pointers; IFD1, Exif, GPS and Interop follow.
  const uint32_t ifd0 = t.Dir({{0x010F, 2, 4, "Cam\0"s}, {0x8769, 4, 1, t.U32(0)}, {0x8825, 4, 1, t.U32(0)},
                               {0x0110, 2, 2, "M\0"s}});
  // In IFD1 the Exif pointer is expected as a plain value. 1234 lies outside the block, and
  // nothing is read from there.
  const uint32_t ifd1 = t.Dir({{0x0103, 3, 1, t.U16(6)}, {0x8769, 4, 1, t.U32(1234)}});
  const uint32_t exif = t.Dir({{0x9003, 2, 3, "D\0\0"s}, {0xA005, 4, 1, t.U32(0)}});
  const uint32_t gps = t.Dir({{0x0002, 5, 1, t.U32(48) + t.U32(1)}, {0x0040, 3, 1, t.U16(1)},
                              {0x8769, 4, 1, t.U32(9)}});
  const uint32_t interop = t.Dir({{0x0001, 2, 4, "R98\0"s}, {0x8825, 4, 1, t.U32(7)}});
  ASSERT_EQ(ifd0, 8u);
  // 2 skips the entry count, 12 each earlier entry, and 8 the tag, type and count before the value
  // field. For entry 1 of the directory at 8 that is 8 + 2 + 12 + 8 = 30.
  t.Patch(ifd0 + 2 + 12 * 1 + 8, exif);
  t.Patch(ifd0 + 2 + 12 * 2 + 8, gps);
  // The link to the next directory stands after all four entries, at 8 + 2 + 48 = 58.
  t.Patch(ifd0 + 2 + 12 * 4, ifd1);
  t.Patch(exif + 2 + 12 * 1 + 8, interop);
  const auto es = Entries(kSOI + Seg(0xE0, "JFIF\0x"s) + t.App1() + Seg(0xFE, "after"));
  // Followed pointers of IFD0 and the Exif directory do not appear as entries, and the directories
  // come out as IFD0, IFD1, Exif, GPS, Interop before the walk goes on to the next segment.
  EXPECT_EQ(ShowAll(es), (std::vector<std::string>{
                             "APP0|JFIF|6 bytes|",
                             "IFD0|Make|Cam|",
                             "IFD0|Model|M|",
                             "IFD1|Compression|6|",
                             "IFD1|ExifIFDPointer|1234|",
                             "ExifIFD|DateTimeOriginal|D|",
                             "GPSIFD|GPSLatitude|48/1|",
                             "GPSIFD|GPS tag 0x0040|1|",
                             "GPSIFD|GPS tag 0x8769|9|",
                             "InteropIFD|tag 0x0001|R98|",
                             "InteropIFD|GPSIFDPointer|7|",
                             "COM||after|",
                         }));
}

TEST_F(MetadataTest, EXIFPointersOfTheExifDirectoryWin) {
  // IFD0 points at one GPS and one Interop directory, the Exif directory at
  // others: the Exif directory's pointers are the ones followed.
  TiffMaker t(false);
  const uint32_t ifd0 = t.Dir({{0x8769, 4, 1, t.U32(0)}, {0x8825, 4, 1, t.U32(0)}, {0xA005, 4, 1, t.U32(0)}});
  const uint32_t exif = t.Dir({{0x8825, 4, 1, t.U32(0)}, {0xA005, 4, 1, t.U32(0)}});
  // Upper case marks the GPS targets and lower case the Interop ones; "a" is reached from IFD0 and
  // "b" from the Exif directory. The letters in the output thus tell which pointer was followed.
  const uint32_t gps_a = t.Dir({{0x0001, 2, 2, "A\0"s}});
  const uint32_t gps_b = t.Dir({{0x0001, 2, 2, "B\0"s}});
  const uint32_t interop_a = t.Dir({{0x0001, 2, 2, "a\0"s}});
  const uint32_t interop_b = t.Dir({{0x0001, 2, 2, "b\0"s}});
  t.Patch(ifd0 + 2 + 8, exif);
  t.Patch(ifd0 + 2 + 12 + 8, gps_a);
  t.Patch(ifd0 + 2 + 24 + 8, interop_a);
  t.Patch(exif + 2 + 8, gps_b);
  t.Patch(exif + 2 + 12 + 8, interop_b);
  EXPECT_EQ(ShowAll(Entries(kSOI + t.App1())),
            (std::vector<std::string>{"GPSIFD|GPSLatitudeRef|B|", "InteropIFD|tag 0x0001|b|"}));
}

TEST_F(MetadataTest, EXIFLimitsAndLoops) {
  // A count of 1000 with 600 entries present: 512 entries.
  {
    TiffMaker t(false);
    // The repeated tag is deliberate input: duplicates are listed one by one, so the number of
    // results equals the number of entries read. Each value fits in its field, which keeps the
    // directory contiguous.
    std::vector<TiffMaker::Field> fs(600, TiffMaker::Field{0x010F, 2, 2, "a\0"s});
    t.Dir(fs);
    std::string tiff = t.data();
    // Overwrites the entry count at the start of IFD0 without adding entries, so the directory
    // claims more than the data holds.
    tiff.replace(8, 2, t.U16(1000));
    const auto es = Entries(kSOI + Seg(0xE1, "Exif\0\0"s + tiff));
    EXPECT_EQ(es.size(), 512u);
  }
  // The next directory's offset stands after all the declared entries, not
  // after the 512 that are read.
  {
    TiffMaker t(true);
    std::vector<TiffMaker::Field> fs(600, TiffMaker::Field{0x010F, 2, 2, "a\0"s});
    const uint32_t ifd0 = t.Dir(fs);
    const uint32_t ifd1 = t.Dir({{0x0103, 3, 1, t.U16(6)}});
    // The link sits at 8 + 2 + 7200 = 7210. Looking for it after 512 entries would land inside
    // entry 512 and miss IFD1.
    t.Patch(ifd0 + 2 + 12 * 600, ifd1);
    const auto es = Entries(kSOI + t.App1());
    ASSERT_EQ(es.size(), 513u);
    EXPECT_EQ(Show(es.back()), "IFD1|Compression|6|");
  }
  // Directories that point back at themselves or each other are each read
  // once; the next-directory chain is not followed past IFD1.
  {
    TiffMaker t(false);
    // One directory at 8 plays every role: its own successor, the Exif directory and the GPS
    // directory. The output shows it four times under different names, with its pointers shown as
    // values under IFD1 and GPS but not under IFD0 or Exif.
    t.Dir({{0x010F, 2, 2, "a\0"s}, {0x8769, 4, 1, t.U32(8)}, {0x8825, 4, 1, t.U32(8)}}, 8);
    const auto es = Entries(kSOI + t.App1());
    EXPECT_EQ(ShowAll(es), (std::vector<std::string>{"IFD0|Make|a|", "IFD1|Make|a|", "IFD1|ExifIFDPointer|8|",
                                                     "IFD1|GPSIFDPointer|8|", "ExifIFD|Make|a|", "GPSIFD|GPS tag 0x010f|a|",
                                                     "GPSIFD|GPS tag 0x8769|8|", "GPSIFD|GPS tag 0x8825|8|"}));
  }
  // Directory and value offsets outside the data, and a cut entry.
  {
    TiffMaker t(false);
    t.Dir({{0x010F, 2, 2, "a\0"s}, {0x8769, 4, 1, t.U32(0xFFFFFFF0u)}, {0x0110, 2, 8, "12345678"}},
          0xFFFFFFFFu);
    std::string tiff = t.data();
    // Keeps 45 bytes, one short of the end of the third entry, so Model is not listed. The Exif
    // pointer in the second entry is complete but aims past the data and adds nothing, leaving
    // Make as the one result.
    const auto es = Entries(kSOI + Seg(0xE1, "Exif\0\0"s + tiff.substr(0, 8 + 2 + 12 * 3 - 1)));
    EXPECT_EQ(ShowAll(es), (std::vector<std::string>{"IFD0|Make|a|"}));
  }
}

}  // namespace
}  // namespace quillmora::stego
