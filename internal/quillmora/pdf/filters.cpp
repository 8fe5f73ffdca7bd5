#include "quillmora/pdf/filters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/kit/text.h"
#include "quillmora/transforms/transforms.h"

namespace quillmora::pdf {

namespace {

using kit::Bytes;
using kit::ByteView;
using kit::Result;

// Before every growth of a decoder's output.
kit::Status ensureDecodedSize(size_t current, int64_t add) {
  if (add < 0 || static_cast<int64_t>(current) > kMaxDecodedBytes - add) {
    return kit::Fail(kit::Sprintf("decoded stream exceeds %d byte limit",
                                  static_cast<int>(kMaxDecodedBytes)));
  }
  return kit::Ok();
}

// Bits most significant first.
class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data) {}
  Result<uint32_t> Read(int width) {
    if (width < 1 || width > 32) return kit::Fail("bitReader: bad width");
    const uint64_t total = static_cast<uint64_t>(data_.size()) * 8;
    if (total - pos_ < static_cast<uint64_t>(width)) return kit::Fail("bitReader: EOF");
    uint64_t v = 0;
    for (int i = 0; i < width; ++i, ++pos_) {
      const uint8_t byte = data_[pos_ / 8];
      v = (v << 1) | ((byte >> (7 - pos_ % 8)) & 1u);
    }
    return static_cast<uint32_t>(v);
  }

 private:
  ByteView data_;
  uint64_t pos_ = 0;
};

// An LZW table entry is its prefix code and its last byte, so an entry costs
// a few bytes whatever the length of its string.
struct LZWEntry {
  int32_t prefix;  // -1 for the single bytes
  uint8_t last;
  uint8_t first;
  uint32_t length;
};

Result<Bytes> applyFlate(ByteView data) {
  if (auto z = transforms::InflateZlib(data)) return std::move(*z);
  return transforms::InflateRaw(data);
}

}  // namespace

namespace {
std::atomic<int64_t> g_budgetForTest{0};
}  // namespace

void SetDecodeBudgetForTest(int64_t bytes) { g_budgetForTest.store(bytes, std::memory_order_relaxed); }

DecodeBudget::DecodeBudget() {
  const int64_t test = g_budgetForTest.load(std::memory_order_relaxed);
  left_ = limit_ = test > 0 ? test : kMaxDecodedPerParse;
}

kit::Error DecodeBudget::spent() const {
  return kit::Error(kit::Sprintf("decoded streams exceed %d MiB in one file", static_cast<int>(limit_ >> 20)));
}

kit::Status DecodeBudget::Check() const {
  if (auto e = analysis::Context::Background().Err(); !e) return e;
  if (left_ <= 0) return std::unexpected(spent());
  return kit::Ok();
}

kit::Status DecodeBudget::Take(size_t n) {
  if (n > static_cast<uint64_t>(std::max<int64_t>(left_, 0))) {
    left_ = 0;
    return std::unexpected(spent());
  }
  left_ -= static_cast<int64_t>(n);
  return kit::Ok();
}

Result<Bytes> DecodeASCIIHex(ByteView data) {
  Bytes out;
  out.reserve(data.size() / 2 + 1);
  int high = -1;
  for (uint8_t c : data) {
    if (c == '>') break;
    const int d = kit::HexDigitValue(c);
    if (d < 0) continue;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) out.push_back(static_cast<uint8_t>(high << 4));
  return out;
}

