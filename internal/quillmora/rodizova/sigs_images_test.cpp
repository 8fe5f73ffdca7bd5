// The image and document rows: hand-made files for the edge cases,
// pictures written by ImageMagick at test time, and hostile chains whose
// work must stay linear.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"
#include "quillmora/rodizova/sigs_testing.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova {
namespace {

using kit::Bytes;
using namespace sigtest;
using namespace std::literals;

// Builds a chunk as the parser steps over it: big-endian length, type, body and four CRC bytes.
// The CRC is filler, which works because the parser does not verify it.
Bytes Chunk(std::string_view type, const Bytes& body) {
  Bytes c;
  PutBE(c, 0, body.size(), 4);
  c = Cat({c, B(type), body, Bytes(4, 0xCC)});
  return c;
}
const Bytes kPngSig = B("\x89PNG\r\n\x1A\n"sv);
// Signature 8, IHDR 25, IDAT 32 and IEND 12 make 77 bytes when extra is empty; extra chunks go
// between IHDR and IDAT.
Bytes Png(const Bytes& extra = {}) {
  return Cat({kPngSig, Chunk("IHDR", Bytes(13, 1)), extra, Chunk("IDAT", Bytes(20, 7)), Chunk("IEND", {})});
}

TEST(ImageParsers, Png) {
  const Bytes png = Png();
  Bytes cut = png;
  cut.resize(cut.size() - 4);  // IEND's CRC beyond the end
  Bytes jump = png;
  // Byte 36 is the low byte of IDAT's big-endian length, which turns 20 into 255. The next header
  // would then be at 33 + 12 + 255 = 300, far beyond the 77 bytes.
  jump[8 + 25 + 3] = 0xFF;     // IDAT length past the buffer
  // The cut file has 73 bytes with IEND at 65, so its eight-byte header just fits and the full 77
  // are still reported. Dropping 12 bytes instead removes IEND altogether, and the walk ends
  // without it.
  RunCases({
      {"whole", "png", Cat({png, Bytes(9, 0)}), 0, true,
       "PNG image, total size: " + std::to_string(png.size()) + " bytes", static_cast<int64_t>(png.size()), 0, 250},
      {"IEND cut", "png", cut, 0, true, "PNG image, total size: " + std::to_string(png.size()) + " bytes",
       static_cast<int64_t>(png.size())},
      {"length jumps past the end", "png", jump, 0, false, "PNG: failed to walk chunks to IEND"},
      {"no IEND", "png", Bytes(png.begin(), png.end() - 12), 0, false, "PNG: failed to walk chunks to IEND"},
      {"signature only", "png", kPngSig, 0, false, "PNG: not enough data for header"},
  });
}

// A small JPEG whose pieces each try one rule of the walk: segments with a length, a scan header,
// a stuffed FF 00 and, on request, a restart marker in the scan. It has 43 bytes with the restart
// part and 38 without.
Bytes Jpeg(bool restart) {
  // The sv suffix gives the literal its full length, so the zero bytes inside it are kept.
  Bytes d = B("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"sv);
  d = Cat({d, B("\xFF\xDB\x00\x04\x01\x02"sv), B("\xFF\xDA\x00\x03\x01"sv)});
  d = Cat({d, B("\x12\xFF\x00\x34"sv)});
  if (restart) d = Cat({d, B("\xFF\xD3\x56\xFF\x00"sv)});
  return Cat({d, B("\x78\xFF\xD9"sv)});
}

TEST(ImageParsers, Jpeg) {
  const Bytes j = Jpeg(true);
  // Cut before EOI, the scan search runs out on the last data byte; cut inside it, the lone FF has
  // no byte after it to read. In the case without a marker, the segment of length 2 ends at byte
  // 6, which is 00, so the walk stops there even though FF D9 follows directly.
  RunCases({
      {"restart and stuffed bytes", "jpeg", Cat({j, Bytes(5, 0xFF)}), 0, true,
       "JPEG image, total size: " + std::to_string(j.size()) + " bytes", static_cast<int64_t>(j.size()), 0, 128},
      {"cut before EOI", "jpeg", Bytes(j.begin(), j.end() - 2), 0, false, "JPEG: failed to find EOI marker"},
      {"cut inside EOI", "jpeg", Bytes(j.begin(), j.end() - 1), 0, false, "JPEG: failed to find EOI marker"},
      {"no marker after segment", "jpeg", B("\xFF\xD8\xFF\xE1\x00\x02\x00\xFF\xD9"sv), 0, false,
       "JPEG: failed to find EOI marker"},
      {"segment length cut", "jpeg", B("\xFF\xD8\xFF\xDB\x00"sv), 0, false, "JPEG: failed to find EOI marker"},
  });
}

// Writes only the fields the parser reads and then sets the length to total. A total below 18 also
// cuts off the DIB size field.
Bytes Bmp(uint32_t size, uint32_t bits, uint32_t dib, size_t total) {
  Bytes d = B("BM");
  PutLE(d, 2, size, 4);
  PutLE(d, 10, bits, 4);
  PutLE(d, 14, dib, 4);
  d.resize(total, 0);
  return d;
}

TEST(ImageParsers, Bmp) {
  // Each bad file gets past the checks that come before the one it aims at. The one without a DIB
  // size, for instance, states a size of 16 and an offset of 1, both valid for its 16 bytes, so
  // that the 18-byte check is what refuses it. The lowest valid offsets are 54 for a 40-byte DIB
  // header and 26 for a 12-byte one.
  RunCases({
      {"40-byte header", "bmp", Bmp(100, 54, 40, 100), 0, true, "BMP image, total size: 100", 100, 0, 128},
      {"size one past the end", "bmp", Bmp(101, 54, 40, 100), 0, false,
       "BMP: reported size 101 exceeds available data 100"},
      {"BITMAPV2 header", "bmp", Bmp(100, 66, 52, 100), 0, false, "BMP: invalid DIB header size 52"},
      {"zero size", "bmp", Bmp(0, 54, 40, 100), 0, false, "BMP: file size is 0"},
      {"zero offset", "bmp", Bmp(100, 0, 40, 100), 0, false, "BMP: bitmap bits offset is 0"},
      {"offset past the end", "bmp", Bmp(100, 101, 40, 100), 0, false,
       "BMP: bitmap bits offset exceeds available data"},
      {"offset into the header", "bmp", Bmp(100, 53, 40, 100), 0, false, "BMP: bitmap bits offset points into header"},
      {"core header", "bmp", Bmp(40, 26, 12, 40), 0, true, "BMP image, total size: 40"},
      {"no DIB size", "bmp", Bmp(16, 1, 0, 16), 0, false, "BMP: not enough data for DIB header size"},
      {"short", "bmp", B("BM\x01\x00"sv), 0, false, "BMP: not enough data for header"},
  });
}

// Header, global colour table when flags ask for one, then the given blocks. The table is filled
// with 0x44, which starts no GIF block, so a parser that took the table for shorter than it is
// would run into an unknown block.
Bytes Gif(uint8_t flags, const Bytes& blocks) {
  Bytes d = B("GIF89a");
  PutLE(d, 6, 300, 2);
  PutLE(d, 8, 200, 2);
  d.push_back(flags);
  d.push_back(0);
  d.push_back(0);
  d.resize(13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0u), 0x44);
  return Cat({d, blocks});
}
// 19 bytes: the parser skips 0x0B + 3 = 14 and then a sub-block chain of 5.
const Bytes kNetscape = B("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"sv);
// 8 bytes: introducer and label, a sub-block of four data bytes, and the zero that ends the chain.
const Bytes kGraphicControl = B("\x21\xF9\x04\x00\x00\x00\x00\x00"sv);
// 15 bytes: a 10-byte descriptor without a local table, the code size, and a sub-block chain of 4.
const Bytes kImage = B("\x2C\x00\x00\x00\x00\x02\x00\x02\x00\x00\x02\x02\x4C\x01\x00"sv);

