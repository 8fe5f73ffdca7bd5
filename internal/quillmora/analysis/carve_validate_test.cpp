// The carve validators over hand-built byte strings: a valid file of each
// format, each rejection, each cap and the overflow cases; and the probe's
// remembered searches against fresh ones.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/analysis/carve.h"
#include "quillmora/analysis/test_support.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;
using namespace std::string_view_literals;
using namespace std::string_literals;

// A little-endian/big-endian byte string builder.
struct B {
  std::string s;
  B& str(std::string_view t) { s.append(t); return *this; }
  B& u8(uint64_t v) { s.push_back(static_cast<char>(v & 0xFF)); return *this; }
  B& le(uint64_t v, int n) { for (int i = 0; i < n; ++i) u8(v >> (8 * i)); return *this; }
  B& be(uint64_t v, int n) { for (int i = n - 1; i >= 0; --i) u8(v >> (8 * i)); return *this; }
  B& fill(size_t n, char c = 0) { s.append(n, c); return *this; }
  B& pad_to(size_t n, char c = 0) { if (s.size() < n) s.append(n - s.size(), c); return *this; }
  size_t size() const { return s.size(); }
};

class Validators : public ::testing::Test {
 protected:
  // The validator over a document of `bytes`, from s to e (-1: the size).
  CarveVerdict V(CarveValidator f, const std::string& bytes, int64_t s = 0, int64_t e = -1) {
    auto doc = files_.Doc(bytes);
    if (!doc) return {};
    CarveProbe probe(*doc);
    return f(probe, s, e < 0 ? doc->Size() : e);
  }
  int64_t Len(CarveValidator f, const std::string& bytes, int64_t s = 0, int64_t e = -1) {
    return V(f, bytes, s, e).Length;
  }
  TempFiles files_;
};

// ---- PNG ----

B Chunk(B b, std::string_view type, uint32_t len, size_t body = SIZE_MAX) {
  b.be(len, 4).str(type).fill(body == SIZE_MAX ? len : body).fill(4);
  return b;
}

TEST_F(Validators, PNG) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  const std::string png = Chunk(Chunk(B().str(sig), "IHDR", 13), "IEND", 0).s;
  ASSERT_EQ(png.size(), 45u);
  EXPECT_EQ(V(validatePNG, png), (CarveVerdict{45, 0.95}));
  // IEND as the last 12 bytes of the range, and IEND's end is not tested.
  EXPECT_EQ(Len(validatePNG, png, 0, 45), 45);
  EXPECT_EQ(Len(validatePNG, png, 0, 34), 45);
  // The chain runs past e; p reaches e exactly; a cut chunk header.
  EXPECT_EQ(Len(validatePNG, png, 0, 32), 0);
  EXPECT_EQ(Len(validatePNG, png, 0, 33), 0);
  EXPECT_EQ(Len(validatePNG, png.substr(0, 38)), 0);
  // IEND's own length counts though it runs past the document.
  const std::string long_iend = Chunk(Chunk(B().str(sig), "IHDR", 13), "IEND", 100, 0).s;
  EXPECT_EQ(Len(validatePNG, long_iend), 145);
  // At an offset, the length is relative to the candidate.
  EXPECT_EQ(Len(validatePNG, "junk" + png, 4), 45);
}

// ---- JPEG ----

TEST_F(Validators, JPEG) {
  // Standalone markers, a segment, then scan data holding stuffed zeros and
  // restarts up to the EOI.
  B plain;
  plain.str("\xff\xd8\xff\xd8\xff\xd0\xff\x00"sv).str("\xff\xc0").be(4, 2).str("ab").str("\xff\xda").be(2, 2);
  plain.str("\x12\xff\x00\xff\xd7\x34"sv).str("\xff\xd9");
  EXPECT_EQ(V(validateJPEG, plain.s), (CarveVerdict{static_cast<int64_t>(plain.size()), 0.95}));
  EXPECT_EQ(Len(validateJPEG, plain.s + "trailing"), static_cast<int64_t>(plain.size()));
  // No EOI; a byte other than 0xFF where a marker must be; e cutting the scan.
  plain.s.resize(plain.size() - 2);
  EXPECT_EQ(Len(validateJPEG, plain.s + "\x00\x01"), 0);
  EXPECT_EQ(Len(validateJPEG, std::string("\xff\xd8\x00\xd9", 4)), 0);
  EXPECT_EQ(Len(validateJPEG, plain.s + "\xff\xd9", 0, static_cast<int64_t>(plain.size()) - 2), 0);
}

// ---- GIF ----

TEST_F(Validators, GIF) {
  const std::string head = std::string("GIF89a") + std::string("\x01\x00\x01\x00\x00\x3b\x00", 7);
  // A 0x3B before offset 13 (inside the screen descriptor) does not count.
  EXPECT_EQ(V(validateGIF, head + "\x2c\x3b"), (CarveVerdict{15, 0.7}));
  EXPECT_EQ(Len(validateGIF, head + "\x2c"), 0);
  // 6 to 12 bytes before the end: fewer than 13 bytes can be read.
  EXPECT_EQ(Len(validateGIF, std::string("xxGIF89a;;;;;;", 14), 2), 0);
  // The 1 MiB window and the range end bound the search.
  const std::string far = head + std::string(1 << 20, 'x') + ";";
  EXPECT_EQ(Len(validateGIF, far), 0);
  EXPECT_EQ(Len(validateGIF, head + "ab;", 0, 15), 0);
  EXPECT_EQ(Len(validateGIF, head + "ab;", 0, 16), 16);
}

