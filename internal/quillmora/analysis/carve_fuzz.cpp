// Carves fuzzed documents built from small valid files of every carved
// format (the seeds), raw fuzz bytes and byte patches, and checks the items
// against the table and the carve rules, and every candidate's verdict
// against a fresh probe (so the remembered searches answer as plain ones).
//
// Input: byte 0 the cap (low 5 bits, plus 1), byte 1 the range start, then
// commands: a byte below 0x80 appends the seed of that number (modulo the
// seed count); 0x80 to 0xBF append that many raw bytes (low 6 bits) from
// the input; 0xC0 and up patch the byte at the next two bytes' offset with
// the third.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/analysis/carve.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;
using namespace std::string_view_literals;
using namespace std::string_literals;

namespace {

constexpr size_t kMaxDoc = 1 << 13;

// One file, rewritten with each input's document: reads of a file are
// much cheaper than patches laid over every window. It is unlinked at once
// and reached through its descriptor, so no run leaves it behind.
const std::string& BackingFile() {
  static const std::string path = testkit::UnlinkedScratchFile("quillmora-carve-fuzz");
  return path;
}

void WriteBacking(const std::string& doc) { testkit::RewriteFile(BackingFile(), doc.data(), doc.size()); }

using quillmora::testkit::Check;

std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}
std::string Be(uint64_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) abort();
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One small valid file (or candidate) per format.
const std::vector<std::string>& Seeds() {
  static const std::vector<std::string> seeds = [] {
    std::vector<std::string> s;
    s.push_back("\x89PNG\r\n\x1a\n"s + Be(13, 4) + "IHDR" + std::string(17, '\1') + Be(0, 4) + "IEND" + Le(0, 4));
    s.push_back("\xff\xd8\xff\xe0\x00\x04" "ab\xff\xda\x00\x02\x12\xff\x00\xff\xd3\x34\xff\xd9"s);
    s.push_back("GIF89a\x01\x00\x01\x00\x00\x00\x00\x2c\x3b"s);
    s.push_back("GIF87a\x01\x00\x01\x00\x00\x00\x00;"s);
    s.push_back("PK\x03\x04"s + std::string(26, '\0') + "PK\x05\x06"s + std::string(16, '\0') + Le(2, 2) + "zz");
    s.push_back("%PDF-1.4\n1 0 obj\nendobj\n%%EOF\n"s);
    s.push_back("\x7f" "ELF\x02\x01"s + std::string(34, '\0') + Le(64, 8) + std::string(10, '\0') + Le(8, 2) +
                Le(2, 2) + std::string(18, 'x'));
    s.push_back("\x7f" "ELF\x01\x02"s + std::string(26, '\0') + Be(52, 4) + std::string(10, '\0') + Be(4, 2) +
                Be(1, 2) + std::string(7, 'y'));
    {
      std::string pe = "MZ" + std::string(58, '\0') + Le(64, 4) + "PE\0\0"s + Le(0x14c, 2) + Le(1, 2) +
                       std::string(12, '\0') + Le(0, 2) + Le(0, 2) + std::string(16, '\0') + Le(16, 4) +
                       Le(128, 4) + std::string(16, '\0');
      s.push_back(pe + std::string(16, 'r'));
    }
    s.push_back(Gzip("carve fuzz seed carve fuzz seed"));
    s.push_back("BZh9\x31\x41\x59\x26\x53\x59\x00\x00\x00\x00\x00\x00\x17\x72\x45\x38\x50\x90\x12\x34\x56\x78"s);
    s.push_back("7z\xbc\xaf\x27\x1c\x00\x04"s + std::string(4, '\0') + Le(4, 8) + Le(2, 8) + std::string(10, '7'));
    s.push_back("Rar!\x1a\x07\x00"s + Le(0, 2) + "\x73" + Le(0, 2) + Le(13, 2) + std::string(6, '\0') + Le(0, 2) +
                "\x7b" + Le(0, 2) + Le(7, 2));
    s.push_back("Rar!\x1a\x07\x01\x00"s + "\0\0\0\0\x02\x01\x00"s + "\0\0\0\0\x03\x02\x02\x03" "abc"s +
                "\0\0\0\0\x02\x05\x00"s);
    s.push_back("RIFF"s + Le(8, 4) + "WAVEdata");
    s.push_back("\xcf\xfa\xed\xfe"s + Le(7, 4) + Le(3, 4) + Le(2, 4) + Le(2, 4) + Le(80, 4) + Le(0, 8) + Le(0x19, 4) +
                Le(72, 4) + std::string(32, '\0') + Le(0, 8) + Le(200, 8) + std::string(16, '\0') + Le(2, 4) +
                Le(8, 4));
    s.push_back("\xfe\xed\xfa\xce"s + Be(7, 4) + Be(3, 4) + Be(2, 4) + Be(1, 4) + Be(56, 4) + Be(0, 4) + Be(1, 4) +
                Be(56, 4) + std::string(24, '\0') + Be(0, 4) + Be(90, 4) + std::string(16, '\0'));
    s.push_back("SQLite format 3\0"s + Be(1, 2) + std::string(10, '\0') + Be(1, 4));
    s.push_back("ID3\x04\x00\x00\x00\x00\x00\x02" "ab"s + "\xff\xfb\x10\x00"s + std::string(100, 'm') + "\xff\xfb\x10\x00"s +
                std::string(100, 'm'));
    s.push_back("OggS\x00\x02"s + std::string(20, '\0') + "\x01\x03" + "abc" + "OggS\x00\x04"s + std::string(20, '\0') +
                std::string(1, '\0'));
    s.push_back("\x1a\x45\xdf\xa3\x82" "ab\x18\x53\x80\x67\x84wxyz"s);
    s.push_back("fLaC\x00\x00\x00\x22"s);
    s.push_back("BM"s + Le(40, 4) + Le(0, 4) + Le(26, 4) + std::string(26, 'p'));
    s.push_back(Be(16, 4) + "ftypisom" + Le(0, 4) + Be(8, 4) + "free" + Be(0, 4) + "mdat");
    return s;
  }();
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int64_t cap = (data[0] & 0x1F) + 1;
  std::string doc;
  size_t i = 2;
  while (i < size && doc.size() < kMaxDoc) {
    const uint8_t op = data[i++];
    if (op < 0x80) {
      doc += Seeds()[op % Seeds().size()];
    } else if (op < 0xC0) {
      const size_t n = std::min<size_t>(op & 0x3F, size - i);
      doc.append(reinterpret_cast<const char*>(data + i), n);
      i += n;
    } else if (i + 3 <= size) {
      if (!doc.empty()) doc[(static_cast<size_t>(data[i]) << 8 | data[i + 1]) % doc.size()] = static_cast<char>(data[i + 2]);
      i += 3;
    } else {
      break;
    }
  }
  if (doc.size() > kMaxDoc) doc.resize(kMaxDoc);
  const int64_t n = static_cast<int64_t>(doc.size());
  const int64_t start = n == 0 ? 0 : data[1] % (n + 1);

  WriteBacking(doc);
  document::Document d("fuzz.bin", BackingFile(), n);
  auto items = analysis::Carve(d, start, -1, cap);
  Check(items.has_value(), "carve fails on a readable range");

  // Every candidate in table order, with its verdict from a fresh probe.
  const auto rows = analysis::CarveSignatures();
  std::vector<analysis::CarveItem> want;
  bool stopped = false;
  for (size_t r = 0; r < rows.size() && !stopped; ++r) {
    int64_t hits = 0;
    const std::string_view magic = rows[r].Magic;
    for (size_t p = static_cast<size_t>(start); hits < cap; ++p) {
      if (p >= doc.size()) break;
      const void* f = ::memmem(doc.data() + p, doc.size() - p, magic.data(), magic.size());
      if (f == nullptr) break;
      p = static_cast<size_t>(static_cast<const char*>(f) - doc.data());
      ++hits;
      const int64_t cand = static_cast<int64_t>(p) - rows[r].MagicOffset;
      if (cand < start) continue;
      analysis::CarveProbe fresh(d);
      const analysis::CarveVerdict v = rows[r].Validate(fresh, cand, n);
      if (v.Length > 0) {
        Check(v.Confidence > 0 && v.Confidence < 1, "confidence out of range");
        want.push_back({rows[r].Name, rows[r].Extension, cand, v.Length, v.Confidence, analysis::CarveStatus::Valid,
                        static_cast<int>(r)});
        if (static_cast<int64_t>(want.size()) >= cap) {
          stopped = true;
          break;
        }
      } else if (rows[r].MagicOnly) {
        want.push_back({rows[r].Name, rows[r].Extension, cand, 0, 0.3, analysis::CarveStatus::MagicOnly,
                        static_cast<int>(r)});
      }
    }
  }
  Check(*items == want, "items differ from the candidates' fresh verdicts");
  return 0;
}