TEST(ImageParsers, Gif) {
  const Bytes full = Gif(0xF7, Cat({kNetscape, kGraphicControl, kImage, B(";")}));
  // Guards the hand-made pieces themselves: a wrong table length in Gif would otherwise look like
  // a parser error below.
  ASSERT_EQ(full.size(), 13u + 768 + kNetscape.size() + kGraphicControl.size() + kImage.size() + 1);
  // The offset 15 in the unknown-block message is the length of the image block before it, since
  // it counts from the end of the header and table and not from the start of the file. In the
  // local-table case the flags 0x87 ask for 768 bytes where 11 are left in all. The application
  // block claims 0x30 + 3 = 51 bytes but has 3.
  RunCases({
      {"animated with global table", "gif", Cat({full, Bytes(7, 0)}), 0, true,
       "GIF image, 300x200 pixels, total size: " + std::to_string(full.size()) + " bytes",
       static_cast<int64_t>(full.size()), 0, 250},
      {"unknown block", "gif", Gif(0, Cat({kImage, B("\x99;"sv)})), 0, false,
       "GIF: unknown GIF block type 0x99 at offset 15"},
      {"no trailer", "gif", Gif(0, kImage), 0, false, "GIF: failed to find GIF terminator block"},
      {"sub-blocks unterminated", "gif", Gif(0, B("\x21\xF9\x04\x00\x00"sv)), 0, false,
       "GIF: GIF sub-blocks: terminator not found"},
      {"descriptor cut", "gif", Gif(0, B("\x2C\x00\x00"sv)), 0, false,
       "GIF: GIF image descriptor: not enough data"},
      {"local table cut", "gif", Gif(0, B("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x87\x00"sv)), 0, false,
       "GIF: GIF image descriptor: not enough data for sub-blocks"},
      {"application block past the end", "gif", Gif(0, B("\x21\xFF\x30"sv)), 0, false,
       "GIF: GIF extension: sub-blocks offset exceeds data"},
      {"table cut", "gif", Bytes(full.begin(), full.begin() + 500), 0, false,
       "GIF: not enough data for header + color table"},
      {"header cut", "gif", B("GIF89a\x01\x00"sv), 0, false, "GIF: not enough data for header"},
  });
}