// ---- ZIP and PDF ----

std::string Eocd(uint16_t comment, size_t comment_bytes) {
  return B().str("PK\x05\x06").fill(16).le(comment, 2).fill(comment_bytes, 'c').s;
}

TEST_F(Validators, ZIP) {
  const std::string local = B().str("PK\x03\x04").fill(40, 'd').s;
  EXPECT_EQ(V(validateZIP, local + Eocd(0, 0)), (CarveVerdict{66, 0.9}));
  // A 100-byte comment counts even where it runs past e or the document.
  EXPECT_EQ(Len(validateZIP, local + Eocd(100, 100)), 166);
  EXPECT_EQ(Len(validateZIP, local + Eocd(100, 100), 0, 70), 166);
  EXPECT_EQ(Len(validateZIP, local + Eocd(100, 3)), 166);
  // The last end record counts, and it must have its 22 bytes.
  EXPECT_EQ(Len(validateZIP, local + Eocd(0, 0) + "xx" + Eocd(0, 0)), 90);
  EXPECT_EQ(Len(validateZIP, local + Eocd(0, 0) + "PK\x05\x06"), 0);
  EXPECT_EQ(Len(validateZIP, local), 0);
  // Before the candidate does not count.
  EXPECT_EQ(Len(validateZIP, Eocd(0, 0) + local, 22), 0);
}

TEST_F(Validators, PDF) {
  const std::string pdf = "%PDF-1.4\nobj\n%%EOF\nincremental\n%%EOF\n";
  EXPECT_EQ(V(validatePDF, pdf), (CarveVerdict{static_cast<int64_t>(pdf.size()) - 1, 0.85}));
  EXPECT_EQ(Len(validatePDF, pdf, 0, 20), 18);
  EXPECT_EQ(Len(validatePDF, "%PDF-1.4 no end"), 0);
  EXPECT_EQ(Len(validatePDF, "%PDF-1.4 %%EO"), 0);
}

TEST_F(Validators, ZipAndPdfWindowIs64MiB) {
  constexpr size_t kWindow = size_t{64} << 20;
  std::string zip = "PK\x03\x04";
  zip.resize(kWindow - 22, 'z');
  EXPECT_EQ(Len(validateZIP, zip + Eocd(0, 0)), static_cast<int64_t>(kWindow));
  EXPECT_EQ(Len(validateZIP, zip + "z" + Eocd(0, 0)), 0);
  std::string pdf = "%PDF-";
  pdf.resize(kWindow - 5, 'p');
  EXPECT_EQ(Len(validatePDF, pdf + "%%EOF"), static_cast<int64_t>(kWindow));
  EXPECT_EQ(Len(validatePDF, pdf + "p%%EOF"), 0);
}

// ---- ELF ----

std::string Elf64(uint64_t shoff, uint16_t entsize, uint16_t count, bool le = true) {
  B b;
  b.str("\x7f" "ELF").u8(2).u8(le ? 1 : 2).fill(34);
  auto put = [&](uint64_t v, int n) { le ? b.le(v, n) : b.be(v, n); };
  put(shoff, 8);     // at 40
  b.fill(10);        // to 58
  put(entsize, 2);
  put(count, 2);
  return b.pad_to(64).s;
}

TEST_F(Validators, ELF) {
  EXPECT_EQ(V(validateELF, Elf64(0x1000, 64, 10), 0, 0x2000), (CarveVerdict{0x1000 + 640, 0.9}));
  EXPECT_EQ(Len(validateELF, Elf64(0x1000, 64, 10, false), 0, 0x2000), 0x1000 + 640);
  B e32;
  e32.str("\x7f" "ELF").u8(1).u8(2).fill(26).be(0x400, 4).fill(10).be(40, 2).be(3, 2);
  e32.pad_to(52);
  EXPECT_EQ(Len(validateELF, e32.s, 0, 0x1000), 0x400 + 120);
  // Too short, class 3, 64-bit with 60 bytes, beyond e, zero, negative.
  EXPECT_EQ(Len(validateELF, e32.s.substr(0, 51), 0, 0x1000), 0);
  std::string c3 = e32.s;
  c3[4] = 3;
  EXPECT_EQ(Len(validateELF, c3, 0, 0x1000), 0);
  EXPECT_EQ(Len(validateELF, Elf64(0x10, 1, 1).substr(0, 60), 0, 0x1000), 0);
  EXPECT_EQ(Len(validateELF, Elf64(0x1000, 64, 10), 0, 0x1000 + 639), 0);
  EXPECT_EQ(Len(validateELF, Elf64(0, 0, 0), 0, 0x1000), 0);
  EXPECT_EQ(Len(validateELF, Elf64(0xFFFFFFFFFFFFF000ULL, 64, 100), 0, int64_t{1} << 62), 0);
}

// ---- PE ----

std::string Pe(int sections, uint16_t opt = 0, uint32_t lfanew = 64, uint32_t raw_end = 0x3000) {
  B b;
  b.str("MZ").pad_to(60).le(lfanew, 4).pad_to(lfanew).str(std::string("PE\0\0", 4));
  b.le(0x14c, 2).le(static_cast<uint64_t>(sections), 2).fill(12).le(opt, 2).fill(2).fill(opt);
  for (int i = 0; i < sections; ++i) {
    const uint32_t size = 0x800;
    const uint32_t ptr = raw_end - size * static_cast<uint32_t>(sections - i);
    b.fill(16).le(size, 4).le(ptr, 4).fill(16);
  }
  return b.s;
}

