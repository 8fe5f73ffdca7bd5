/*
 * Runs short file heads through format detection and checks which parser answers. A table built at
 * compile time pairs each format name with its detection test and a stub parser, so the first test
 * judges only the matching and its order. The other two hold the built-in table to the same names
 * and detection tests, then send one head of each format through the real parsers. The name and
 * test arrays are parallel: one index must mean the same format in both.
 */
#include "quillmora/parsers/detect.h"

#include <array>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/parsers/registry.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;

// Every format's test in detection order, each row's parser a stand-in that
// names its row, so the table's order is checked before all the parsers
// exist.
constexpr std::string_view kNames[] = {"png",  "jpeg", "gif",    "bmp",  "zip",  "elf",
                                       "pe",   "riff", "sqlite", "cfb",  "gzip", "pcapng",
                                       "pcap", "tiff", "tar",    "macho"};
// The index is a template argument, so each instantiation is a plain function with nothing
// captured. The name it puts in its root shows which row's parser ran.
template <size_t I>
Result<Field> Stub(const document::Document&) {
  return Field(std::string(kNames[I]), "container", 0, 0);
}
// Must follow the order of kNames. A list shorter than kNames stops kAll from compiling, but two
// swapped entries compile and show up only as wrong names in the tests.
constexpr DetectFn kTests[] = {IsPNG, IsJPEG, IsGIF,    IsBMP,       IsZIP,  IsELF, IsPE,  IsRIFF,
                               IsSQLite, IsCFB, IsGZIP, IsPCAPNG, IsPCAPMagic, IsTIFF, IsTAR, IsMachO};
// Expands 0 to 15 into 16 rows. Their kinds are empty, so these rows can be reached by detection
// alone.
template <size_t... I>
constexpr std::array<ParserRow, sizeof...(I)> AllRows(std::index_sequence<I...>) {
  return {ParserRow{kNames[I], {}, kTests[I], Stub<I>}...};
}
constexpr auto kAll = AllRows(std::make_index_sequence<std::size(kNames)>());

// A plain literal ends at its first zero byte here; a head with a zero inside needs a string_view
// of explicit length, as "MM\0*" has.
Bytes B(std::string_view s) { return kit::ToBytes(s); }
// The zeros can be part of the signature: "SQLite format 3" is 15 bytes, and padding to 16
// supplies the final zero that IsSQLite compares.
Bytes Padded(std::string_view s, size_t n) {
  Bytes b = B(s);
  b.resize(n, 0);
  return b;
}
// The magic fills bytes 257 to 261, so size must be at least 262.
Bytes TarHead(size_t size, std::string_view name) {
  Bytes b(size, 0);
  std::copy(name.begin(), name.end(), b.begin());
  const std::string_view magic = "ustar";
  std::copy(magic.begin(), magic.end(), b.begin() + 257);
  return b;
}
// The count is written high byte first, as IsMachO reads it. Size must be at least 8 or the resize
// cuts the count off; for n=2 the smallest match is 20 * 2 + 8 = 48 bytes.
Bytes Fat(uint32_t n, size_t size) {
  Bytes b = B("\xca\xfe\xba\xbe");
  b.push_back(static_cast<uint8_t>(n >> 24));
  b.push_back(static_cast<uint8_t>(n >> 16));
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
  b.resize(size, 0);
  return b;
}

class DetectTest : public ParserDocTest {};

