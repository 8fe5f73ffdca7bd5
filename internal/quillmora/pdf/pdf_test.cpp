/*
 * Checks the PDF reader on small files built in memory and on files that qpdf writes and
 * describes. Tests built on PDFTest write bytes to a temporary directory, open them as a Document
 * and compare the PDFReport that Parse returns, while the cross-reference, object-stream and
 * surface tests call ParseXRef, DecodeObjStm and Surface directly. Many expected offsets rest on
 * the header line "%PDF-1.4" and its newline taking nine bytes, so that what follows starts at 9.
 * In QpdfTest, make must run before checkAgainstQpdf, which asks qpdf about the file that make
 * left in path_, using the options in readArgs_.
 */
#include "quillmora/pdf/pdf.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "quillmora/kit/text.h"
#include "quillmora/pdf/surface.h"
#include "quillmora/pdf/xref.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::pdf {
namespace {

// A small PDF with a correct classical table, objects numbered from 1.
std::string makePDF(const std::vector<std::string>& bodies, std::string_view version = "1.4") {
  std::string out = "%PDF-" + std::string(version) + "\n";
  std::vector<size_t> offs;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The offset is taken before the object's text is appended, so it points at the first digit of
    // the header. The first object gets 9, the length of the header line with a three-character
    // version.
    offs.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  // This is the offset of the "xref" keyword, which startxref must repeat. It has to be read
  // before the table is appended.
  const size_t x = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (size_t o : offs) {
    // A classical entry is exactly 20 bytes: ten digits, a space, five digits, a space, the
    // letter, then a space and a newline. Dropping the space before the newline would break that
    // fixed width.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(x) + "\n%%EOF\n";
  return out;
}

// Body i becomes object i + 1, and the references inside the bodies rely on that order. Four
// bodies give a table of five entries, because entry 0 is the free one.
const std::vector<std::string> kSmall = {
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>",
    "<< /Length 8 >>\nstream\nBT ET q\nendstream",
};

class PDFTest : public ::testing::Test {
 protected:
  // Every call writes the same f.pdf, so a later call replaces the earlier file. The document is
  // local and gone on return while the tests go on reading the report, so the report must not
  // depend on it.
  kit::Result<PDFReport> parse(std::string_view bytes) {
    auto doc = document::Document::Open(dir_.Write("f.pdf", bytes));
    if (!doc) return kit::Fail(doc.error());
    return Parse(**doc);
  }
  // A failed parse is recorded but does not end the test; the caller then gets an empty report.
  // That is why tests assert the number of objects or entries before they index into them.
  PDFReport parseOk(std::string_view bytes) {
    auto r = parse(bytes);
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : PDFReport{};
  }
  testkit::TempDir dir_;
};

TEST_F(PDFTest, HeaderAndSize) {
  struct Case {
    std::string bytes;
    std::string want;  // error, or "version=<v>"
  };
  // The header must start at byte 0, in capitals, with its dash; a byte order mark or a leading
  // space is refused. The version is whatever follows, up to three bytes, so "%PDF-" gives an
  // empty version and "%PDF-2.0 rest" gives "2.0".
  const Case cases[] = {
      {"", "not a PDF header"},
      {"%PDF", "not a PDF header"},
      {"\xEF\xBB\xBF%PDF-1.7\n", "not a PDF header"},
      {" %PDF-1.7\n", "not a PDF header"},
      {"%pdf-1.7\n", "not a PDF header"},
      {"%PDF-", "version="},
      {"%PDF-1", "version=1"},
      {"%PDF-1.", "version=1."},
      {"%PDF-1.7", "version=1.7"},
      {"%PDF-2.0 rest", "version=2.0"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes);
    EXPECT_EQ(r ? "version=" + r->Version : r.error().message(), c.want) << c.bytes;
    if (r) {
      EXPECT_EQ(r->Size, static_cast<int64_t>(c.bytes.size()));
      // A file without cross-reference data still parses: the lack shows up as a note in the
      // report and not as an error.
      EXPECT_EQ(r->XRefNote, "no startxref");
    }
  }
  // Exactly the cap is read; one byte more is refused.
  const std::string big = dir_.WriteZeros("big.pdf", kMaxDocumentBytes + 1);
  { std::FILE* f = std::fopen(big.c_str(), "r+b"); std::fputs("%PDF-1.4", f); std::fclose(f); }
  auto doc = document::Document::Open(big);
  ASSERT_TRUE(doc);
  auto r = Parse(**doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pdf parse skipped: file > 128 MiB");
  // Cutting one byte off the same file lands exactly on the cap and leaves the header in place.
  // The file is then opened again, since the first document was opened over the longer one.
  std::filesystem::resize_file(big, kMaxDocumentBytes);
  doc = document::Document::Open(big);
  ASSERT_TRUE(doc);
  r = Parse(**doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Size, kMaxDocumentBytes);
}

TEST_F(PDFTest, ObjectScan) {
  struct Case {
    std::string name, body;
    bool hasStream;
    // The expected start is relative to the keyword: "stream" is 6 bytes, so a CR LF after it
    // gives 8 and a single LF or CR gives 7.
    int64_t streamSkip;  // streamOff - offset of "stream", when it has one
    int64_t streamLen;
    std::string dict;
    std::vector<std::string> filters;
  };
  // At most two line-end bytes are trimmed from the end of the data, enough for a CR LF. In "two
  // kept", the six bytes of ABC and three newlines come out as 4, so one newline stays. Filter
  // names are split at white space, which is why the glued pair is one name.
  const Case cases[] = {
      {"crlf", "<< /Length 3 >>stream\r\nABC\r\nendstream", true, 8, 3, "<< /Length 3 >>", {}},
      {"lf", "<<>>stream\nABC\nendstream", true, 7, 3, "<<>>", {}},
      {"cr", "<<>>stream\rABC\rendstream", true, 7, 3, "<<>>", {}},
      {"two kept", "<<>>stream\nABC\n\n\nendstream", true, 7, 4, "<<>>", {}},
      {"array", "<< /Filter [/FlateDecode /ASCII85Decode] >>", false, 0, 0,
       "<< /Filter [/FlateDecode /ASCII85Decode] >>", {"FlateDecode", "ASCII85Decode"}},
      {"glued", "<< /Filter [/FlateDecode/ASCII85Decode] >>", false, 0, 0,
       "<< /Filter [/FlateDecode/ASCII85Decode] >>", {"FlateDecode/ASCII85Decode"}},
      {"single", "<< /Filter /FlateDecode >>", false, 0, 0, "<< /Filter /FlateDecode >>", {"FlateDecode"}},
      {"empty name dropped", "<< /Filter [/AHx /] >>", false, 0, 0, "<< /Filter [/AHx /] >>", {"AHx"}},
      // "stream" inside "endstream" is taken as the keyword.
      {"endstream only", "<< /X 1 >> endstream", true, 7, -10, "<< /X 1 >> end", {}},
  };
  for (const auto& c : cases) {
    const std::string file = "%PDF-1.4\n1 0 obj\n" + c.body + "\nendobj\n";
    const PDFReport r = parseOk(file);
    ASSERT_EQ(r.Objects.size(), 1u) << c.name;
    const Object& o = r.Objects[0];
    EXPECT_EQ(o.Offset, 9) << c.name;
    EXPECT_EQ(o.Dict, c.dict) << c.name;
    EXPECT_EQ(o.HasStream, c.hasStream) << c.name;
    EXPECT_EQ(o.Filters, c.filters) << c.name;
    EXPECT_EQ(o.Source, "direct");
    if (c.hasStream) {
      const auto kw = static_cast<int64_t>(file.find("stream"));
      // For "endstream only", the keyword found at kw lies inside "endstream", and the newline
      // after it puts the data at kw + 7. The end is where "endstream" begins, kw - 3, so the
      // length is (kw - 3) - (kw + 7) = -10. Code that uses StreamLen must expect negative values.
      EXPECT_EQ(o.StreamOff, kw + c.streamSkip) << c.name;
      EXPECT_EQ(o.StreamLen, c.streamLen) << c.name;
    }
  }
  // No "endobj", or "stream" without "endstream": no object.
  EXPECT_TRUE(parseOk("%PDF-1.4\n1 0 obj << >>\n").Objects.empty());
  EXPECT_TRUE(parseOk("%PDF-1.4\n1 0 obj << >> stream\nAB\nendobj\n").Objects.empty());
  // Huge numbers saturate.
  const PDFReport big = parseOk("%PDF-1.4\n99999999999999999999 3 obj 1 endobj");
  ASSERT_EQ(big.Objects.size(), 1u);
  EXPECT_EQ(big.Objects[0].Num, INT64_MAX);
  EXPECT_EQ(big.Objects[0].Gen, 3);
}

TEST_F(PDFTest, RepeatedHeaders) {
  // Keyword positions are found once, so many objects cost one pass each.
  std::string file = "%PDF-1.4\n";
  for (int i = 0; i < 200000; ++i) file += std::to_string(i) + " 0 obj <</A 1>> endobj\n";
  const PDFReport many = parseOk(file);
  ASSERT_EQ(many.Objects.size(), 200000u);
  EXPECT_EQ(many.Objects.back().Num, 199999);
  EXPECT_EQ(many.Objects.back().Dict, "<</A 1>>");

  // Headers before one far "endobj": each object's text runs to it, so the
  // dictionary-text budget stops the scan, keeping what was found.
  file = "%PDF-1.4\n";
  // Each header is 8 bytes, so the first object's text is about 1.6 MB and each later one is 8
  // bytes shorter. Kept in full, the 200000 texts would come to some 160 GB, which is what the
  // budget prevents.
  for (int i = 0; i < 200000; ++i) file += "1 0 obj ";
  file += "stream\nX\nendstream endobj";
  const PDFReport r = parseOk(file);
  ASSERT_GT(r.Objects.size(), 100u);
  ASSERT_LT(r.Objects.size(), 200000u);
  int64_t dictBytes = 0;
  for (const auto& o : r.Objects) dictBytes += static_cast<int64_t>(o.Dict.size());
  EXPECT_LE(dictBytes, kMaxDictBytes);
  EXPECT_EQ(r.Objects[0].StreamLen, 1);
  // Both headers reach the same "stream" keyword, so they share one data offset. The second
  // dictionary is the first without its leading 8-byte header.
  EXPECT_EQ(r.Objects[0].StreamOff, r.Objects[1].StreamOff);
  EXPECT_EQ(r.Objects[1].Dict, r.Objects[0].Dict.substr(8));
}

// Two headers before one object stream: its objects are listed under each
// container, the outer one and the real one, from one decode.
TEST_F(PDFTest, ObjectStreamUnderTwoHeaders) {
  // "10 0 11 5 " is 10 bytes, which is /First. Object 11 starts at 10 + 5 = 15, the space after
  // "<<a>>", and the text comes out as "[1 2]" because white space around it is trimmed.
  const std::string body = "10 0 11 5 <<a>> [1 2]";
  const std::string file = "%PDF-1.5\n4 0 obj 5 0 obj << /Type /ObjStm /N 2 /First 10 /Length " +
                           std::to_string(body.size()) + " >>\nstream\n" + body + "\nendstream\nendobj\n";
  const PDFReport r = parseOk(file);
  const int64_t streamOff = static_cast<int64_t>(file.find("10 0 11"));
  std::vector<std::tuple<std::string_view, int64_t, int64_t, std::string>> got;
  for (const auto& o : r.Objects) {
    got.emplace_back(o.Source, o.Num, o.Container, o.Source == "objstm" ? o.Dict : "");
    if (o.Source == "objstm") {
      // An object from a stream has no place of its own in the file, so its Offset is where the
      // container's raw stream data begins.
      EXPECT_EQ(o.Offset, streamOff);
    }
  }
  using Row = std::tuple<std::string_view, int64_t, int64_t, std::string>;
  EXPECT_EQ(got, (std::vector<Row>{{"direct", 4, 0, ""},
                                   {"direct", 5, 0, ""},
                                   {"objstm", 10, 4, "<<a>>"},
                                   {"objstm", 11, 4, "[1 2]"},
                                   {"objstm", 10, 5, "<<a>>"},
                                   {"objstm", 11, 5, "[1 2]"}}));

  // Thousands of headers before one stream of 600 objects would list more
  // than the object cap: the listing stops there.
  std::string many = "%PDF-1.5\n";
  // 2000 containers times 600 objects is 1200000 listings, plus the 2000 direct objects. The test
  // needs this to stay above kMaxObjects, so raising the cap means raising these counts too.
  for (int i = 0; i < 2000; ++i) many += std::to_string(i + 100) + " 0 obj ";
  std::string head, objs;
  for (int i = 0; i < 600; ++i) {
    head += std::to_string(i + 10000) + " " + std::to_string(objs.size()) + " ";
    objs += "<<x>> ";
  }
  const std::string stream = head + objs;
  many += "<< /Type /ObjStm /N 600 /First " + std::to_string(head.size()) + " >>\nstream\n" + stream +
          "\nendstream\nendobj\n";
  const PDFReport big = parseOk(many);
  size_t fromStreams = 0;
  for (const auto& o : big.Objects) fromStreams += o.Source == "objstm";
  EXPECT_EQ(big.Objects.size(), static_cast<size_t>(kMaxObjects));
  EXPECT_GT(fromStreams, 1000000u);
  // The last object kept has its full text, so the cap falls between objects and does not cut one
  // short.
  EXPECT_EQ(big.Objects.back().Dict, "<<x>>");
}

TEST_F(PDFTest, TrailerEncryptAndLinearised) {
  std::string file = makePDF(kSmall);
  PDFReport r = parseOk(file);
  const size_t t = file.rfind("trailer");
  // The trailer text runs from the last "trailer" keyword up to, but not including, "startxref".
  // Without a "startxref" after it the text is empty, as the bare trailer further down shows.
  EXPECT_EQ(r.Trailer, file.substr(t, file.find("startxref", t) - t));
  EXPECT_FALSE(r.Encrypted);
  EXPECT_FALSE(r.Linearised);
  EXPECT_EQ(r.XRefMode, "table");
  EXPECT_EQ(r.XRefNote, "");
  ASSERT_EQ(r.XRef.size(), 5u);
  EXPECT_EQ(r.XRef[0].Type, 0);
  EXPECT_EQ(r.XRef[0].Gen, 65535);
  EXPECT_EQ(r.XRef[1].Offset, 9);
  EXPECT_EQ(parseOk("%PDF-1.4\ntrailer << >>\n").Trailer, "");
  // "/Encrypt" counts anywhere, stream data included.
  EXPECT_TRUE(parseOk("%PDF-1.4\n1 0 obj <<>> stream\n/Encrypt\nendstream endobj").Encrypted);

  // The whole word "/Linearized", 11 bytes, must lie within the first 4096 bytes. After 4090 bytes
  // it would end at 4101 and is not seen; after 4085 it ends exactly at 4096 and is.
  std::string lin(4090, ' ');
  lin.replace(0, 9, "%PDF-1.4\n");
  EXPECT_FALSE(parseOk(lin + "/Linearized").Linearised);
  lin.resize(4085);
  EXPECT_TRUE(parseOk(lin + "/Linearized").Linearised);
}

TEST(XRefTest, Chain) {
  struct Case {
    std::string name, data;
    std::string mode, error;
    size_t entries;
  };
  const std::string table = "xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \n";
  // An offset equal to the file's length is already bad: "startxref 21" follows nine header bytes
  // and ends at 21. In "loop", /Prev leads back to the table just read, and the walk ends without
  // an error or doubled entries. An offset that holds no table is tried as a stream, which is why
  // a /Prev past the end reports a stream error and the mode "hybrid".
  const Case cases[] = {
      {"no startxref", "%PDF-1.4\n", "", "no startxref", 0},
      {"zero", "%PDF-1.4\nstartxref\n0\n", "", "bad startxref offset 0", 0},
      {"negative", "%PDF-1.4\nstartxref\n-5\n", "", "bad startxref offset -5", 0},
      {"at end", "%PDF-1.4\nstartxref 21", "", "bad startxref offset 21", 0},
      {"loop", "%PDF-1.4\n" + table + "trailer << /Prev 9 >>\nstartxref\n9\n", "table", "", 2},
      {"prev past end", "%PDF-1.4\n" + table + "trailer << /Prev 9999 >>\nstartxref\n9\n", "hybrid",
       "xref stream: bad offset", 2},
      {"no newline", "%PDF-1.4\nxref 0 1\rstartxref\r9\r", "table", "xref: no newline after keyword", 0},
      {"truncated", "%PDF-1.4\nxref\n0 3\n0000000000 65535 f \nstartxref 9", "table",
       "xref: truncated subsection", 1},
      {"blank line", "%PDF-1.4\nxref\n\n0 1\n0000000000 65535 f \ntrailer\nstartxref\n9\n", "table", "", 0},
  };
  for (const auto& c : cases) {
    const XRefWalk w = ParseXRef(c.data);
    EXPECT_EQ(w.Mode, c.mode) << c.name;
    EXPECT_EQ(w.Error, c.error) << c.name;
    // Entries are counted for failing walks too, because what was read before the error is kept:
    // the truncated subsection promises 3 entries and still yields 1.
    EXPECT_EQ(w.Entries.size(), c.entries) << c.name;
  }
}

// A cross-reference stream object at offset 9 with the given dictionary
// entries and raw data.
std::string xrefStreamFile(std::string_view dict, std::string_view data) {
  std::string f = "%PDF-1.4\n1 0 obj\n<< /Type /XRef " + std::string(dict) + " >>\nstream\n" +
                  std::string(data) + "\nendstream\nendobj\nstartxref\n9\n%%EOF\n";
  return f;
}

TEST(XRefTest, Streams) {
  // The length is given because the literal holds zero bytes. With /W [1 2 1] it splits into
  // 4-byte entries: 0 0 0 is a free entry, 1 9 0 is an object at offset 9 with generation 0, and 2
  // 5 3 is index 3 in object stream 5.
  const std::string twelve("\x00\x00\x00\x00\x01\x00\x09\x00\x02\x00\x05\x03", 12);
  struct Case {
    std::string name, dict, data, error;
    std::vector<std::vector<int64_t>> want;  // type, num, gen, offset, objstm, index
  };
  // Ten bytes give two entries, and the partial third is dropped without an error. A type width of
  // 0 means type 1. With /Index [4 1 4 1] object 4 comes up twice and the first entry stays. A
  // negative pair is an error only when it is reached, so the entry before it is kept.
  const Case cases[] = {
      {"three", "/W [1 2 1] /Size 3", twelve, "", {{0, 0, 0, 0, 0, 0}, {1, 1, 0, 9, 0, 0}, {2, 2, 0, 0, 5, 3}}},
      {"short data", "/W [1 2 1] /Size 3", twelve.substr(0, 10), "", {{0, 0, 0, 0, 0, 0}, {1, 1, 0, 9, 0, 0}}},
      {"no type field", "/W [0 2 1] /Size 2", std::string("\x00\x07\x01\x00\x08\x00", 6), "",
       {{1, 0, 1, 7, 0, 0}, {1, 1, 0, 8, 0, 0}}},
      {"index pairs", "/W [1 2 1] /Index [4 1 4 1]", twelve.substr(4), "", {{1, 4, 0, 9, 0, 0}}},
      {"hex filter", "/W [1 2 1] /Size 1 /Filter /ASCIIHexDecode", "01000900>", "", {{1, 0, 0, 9, 0, 0}}},
      {"width 9", "/W [1 9 1] /Size 1", twelve, "xref stream: invalid field width 9", {}},
      {"two widths", "/W [1 2] /Size 1", twelve, "xref stream: bad /W array [1 2]", {}},
      {"no widths", "/Size 1", twelve, "xref stream: bad /W array []", {}},
      {"zero widths", "/W [0 0 0] /Size 1", twelve, "xref stream: zero-length entries", {}},
      {"negative size", "/W [1 2 1] /Size -1", twelve, "xref stream: negative /Size", {}},
      {"odd index", "/W [1 2 1] /Index [0 1 2]", twelve, "xref stream: /Index must contain start/count pairs", {}},
      {"negative index", "/W [1 2 1] /Index [0 1 -2 1]", twelve, "xref stream: negative /Index value",
       {{0, 0, 0, 0, 0, 0}}},
      {"empty filter name", "/W [1 2 1] /Size 1 /Filter [/AHx /]", "01000900>",
       "xref stream: filter : unknown filter \"\"", {}},
      {"too many filters", "/W [1 2 1] /Size 1 /Filter [" + [] {
         std::string s;
         for (int i = 0; i < 33; ++i) s += "/AHx ";
         return s;
       }() + "]",
       "01000900>", "xref stream: too many filters (33)", {}},
  };
  for (const auto& c : cases) {
    const XRefWalk w = ParseXRef(xrefStreamFile(c.dict, c.data));
    EXPECT_EQ(w.Error, c.error) << c.name;
    EXPECT_EQ(w.Mode, "stream") << c.name;
    std::vector<std::vector<int64_t>> got;
    for (const auto& e : w.Entries) got.push_back({e.Type, e.ObjNum, e.Gen, e.Offset, e.ObjStmNum, e.Index});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(XRefTest, ObjectStreams) {
  auto objs = DecodeObjStm(kit::AsBytes("10 0 11 5 <<a>> [1 2]"), "/N 2 /First 10");
  ASSERT_TRUE(objs) << objs.error().message();
  EXPECT_EQ(*objs, (std::map<int64_t, std::string>{{10, "<<a>>"}, {11, "[1 2]"}}));
  // Offsets that go back and forth make every other text the whole rest of
  // the stream; the texts kept stop at the byte budget, in object order.
  const std::string body(1000, 'x');
  // The header is 32 bytes, padded to the 40 that /First names. Objects 2 and 4 would end before
  // they start and are skipped. Objects 1 and 3 use 2000 of the 2500 bytes; object 5 needs 1000
  // more, so the reading stops there and object 6, though empty, is not kept.
  const std::string header = "1 0 2 1000 3 0 4 1000 5 0 6 1000";
  const std::string bomb = header + std::string(40 - header.size(), ' ') + body;
  objs = DecodeObjStm(kit::AsBytes(bomb), "/N 6 /First 40", 2500);
  ASSERT_TRUE(objs) << objs.error().message();
  EXPECT_EQ(objs->size(), 2u);
  EXPECT_EQ(objs->begin()->first, 1);
  EXPECT_EQ(objs->begin()->second, body);
  struct Case {
    std::string data, dict, error;
  };
  // /First must be less than the data's length, so 10 is refused for these 10 bytes. In the
  // run-length row the first byte is the character 1, 0x31, which announces 50 literal bytes when
  // only 9 follow.
  const Case cases[] = {
      {"10 0 <<a>>", "/N 2 /First 5", "ObjStm: header has 2 tokens, need 4"},
      {"10 0 <<a>>", "/N 0 /First 5", "ObjStm: bad /N=0 /First=5"},
      {"10 0 <<a>>", "/N 1 /First 10", "ObjStm: bad /N=1 /First=10"},
      {"10 0 <<a>>", "/N 1 /First 5 /Filter /RunLengthDecode", "RunLength: truncated literal"},
      {"10 0 <<a>>", "/N 1 /First 5 /Filter /Bogus", "unknown filter \"Bogus\""},
  };
  for (const auto& c : cases) {
    auto r = DecodeObjStm(kit::AsBytes(c.data), c.dict);
    EXPECT_EQ(r ? "ok" : r.error().message(), c.error) << c.dict;
  }
}

TEST(SurfaceTest, Kinds) {
  struct Case {
    std::string dict;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // This text is 306 bytes long, so its detail is cut to the first 240 and ends in an ellipsis. A
  // shorter text is reported up to its first line break.
  const std::string longJS = "/JS (" + std::string(300, 'a') + ")";
  // One object can give several hits, and they come in a fixed order of kinds, not in the order of
  // the text: the /OpenAction row lists javascript first although /JavaScript stands last.
  const Case cases[] = {
      {"/S /JavaScript /JS (app.alert(1))", {{"javascript", "/S /JavaScript /JS (app.alert(1))"}}},
      {"/JSON 1", {}},
      {"/JS<41>", {{"javascript", "/JS<41>"}}},
      {longJS, {{"javascript", longJS.substr(0, 240) + "\u2026"}}},
      {"<< /S /JavaScript\n/JS 5 0 R >>", {{"javascript", "<< /S /JavaScript"}}},
      {"/Type /Filespec /F (report.pdf)", {{"embedded-file", "report.pdf"}}},
      {"/Type /Filespec /UF (report.pdf)", {{"embedded-file", ""}}},
      {"/Type /EmbeddedFile /Length 4", {{"embedded-file", ""}}},
      {"/S /Launch /F (calc.exe)", {{"launch-action", "calc.exe"}}},
      {"/S /Launch /Win << /F (cmd) >>", {{"launch-action", "cmd"}}},
      {"/S /URI /URI (docs/page2.html)", {{"uri-action", "docs/page2.html"}}},
      {"/S /URI /URI <41>", {}},
      {"/S /URI /URI ()", {}},
      {"/S /SubmitForm", {{"submit-form", ""}}},
      {"/XFA 12 0 R", {{"xfa-form", ""}}},
      {"/XFA[1 2]", {}},
      {"/Type /XFA", {{"xfa-form", ""}}},
      {"/RichMediaSettings 1", {{"rich-media", ""}}},
      {"/Type /Metadata /Subtype /XML", {{"xmp-metadata", ""}}},
      {"/Type/Metadata /Subtype/XML", {}},
      {"/OpenAction 1 0 R /AA 2 0 R /JavaScript 3",
       {{"javascript", "/OpenAction 1 0 R /AA 2 0 R /JavaScript 3"}, {"open-action", ""}, {"additional-action", ""}}},
      {"/AAPL 1", {{"additional-action", ""}}},
  };
  for (const auto& c : cases) {
    Object o;
    // Number, generation and offset are all different, so a hit that mixes up two of them fails
    // the checks below.
    o.Num = 7;
    o.Gen = 1;
    o.Offset = 99;
    o.Dict = c.dict;
    const auto hits = Surface(std::span<const Object>(&o, 1));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& h : hits) {
      got.emplace_back(h.Kind, h.Detail);
      EXPECT_EQ(h.Num, 7);
      EXPECT_EQ(h.Gen, 1);
      EXPECT_EQ(h.Offset, 99);
    }
    EXPECT_EQ(got, c.want) << c.dict;
  }
}

TEST_F(PDFTest, RiskyFeaturesInAFile) {
  const std::string file = makePDF({
      "<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R /AcroForm << /XFA 6 0 R >> /Names << /EmbeddedFiles 5 0 R >> >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /AA << /O 7 0 R >> >>",
      "<< /S /JavaScript /JS (app.alert\\(1\\)) >>",
      "<< /Type /Filespec /F (payload.exe) /EF << /F 8 0 R >> >>",
      "<< /Length 0 >>\nstream\n\nendstream",
      "<< /S /Launch /F (cmd.exe) >>",
      "<< /Type /EmbeddedFile /Length 2 >>\nstream\nMZ\nendstream",
  });
  const PDFReport r = parseOk(file);
  std::vector<std::string> got;
  for (const auto& h : r.Suspicious) got.push_back(std::string(h.Kind) + "@" + std::to_string(h.Num) + ":" + h.Detail);
  // Hits follow the order of the objects in the file. Objects 2 and 6 give none, and
  // /EmbeddedFiles in the catalog does not count as an embedded file; that hit comes from objects
  // 5 and 8 themselves.
  const std::vector<std::string> want = {
      "open-action@1:", "xfa-form@1:", "additional-action@3:",
      "javascript@4:<< /S /JavaScript /JS (app.alert\\(1\\)) >>", "embedded-file@5:payload.exe",
      "launch-action@7:cmd.exe", "embedded-file@8:"};
  EXPECT_EQ(got, want);
}

// ---- Real files written by qpdf ----

struct QpdfXRef {
  std::map<int64_t, int64_t> offsets;                          // uncompressed: num -> offset
  std::map<int64_t, std::pair<int64_t, int64_t>> compressed;  // num -> (stream, index)
};

QpdfXRef showXRef(const std::string& path, const std::string& args) {
  QpdfXRef x;
  std::istringstream in(testkit::RunOk("qpdf " + args + " --show-xref " + path));
  std::string line;
  const std::regex unc(R"((\d+)/\d+: uncompressed; offset = (\d+))");
  const std::regex cmp(R"((\d+)/\d+: compressed; stream = (\d+), index = (\d+))");
  std::smatch m;
  while (std::getline(in, line)) {
    // The match points into line, so its groups must be turned into numbers before the next
    // getline overwrites the text. Lines that fit neither pattern are passed over.
    if (std::regex_search(line, m, unc)) x.offsets[std::stoll(m[1])] = std::stoll(m[2]);
    if (std::regex_search(line, m, cmp)) x.compressed[std::stoll(m[1])] = {std::stoll(m[2]), std::stoll(m[3])};
  }
  return x;
}

class QpdfTest : public PDFTest {
 protected:
  void SetUp() override {
    // Skipping here leaves SetUp at once and the test body does not run, so src_ may be unset only
    // in skipped tests.
    if (!testkit::HaveTool("qpdf")) GTEST_SKIP() << "qpdf not installed";
    src_ = dir_.Write("src.pdf", makePDF({
                                     "<< /Type /Catalog /Pages 2 0 R /OpenAction 5 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R >>",
                                     "<< /Length 8 >>\nstream\nBT ET q\nendstream",
                                     "<< /S /JavaScript /JS (app.alert\\(1\\)) >>",
                                 }));
  }
  PDFReport make(const std::string& args) {
    const std::string out = dir_.Path("out.pdf");
    // The command's status is that of the last part, test -s: what counts is that an output file
    // exists and is not empty, not the status qpdf itself ends with.
    testkit::RunOk("qpdf " + args + " " + src_ + " " + out + " 2>&1; test -s " + out);
    auto doc = document::Document::Open(out);
    EXPECT_TRUE(doc);
    auto r = Parse(**doc);
    EXPECT_TRUE(r) << r.error().message();
    path_ = out;
    return r ? std::move(*r) : PDFReport{};
  }
  // Every entry qpdf lists is one of ours, and every uncompressed object
  // sits where qpdf says.
  void checkAgainstQpdf(const PDFReport& r) {
    const QpdfXRef q = showXRef(path_, readArgs_);
    ASSERT_FALSE(q.offsets.empty());
    std::map<int64_t, XRefEntry> ours;
    // The check runs one way: entries of ours that qpdf does not list, such as free ones, are
    // allowed. Each number is looked up with contains first, because the subscript would otherwise
    // add an empty entry.
    for (const auto& e : r.XRef) ours[e.ObjNum] = e;
    for (auto [num, off] : q.offsets) {
      ASSERT_TRUE(ours.contains(num)) << num;
      EXPECT_EQ(ours[num].Type, 1) << num;
      EXPECT_EQ(ours[num].Offset, off) << num;
      bool found = false;
      // Number and offset must both match, since a file can hold several objects with the same
      // number.
      for (const auto& o : r.Objects) found |= o.Source == "direct" && o.Num == num && o.Offset == off;
      EXPECT_TRUE(found) << "object " << num << " at " << off;
    }
    for (auto [num, where] : q.compressed) {
      ASSERT_TRUE(ours.contains(num)) << num;
      EXPECT_EQ(ours[num].Type, 2) << num;
      EXPECT_EQ(ours[num].ObjStmNum, where.first) << num;
      EXPECT_EQ(ours[num].Index, where.second) << num;
      const Object* o = nullptr;
      for (const auto& x : r.Objects)
        if (x.Source == "objstm" && x.Num == num) o = &x;
      ASSERT_NE(o, nullptr) << num;
      EXPECT_EQ(o->Container, where.first);
      EXPECT_EQ(o->Gen, 0);
      EXPECT_FALSE(o->HasStream);
      EXPECT_TRUE(o->Filters.empty());
      // The text as the object stream holds it is what qpdf shows.
      const std::string shown = testkit::RunOk("qpdf " + readArgs_ + " --show-object=" + std::to_string(num) + " " + path_);
      EXPECT_EQ(o->Dict, kit::TrimSpace(shown)) << num;
      // The container itself is a direct object, and the offset of its stream data is the one that
      // its inner objects carry.
      for (const auto& c : r.Objects) {
        if (c.Source == "direct" && c.Num == where.first) {
          EXPECT_EQ(o->Offset, c.StreamOff);
        }
      }
    }
  }
  std::string src_, path_, readArgs_;
};

TEST_F(QpdfTest, ClassicalTable) {
  const PDFReport r = make("--object-streams=disable");
  EXPECT_EQ(r.XRefMode, "table");
  EXPECT_EQ(r.XRefNote, "");
  checkAgainstQpdf(r);
  bool js = false;
  for (const auto& h : r.Suspicious) js |= h.Kind == "javascript";
  EXPECT_TRUE(js);
}

TEST_F(QpdfTest, ObjectAndCrossReferenceStreams) {
  const PDFReport r = make("--object-streams=generate");
  EXPECT_EQ(r.XRefMode, "stream");
  EXPECT_EQ(r.XRefNote, "");
  checkAgainstQpdf(r);
  size_t fromStreams = 0;
  for (const auto& o : r.Objects) fromStreams += o.Source == "objstm";
  // Of the five source objects, number 4 is a stream, and a stream may not be stored inside an
  // object stream. The other four can be, so at least four are expected.
  EXPECT_GE(fromStreams, 4u);
  std::vector<std::string> kinds;
  for (const auto& h : r.Suspicious) kinds.emplace_back(h.Kind);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "javascript"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "open-action"), kinds.end());
}

TEST_F(QpdfTest, Linearised) {
  for (const std::string args : {"--linearize", "--linearize --object-streams=generate"}) {
    const PDFReport r = make(args);
    EXPECT_TRUE(r.Linearised) << args;
    // A linearised file keeps its cross-reference data in two sections joined by /Prev, so an
    // empty note means that the walk got through both.
    EXPECT_EQ(r.XRefNote, "") << args;
    checkAgainstQpdf(r);
  }
}

TEST_F(QpdfTest, Encrypted) {
  // This has to be set before checkAgainstQpdf, which passes it to each qpdf call that reads the
  // encrypted file. Parse gets no password: numbers and offsets can be compared because encryption
  // covers strings and stream data, not the object headers.
  readArgs_ = "--password=user";
  const PDFReport r = make("--encrypt user owner 256 --");
  EXPECT_TRUE(r.Encrypted);
  EXPECT_EQ(r.XRefNote, "");
  checkAgainstQpdf(r);
}

}  // namespace
}  // namespace quillmora::pdf