TEST_F(Validators, PE) {
  EXPECT_EQ(V(validatePE, Pe(4), 0, 0x4000), (CarveVerdict{0x3000, 0.85}));
  // Without raw data the section table's end counts.
  std::string no_raw = Pe(1, 0, 64, 0x800);
  for (int i = 0; i < 4; ++i) no_raw[64 + 24 + 16 + static_cast<size_t>(i)] = 0;
  EXPECT_EQ(Len(validatePE, no_raw, 0, 0x4000), 64 + 24 + 40);
  EXPECT_EQ(Len(validatePE, Pe(4, 224), 0, 0x4000), 0x3000);
  // 97 sections, none, an optional header over 4096, lfanew below 64 or
  // beyond e, no PE signature, a cut section table, the end beyond e.
  EXPECT_EQ(Len(validatePE, Pe(97, 0, 64, 0x40000), 0, 0x80000), 0);
  EXPECT_EQ(Len(validatePE, Pe(0), 0, 0x4000), 0);
  EXPECT_EQ(Len(validatePE, Pe(1, 4097), 0, 0x4000), 0);
  EXPECT_EQ(Len(validatePE, Pe(1, 0, 60), 0, 0x4000), 0);
  EXPECT_EQ(Len(validatePE, Pe(1, 0, 64), 0, 67), 0);
  std::string bad = Pe(1);
  bad[65] = 'X';
  EXPECT_EQ(Len(validatePE, bad, 0, 0x4000), 0);
  EXPECT_EQ(Len(validatePE, Pe(4).substr(0, 64 + 24 + 150), 0, 0x4000), 0);
  EXPECT_EQ(Len(validatePE, Pe(4), 0, 0x2FFF), 0);
}

// ---- gzip ----

std::string Gzip(const std::string& data) { return testing::GzipMember(data, 1); }

TEST_F(Validators, GZIP) {
  const std::string gz = Gzip(std::string(100000, 'a') + "hello");
  const int64_t n = static_cast<int64_t>(gz.size());
  EXPECT_EQ(V(validateGZIP, gz), (CarveVerdict{n, 0.9}));
  // One member only: what follows (another member included) is not counted.
  EXPECT_EQ(Len(validateGZIP, gz + gz), n);
  EXPECT_EQ(Len(validateGZIP, "ab" + gz + "zz", 2), n);
  // Cut input, a cut range, a bad CRC, a wrong size, under 18 bytes.
  EXPECT_EQ(Len(validateGZIP, gz.substr(0, gz.size() - 1)), 0);
  EXPECT_EQ(Len(validateGZIP, gz, 0, n - 1), 0);
  std::string crc = gz;
  crc[crc.size() - 6] ^= 1;
  EXPECT_EQ(Len(validateGZIP, crc), 0);
  std::string size = gz;
  size[size.size() - 2] ^= 1;
  EXPECT_EQ(Len(validateGZIP, size), 0);
  EXPECT_EQ(Len(validateGZIP, Gzip("").substr(0, 17)), 0);
  EXPECT_EQ(Len(validateGZIP, std::string("\x1f\x8b\x08\x00garbage garbage garbage")), 0);
}

TEST_F(Validators, GzipOutputCap) {
  // Exactly the cap decodes to its end; one byte more is never confirmed.
  const std::string at_cap = Gzip(std::string(size_t{512} << 20, '\0'));
  const std::string over = Gzip(std::string((size_t{512} << 20) + 1, '\0'));
  EXPECT_EQ(Len(validateGZIP, at_cap), static_cast<int64_t>(at_cap.size()));
  EXPECT_EQ(Len(validateGZIP, over), 0);
}

// ---- bzip2 ----

// Bits written most significant first.
struct Bits {
  std::string bytes;
  int used = 0;  // bits used in the last byte
  int64_t count = 0;
  void put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() = static_cast<char>(bytes.back() | (0x80 >> used));
      used = (used + 1) % 8;
      ++count;
    }
  }
};

TEST_F(Validators, Bzip2) {
  // A marker at bit 3 past a byte boundary: the length runs to the byte
  // holding the CRC's last bit.
  Bits b;
  b.put(0x425A6839, 32);  // "BZh9"
  b.put(0x314159265359ULL, 48);
  b.put(0x5A5A5A5A5A5AULL, 43);
  b.put(0x177245385090ULL, 48);
  b.put(0xDEADBEEF, 32);
  const int64_t want = (b.count + 7) / 8;
  EXPECT_EQ(b.count % 8, 3);
  EXPECT_EQ(V(validateBzip2, b.bytes + "tail"), (CarveVerdict{want, 0.85}));
  EXPECT_EQ(Len(validateBzip2, b.bytes, 0, want - 1), 0);
  EXPECT_EQ(Len(validateBzip2, b.bytes.substr(0, b.bytes.size() - 5)), 0);
  // A marker whose CRC ends within the first 14 bytes is passed over.
  Bits early;
  early.put(0x425A6831, 32);
  early.put(0x177245385090ULL, 48);
  early.put(0, 32);
  const std::string later = early.bytes + std::string(20, 'q') + b.bytes.substr(4);
  EXPECT_EQ(Len(validateBzip2, early.bytes + "0123"), 0);
  EXPECT_EQ(Len(validateBzip2, later), static_cast<int64_t>(early.bytes.size()) + 20 + want - 4);
  // Bad block-size digit, too short a range.
  std::string digit = b.bytes;
  digit[3] = '0';
  EXPECT_EQ(Len(validateBzip2, digit), 0);
  EXPECT_EQ(Len(validateBzip2, "BZh9", 0, 3), 0);
}