// Besides plain matches, the cases sit on both sides of each limit and cover heads that two tests
// accept: the tar whose member is named "BMfile" also passes IsTAR, but IsBMP comes earlier.
TEST_F(DetectTest, TheFirstTestThatMatchesTheHeadNamesTheParser) {
  struct Case {
    const char* what;
    Bytes data;
    std::string want;  // "" for no match
  } cases[] = {
      {"empty", {}, ""},
      {"png signature alone", B("\x89PNG\r\n\x1a\n"), "png"},
      {"seven bytes of it", B("\x89PNG\r\n\x1a"), ""},
      {"jpeg start alone", B("\xff\xd8\xff"), "jpeg"},
      {"two bytes of it", B("\xff\xd8"), ""},
      {"GIF87a", B("GIF87a"), "gif"},
      {"GIF89a", B("GIF89a"), "gif"},
      {"GIF87b falls through", B("GIF87b"), ""},
      {"BM whatever follows", B("BM\x89PNG"), "bmp"},
      {"zip", B("PK\x03\x04"), "zip"},
      {"elf", B("\x7f" "ELF"), "elf"},
      {"MZ before a later zip", B("MZPK\x03\x04\x7f" "ELF"), "pe"},
      {"riff", B("RIFF"), "riff"},
      {"sqlite", Padded("SQLite format 3", 16), "sqlite"},
      {"sqlite without its zero", B("SQLite format 3!"), ""},
      {"cfb", B("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"), "cfb"},
      {"gzip deflate", B("\x1f\x8b\x08"), "gzip"},
      {"gzip other method", B("\x1f\x8b\x09"), ""},
      {"pcapng", B("\x0a\x0d\x0d\x0a"), "pcapng"},
      {"pcap le", B("\xd4\xc3\xb2\xa1"), "pcap"},
      {"pcap be", B("\xa1\xb2\xc3\xd4"), "pcap"},
      {"pcap ns le", B("\x4d\x3c\xb2\xa1"), "pcap"},
      {"pcap ns be", B("\xa1\xb2\x3c\x4d"), "pcap"},
      {"tiff le", Padded("II*", 4), "tiff"},
      {"tiff be", B(std::string_view("MM\0*", 4)), "tiff"},
      {"tar of 264 bytes", TarHead(264, "a"), ""},
      {"tar of 265 bytes", TarHead(265, "a"), "tar"},
      {"tar of 1024 bytes", TarHead(1024, "a"), "tar"},
      {"tar member named BM...", TarHead(1024, "BMfile"), "bmp"},
      {"thin macho be 32", Padded("\xfe\xed\xfa\xce", 8), "macho"},
      {"thin macho be 64", Padded("\xfe\xed\xfa\xcf", 8), "macho"},
      {"thin macho le 32", Padded("\xce\xfa\xed\xfe", 8), "macho"},
      {"thin macho le 64", Padded("\xcf\xfa\xed\xfe", 8), "macho"},
      {"thin macho in 7 bytes", Padded("\xfe\xed\xfa\xce", 7), ""},
      {"fat n=0", Fat(0, 4096), ""},
      {"fat n=1", Fat(1, 28), "macho"},
      {"fat n=2 in 48 bytes", Fat(2, 48), "macho"},
      {"fat n=2 in 47 bytes", Fat(2, 47), ""},
      {"fat n=63", Fat(63, 20 * 63 + 8), "macho"},
      {"fat n=64", Fat(64, 4096), ""},
      {"fat 64-bit magic", [] { Bytes b = Fat(1, 28); b[3] = 0xbf; return b; }(), "macho"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = DetectAndParseWith(kAll, *Doc(c.data));
    if (c.want.empty()) {
      // An ASSERT leaves the test on failure, so the error is read only when there is one.
      ASSERT_FALSE(got.has_value()) << got->Name;
      EXPECT_EQ(got.error().message(), "no parser matched");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Name, c.want);
      // The root's name comes from the stub, so this also proves that the matched row's own parser
      // was called.
      EXPECT_EQ(got->Root.Name, c.want);
    }
  }
}

TEST_F(DetectTest, TheBuiltInTableHoldsEveryDetectionRowInOrder) {
  // All the detected formats, in order and with their tests, whether their
  // parsers are built or not; after them only rows reached by kind.
  const std::span<const ParserRow> rows = ParserRows();
  // Has to end the test on failure, since the loop below indexes this many rows.
  ASSERT_GE(rows.size(), std::size(kNames));
  for (size_t i = 0; i < std::size(kNames); ++i) {
    EXPECT_EQ(rows[i].name, kNames[i]);
    // Comparing pointers works because constexpr functions are implicitly inline and so have one
    // address throughout the program.
    EXPECT_EQ(rows[i].detect, kTests[i]) << rows[i].name;
    EXPECT_NE(rows[i].parse, nullptr) << rows[i].name;
  }
  for (size_t i = std::size(kNames); i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].detect, nullptr) << rows[i].name;
    // With no detection test, a row needs at least one kind for ParseByKind to find it by.
    EXPECT_FALSE(rows[i].kinds.empty()) << rows[i].name;
  }
}

TEST_F(DetectTest, EveryDetectedFormatReachesItsOwnRow) {
  // One head of each format: its own parser answers (a tree or its own
  // error); a row whose parser is still to come says which format it saw,
  // never "no parser matched".
  const std::pair<const char*, Bytes> heads[] = {
      {"png", B("\x89PNG\r\n\x1a\n")},
      {"jpeg", B("\xff\xd8\xff")},
      {"gif", B("GIF89a")},
      {"bmp", B("BM")},
      {"zip", Padded("PK\x03\x04", 30)},
      {"elf", Padded("\x7f" "ELF", 64)},
      {"pe", Padded("MZ", 64)},
      {"riff", Padded("RIFF", 12)},
      {"sqlite", Padded("SQLite format 3", 100)},
      {"cfb", Padded("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 512)},
      {"gzip", Padded("\x1f\x8b\x08", 18)},
      {"pcapng", Padded("\x0a\x0d\x0d\x0a", 28)},
      {"pcap", Padded("\xd4\xc3\xb2\xa1", 24)},
      {"tiff", Padded("II*", 8)},
      {"tar", TarHead(1024, "a")},
      {"macho", Padded("\xcf\xfa\xed\xfe", 32)},
  };
  for (const auto& [name, data] : heads) {
    SCOPED_TRACE(name);
    // Checks the chosen row directly, so the choice is tested even when the parser then rejects
    // the head.
    EXPECT_EQ(DetectParser(ParserRows(), data, static_cast<int64_t>(data.size()))->name, name);
    auto got = DetectAndParse(*Doc(data));
    // Either outcome is accepted. The 64-byte ELF head gives a tree: its zero class byte reads as
    // 32-bit, which needs 52 bytes, and its zero table offsets end both header walks at once.
    if (got) {
      EXPECT_EQ(got->Name, name);
      continue;
    }
    EXPECT_NE(got.error().message(), "no parser matched");
  }
}

}  // namespace
}  // namespace quillmora::parsers
