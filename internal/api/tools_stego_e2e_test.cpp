// "stego" and "metadata" through the real server: a PNG made by
// ImageMagick with a ZIP archive appended, its declared end checked against
// pngcheck's chunk list; pictures tagged by exiftool, their entries checked
// against what `exiftool -v3` shows of the same file.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;
using testkit::Enc;
using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Text;

// The expected values come from outside tools run on the same file the server loads, so the
// helpers below turn their printed output into offsets, names and bytes. As the tools answer for
// the loaded document, each LoadFile must come before the calls that test it.
class StegoToolE2E : public testing::ServerTest {
 protected:
  StegoToolE2E() : ServerTest("quillmora-stego-e2e") {}
};

// The end of the IEND chunk as pngcheck lists it: it prints the offset of
// each chunk's type field, 4 bytes into the chunk, and the data length.
int64_t PngcheckIENDEnd(const std::string& path) {
  const std::string out = testkit::Run("pngcheck -v " + path + " 2>&1");
  const std::regex re("chunk IEND at offset 0x([0-9a-f]+), length ([0-9]+)");
  std::smatch m;
  // No match gives -1, which can equal no file size, so the caller's assertion fails instead of
  // going on with a false end.
  if (!std::regex_search(out, m, re)) return -1;
  // Stepping back 4 reaches the chunk's start; the 12 covers length, type and checksum. With the
  // type at offset 12 and no data, the end is 12 - 4 + 12 + 0 = 20.
  return std::stoll(m[1].str(), nullptr, 16) - 4 + 12 + std::stoll(m[2].str());
}