// ---- 7z ----

TEST_F(Validators, SevenZip) {
  auto h = [](uint64_t off, uint64_t size) {
    return B().str("7z\xbc\xaf\x27\x1c").fill(6).le(off, 8).le(size, 8).fill(4).s;
  };
  EXPECT_EQ(V(validate7z, h(100, 50), 0, 1000), (CarveVerdict{182, 0.85}));
  EXPECT_EQ(Len(validate7z, h(100, 50), 0, 181), 0);
  EXPECT_EQ(Len(validate7z, h(100, 50).substr(0, 31), 0, 1000), 0);
  // A sum that wraps to 32 in 64 bits is far beyond any range.
  EXPECT_EQ(Len(validate7z, h(0xFFFFFFFFFFFFFFF0ULL, 0x10), 0, 1000), 0);
}

// ---- RAR ----

std::string Rar4(int filler_blocks, bool end = true) {
  B b;
  b.str(std::string("Rar!\x1a\x07\x00", 7));
  b.le(0, 2).u8(0x73).le(0, 2).le(13, 2).fill(6);                // main header
  b.le(0, 2).u8(0x74).le(0x8000, 2).le(11, 2).le(20, 4).fill(20);  // file header with data
  for (int i = 0; i < filler_blocks; ++i) b.le(0, 2).u8(0x75).le(0, 2).le(7, 2);
  if (end) b.le(0, 2).u8(0x7B).le(0, 2).le(7, 2);
  return b.s;
}

std::string Vint(uint64_t v) {
  std::string out;
  do {
    uint8_t c = v & 0x7F;
    v >>= 7;
    if (v != 0) c |= 0x80;
    out.push_back(static_cast<char>(c));
  } while (v != 0);
  return out;
}

// One RAR5 block: CRC, header size, then the header's fields.
std::string Rar5Block(uint64_t type, uint64_t flags, uint64_t data = 0, bool extra = false) {
  std::string hdr = Vint(type) + Vint(flags);
  if (extra) hdr += Vint(3);
  if (flags & 2) hdr += Vint(data);
  return B().fill(4).str(Vint(hdr.size())).str(hdr).s;
}

std::string Rar5(int filler_blocks) {
  std::string s = std::string("Rar!\x1a\x07\x01\x00", 8) + Rar5Block(1, 0);
  s += Rar5Block(2, 3, 10, true) + std::string(10, 'd');
  for (int i = 0; i < filler_blocks; ++i) s += Rar5Block(3, 0);
  return s + Rar5Block(5, 0);
}

TEST_F(Validators, RAR4) {
  const std::string r = Rar4(0);
  EXPECT_EQ(V(validateRAR, r + "tail"), (CarveVerdict{static_cast<int64_t>(r.size()), 0.85}));
  EXPECT_EQ(Len(validateRAR, r, 0, static_cast<int64_t>(r.size()) - 1), 0);
  EXPECT_EQ(Len(validateRAR, Rar4(0, false)), 0);
  std::string small = r;
  small[7 + 5] = 6;  // a block shorter than 7 bytes
  EXPECT_EQ(Len(validateRAR, small), 0);
  // The end block as the 100,000th block counts; as the 100,001st not.
  EXPECT_GT(Len(validateRAR, Rar4(99997)), 0);
  EXPECT_EQ(Len(validateRAR, Rar4(99998)), 0);
}

TEST_F(Validators, RAR5) {
  const std::string r = Rar5(0);
  EXPECT_EQ(V(validateRAR, r + "tail"), (CarveVerdict{static_cast<int64_t>(r.size()), 0.85}));
  EXPECT_EQ(Len(validateRAR, r, 0, static_cast<int64_t>(r.size()) - 1), 0);
  EXPECT_GT(Len(validateRAR, Rar5(99997)), 0);
  EXPECT_EQ(Len(validateRAR, Rar5(99998)), 0);
  const std::string sig = std::string("Rar!\x1a\x07\x01\x00", 8);
  // A zero header size; a header reaching past the document; a header size
  // beyond the signed range; a data size whose sum wraps.
  EXPECT_EQ(Len(validateRAR, sig + B().fill(4).u8(0).s + Rar5Block(5, 0)), 0);
  EXPECT_EQ(Len(validateRAR, sig + B().fill(4).u8(50).s + "\x05\x00"), 0);
  EXPECT_EQ(Len(validateRAR, sig + B().fill(4).str(Vint(uint64_t{1} << 63)).s + std::string(40, '\0')), 0);
  EXPECT_EQ(Len(validateRAR, sig + Rar5Block(2, 2, 0xFFFFFFFFFFFFFFF0ULL) + Rar5Block(5, 0), 0,
                int64_t{1} << 62),
            0);
  // Header fields that are missing count as 0 (type 0, no data).
  EXPECT_EQ(Len(validateRAR, sig + B().fill(4).u8(1).u8(0x80).s + Rar5Block(5, 0)),
            static_cast<int64_t>(sig.size()) + 6 + 7);
}