Result<Bytes> DecodeASCII85(ByteView data) {
  Bytes out;
  size_t i = 0;
  if (data.size() >= 2 && data[0] == '<' && data[1] == '~') i = 2;
  std::array<uint32_t, 5> group{};
  int n = 0;
  auto emit = [&](int count) -> kit::Status {
    if (auto s = ensureDecodedSize(out.size(), count); !s) return s;
    uint32_t v = 0;
    for (uint32_t d : group) v = v * 85u + d;  // wraps modulo 2^32
    for (int k = 0; k < count; ++k) out.push_back(static_cast<uint8_t>(v >> (24 - 8 * k)));
    return kit::Ok();
  };
  for (; i < data.size(); ++i) {
    const uint8_t c = data[i];
    if (c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    if (c == '~') break;
    if (c == 'z' && n == 0) {
      if (auto s = ensureDecodedSize(out.size(), 4); !s) return kit::Fail(s.error());
      out.insert(out.end(), 4, 0);
      continue;
    }
    if (c < '!' || c > 'u') return kit::Fail(kit::Sprintf("ASCII85: invalid byte 0x%02x", c));
    group[static_cast<size_t>(n++)] = c - 33u;
    if (n == 5) {
      if (auto s = emit(4); !s) return kit::Fail(s.error());
      n = 0;
    }
  }
  if (n >= 2) {
    for (int k = n; k < 5; ++k) group[static_cast<size_t>(k)] = 84;
    if (auto s = emit(n - 1); !s) return kit::Fail(s.error());
  }
  return out;
}

Result<Bytes> DecodeRunLength(ByteView data) {
  Bytes out;
  size_t i = 0;
  while (i < data.size()) {
    const uint8_t len = data[i++];
    if (len == 128) break;
    if (len < 128) {
      const size_t n = size_t{len} + 1;
      if (data.size() - i < n) return kit::Fail("RunLength: truncated literal");
      if (auto s = ensureDecodedSize(out.size(), static_cast<int64_t>(n)); !s)
        return kit::Fail(s.error());
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                 data.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    } else {
      if (i >= data.size()) return kit::Fail("RunLength: truncated run");
      const size_t n = 257u - len;
      if (auto s = ensureDecodedSize(out.size(), static_cast<int64_t>(n)); !s)
        return kit::Fail(s.error());
      out.insert(out.end(), n, data[i++]);
    }
  }
  return out;
}

Result<Bytes> DecodeLZW(ByteView data) {
  std::vector<LZWEntry> table;
  table.reserve(4096);
  auto reset = [&table] {
    table.clear();
    for (uint32_t b = 0; b < 256; ++b)
      table.push_back({-1, static_cast<uint8_t>(b), static_cast<uint8_t>(b), 1});
    table.push_back({-1, 0, 0, 0});  // clear
    table.push_back({-1, 0, 0, 0});  // end
  };
  reset();
  int width = 9;
  int32_t prev = -1;
  Bytes out;
  BitReader bits(data);
  auto append = [&out, &table](int32_t code, int extra, uint8_t extra_byte) -> kit::Status {
    const LZWEntry& e = table[static_cast<size_t>(code)];
    const int64_t len = int64_t{e.length} + extra;
    if (auto s = ensureDecodedSize(out.size(), len); !s) return s;
    const size_t base = out.size();
    out.resize(base + static_cast<size_t>(len));
    if (extra) out[base + e.length] = extra_byte;
    size_t pos = base + e.length;
    for (int32_t c = code; c >= 0; c = table[static_cast<size_t>(c)].prefix)
      out[--pos] = table[static_cast<size_t>(c)].last;
    return kit::Ok();
  };
  for (;;) {
    auto code_or = bits.Read(width);
    if (!code_or) break;
    const auto code = static_cast<int32_t>(*code_or);
    if (code == 257) break;
    if (code == 256) {
      reset();
      width = 9;
      prev = -1;
      continue;
    }
    const auto size = static_cast<int32_t>(table.size());
    uint8_t first;
    if (code < size) {
      first = table[static_cast<size_t>(code)].first;
      if (auto s = append(code, 0, 0); !s) return kit::Fail(s.error());
    } else if (code == size && prev >= 0) {
      first = table[static_cast<size_t>(prev)].first;
      if (auto s = append(prev, 1, first); !s) return kit::Fail(s.error());
    } else {
      return kit::Fail("LZW: invalid code");
    }
    if (prev < 0) {
      prev = code;
      continue;
    }
    const LZWEntry& p = table[static_cast<size_t>(prev)];
    table.push_back({prev, first, p.first, p.length + 1});
    prev = code;
    const size_t len = table.size();
    if (len == 511 || len == 1023 || len == 2047) {
      ++width;
    } else if (len == 4096) {
      reset();
      width = 9;
      prev = -1;
    }
  }
  return out;
}

Result<Bytes> ApplyFilter(std::string_view name, ByteView data) {
  if (name == "FlateDecode" || name == "Fl") return applyFlate(data);
  if (name == "ASCIIHexDecode" || name == "AHx") return DecodeASCIIHex(data);
  if (name == "ASCII85Decode" || name == "A85") return DecodeASCII85(data);
  if (name == "RunLengthDecode" || name == "RL") return DecodeRunLength(data);
  if (name == "LZWDecode" || name == "LZW") return DecodeLZW(data);
  if (name == "DCTDecode" || name == "DCT" || name == "JPXDecode") return Bytes(data.begin(), data.end());
  if (name == "CCITTFaxDecode" || name == "CCF")
    return kit::Fail("CCITTFaxDecode not supported (returns raw bytes)");
  if (name == "JBIG2Decode") return kit::Fail("JBIG2Decode not supported");
  if (name == "Crypt") return kit::Fail("Crypt filter not supported");
  return kit::Fail("unknown filter " + kit::Quote(name));
}

Result<Bytes> ApplyPredictor(ByteView data, int64_t predictor, int64_t columns, int64_t colors,
                             int64_t bits_per_component) {
  if (predictor < 2) return Bytes(data.begin(), data.end());
  if (static_cast<int64_t>(data.size()) > kMaxDecodedBytes) {
    return kit::Fail(kit::Sprintf("predictor input exceeds %d byte limit",
                                  static_cast<int>(kMaxDecodedBytes)));
  }
  if (columns <= 0 || colors <= 0) return kit::Fail("predictor columns and colors must be positive");
  const int64_t bpc = bits_per_component;
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) {
    return kit::Fail(kit::Sprintf("predictor bits per component %lld is invalid",
                                  static_cast<long long>(bpc)));
  }
  const int64_t row_bits = kit::SatMul(kit::SatMul(columns, colors), bpc);
  if (row_bits < 1 || row_bits > 536870912) return kit::Fail("predictor dimensions exceed resource limits");
  const auto bpp = static_cast<size_t>((colors * bpc + 7) / 8);
  const auto row = static_cast<size_t>((row_bits + 7) / 8);

  if (predictor == 2) {
    Bytes out(data.begin(), data.end());
    for (size_t i = bpp; i < out.size(); ++i) {
      if (i % row >= bpp) out[i] = static_cast<uint8_t>(out[i] + out[i - bpp]);
    }
    return out;
  }
  if (predictor >= 10 && predictor <= 15) {
    const size_t rows = data.size() / (row + 1);
    Bytes out(rows * row);
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t tag = data[r * (row + 1)];
      const uint8_t* in = data.data() + r * (row + 1) + 1;
      uint8_t* cur = out.data() + r * row;
      const uint8_t* up = r ? cur - row : nullptr;
      for (size_t i = 0; i < row; ++i) {
        const int a = i >= bpp ? cur[i - bpp] : 0;
        const int b = up ? up[i] : 0;
        const int c = (up && i >= bpp) ? up[i - bpp] : 0;
        int add = 0;
        switch (tag) {
          case 0: break;
          case 1: add = a; break;
          case 2: add = b; break;
          case 3: add = (a + b) / 2; break;
          case 4: {
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            add = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            break;
          }
          default:
            return kit::Fail(kit::Sprintf("PNG predictor: invalid filter type %d", tag));
        }
        cur[i] = static_cast<uint8_t>(in[i] + add);
      }
    }
    return out;
  }
  return kit::Fail(kit::Sprintf("predictor %lld not supported", static_cast<long long>(predictor)));
}

}  // namespace quillmora::pdf