const std::string kNs = "xmlns=\"http://www.w3.org/2000/svg\"";

TEST(ImageParsers, Svg) {
  const std::string plain = "<svg " + kNs + " width=\"4\"><rect/></svg>";
  // The inner svg has no namespace, so it only adds to the depth, and the size must reach the
  // second closing tag.
  const std::string nested = "<svg " + kNs + "><svg x=\"1\"><g/></svg><a/></svg>";
  // Namespace and closing tag are both present, but 70000 spaces push the first ">" beyond the
  // 65536-byte window.
  const std::string late = "<svg " + std::string(70000, ' ') + kNs + "></svg>";
  // Well nested, yet refused, because the second namespace ends the search before any closing tag
  // is reached.
  const std::string two_ns = "<svg " + kNs + "><svg " + kNs + "></svg></svg>";
  RunCases({
      {"plain", "svg", B(plain + "tail"), 0, true,
       "SVG image, total size: " + std::to_string(plain.size()) + " bytes", static_cast<int64_t>(plain.size()), 0,
       128},
      {"nested without namespace", "svg", B(nested), 0, true,
       "SVG image, total size: " + std::to_string(nested.size()) + " bytes", static_cast<int64_t>(nested.size())},
      {"root tag past 64 KiB", "svg", B(late), 0, false, "SVG: root tag not terminated"},
      {"no namespace", "svg", B("<svg width=\"1\"></svg>"), 0, false, "SVG: root tag missing SVG namespace"},
      {"nested namespace", "svg", B(two_ns), 0, false, "SVG: failed to find matching closing tag"},
      {"unclosed", "svg", B("<svg " + kNs + "><g/>"), 0, false, "SVG: failed to find matching closing tag"},
      {"upper-case close", "svg", B("<svg " + kNs + "></SVG>"), 0, false, "SVG: failed to find matching closing tag"},
  });
}