TEST_F(Validators, Rar5Vint) {
  const std::string b = "\x81\x01\x7f" + std::string(10, '\xff');
  EXPECT_EQ(rar5Vint(kit::AsBytes(b), 0).Value, 129u);
  EXPECT_EQ(rar5Vint(kit::AsBytes(b), 0).Width, 2);
  EXPECT_EQ(rar5Vint(kit::AsBytes(b), 2).Value, 127u);
  EXPECT_EQ(rar5Vint(kit::AsBytes(b), 3).Width, 0);     // no last byte in 10
  EXPECT_EQ(rar5Vint(kit::AsBytes(b), 13).Width, 0);    // past the end
  const std::string ten = std::string(9, '\xff') + "\x7f";
  EXPECT_EQ(rar5Vint(kit::AsBytes(ten), 0).Value, ~uint64_t{0});
  EXPECT_EQ(rar5Vint(kit::AsBytes(ten), 0).Width, 10);
}

// ---- RIFF, BMP, SQLite ----

TEST_F(Validators, FixedHeaders) {
  EXPECT_EQ(V(validateRIFF, B().str("RIFF").le(1000, 4).str("WAVE").s, 0, 20), (CarveVerdict{1008, 0.9}));
  EXPECT_EQ(Len(validateRIFF, "RIFF\x10\x00\x00\x00WAV"), 0);

  EXPECT_EQ(V(validateBMP, B().str("BM").le(100, 4).fill(4).le(54, 4).s, 0, 100), (CarveVerdict{100, 0.8}));
  EXPECT_EQ(Len(validateBMP, B().str("BM").le(100, 4).fill(4).le(54, 4).s, 0, 99), 0);
  EXPECT_EQ(Len(validateBMP, B().str("BM").le(25, 4).fill(4).le(26, 4).s, 0, 99), 0);
  EXPECT_EQ(Len(validateBMP, B().str("BM").le(100, 4).fill(4).le(25, 4).s, 0, 100), 0);
  EXPECT_EQ(Len(validateBMP, B().str("BM").le(100, 4).fill(4).le(101, 4).s, 0, 100), 0);
  EXPECT_EQ(Len(validateBMP, B().str("BM").le(100, 4).fill(4).le(54, 3).s, 0, 100), 0);

  auto sqlite = [](uint16_t page, uint32_t pages) {
    return B().str(std::string("SQLite format 3\0", 16)).be(page, 2).fill(10).be(pages, 4).s;
  };
  EXPECT_EQ(V(validateSQLite, sqlite(1, 2)), (CarveVerdict{131072, 0.9}));
  EXPECT_EQ(Len(validateSQLite, sqlite(4096, 10)), 40960);
  EXPECT_EQ(Len(validateSQLite, sqlite(0, 10)), 0);
  EXPECT_EQ(Len(validateSQLite, sqlite(4096, 0)), 0);
  EXPECT_EQ(Len(validateSQLite, sqlite(4096, 1).substr(0, 31)), 0);

  EXPECT_EQ(Len(validateFLAC, "fLaC" + std::string(100, '\0')), 0);
}

// ---- Mach-O ----

std::string MachO64(std::vector<std::string> cmds, uint32_t ncmds = 0) {
  std::string body;
  for (const auto& c : cmds) body += c;
  B b;
  b.str("\xcf\xfa\xed\xfe").le(0x01000007, 4).le(3, 4).le(2, 4);
  b.le(ncmds ? ncmds : static_cast<uint32_t>(cmds.size()), 4).le(body.size(), 4).le(0, 4).le(0, 4);
  return b.s + body;
}
std::string Segment64(uint64_t fileoff, uint64_t filesize) {
  return B().le(0x19, 4).le(72, 4).fill(32).le(fileoff, 8).le(filesize, 8).fill(16).s;
}
std::string Cmd(uint32_t cmd, uint32_t size) { return B().le(cmd, 4).le(size, 4).fill(size - 8).s; }

TEST_F(Validators, MachO) {
  const std::string m = MachO64({Cmd(2, 24), Segment64(0, 0x5000), Segment64(0x6000, 0x100)});
  EXPECT_EQ(V(validateMachO, m, 0, 0x10000), (CarveVerdict{0x6100, 0.85}));
  // A 32-bit big-endian file with a 32-bit segment.
  B be;
  be.str("\xfe\xed\xfa\xce").be(7, 4).be(3, 4).be(2, 4).be(1, 4).be(56, 4).be(0, 4);
  be.be(1, 4).be(56, 4).fill(24).be(0x100, 4).be(0x200, 4).fill(16);
  EXPECT_EQ(Len(validateMachO, be.s, 0, 0x1000), 0x300);
  // No segments: header plus commands.
  const std::string plain = MachO64({Cmd(2, 24)});
  EXPECT_EQ(Len(validateMachO, plain, 0, 0x1000), 32 + 24);
  // Negative segment fields are ignored; a sum beyond 64 bits never fits.
  EXPECT_EQ(Len(validateMachO, MachO64({Segment64(~uint64_t{0}, 0x10)}), 0, 0x1000), 32 + 72);
  EXPECT_EQ(Len(validateMachO, MachO64({Segment64(0x7FFFFFFFFFFFFFFFULL, 0x7FFFFFFFFFFFFFFFULL)}), 0,
                std::numeric_limits<int64_t>::max()),
            0);
  // Counts, sizes and command chains that fail.
  EXPECT_EQ(Len(validateMachO, MachO64({Cmd(2, 24)}, 10001), 0, 0x1000), 0);
  EXPECT_EQ(Len(validateMachO, MachO64({}, 0), 0, 0x1000), 0);
  EXPECT_EQ(Len(validateMachO, MachO64({Cmd(2, 24)}, 2), 0, 0x1000), 0);
  EXPECT_EQ(Len(validateMachO, MachO64({B().le(2, 4).le(4, 4).s}), 0, 0x1000), 0);
  EXPECT_EQ(Len(validateMachO, m.substr(0, m.size() - 1), 0, 0x10000), 0);
  EXPECT_EQ(Len(validateMachO, m, 0, 0x60FF), 0);
  std::string huge = plain;
  huge[20] = 0x01;
  huge[23] = 0x08;  // sizeofcmds 0x08000001
  EXPECT_EQ(Len(validateMachO, huge, 0, 0x10000000), 0);
  EXPECT_EQ(Len(validateMachO, plain.substr(0, 31), 0, 0x1000), 0);
}

