// Fuzzes the multi-pattern matcher against a plain search: the input's first
// bytes choose a pattern set (short strings over a small alphabet, so that
// they overlap, share suffixes and repeat), the rest is the buffer, searched
// from a start position the input chooses too. One input bit builds the
// matcher that folds ASCII case; the letters of its patterns and buffer then
// come in either case. Another picks an alphabet of bytes that files hold
// rarely, whose pattern sets take the rare-pair filter. Every start filter
// is run: the rare-pair one, the nibble one of first bytes and the portable
// one (those the processor has).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "quillmora/rodizova/match.h"

namespace {

using quillmora::kit::Bytes;
using quillmora::rodizova::ahoCorasick;
using quillmora::rodizova::ahoMatch;
using quillmora::rodizova::MatchStream;

uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

std::vector<ahoMatch> Naive(const std::vector<Bytes>& patterns, const uint8_t* d, int64_t n, int64_t start,
                            bool fold) {
  std::vector<std::tuple<int64_t, int64_t, uint32_t>> keys;
  auto same = [&](const uint8_t* a, const Bytes& p) {
    for (size_t j = 0; j < p.size(); ++j) {
      if (fold ? Lower(a[j]) != Lower(p[j]) : a[j] != p[j]) return false;
    }
    return true;
  };
  for (int64_t i = std::max<int64_t>(start, 0); i < n; ++i) {
    for (uint32_t k = 0; k < patterns.size(); ++k) {
      const int64_t len = static_cast<int64_t>(patterns[k].size());
      if (len == 0 || len > n - i) continue;
      if (same(d + i, patterns[k])) keys.emplace_back(i + len - 1, -len, k);
    }
  }
  std::sort(keys.begin(), keys.end());
  std::vector<ahoMatch> out;
  for (const auto& [end, neg_len, k] : keys) out.push_back({k, end + neg_len + 1});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint8_t kCommon[8] = {0x00, 0x00, 0x01, 0xFF, 0x55, 0xAA, 'a', 'b'};
  static const uint8_t kRare[8] = {0x8E, 0x9D, 0xC3, 0xE7, 0xB1, 0xD4, 'q', 'z'};
  // Byte 0: pattern count (1 to 16), in bit 4 folding, in bit 5 the rare
  // alphabet; byte 1: start;
  // then per pattern one length byte (1 to 8) and that many alphabet picks
  // (bit 6 of a pick: upper case, when folding).
  const size_t count = 1 + data[0] % 16;
  const bool fold = (data[0] & 0x10) != 0;
  const uint8_t* kAlphabet = (data[0] & 0x20) != 0 ? kRare : kCommon;
  auto pick = [&](uint8_t b) {
    const uint8_t c = kAlphabet[b % 8];
    return fold && (b & 0x40) && c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
  };
  const int64_t start_pick = data[1];
  size_t pos = 2;
  std::vector<Bytes> patterns;
  for (size_t k = 0; k < count && pos < size; ++k) {
    const size_t len = 1 + data[pos++] % 8;
    Bytes p;
    for (size_t i = 0; i < len && pos < size; ++i) p.push_back(pick(data[pos++]));
    if (!p.empty()) patterns.push_back(p);
  }
  if (patterns.empty() || pos >= size) return 0;
  // The buffer: remaining bytes mapped onto the alphabet when their top bit
  // is clear (dense in partial matches), kept as they are otherwise.
  Bytes buf;
  for (size_t i = pos; i < size; ++i) buf.push_back(data[i] & 0x80 ? data[i] : pick(data[i]));
  const int64_t n = static_cast<int64_t>(buf.size());
  const int64_t start = start_pick % (n + 2);

  ahoCorasick ac(patterns, fold ? quillmora::rodizova::MatchCase::FoldAscii : quillmora::rodizova::MatchCase::Exact);
  const std::vector<ahoMatch> want = Naive(patterns, buf.data(), n, start, fold);
  static const char* const kFilters[3] = {"rare-pair", "nibble", "portable"};
  for (int filter = 0; filter < 3; ++filter) {
    quillmora::rodizova::SetVectorStartFilter(filter < 2);
    quillmora::rodizova::SetPairStartFilter(filter == 0 ? quillmora::rodizova::PairFilter::Always
                                                        : quillmora::rodizova::PairFilter::Off);
    std::vector<ahoMatch> got;
    MatchStream s(ac, buf, start);
    ahoMatch m;
    while (s.Next(&m)) got.push_back(m);
    if (got != want) {
      std::fprintf(stderr, "matcher (%s start filter) differs from the plain search\n", kFilters[filter]);
      std::abort();
    }
  }
  quillmora::rodizova::SetVectorStartFilter(true);
  quillmora::rodizova::SetPairStartFilter(quillmora::rodizova::PairFilter::Auto);
  return 0;
}