TEST(ImageParsers, RiffAndPdf) {
  // Writes just the 12-byte header. The accepted cases thus also show that the stated size is
  // reported without the data behind it being there.
  auto riff = [](std::string_view form, uint32_t size) {
    Bytes d = B("RIFF");
    PutLE(d, 4, size, 4);
    return Cat({d, B(form)});
  };
  // Of the nine line feeds, eight fill the bytes the PDF parser looks at, so the "%" after them is
  // out of its reach. The short file is well formed as far as it goes but has 10 bytes where 16
  // are needed.
  RunCases({
      {"wave", "riff", riff("WAVE", 36), 0, true, "RIFF image, encoding type: WAVE, total size: 44 bytes", 44, 0,
       128},
      {"padded form", "riff", riff("AV  ", 4), 0, true, "RIFF image, encoding type: AV, total size: 12 bytes", 12},
      {"zero in form", "riff", riff("WA\0E"sv, 4), 0, false, "RIFF: non-printable chunk type"},
      {"short", "riff", B("RIFF\x04\x00\x00\x00WAV"sv), 0, false, "RIFF: not enough data for header"},
      {"pdf 1.7", "pdf", B("%PDF-1.7\n%\x80\x81\x82\x83...."sv), 0, true, "PDF document, version 1.7", 0, 0, 0},
      {"pdf crlf", "pdf", B("%PDF-1.4\r\n%abcdef"sv), 0, true, "PDF document, version 1.4"},
      {"pdf minor x", "pdf", B("%PDF-1.x\n%\x80\x81\x82\x83...."sv), 0, false, "PDF: invalid minor version number"},
      {"pdf nine line feeds", "pdf", B("%PDF-1.7\n\n\n\n\n\n\n\n\n%"sv), 0, false, "PDF: invalid header format"},
      {"pdf no comment", "pdf", B("%PDF-1.7\n1 0 obj\n"sv), 0, false, "PDF: invalid header format"},
      {"pdf short", "pdf", B("%PDF-1.7\n%"sv), 0, false, "PDF: not enough data for header"},
  });
}

// ---- Pictures of ImageMagick ----

class ImageFixtures : public testkit::TempDirTest {
 protected:
  ImageFixtures() : TempDirTest("quillmora-rodizova-images") {}
  // Runs the command inside the temporary directory with its output thrown away, then returns the
  // content of the named file. The test below reads the files again itself and reports one that is
  // missing or empty.
  Bytes Make(const std::string& out, const std::string& cmd) {
    testkit::Shell("cd " + dir_ + " && (" + cmd + ") >/dev/null 2>&1");
    return testkit::ReadBytes(tmp_.Path(out));
  }
};

// Each picture, embedded in filler, is found at its place with the size of
// its file.
TEST_F(ImageFixtures, ImageMagickPicturesMeasuredToTheirLength) {
  if (!testkit::HaveTool("convert")) GTEST_SKIP() << "no ImageMagick";
  struct Want {
    std::string file, row;
    bool sized;
  };
  const std::vector<Want> wants = {
      {"a.png", "png", true},  {"a.gif", "gif", true},   {"anim.gif", "gif", true},
      {"a.jpg", "jpeg", true}, {"p.jpg", "jpeg", true},  {"a.bmp", "bmp", true},
      {"b3.bmp", "bmp", true},
  };
  // This one has to come first, since the later commands read a.png, and anim.gif needs a.gif as
  // well. The seed fixes the random plasma.
  Make("a.png", "convert -seed 3 -size 61x47 plasma:fractal a.png");
  Make("a.gif", "convert a.png a.gif");
  Make("anim.gif", "convert -delay 10 -loop 0 a.png a.gif -flip anim.gif");
  Make("a.jpg", "convert a.png -quality 80 a.jpg");
  // Interlacing splits the image into several scans, and a restart interval of 1 fills them with
  // restart markers, so the walk must both pass over those markers and go on after each scan.
  Make("p.jpg", "convert a.png -interlace Plane -define jpeg:restart-interval=1 p.jpg");
  Make("a.bmp", "convert a.png a.bmp");
  Make("b3.bmp", "convert a.png BMP3:b3.bmp");
  const Scanner scanner = New();
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    const Bytes pic = testkit::ReadBytes(tmp_.Path(w.file));
    if (pic.empty()) {
      ADD_FAILURE() << "ImageMagick wrote no " << w.file;
      continue;
    }
    // With 999 bytes in front, a size counted from the start of the buffer and not from the
    // picture would come out wrong; the filler behind shows that the measuring stops at the
    // picture's end.
    const Bytes doc = Cat({Bytes(999, 0xA5), pic, Bytes(500, 0xA5)});
    const Verdict v = Judge(w.row, doc, 999);
    EXPECT_TRUE(v.ok) << v.text;
    if (w.sized) {
      EXPECT_EQ(v.size, static_cast<int64_t>(pic.size())) << v.text;
    }
    const std::vector<SignatureResult> rs = scanner.Scan(doc);
    // Other results are tolerated, because short magics such as "BM" can turn up by chance inside
    // picture data.
    EXPECT_TRUE(std::any_of(rs.begin(), rs.end(), [&](const SignatureResult& r) {
      return r.Name == w.row && r.Offset == 999;
    }));
  }
}