// ---- MPEG audio ----

TEST_F(Validators, Mp3FrameLen) {
  auto len = [](uint8_t a, uint8_t b, uint8_t c) {
    const uint8_t h[4] = {a, b, c, 0};
    return mp3FrameLen(h);
  };
  EXPECT_EQ(len(0xFF, 0xFB, 0x90), 417);
  EXPECT_EQ(len(0xFF, 0xFB, 0x92), 418);
  EXPECT_EQ(len(0xFF, 0xF3, 0x90), 80 * 72 * 1000 / 22050);    // MPEG-2 Layer III
  EXPECT_EQ(len(0xFF, 0xFD, 0x90), 128 * 144 * 1000 / 44100);  // MPEG-1 Layer II
  EXPECT_EQ(len(0xFF, 0xFF, 0x90), (128 * 12000 / 44100) * 4);  // Layer I
  EXPECT_EQ(len(0xFF, 0xE3, 0x90), 80 * 72 * 1000 / 11025);    // MPEG-2.5 Layer III
  EXPECT_EQ(len(0xFF, 0xE7, 0x90), (80 * 12000 / 11025) * 4);  // MPEG-2.5 Layer I
  EXPECT_EQ(len(0xFE, 0xFB, 0x90), 0);
  EXPECT_EQ(len(0xFF, 0xDB, 0x90), 0);
  EXPECT_EQ(len(0xFF, 0xF9, 0x90), 0);  // reserved layer
  EXPECT_EQ(len(0xFF, 0xEB, 0x90), 0);  // reserved version
  EXPECT_EQ(len(0xFF, 0xFB, 0x00), 0);
  EXPECT_EQ(len(0xFF, 0xFB, 0xF0), 0);
  EXPECT_EQ(len(0xFF, 0xFB, 0x9C), 0);
}

std::string Id3(uint32_t size, bool footer = false) {
  B b;
  b.str("ID3").u8(4).u8(0).u8(footer ? 0x10 : 0);
  for (int i = 3; i >= 0; --i) b.u8((size >> (7 * i)) & 0x7F);
  return b.fill(size + (footer ? 10 : 0), 't').s;
}
std::string Frames(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += B().str("\xff\xfb\x90\x00"sv).fill(413, 'f').s;
  return out;
}

TEST_F(Validators, ID3) {
  const std::string m = Id3(20) + Frames(3);
  EXPECT_EQ(V(validateID3, m + "junk"), (CarveVerdict{30 + 3 * 417, 0.85}));
  EXPECT_EQ(Len(validateID3, Id3(20, true) + Frames(2)), 40 + 2 * 417);
  // The walk is cut at e; no frame after the tag; version bytes 0xFF; a
  // tag over 32 MiB.
  EXPECT_EQ(Len(validateID3, m, 0, 30 + 417 + 100), 30 + 417 + 100);
  EXPECT_EQ(Len(validateID3, Id3(20) + "nothing"), 0);
  std::string v = m;
  v[3] = '\xff';
  EXPECT_EQ(Len(validateID3, v), 0);
  std::string big = m;
  big[6] = 0x10;
  big[7] = big[8] = big[9] = 0;
  EXPECT_EQ(Len(validateID3, big, 0, int64_t{1} << 40), 0);
  big[6] = 0x0F;
  big[7] = big[8] = big[9] = 0x7F;  // 32 MiB - 1: allowed, but no frames there
  EXPECT_EQ(Len(validateID3, big, 0, int64_t{1} << 40), 0);
}

// ---- Ogg ----

std::string OggPage(uint8_t flags, std::vector<uint8_t> segs, char version = 0) {
  B b;
  b.str("OggS").u8(static_cast<uint8_t>(version)).u8(flags).fill(20).u8(segs.size());
  size_t body = 0;
  for (uint8_t s : segs) {
    b.u8(s);
    body += s;
  }
  return b.fill(body, 'o').s;
}

TEST_F(Validators, Ogg) {
  const std::string o = OggPage(2, {255, 10}) + OggPage(0, {5}) + OggPage(4, {})  ;
  EXPECT_EQ(V(validateOgg, o + "tail"), (CarveVerdict{static_cast<int64_t>(o.size()), 0.9}));
  EXPECT_EQ(Len(validateOgg, OggPage(6, {1})), 29);
  EXPECT_EQ(Len(validateOgg, o, 0, static_cast<int64_t>(o.size()) - 1), 0);
  EXPECT_EQ(Len(validateOgg, OggPage(0, {1}) + OggPage(4, {})), 0);
  EXPECT_EQ(Len(validateOgg, OggPage(2, {1}, 1) + OggPage(4, {})), 0);
  EXPECT_EQ(Len(validateOgg, OggPage(2, {1}) + OggPage(0, {1})), 0);
  EXPECT_EQ(Len(validateOgg, OggPage(2, {1}) + "OggS"), 0);
}

