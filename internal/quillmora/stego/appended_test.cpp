// Declared ends of the containers and the signature scan of what follows.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/document/document.h"
#include "quillmora/stego/stego.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::stego {
namespace {

using namespace std::string_literals;

// Checks where AnalyseAppended places the end of each container and what ScanEmbedded finds behind
// it. The helpers build small files byte by byte, the fixture writes them to a temporary directory
// and opens them as Documents, and the tests compare the resulting reports. Expected offsets are
// worked out from the lengths of the built pieces. The last test calls ScanEmbedded directly,
// without a file.
std::string Chunk(const std::string& type, const std::string& data) {
  const auto n = static_cast<uint32_t>(data.size());
  std::string c{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  // The checksum is a filler of the right width: FindPNGEnd steps over those four bytes without
  // verifying them.
  return c + type + data + "CRC!";
}

// 45 bytes: the signature takes 8, IHDR 4 + 4 + 13 + 4 = 25, so IEND starts at 33 and its empty
// chunk adds 12.
const std::string kPNG = "\x89PNG\r\n\x1a\n"s + Chunk("IHDR", std::string(13, '\0')) + Chunk("IEND", "");

// Lowest byte first, as the BMP and RIFF size fields are stored: LE32(10) gives 0A 00 00 00.
std::string LE32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

class AppendedTest : public testkit::TempDirTest {
 protected:
  AppendedReport Analyse(const std::string& bytes) {
    auto doc = document::Document::Open(tmp_.Write("f", bytes));
    EXPECT_TRUE(doc.has_value());
    return AnalyseAppended(**doc);
  }
};

// A row with end -1 may still name a container, since the signature sets Container before the end
// is looked for. Its note is the one a fresh report carries, because AnalyseAppended replaces Note
// after it has accepted an end.
TEST_F(AppendedTest, DeclaredEnds) {
  // The literal is split after \xe0 because the letters abc are hex digits and would be read as
  // part of the escape.
  const std::string jpeg = "\xff\xd8\xff\xe0" "abc\xff\xd9"s;
  // With a pad byte the file has 14 bytes and 5 + 9 fits, so the end is 14; without it the end
  // falls back to 5 + 8 = 13.
  const std::string riff_odd = "RIFF"s + LE32(5) + "WAVEx";  // 13 bytes, body size 5
  struct Case {
    const char* name;
    std::string bytes;
    std::string container;
    int64_t end;
    int64_t trailer;
    std::string note;
  };
  // Two rows traced: the PNG cut to 20 bytes has its IHDR ending at 8 + 13 + 12 = 33, past the
  // file, which gives -1. The GIF has its last 3B at index 11, so its end is 12 and "xy" is the
  // trailer.
  const std::vector<Case> cases = {
      {"png ends with IEND", kPNG, "png", int64_t(kPNG.size()), 0, "no trailing bytes"},
      {"png with trailer", kPNG + "tail", "png", int64_t(kPNG.size()), 4, "bytes after png declared end"},
      {"png chunk runs past the end", kPNG.substr(0, 20), "png", -1, 0, "no recognised container"},
      {"png without IEND", "\x89PNG\r\n\x1a\n"s + Chunk("IHDR", std::string(13, '\0')), "png", -1, 0,
       "no recognised container"},
      {"jpeg with jpeg appended: last FF D9 wins", jpeg + jpeg + "zz", "jpeg", int64_t(2 * jpeg.size()), 2,
       "bytes after jpeg declared end"},
      {"gif: last 3B byte", "GIF89a..;..;xy"s, "gif", 12, 2, "bytes after gif declared end"},
      {"gif87a without 3B", "GIF87a...."s, "gif", -1, 0, "no recognised container"},
      {"bmp size field", "BM"s + LE32(10) + "....xxxx", "bmp", 10, 4, "bytes after bmp declared end"},
      {"bmp size 0", "BM"s + LE32(0) + "........", "bmp", -1, 0, "no recognised container"},
      {"bmp size beyond the file", "BM"s + LE32(99) + "........", "bmp", -1, 0, "no recognised container"},
      {"bmp of 5 bytes", "BM\x05\0\0"s, "bmp", -1, 0, "no recognised container"},
      {"bmp of 2 bytes", "BM", "bmp", -1, 0, "no recognised container"},
      {"riff odd size with pad byte", riff_odd + "P", "wav", 14, 0, "no trailing bytes"},
      {"riff odd size without pad byte", riff_odd, "wav", 13, 0, "no trailing bytes"},
      {"webp with trailer", "RIFF"s + LE32(4) + "WEBPMZ", "webp", 12, 2, "bytes after webp declared end"},
      {"other riff form", "RIFF"s + LE32(4) + "AVI ", "riff", 12, 0, "no trailing bytes"},
      {"riff size beyond the file", "RIFF"s + LE32(400) + "WAVE", "wav", -1, 0, "no recognised container"},
      {"riff shorter than 12 bytes", "RIFF\x04\0\0\0", "", -1, 0, "no recognised container"},
      {"text", "hello, world\n", "", -1, 0, "no recognised container"},
      {"one byte", "B", "", -1, 0, "no recognised container"},
      {"empty", "", "", -1, 0, "no recognised container"},
  };
  for (const Case& c : cases) {
    const AppendedReport r = Analyse(c.bytes);
    EXPECT_EQ(r.FileSize, int64_t(c.bytes.size())) << c.name;
    EXPECT_EQ(r.Container, c.container) << c.name;
    EXPECT_EQ(r.DeclaredEnd, c.end) << c.name;
    EXPECT_EQ(r.TrailerSize, c.trailer) << c.name;
    EXPECT_EQ(r.Note, c.note) << c.name;
  }
}

TEST_F(AppendedTest, HitsAreGroupedBySignatureThenOffset) {
  // zip rows come before the gzip row though the gzip bytes come first; two
  // "MZ" runs do not overlap; "ustar" is reported where it stands.
  const std::string trailer = "\x1f\x8b\x08" "PK\x05\x06" "PK\x03\x04" "MZMZ" "..ustar"s;
  const AppendedReport r = Analyse(kPNG + trailer);
  const int64_t e = int64_t(kPNG.size());
  std::vector<std::pair<int64_t, std::string>> got;
  for (const auto& h : r.Embedded) got.emplace_back(h.Offset, h.Kind);
  // The trailer's pieces start at 0 (gzip, 3 bytes), 3 (zip-eocd, 4), 7 (zip, 4), 11 and 13 (MZ)
  // and 17 (ustar, after two dots). The order here is that of the rows in kSignatures, so
  // reordering that table changes this list.
  const std::vector<std::pair<int64_t, std::string>> want = {
      {e + 7, "zip"}, {e + 3, "zip-eocd"}, {e, "gzip"}, {e + 11, "mz/pe"}, {e + 13, "mz/pe"}, {e + 17, "tar"}};
  EXPECT_EQ(got, want);
}

TEST_F(AppendedTest, HitListStopsAt257) {
  std::string trailer = "PK\x03\x04"s;
  for (int i = 0; i < 300; ++i) trailer += "MZ";
  const AppendedReport r = Analyse(kPNG + trailer);
  // One zip hit and 256 of the 300 "MZ" hits fill the list. The last of them is number 255 counted
  // from zero, so it lies 4 + 510 bytes into the trailer.
  ASSERT_EQ(r.Embedded.size(), 257u);
  EXPECT_EQ(r.Embedded.front().Kind, "zip");
  EXPECT_EQ(r.Embedded.back().Kind, "mz/pe");
  EXPECT_EQ(r.Embedded.back().Offset, int64_t(kPNG.size()) + 4 + 2 * 255);
}

TEST_F(AppendedTest, OnlyTheFirst16MiBOfTrailingBytesAreSearched) {
  constexpr int64_t kCap = 16 * 1024 * 1024;
  std::string trailer(kCap + 16, '\0');
  trailer.replace(kCap - 2, 4, "PK\x03\x04");  // straddles the window's end
  trailer.replace(kCap + 4, 4, "OggS");        // wholly beyond it
  trailer.replace(kCap - 6, 4, "fLaC");        // wholly inside
  const AppendedReport r = Analyse(kPNG + trailer);
  // TrailerSize counts all trailing bytes; the cap limits the search alone.
  EXPECT_EQ(r.TrailerSize, kCap + 16);
  // The straddling zip signature has just its "PK" inside the window, and a signature must fit
  // whole to match.
  ASSERT_EQ(r.Embedded.size(), 1u);
  EXPECT_EQ(r.Embedded[0].Kind, "flac");
  EXPECT_EQ(r.Embedded[0].Offset, int64_t(kPNG.size()) + kCap - 6);
}

TEST(ScanEmbedded, EveryKindOnce) {
  // Rows whose signature contains a zero byte need the s suffix; a plain literal would be cut at
  // that zero when converted to a string.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"\x89PNG\r\n\x1a\n"s, "png"}, {"\xff\xd8\xff"s, "jpeg"},      {"GIF87a", "gif"},
      {"GIF89a", "gif"},             {"PK\x03\x04"s, "zip"},         {"PK\x05\x06"s, "zip-eocd"},
      {"Rar!\x1a\x07\x00"s, "rar"},  {"Rar!\x1a\x07\x01\x00"s, "rar5"}, {"7z\xbc\xaf\x27\x1c"s, "7z"},
      {"%PDF-", "pdf"},              {"\x1f\x8b\x08"s, "gzip"},      {"\xfd" "7zXZ\x00"s, "xz"},
      {"BZh", "bzip2"},              {"\x28\xb5\x2f\xfd"s, "zstd"},  {"\x7f" "ELF"s, "elf"},
      {"MZ", "mz/pe"},               {"ustar", "tar"},               {"OggS", "ogg"},
      {"ID3", "id3/mp3"},            {"fLaC", "flac"},               {"\x1a\x45\xdf\xa3"s, "matroska/webm"},
      {"RIFF", "riff"},
  };
  for (const auto& [magic, kind] : rows) {
    const std::string data = "--" + magic + "--";
    // A base of 100 plus the two leading dashes gives the expected offset 102, which shows that
    // hits are reported relative to the base and not to the buffer.
    const auto hits = ScanEmbedded(kit::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 100);
    // A "Rar!" v5 signature also holds no v4 one (its seventh byte differs).
    ASSERT_EQ(hits.size(), 1u) << kind;
    EXPECT_EQ(hits[0].Kind, kind);
    EXPECT_EQ(hits[0].Offset, 102);
  }
}

}  // namespace
}  // namespace quillmora::stego