TEST_F(StegoToolE2E, PNGWithZipAppended) {
  if (!testkit::HaveTool("convert") || !testkit::HaveTool("pngcheck") || !testkit::HaveTool("zip")) {
    GTEST_SKIP() << "ImageMagick, pngcheck or zip is not installed";
  }
  const std::string png = tmp_.Path("a.png");
  testkit::Shell("convert -size 8x8 xc:red " + png);
  tmp_.Write("one.txt", "first member\n");
  tmp_.Write("two.txt", "second member\n");
  const std::string zip = tmp_.Path("a.zip");
  // Stored members without extra fields keep the archive plain, and running inside the directory
  // keeps paths out of the member names.
  testkit::Shell("cd " + tmp_.dir() + " && zip -q -0 -X a.zip one.txt two.txt");
  const std::string png_bytes = testkit::ReadFile(png);
  const std::string zip_bytes = testkit::ReadFile(zip);
  const std::string both = tmp_.Write("both.png", png_bytes + zip_bytes);

  const int64_t end = PngcheckIENDEnd(png);
  // This proves that the PNG has nothing after IEND, so the appended archive starts exactly at end
  // and the offsets computed below hold.
  ASSERT_EQ(end, static_cast<int64_t>(png_bytes.size()));

  ASSERT_NE(srv_.LoadFile(both).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("stego", "{}");
  const std::string enc = Enc(r);
  // Members in ascending name order.
  size_t at = 0;
  // Each search starts where the previous key was found, so a key that comes too early in the text
  // is not found and the test stops.
  for (const char* k : {"\"container\":", "\"declaredEnd\":", "\"embedded\":", "\"fileSize\":", "\"metadata\":",
                        "\"note\":", "\"trailerSize\":"}) {
    const size_t p = enc.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << enc;
    at = p;
  }
  EXPECT_EQ(Text(Get(r, "container")), "png");
  EXPECT_EQ(Int(Get(r, "declaredEnd")), end);
  EXPECT_EQ(Int(Get(r, "fileSize")), static_cast<int64_t>(png_bytes.size() + zip_bytes.size()));
  EXPECT_EQ(Int(Get(r, "trailerSize")), static_cast<int64_t>(zip_bytes.size()));
  EXPECT_EQ(Text(Get(r, "note")), "bytes after png declared end");
  // ImageMagick's date chunks are the picture's metadata.
  ASSERT_EQ(Get(r, "metadata").kind(), json::Value::Kind::Array) << enc;
  for (const json::Value& m : List(Get(r, "metadata"))) EXPECT_EQ(Text(Get(m, "container")), "png");

  // The local headers and the end record where the archive puts them.
  std::vector<std::pair<int64_t, std::string>> want;
  for (size_t p = zip_bytes.find("PK\x03\x04"); p != std::string::npos; p = zip_bytes.find("PK\x03\x04", p + 4)) {
    // The archive's own offsets count from its first byte, so end is added to get positions in the
    // joined file. The next search skips the four signature bytes so as not to find the same
    // header again.
    want.emplace_back(end + static_cast<int64_t>(p), "zip");
  }
  // One local header for each of the two members; another count would mean that the signature also
  // turned up by chance in other bytes.
  ASSERT_EQ(want.size(), 2u);
  want.emplace_back(end + static_cast<int64_t>(zip_bytes.rfind("PK\x05\x06")), "zip-eocd");
  std::vector<std::pair<int64_t, std::string>> got;
  for (const json::Value& h : List(Get(r, "embedded"))) got.emplace_back(Int(Get(h, "offset")), Text(Get(h, "kind")));
  // Comparing whole vectors also fixes the order and rules out further hits, such as one for the
  // central directory records between the headers and the end record.
  EXPECT_EQ(got, want) << enc;
}

// ---- What exiftool -v3 shows ----

struct Shown {
  std::string kind;  // "tEXt", "APP1", "IFD0", "GPSIFD", ...
  // Span of the whole chunk or segment, headers included. An EXIF tag carries the span of the
  // segment it lies in, not its own place.
  int64_t offset = 0, length = 0;
  std::string name;  // the tag or keyword exiftool names
  std::string tag;   // EXIF tag id, "0x010f"
  // For an EXIF tag, its value type such as "int16u". For a PNG text, the name as printed with its
  // language suffix, from which the test takes the language.
  std::string format;
  std::string bytes;  // the value bytes as dumped (the first ones of a long value)
  // Filled for PNG texts, where bytes may be shorter than the value; the JPEG rows leave it 0.
  int64_t size = 0;   // the value's size
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The bytes of the dump lines that follow line i ("  0098: 43 61 ...").
std::string DumpAfter(const std::vector<std::string>& ls, size_t i) {
  static const std::regex dump(R"(^[| ]*[0-9a-f]{4,}: ((?:[0-9a-f]{2} )+))");
  std::string out;
  // Stops at the first line that is no dump, so bytes of a later tag are never joined to this one.
  // No dump at all gives an empty string.
  for (size_t j = i + 1; j < ls.size(); ++j) {
    std::smatch m;
    if (!std::regex_search(ls[j], m, dump)) break;
    std::istringstream hex(m[1].str());
    for (std::string b; hex >> b;) out += static_cast<char>(std::stoi(b, nullptr, 16));
  }
  return out;
}

int64_t DumpOffset(const std::vector<std::string>& ls, size_t i) {
  static const std::regex off(R"(^\s+([0-9a-f]+):)");
  std::smatch m;
  // The bound is tested before the next line is read. A missing or different line gives -1, which
  // then shows up as a wrong offset in the comparison.
  return i + 1 < ls.size() && std::regex_search(ls[i + 1], m, off) ? std::stoll(m[1].str(), nullptr, 16) : -1;
}

// The PNG text chunks: offset and length of the chunk, keyword, value.
std::vector<Shown> ExiftoolPNGTexts(const std::string& path) {
  const auto ls = Lines(testkit::RunOk("exiftool -v3 " + path));
  // The three patterns follow the printed order: a chunk line opens an entry, a "Name = value"
  // line gives the printed name, and the Tag line after it completes the entry.
  static const std::regex chunk(R"(^PNG (tEXt|zTXt|iTXt) \((\d+) bytes\):)");
  static const std::regex tag(R"(^[| ]*- Tag '([^']+)' \((\d+) bytes\):)");
  static const std::regex named(R"(^[| ]*([A-Za-z-]+) = )");
  std::vector<Shown> out;
  std::string last_name;
  for (size_t i = 0; i < ls.size(); ++i) {
    std::smatch m;
    if (std::regex_search(ls[i], m, chunk)) {
      // The dump starts at the chunk's data, 8 bytes after its length and type, and the printed
      // size leaves out the 12 bytes around the data. Data of 17 bytes at 0x30 thus gives offset
      // 40 and length 29.
      out.push_back({m[1].str(), DumpOffset(ls, i) - 8, std::stoll(m[2].str()) + 12, "", "", "", "", 0});
    } else if (std::regex_search(ls[i], m, tag) && !out.empty() && out.back().name.empty()) {
      // The name is still empty only until the first Tag line after a chunk, so later Tag lines
      // cannot overwrite the entry.
      out.back().name = m[1].str();
      out.back().format = last_name;  // "Author-de": the language follows the dash
      out.back().bytes = DumpAfter(ls, i);
      // The size is read from the Tag line, not counted from the dump, because a long value is
      // dumped in part.
      out.back().size = std::stoll(m[2].str());
    } else if (std::regex_search(ls[i], m, named)) {
      last_name = m[1].str();
    }
  }
  return out;
}

// The JPEG APPn and COM segments and the EXIF tags, directories listed in
// the order IFD0, IFD1, ExifIFD, GPS, Interop whatever their nesting.
struct JPEGShown {
  std::vector<Shown> segments;
  std::vector<Shown> tags;
  bool big_endian = false;
  // -1 means that no XMP directory was printed, which no value size can equal.
  int64_t xmp_bytes = -1;
  std::string comment;
};

JPEGShown ExiftoolJPEG(const std::string& path) {
  const auto ls = Lines(testkit::RunOk("exiftool -v3 " + path));
  static const std::regex seg(R"(^JPEG (APP\d+|COM) \((\d+) bytes\):)");
  // Nesting is drawn with '|' characters, and the dir and tag patterns accept them so that the
  // loop can count them to tell which directory a tag belongs to.
  static const std::regex dir(R"(^([| ]*)\+ \[(IFD0|IFD1|ExifIFD|GPS|InteropIFD) directory)");
  static const std::regex tag(R"(^([| ]*)- Tag 0x([0-9a-f]{4}) \(\d+ bytes, ([a-z0-9]+)\[)");
  static const std::regex named(R"(^[| ]*\d+\)\s+(\w+) (=|\(SubDirectory\)))");
  static const std::regex xmp(R"(\+ \[XMP directory, (\d+) bytes\])");
  static const std::regex comment(R"(^  Comment = (.*)$)");
  JPEGShown out;
  // Tags are gathered by directory first, as nested directories are printed in the middle of their
  // parent's tags, and are put in the fixed order at the end.
  std::map<std::string, std::vector<Shown>> by_dir;
  std::map<size_t, std::string> dir_at_depth;
  std::string name;
  int64_t seg_off = 0, seg_len = 0;
  for (size_t i = 0; i < ls.size(); ++i) {
    std::smatch m;
    const std::string& l = ls[i];
    if (std::regex_search(l, m, seg)) {
      // The dump starts after the two marker bytes and the two length bytes. Data of 14 bytes at
      // offset 6 is a segment at offset 2 with length 18.
      seg_off = DumpOffset(ls, i) - 4;
      seg_len = std::stoll(m[2].str()) + 4;
      out.segments.push_back({m[1].str(), seg_off, seg_len, "", "", "", DumpAfter(ls, i), 0});
    } else if (l.find("ExifByteOrder = MM") != std::string::npos) {
      out.big_endian = true;
    } else if (std::regex_search(l, m, dir)) {
      // A directory's content is drawn one '|' deeper than its heading, hence the + 1. A later
      // directory at the same depth replaces the earlier one. GPS is renamed to the kind the
      // server sends.
      dir_at_depth[static_cast<size_t>(std::count(l.begin(), l.end(), '|')) + 1] = m[2].str() == "GPS" ? "GPSIFD" : m[2].str();
    } else if (std::regex_search(l, m, named)) {
      name = m[2].str() == "=" ? m[1].str() : "";  // a pointer gives no entry
    } else if (std::regex_search(l, m, tag)) {
      // The depth alone finds the directory, so a tag printed after a nested directory has ended
      // goes back to the parent: one '|' gives IFD0 again after ExifIFD tags with two.
      const std::string d = dir_at_depth[static_cast<size_t>(std::count(l.begin(), l.end(), '|'))];
      if (!name.empty()) by_dir[d].push_back({d, seg_off, seg_len, name, m[2].str(), m[3].str(), DumpAfter(ls, i), 0});
      // A name serves one Tag line. Without this, a Tag line with no name of its own would be
      // stored under the previous tag's name.
      name.clear();
    } else if (std::regex_search(l, m, xmp)) {
      out.xmp_bytes = std::stoll(m[1].str());
    } else if (std::regex_search(l, m, comment)) {
      out.comment = m[1].str();
    }
  }
  // A directory that was not printed adds nothing, as by_dir then yields an empty list.
  for (const char* d : {"IFD0", "IFD1", "ExifIFD", "GPSIFD", "InteropIFD"}) {
    for (auto& t : by_dir[d]) out.tags.push_back(std::move(t));
  }
  return out;
}

// The display text of a dumped EXIF value.
std::string ExifValueText(const Shown& t, bool big) {
  const std::string& b = t.bytes;
  auto num = [&](size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      // Picks the most significant byte first in either order: 200 is 00 c8 in big-endian and c8
      // 00 in little-endian, and both are read as 00, then c8. The unsigned cast keeps bytes from
      // 0x80 up from extending their sign into the result.
      const auto byte = static_cast<uint8_t>(b[at + (big ? k : width - 1 - k)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  std::vector<std::string> parts;
  if (t.format == "string") {
    // The stored string may end in NULs that are not part of the text: "Canon" followed by a NUL
    // becomes "Canon".
    std::string s = b;
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  if (t.format == "int16u") {
    // At most 8 values are shown here, against 6 for int32u and 4 for rational64u. The bound on at
    // drops an incomplete last value instead of reading past the dump.
    for (size_t at = 0; at + 2 <= b.size() && parts.size() < 8; at += 2) parts.push_back(std::to_string(num(at, 2)));
  } else if (t.format == "int32u") {
    for (size_t at = 0; at + 4 <= b.size() && parts.size() < 6; at += 4) parts.push_back(std::to_string(num(at, 4)));
  } else if (t.format == "rational64u") {
    for (size_t at = 0; at + 8 <= b.size() && parts.size() < 4; at += 8) {
      // Numerator and denominator stay as stored, without reducing or dividing, so an exposure of
      // 1/125 s held as 1 and 125 reads "1/125".
      parts.push_back(std::to_string(num(at, 4)) + "/" + std::to_string(num(at + 4, 4)));
    }
  } else {  // int8u, undef
    // Two hex digits a byte with no separator, so 02 03 becomes "0203". This branch returns by
    // itself and has no limit on the count.
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (char c : b) {
      hex += digits[static_cast<uint8_t>(c) >> 4];
      hex += digits[static_cast<uint8_t>(c) & 15];
    }
    return hex;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? ", " : "") + parts[k];
  return out;
}

TEST_F(StegoToolE2E, MetadataOfAPNGMatchesExiftool) {
  if (!testkit::HaveTool("convert") || !testkit::HaveTool("exiftool")) GTEST_SKIP() << "ImageMagick or exiftool missing";
  const std::string png = tmp_.Path("t.png");
  // The excluded chunks would otherwise add text entries of ImageMagick's own, and the count of
  // four below would not hold.
  testkit::Shell("convert -size 4x4 xc:blue -define png:exclude-chunks=date,time " + png);
  std::string long_text;
  // Eight times 23 characters make 184, long enough for exiftool to cut the dump and repetitive
  // enough to compress well.
  for (int i = 0; i < 8; ++i) long_text += "compressed description ";
  testkit::Shell("exiftool -q -overwrite_original -PNG:Title='Hello title' -PNG:Comment='a comment' " + png);
  // The -z option asks for compression, which gives the zTXt chunk; the language suffix on the
  // next command is what calls for iTXt.
  testkit::Shell("exiftool -q -overwrite_original -z -PNG:Description='" + long_text + "' " + png);
  testkit::Shell("exiftool -q -overwrite_original '-PNG:Author-de=J\xc3\xb6rg' " + png);

  const auto want = ExiftoolPNGTexts(png);
  ASSERT_EQ(want.size(), 4u);
  ASSERT_NE(srv_.LoadFile(png).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("metadata", "{}");
  const auto& items = List(Get(r, "items"));
  // Equal counts are required before the loop because it indexes both lists with the same i.
  ASSERT_EQ(items.size(), want.size()) << Enc(r);
  std::set<std::string> kinds;
  for (size_t i = 0; i < items.size(); ++i) {
    const Shown& w = want[i];
    const json::Value& e = items[i];
    kinds.insert(w.kind);
    EXPECT_EQ(Text(Get(e, "container")), "png");
    EXPECT_EQ(Text(Get(e, "kind")), w.kind) << i;
    EXPECT_EQ(Int(Get(e, "offset")), w.offset) << i;
    EXPECT_EQ(Int(Get(e, "length")), w.length) << i;
    EXPECT_EQ(Text(Get(e, "keyword")), w.name) << i;
    // "Author-de" gives the language "de" and the prefix "[de/] " in front of the value; a name
    // without a dash gives no prefix.
    const size_t dash = w.format.find('-');
    const std::string lang = dash == std::string::npos ? "" : w.format.substr(dash + 1);
    // A long value's dump is cut short: its first bytes and its size.
    const std::string prefix = lang.empty() ? "" : "[" + lang + "/] ";
    const std::string& value = Text(Get(e, "value"));
    EXPECT_EQ(value.substr(0, prefix.size() + w.bytes.size()), prefix + w.bytes) << i;
    // The full length covers the part of a long value that the dump does not show, including a
    // compressed text, whose value must be the unpacked one.
    EXPECT_EQ(int64_t(value.size()), int64_t(prefix.size()) + w.size) << i;
    EXPECT_EQ(Enc(e).find("\"note\""), std::string::npos) << i;
  }
  // Makes sure that the file really held all three chunk types, so none of them goes untested.
  EXPECT_EQ(kinds, (std::set<std::string>{"tEXt", "zTXt", "iTXt"}));
}

TEST_F(StegoToolE2E, MetadataOfAJPEGMatchesExiftool) {
  if (!testkit::HaveTool("convert") || !testkit::HaveTool("exiftool")) GTEST_SKIP() << "ImageMagick or exiftool missing";
  // Both byte orders are tried, as the same tags are then stored with their numbers reversed.
  for (const char* order : {"MM", "II"}) {
    const std::string jpg = tmp_.Path(std::string("t") + order + ".jpg");
    testkit::Shell("convert -size 8x8 xc:red " + jpg);
    testkit::Shell(std::string("exiftool -q -overwrite_original -ExifByteOrder=") + order +
                   " -Make=Canon -Model='EOS Test' -Artist='Ann Example' '-DateTimeOriginal=2024:05:06 07:08:09'"
                   " -ExposureTime=1/125 -FNumber=2.8 -ISO=200 -GPSLatitude=48.8584 -GPSLatitudeRef=N"
                   " -GPSLongitude=2.2945 -GPSLongitudeRef=E -GPSAltitude=35 '-XMP:Title=xmp title'"
                   " '-Comment=jpeg comment' " + jpg);
    const JPEGShown want = ExiftoolJPEG(jpg);
    ASSERT_EQ(want.big_endian, std::string(order) == "MM");
    // A lower bound on the parsed tags: if the patterns stopped matching exiftool's output, two
    // empty lists would otherwise agree.
    ASSERT_GE(want.tags.size(), 15u);
    ASSERT_NE(srv_.LoadFile(jpg).kind(), json::Value::Kind::Null);
    const json::Value r = srv_.Tool("metadata", "{}");
    const auto& items = List(Get(r, "items"));

    // Segments in file order: APP0, the EXIF tags, XMP, COM.
    std::vector<const json::Value*> exif;
    std::vector<std::pair<int64_t, int64_t>> seg_spans;
    for (const json::Value& e : items) {
      EXPECT_EQ(Text(Get(e, "container")), "jpeg");
      const std::pair<int64_t, int64_t> span{Int(Get(e, "offset")), Int(Get(e, "length"))};
      // The tags of one EXIF segment share its span, so a run of equal spans is folded into one
      // and the result can be compared with the list of segments.
      if (seg_spans.empty() || seg_spans.back() != span) seg_spans.push_back(span);
      const std::string& kind = Text(Get(e, "kind"));
      if (kind.find("IFD") != std::string::npos) exif.push_back(&e);
    }
    std::vector<std::pair<int64_t, int64_t>> want_spans;
    for (const Shown& s : want.segments) want_spans.emplace_back(s.offset, s.length);
    EXPECT_EQ(seg_spans, want_spans) << order;

    // The two sides name this tag differently; the other names must match as they are.
    const std::map<std::string, std::string> aliases = {{"ISO", "ISOSpeedRatings"}};
    ASSERT_EQ(exif.size(), want.tags.size()) << order << Enc(r);
    for (size_t i = 0; i < exif.size(); ++i) {
      const Shown& w = want.tags[i];
      const json::Value& e = *exif[i];
      const auto alias = aliases.find(w.name);
      EXPECT_EQ(Text(Get(e, "kind")), w.kind) << w.name;
      EXPECT_EQ(Text(Get(e, "keyword")), alias == aliases.end() ? w.name : alias->second) << w.tag;
      // The expected text is rebuilt from the raw bytes, since exiftool prints converted values,
      // such as 2.8 for an aperture stored as a fraction.
      EXPECT_EQ(Text(Get(e, "value")), ExifValueText(w, want.big_endian)) << w.name << " " << w.format;
      EXPECT_EQ(Int(Get(e, "offset")), w.offset);
    }

    for (const json::Value& e : items) {
      const std::string& kind = Text(Get(e, "kind"));
      if (kind == "APP0") {
        EXPECT_EQ(Text(Get(e, "keyword")), "JFIF");
        // APP0 is the first segment, and taking off marker and length field leaves the size of its
        // data.
        EXPECT_EQ(Text(Get(e, "value")), std::to_string(want.segments[0].length - 4) + " bytes");
      } else if (kind == "APP1/XMP") {
        EXPECT_EQ(Text(Get(e, "keyword")), "xmp");
        EXPECT_EQ(int64_t(Text(Get(e, "value")).size()), want.xmp_bytes);
        EXPECT_NE(Text(Get(e, "value")).find("xmp title"), std::string::npos);
      } else if (kind == "COM") {
        EXPECT_EQ(Text(Get(e, "value")), want.comment);
      }
    }
    std::set<std::string> kinds;
    for (const json::Value& e : items) kinds.insert(Text(Get(e, "kind")));
    // Confirms that the branches above each had an item to check, as a kind that was absent would
    // pass the loop unnoticed.
    EXPECT_EQ(kinds, (std::set<std::string>{"APP0", "IFD0", "ExifIFD", "GPSIFD", "APP1/XMP", "COM"})) << order;
  }
}

TEST_F(StegoToolE2E, MetadataOfAGIFComment) {
  if (!testkit::HaveTool("convert") || !testkit::HaveTool("exiftool")) GTEST_SKIP() << "ImageMagick or exiftool missing";
  const std::string gif = tmp_.Path("c.gif");
  testkit::Shell("convert -size 3x3 xc:green " + gif);
  testkit::Shell("exiftool -q -overwrite_original '-Comment=made for the test' " + gif);
  const std::string bytes = testkit::ReadFile(gif);
  // These two bytes open a GIF comment extension, so their position is the offset expected in the
  // answer.
  const size_t at = bytes.find("\x21\xfe");
  ASSERT_NE(at, std::string::npos);
  ASSERT_NE(srv_.LoadFile(gif).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("metadata", "{}");
  const auto& items = List(Get(r, "items"));
  ASSERT_EQ(items.size(), 1u) << Enc(r);
  // The length 21 is the two opening bytes, one size byte, 17 bytes of text and the closing zero
  // byte.
  EXPECT_EQ(Enc(items[0]), R"({"offset":)" + std::to_string(at) +
                               R"(,"length":21,"container":"gif","kind":"Comment","keyword":"","value":"made for the test"})");
  // "stego" carries the same list.
  const json::Value s = srv_.Tool("stego", "{}");
  EXPECT_EQ(Enc(Get(s, "metadata")), "[" + Enc(items[0]) + "]");
}

TEST_F(StegoToolE2E, MetadataErrors) {
  // Seven bytes are one short of a PNG signature. The next file is longer, so it gets past the
  // size check and fails on its container instead.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("s.bin", "1234567")).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("metadata", "{}"), "file too small");
  ASSERT_NE(srv_.LoadFile(tmp_.Write("t.txt", "just some text\n")).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("metadata", "{}"), "unsupported container (PNG, JPEG and GIF handled)");
  // A picture without metadata answers an empty list.
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\0IEND", 8) + "CRC!";
  // The checksum here is not a valid one, so the empty list also shows that metadata is read
  // without insisting on it.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("p.png", png)).kind(), json::Value::Kind::Null);
  EXPECT_EQ(Enc(srv_.Tool("metadata", "{}")), R"({"items":[]})");
}

TEST_F(StegoToolE2E, PlainPNGAndTextFile) {
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\0IEND", 8) + "CRC!";
  ASSERT_NE(srv_.LoadFile(tmp_.Write("p.png", png)).kind(), json::Value::Kind::Null);
  json::Value r = srv_.Tool("stego", "{}");
  // 8 bytes of signature and 12 of an empty IEND chunk make 20, the whole file, so the trailer is
  // empty.
  EXPECT_EQ(Int(Get(r, "declaredEnd")), 20);
  EXPECT_EQ(Int(Get(r, "trailerSize")), 0);
  EXPECT_EQ(Text(Get(r, "note")), "no trailing bytes");
  EXPECT_EQ(Enc(Get(r, "embedded")), "[]");
  // An empty list means that the picture was read and holds no metadata; null, as for the text
  // file below, means that it could not be read.
  EXPECT_EQ(Enc(Get(r, "metadata")), "[]");

  ASSERT_NE(srv_.LoadFile(tmp_.Write("t.txt", "just text\n")).kind(), json::Value::Kind::Null);
  r = srv_.Tool("stego", "{}");
  // "stego" still answers for a file it does not recognise, where "metadata" fails: the declared
  // end is -1 and the trailer size stays 0 instead of counting the ten bytes.
  EXPECT_EQ(Enc(r), R"({"container":"","declaredEnd":-1,"embedded":[],"fileSize":10,"metadata":null,)"
                    R"("note":"no recognised container","trailerSize":0})");
}

}  // namespace
}  // namespace quillmora::api