// ---- Matroska ----

TEST_F(Validators, Matroska) {
  auto mkv = [](std::string seg_size) {
    return B().str("\x1a\x45\xdf\xa3").u8(0x84).str("abcd").str("\x18\x53\x80\x67").str(seg_size).s;
  };
  EXPECT_EQ(V(validateMatroska, mkv("\x40\x10"), 0, 100), (CarveVerdict{31, 0.9}));
  EXPECT_EQ(Len(validateMatroska, mkv("\x40\x10"), 0, 30), 0);
  // Unknown segment size; unknown or missing header size; no Segment.
  EXPECT_EQ(Len(validateMatroska, mkv("\x01\xff\xff\xff\xff\xff\xff\xff"), 0, 100), 0);
  EXPECT_EQ(Len(validateMatroska, mkv("\xff"), 0, 100), 0);
  EXPECT_EQ(Len(validateMatroska, mkv(std::string("\x00", 1)), 0, 100), 0);
  std::string bad = mkv("\x40\x10");
  bad[9] = 0x19;
  EXPECT_EQ(Len(validateMatroska, bad, 0, 100), 0);
  std::string far = mkv("\x81");
  far[4] = static_cast<char>(0x10);  // 4-byte size, far beyond 4096 bytes
  EXPECT_EQ(Len(validateMatroska, far, 0, 100), 0);

  const std::string sizes(
      "\x81\x40\x02\x01\x00\x00\x00\x00\x00\x00\x05\xff"sv);
  EXPECT_EQ(ebmlSize(kit::AsBytes(sizes), 0).Value, 1u);
  EXPECT_EQ(ebmlSize(kit::AsBytes(sizes), 1).Value, 2u);
  EXPECT_EQ(ebmlSize(kit::AsBytes(sizes), 1).Width, 2);
  EXPECT_EQ(ebmlSize(kit::AsBytes(sizes), 3).Value, 5u);
  EXPECT_EQ(ebmlSize(kit::AsBytes(sizes), 3).Width, 8);
  EXPECT_TRUE(ebmlSize(kit::AsBytes(sizes), 11).Unknown);
  EXPECT_EQ(ebmlSize(kit::AsBytes(sizes), 4).Width, 0);  // a zero byte
  EXPECT_EQ(ebmlSize(kit::AsBytes(std::string("\x20\x00", 2)), 0).Width, 0);  // cut
}

// ---- MP4 ----

std::string Box(std::string_view type, uint32_t size) { return B().be(size, 4).str(type).pad_to(size, 'b').s; }

TEST_F(Validators, MP4) {
  const std::string m = Box("ftyp", 24) + Box("moov", 16) + Box("mdat", 100);
  EXPECT_EQ(V(validateMP4, m), (CarveVerdict{140, 0.85}));
  // A box beyond e; a last box of size 0 runs to e; a 64-bit size.
  EXPECT_EQ(Len(validateMP4, m, 0, 139), 0);
  EXPECT_EQ(V(validateMP4, Box("ftyp", 24) + B().be(0, 4).str("mdat").s, 0, 500), (CarveVerdict{500, 0.8}));
  EXPECT_EQ(Len(validateMP4, Box("ftyp", 24) + B().be(1, 4).str("mdat").be(40, 8).fill(24).s), 64);
  EXPECT_EQ(Len(validateMP4, Box("ftyp", 24) + B().be(1, 4).str("mdat").be(40, 4).s), 0);
  // A size below 8 ends the walk; what was walked counts.
  EXPECT_EQ(Len(validateMP4, Box("ftyp", 24) + B().be(7, 4).str("free").s), 24);
  EXPECT_EQ(Len(validateMP4, Box("ftyp", 24) + B().be(1, 4).str("mdat").be(~uint64_t{0}, 8).s), 24);
  EXPECT_EQ(Len(validateMP4, B().be(4, 4).str("ftyp").s), 0);
  // The walk ends after 100,000 boxes.
  std::string many;
  for (int i = 0; i < 100001; ++i) many += Box("free", 8);
  EXPECT_EQ(Len(validateMP4, many), 800000);
}

// ---- Remembered searches ----