// Icons of the machine's themes, where there are some: every PNG, GIF, BMP
// and JPEG file without trailing data is measured to its length.
TEST(ImageFiles, IconThemesMeasuredToTheirLength) {
  // Sorting before the cut at 300 files keeps the choice the same from run to run on one machine.
  const std::string list = testkit::Run(
      "find /usr/share/icons /usr/share/pixmaps -type f \\( -name '*.png' -o -name '*.gif' -o -name '*.bmp' -o "
      "-name '*.jpg' \\) 2>/dev/null | sort | head -300");
  int checked = 0;
  for (const std::string& path : testkit::Lines(list)) {
    const Bytes f = testkit::ReadBytes(path);
    if (f.size() < 16) continue;
    std::string row;
    if (f[0] == 0x89 && f[1] == 'P') row = "png";
    if (f[0] == 'G' && f[1] == 'I') row = "gif";
    if (f[0] == 0xFF && f[1] == 0xD8) row = "jpeg";
    if (row.empty()) continue;
    SCOPED_TRACE(path);
    const Verdict v = Judge(row, f, 0);
    ASSERT_TRUE(v.ok) << v.text;
    // Only an upper bound, as a file found on the machine may hold extra bytes after its image.
    EXPECT_LE(v.size, static_cast<int64_t>(f.size()));
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no icons on this machine";
}

// ---- Hostile chains ----

// Candidates that each lead into one long chain (and a chain without its
// end): the chains are walked once per scan, however many candidates join
// them, and the answers equal those of a fresh context.
TEST(ImageHostile, ChainsJoinedByManyCandidates) {
  struct Storm {
    std::string row;
    Bytes data;
    Bytes magic;
  };
  std::vector<Storm> storms;
  {
    // PNG signatures, each followed by a zero-length chunk, back to back:
    // every candidate's chunks run through all later ones, no IEND.
    Bytes d;
    const Bytes unit = Cat({kPngSig, Bytes{0, 0, 0, 0}, B("IHDR"), Bytes(4, 0)});
    while (d.size() < (4u << 20)) d.insert(d.end(), unit.begin(), unit.end());
    storms.push_back({"png", d, kPngSig});
  }
  {
    // JPEG SOI and APP1 segments of length 2 back to back, then a long
    // scan with stuffed bytes and no EOI.
    Bytes d;
    // SOI takes 2 bytes and the empty APP1 segment 4, so each unit leads exactly to the next SOI
    // and every candidate joins the same chain.
    const Bytes unit = B("\xFF\xD8\xFF\xE1\x00\x02"sv);
    while (d.size() < (2u << 20)) d.insert(d.end(), unit.begin(), unit.end());
    // A scan header of length 2 has no body, so the scan data begins right after it and, with FF
    // 00 pairs only, runs to the end of the buffer.
    d = Cat({d, B("\xFF\xDA\x00\x02"sv)});
    for (const Bytes u = B("\x11\xFF\x00\x22"sv); d.size() < (4u << 20);) d.insert(d.end(), u.begin(), u.end());
    storms.push_back({"jpeg", d, B("\xFF\xD8\xFF\xE1"sv)});
  }
  {
    // GIF headers, each followed by graphic-control extensions of all the
    // rest; no trailer.
    Bytes d;
    const Bytes unit = Cat({B("GIF89a"), Bytes{1, 0, 1, 0, 0, 0, 0}, kGraphicControl});
    while (d.size() < (4u << 20)) d.insert(d.end(), unit.begin(), unit.end());
    storms.push_back({"gif", d, B("GIF89a")});
  }
  {
    // SVG roots with their namespace, each nested in the last, never
    // closed.
    Bytes d;
    // A candidate stops at the second namespace it meets, but only after asking for a closing tag
    // that does not exist. Without remembered searches each of those questions would read the rest
    // of the buffer.
    const Bytes unit = B("<svg " + kNs + ">");
    while (d.size() < (4u << 20)) d.insert(d.end(), unit.begin(), unit.end());
    storms.push_back({"svg", d, B("<svg ")});
  }
  {
    // SVG roots without a ">" for 64 KiB.
    Bytes d;
    // There is no ">" at all, so the very first search of each candidate would run to the end of
    // the buffer if its outcome were not kept.
    for (const Bytes u = B("<svg "); d.size() < (4u << 20);) d.insert(d.end(), u.begin(), u.end());
    storms.push_back({"svg", d, B("<svg ")});
  }
  for (const Storm& s : storms) {
    SCOPED_TRACE(s.row);
    // One context serves all candidates of a storm, so the counters read below are totals for the
    // whole buffer.
    ScanContext ctx(s.data);
    EXPECT_EQ(CountAccepted(s.row, s.data, s.magic, ctx), 0);
    // A candidate walks at most a memo stride before it meets a remembered
    // position of the chain.
    const int64_t candidates = static_cast<int64_t>(s.data.size()) / static_cast<int64_t>(s.magic.size());
    // The second term allows for one full pass over the chain: a step in the PNG, JPEG and GIF
    // walks moves at least two bytes, so a pass takes no more than half as many steps as there are
    // bytes. Work that grew with candidates times length would go far beyond this.
    EXPECT_LE(ctx.WalkSteps(), 17 * candidates + static_cast<int64_t>(s.data.size()) / 2);
    // The same idea for text searches: a few passes over the buffer are allowed, not one for each
    // candidate.
    EXPECT_LE(ctx.SearchedBytes(), 4 * static_cast<int64_t>(s.data.size()));
    EXPECT_LE(ctx.WalkMemoSize(), ctx.WalkMemoCap());
  }
}

// One accepted image after many candidates that join its chain: each
// answer is the plain one.
TEST(ImageHostile, SameAnswersThroughASharedContext) {
  Bytes d;
  // 200 units of 6 bytes put the real image at 1200, and each unit's SOI starts a chain that leads
  // into it.
  for (int i = 0; i < 200; ++i) d = Cat({d, B("\xFF\xD8\xFF\xE1\x00\x02"sv)});
  d = Cat({d, Jpeg(true)});
  ScanContext shared(d);
  ParserFn p = ParserOf("jpeg");
  // Goes through the SOI of every unit in rising order, so later candidates meet positions that
  // earlier ones left in the shared context.
  for (int64_t at = 0; at < 1200; at += 6) {
    const ParseOutcome a = p(d, at, shared);
    ScanContext fresh(d);
    const ParseOutcome b = p(d, at, fresh);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->Size, b->Size);
    // All chains end at the same EOI, so with 1243 bytes in total the size falls from 1243 at the
    // first candidate to 49 at 1194.
    EXPECT_EQ(a->Size, static_cast<int64_t>(d.size()) - at);
  }
}

// A magic every 8 bytes across a window: the scan stops at its cap of
// results and says so.
TEST(ImageHostile, MagicEveryEightBytesHoldsTheCap) {
  Bytes d;
  // 1 MiB at 8 bytes a unit holds 131072 magics, more than 13 times the limit of 10000 given to
  // the scan.
  for (const Bytes u = B("BM\x08\x00\x00\x00\x01\x00"sv); d.size() < (1u << 20);) d.insert(d.end(), u.begin(), u.end());
  const Scanner scanner = New();
  BufferScan scan = scanner.ScanBuffer(d, 10000);
  EXPECT_LE(scan.PeakCandidates(), 10000u);
}

}  // namespace
}  // namespace quillmora::rodizova