// Walks with a bound on their steps, over chains longer than the bound:
// each candidate along the chain reads its own end off the kept chain, and
// that end is the one a fresh walk finds, bound and all.
TEST_F(Validators, BoundedWalksAlongOneChain) {
  struct Case {
    const char* name;
    CarveValidator f;
    std::string head, link, tail;  // a candidate at head and at every link
    int links;
  };
  const std::string frame = "\xff\xfb\x10\x00"s + std::string(100, '\0');  // 104 bytes
  const Case cases[] = {
      // 100,000 boxes walked at most: candidates near the start stop at
      // the bound, later ones reach the box that runs to the end.
      {"mp4", validateMP4, "", Box("free", 8), B().be(0, 4).str("mdat").s, 100040},
      // The end block within 100,000 blocks, or past them.
      {"rar4", validateRAR, "Rar!\x1a\x07\x00"s, "Rar!\x1a\x07\x00"s, "\x00\x00\x7b\x00\x00\x07\x00"s, 100040},
      // A frame run of more than 5,000,000 frames would need 520 MB; this
      // one ends before the bound.
      {"id3", validateID3, "", "ID3\x03\x00\x00\x00\x00\x00\x00"s + frame, "", 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = c.head;
    for (int i = 0; i < c.links; ++i) doc += c.link;
    doc += c.tail;
    auto d = files_.Doc(doc);
    ASSERT_TRUE(d);
    const int64_t e = d->Size();
    const int64_t step = static_cast<int64_t>(c.link.size());
    std::vector<int64_t> starts;
    for (int i = 0; i < 60; ++i) starts.push_back(static_cast<int64_t>(c.head.size()) + i * step);
    for (int i = 0; i < 60; ++i) starts.push_back(e - static_cast<int64_t>(c.tail.size()) - (60 - i) * step);
    CarveProbe shared(*d);
    int confirmed = 0;
    for (int64_t s : starts) {
      CarveProbe fresh(*d);
      const CarveVerdict want = c.f(fresh, s, e);
      ASSERT_EQ(c.f(shared, s, e), want) << "at " << s;
      confirmed += want.Length > 0;
    }
    EXPECT_GT(confirmed, 0);
    // Each candidate took a few steps of its own, not a walk.
    EXPECT_LT(shared.Work().Steps, 2 * (static_cast<int64_t>(c.links) + 1000));
  }
}

// Every validator, called on ascending candidates with one probe, answers
// as with a fresh probe per candidate, over documents full of candidates.
TEST_F(Validators, SharedProbeEqualsFreshProbes) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "PK\x03\x04", Eocd(3, 3), "%PDF-", "%%EOF", "GIF89a", ";", std::string("\xff\xd8\xff\xda\x00\x02", 6),
      std::string("\xff\x00\xff\xd0\xff\xd9", 6), "BZh9", std::string("\x17\x72\x45\x38\x50\x90", 6),
      std::string("\x2e\xe4\x8a\x70\xa1\x20", 6), "\xff\xd8\xff\xc0",
      // Segments that leap onto other candidates' marker chains.
      std::string("\xff\xe0\x00\x10", 4), std::string("\xff\xd8\xff\xe0\x00\x06", 6), "\xff\xd9",
      // Long marker walks, which later walks join.
      [] {
        std::string run;
        for (int i = 0; i < 150; ++i) run += "\xff\xd8";
        return run;
      }(),
      // PNG chunk chains and Ogg page chains, short and long.
      "\x89PNG\r\n\x1a\n", std::string("\0\0\0\0abcd\0\0\0\0", 12), std::string("\0\0\0\0IEND\0\0\0\0", 12),
      [] {
        std::string run = "\x89PNG\r\n\x1a\n";
        for (int i = 0; i < 100; ++i) run += std::string("\0\0\0\0abcd\0\0\0\0", 12);
        return run;
      }(),
      OggPage(2, {}), OggPage(0, {3}), OggPage(4, {}), OggPage(6, {1}),
      [] {
        std::string run;
        for (int i = 0; i < 100; ++i) run += OggPage(2, {});
        return run;
      }(),
      // Box, block and frame chains of the walks with a bound on their
      // steps, short and long, some ending well and some not.
      Box("ftyp", 16), Box("free", 8), B().be(0, 4).str("mdat").s,
      [] {
        std::string run;
        for (int i = 0; i < 100; ++i) run += Box("free", 8);
        return run;
      }(),
      "Rar!\x1a\x07\x00"s, "\x00\x00\x74\x00\x00\x07\x00"s, "\x00\x00\x7b\x00\x00\x07\x00"s,
      [] {
        std::string run = "Rar!\x1a\x07\x00"s;
        for (int i = 0; i < 100; ++i) run += "\x00\x00\x74\x00\x00\x07\x00"s;
        return run;
      }(),
      "Rar!\x1a\x07\x01\x00"s, "\x00\x00\x00\x00\x02\x02\x00"s, "\x00\x00\x00\x00\x02\x05\x00"s,
      "ID3\x03\x00\x00\x00\x00\x00\x00"s, "\xff\xfb\x10\x00"s,
      [] {
        std::string run;
        for (int i = 0; i < 60; ++i) run += "\xff\xfb\x10\x00"s + std::string(100, '\0');
        return run;
      }()};
  for (int round = 0; round < 30; ++round) {
    std::string doc;
    while (doc.size() < 12000) {
      if (rng() % 3 == 0) {
        doc += pieces[rng() % pieces.size()];
      } else {
        doc.push_back(static_cast<char>(rng() % 4 == 0 ? 0xFF : rng()));
      }
    }
    auto d = files_.Doc(doc);
    ASSERT_TRUE(d);
    const int64_t e = static_cast<int64_t>(doc.size()) - static_cast<int64_t>(rng() % 100);
    for (CarveValidator f : {validateZIP, validatePDF, validateGIF, validateJPEG, validateBzip2, validatePNG, validateOgg,
                             validateMP4, validateRAR, validateID3}) {
      CarveProbe shared(*d);
      for (int64_t s = 0; s < e; s += 1 + static_cast<int64_t>(rng() % 7)) {
        CarveProbe fresh(*d);
        ASSERT_EQ(f(shared, s, e), f(fresh, s, e)) << "round " << round << " at " << s;
      }
    }
  }
}

}  // namespace
}  // namespace quillmora::analysis
