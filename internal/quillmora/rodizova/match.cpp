#include "quillmora/rodizova/match.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <deque>
#include <map>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMORA_MATCH_AVX2 1
#endif

namespace quillmora::rodizova {

namespace {

std::atomic<bool> g_vector_allowed{true};
std::atomic<PairFilter> g_pair_use{PairFilter::Auto};

bool CpuHasAvx2() {
#ifdef QUILLMORA_MATCH_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
#else
  return false;
#endif
}

// The byte permutes of the rare-pair filter.
bool CpuHasAvx512Vbmi() {
#ifdef QUILLMORA_MATCH_AVX2
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                           __builtin_cpu_supports("avx512vbmi");
  return have;
#else
  return false;
#endif
}

// Bytes per block of the search, and the number of interleaved lanes a block
// is split into: the lanes' transition lookups do not depend on each other,
// so the processor overlaps their memory latencies.
constexpr int64_t kBlock = 64 * 1024;
constexpr int kLanes = 8;  // RunBlock spells out eight lanes
constexpr int64_t kMinLane = 512;
// A block of the skipping search that steps the automaton on more than one
// byte in kDenseShare sends the next kLaneBlocks blocks to the lanes, which
// step every byte but several at once. Stepping one byte alone costs several
// times what testing the filter at one byte does, so the lanes win from
// about one byte in thirty on. While blocks keep coming out dense, the
// lanes run ever longer before the next try, up to kMaxLaneBlocks.
constexpr int64_t kDenseShare = 32;
constexpr int kLaneBlocks = 8;
constexpr int kMaxLaneBlocks = 128;

// The nibble filter of first bytes is preferred to the pair filter where it
// lets at most this share of positions through: there the loops' own cost
// decides, and its loop is the cheaper (the archive magics, at 0.0005: 23.7
// and 20.0 GB/s over mixed data and shared libraries, against 17.5 and
// 14.0 through pairs).
constexpr double kNibblePassPreferred = 1.0 / 512;

// The two bytes at d as one number, in the machine's byte order; the start
// filter is indexed by it.
uint16_t PairKey(const uint8_t* d) {
  uint16_t g;
  std::memcpy(&g, d, 2);
  return g;
}

// The first position in [s, lim) where the start filter f is set, or lim.
// The filter looks at the byte after each position, so d[lim] must exist.
int64_t NextStart(const uint8_t* f, const uint8_t* d, int64_t s, int64_t lim) {
  auto at = [&](int64_t i) -> uint32_t { return f[PairKey(d + i)]; };
  // Eight positions per test: starts are rare in most data.
  while (s + 8 <= lim) {
    const uint32_t any = at(s) | at(s + 1) | at(s + 2) | at(s + 3) | at(s + 4) | at(s + 5) |
                         at(s + 6) | at(s + 7);
    if (any != 0) break;
    s += 8;
  }
  while (s < lim && at(s) == 0) ++s;
  return s;
}

#ifdef QUILLMORA_MATCH_AVX2
// NextStart with the nibble filter over 32 positions at a time; the
// positions it lets through are tested against the pair filter f in order.
__attribute__((target("avx2"))) int64_t NextStartAvx2(const uint8_t* f, const uint8_t (*nib)[16],
                                                      const uint8_t* d, int64_t s, int64_t lim) {
#define QUILLMORA_NIBBLE_TABLE(t) \
  _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)))
  const __m256i lo1 = QUILLMORA_NIBBLE_TABLE(nib[0]), hi1 = QUILLMORA_NIBBLE_TABLE(nib[1]),
                lo2 = QUILLMORA_NIBBLE_TABLE(nib[2]), hi2 = QUILLMORA_NIBBLE_TABLE(nib[3]);
#undef QUILLMORA_NIBBLE_TABLE
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i zero = _mm256_setzero_si256();
  // The second byte of position s + 31 is d[s + 32], inside since lim < n.
  while (s + 32 <= lim) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + s));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + s + 1));
    const __m256i a = _mm256_and_si256(
        _mm256_shuffle_epi8(lo1, _mm256_and_si256(v0, low)),
        _mm256_shuffle_epi8(hi1, _mm256_and_si256(_mm256_srli_epi16(v0, 4), low)));
    const __m256i b = _mm256_and_si256(
        _mm256_shuffle_epi8(lo2, _mm256_and_si256(v1, low)),
        _mm256_shuffle_epi8(hi2, _mm256_and_si256(_mm256_srli_epi16(v1, 4), low)));
    uint32_t pass =
        ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(a, b), zero)));
    while (pass != 0) {
      const int64_t at = s + std::countr_zero(pass);
      if (f[PairKey(d + at)] != 0) return at;
      pass &= pass - 1;
    }
    s += 32;
  }
  return NextStart(f, d, s, lim);
}

// The first position in [s, lim) whose byte pair has its bit set in the
// rare-pair table, or lim. 64 positions at a time, the low seven bits of
// each byte, the one after it and the one after that are looked up in the
// bucket tables (one 128-entry permute each); a position whose three bytes
// share a bucket is then decided by the table, as are the last positions
// (the byte after a pair may lie past the buffer). The pair at a position
// takes the byte after it, so d[lim] must exist.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) int64_t NextPairAvx512(const uint64_t* bits,
                                                                            const uint8_t* first,
                                                                            const uint8_t* second,
                                                                            const uint8_t* third,
                                                                            const uint8_t* d, int64_t s,
                                                                            int64_t lim) {
  auto set = [&](int64_t at) {
    const uint32_t k = PairKey(d + at);
    return (bits[k >> 6] >> (k & 63) & 1) != 0;
  };
  const __m512i f0 = _mm512_load_si512(first), f1 = _mm512_load_si512(first + 64);
  const __m512i s0 = _mm512_load_si512(second), s1 = _mm512_load_si512(second + 64);
  const __m512i t0 = _mm512_load_si512(third), t1 = _mm512_load_si512(third + 64);
  // The third byte of position s + 63 is d[s + 65].
  while (s + 65 <= lim) {
    const __m512i x = _mm512_loadu_si512(d + s);
    const __m512i y = _mm512_loadu_si512(d + s + 1);
    const __m512i z = _mm512_loadu_si512(d + s + 2);
    const __m512i xy = _mm512_and_si512(_mm512_permutex2var_epi8(f0, x, f1), _mm512_permutex2var_epi8(s0, y, s1));
    uint64_t pass = _mm512_test_epi8_mask(xy, _mm512_permutex2var_epi8(t0, z, t1));
    while (pass != 0) {
      const int64_t at = s + std::countr_zero(pass);
      if (set(at)) return at;
      pass &= pass - 1;
    }
    s += 64;
  }
  while (s < lim && !set(s)) ++s;
  return s;
}
#endif

// The first position in [p, end) that does not hold the byte c, or end.
int64_t RunEnd(const uint8_t* d, int64_t p, int64_t end, uint8_t c) {
  const uint64_t pattern = 0x0101010101010101ull * c;
  while (p + 8 <= end) {
    uint64_t w;
    std::memcpy(&w, d + p, 8);
    const uint64_t x = w ^ pattern;
    if (x != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return p + std::countr_zero(x) / 8;
      } else {
        break;
      }
    }
    p += 8;
  }
  while (p < end && d[p] == c) ++p;
  return p;
}

uint8_t FoldByte(uint8_t b) { return b >= 'A' && b <= 'Z' ? static_cast<uint8_t>(b + 32) : b; }

// The byte and, for a letter, its other case.
int CaseForms(uint8_t b, uint8_t out[2]) {
  out[0] = b;
  if (b >= 'a' && b <= 'z') {
    out[1] = static_cast<uint8_t>(b - 32);
    return 2;
  }
  if (b >= 'A' && b <= 'Z') {
    out[1] = static_cast<uint8_t>(b + 32);
    return 2;
  }
  return 1;
}

// How often each byte value occurs in the files a scan sees, relative to the
// others: a model measured on shared libraries and on mixed text, binary
// and zero-filled data. Zero bytes make about a fifth of such files, 0xFF
// and space a few per cent each; control bytes, printable text and the
// upper half follow in that order. The rare-pair filter picks its pairs
// and buckets by it and estimates how many positions it lets through.
const std::array<double, 256>& ByteModel() {
  static const std::array<double, 256> model = [] {
    std::array<double, 256> w{};
    for (int b = 0; b < 256; ++b) {
      w[static_cast<size_t>(b)] = b == 0 ? 0.22 : b == 0xFF ? 0.04 : b == ' ' ? 0.03 : b < 0x20 ? 0.01 : b < 0x7F ? 0.007 : 0.003;
    }
    double sum = 0;
    for (double x : w) sum += x;
    for (double& x : w) x /= sum;
    return w;
  }();
  return model;
}

// The share of positions, under the byte model, that a nibble filter of
// eight groups lets through: the first byte's groups (tables 0 and 1) meet
// the second byte's (tables 2 and 3).
double NibbleFilterPass(const uint8_t (*nib)[16]) {
  const std::array<double, 256>& f = ByteModel();
  std::array<double, 256> second{};  // weight of second bytes meeting each group mask
  for (int y = 0; y < 256; ++y) {
    const uint8_t m = nib[2][y & 15] & nib[3][y >> 4];
    for (int g = 1; g < 256; ++g) {
      if ((m & g) != 0) second[static_cast<size_t>(g)] += f[static_cast<size_t>(y)];
    }
  }
  double pass = 0;
  for (int x = 0; x < 256; ++x) {
    pass += f[static_cast<size_t>(x)] * second[nib[0][x & 15] & nib[1][x >> 4]];
  }
  return pass;
}

// The keyword trie with failure links and merged output lists, as built
// before compilation. States are numbered from 0 (the root) in order of
// creation.
struct Trie {
  std::vector<std::map<uint8_t, uint32_t>> go;
  std::vector<uint32_t> fail;
  std::vector<std::vector<uint32_t>> out;
  // States in breadth-first order, the root first.
  std::vector<uint32_t> bfs;

  uint32_t NewState() {
    go.emplace_back();
    fail.push_back(0);
    out.emplace_back();
    return static_cast<uint32_t>(go.size() - 1);
  }

  explicit Trie(const std::vector<kit::Bytes>& patterns) {
    NewState();
    for (size_t k = 0; k < patterns.size(); ++k) {
      const kit::Bytes& p = patterns[k];
      if (p.empty()) continue;
      uint32_t s = 0;
      for (uint8_t c : p) {
        auto it = go[s].find(c);
        if (it == go[s].end()) {
          uint32_t t = NewState();
          go[s].emplace(c, t);
          s = t;
        } else {
          s = it->second;
        }
      }
      out[s].push_back(static_cast<uint32_t>(k));
    }
    // Failure links breadth first: every state of one depth is complete
    // before any state of the next depth reads it.
    std::deque<uint32_t> queue;
    bfs.push_back(0);
    for (const auto& [c, s] : go[0]) {
      queue.push_back(s);
      bfs.push_back(s);
    }
    while (!queue.empty()) {
      uint32_t r = queue.front();
      queue.pop_front();
      for (const auto& [c, s] : go[r]) {
        queue.push_back(s);
        bfs.push_back(s);
        uint32_t f = fail[r];
        while (f != 0 && !go[f].contains(c)) f = fail[f];
        auto it = go[f].find(c);
        fail[s] = (it != go[f].end() && it->second != s) ? it->second : 0;
        const std::vector<uint32_t>& inherited = out[fail[s]];
        out[s].insert(out[s].end(), inherited.begin(), inherited.end());
      }
    }
  }
};

}  // namespace

ahoCorasick::ahoCorasick(const std::vector<kit::Bytes>& given, MatchCase mc) {
  // A folding matcher keeps its trie in lower case and gives each upper
  // case letter the class of its lower case one, so both step alike.
  const bool fold = mc == MatchCase::FoldAscii;
  std::vector<kit::Bytes> folded;
  if (fold) {
    folded = given;
    for (kit::Bytes& p : folded) {
      for (uint8_t& c : p) c = FoldByte(c);
    }
  }
  const std::vector<kit::Bytes>& patterns = fold ? folded : given;
  Trie trie(patterns);
  pattern_len_.reserve(patterns.size());
  for (const kit::Bytes& p : patterns) {
    pattern_len_.push_back(static_cast<int64_t>(p.size()));
    max_len_ = std::max(max_len_, static_cast<int64_t>(p.size()));
  }
  const size_t n_states = trie.go.size();
  state_count_ = n_states;

  // The start filter. One that lets more than one pair in eight through
  // (many one-byte patterns) would stop the skipping search too often to
  // pay for itself.
  size_t pairs = 0;
  pair_start_.assign(0x10000, 0);
  auto set_pair = [&](uint8_t a, uint8_t b) {
    const uint8_t two[2] = {a, b};
    uint8_t& f = pair_start_[PairKey(two)];
    pairs += f == 0;
    f = 1;
  };
  // Folded, a pattern may begin with either case of its first two bytes.
  uint8_t forms0[2], forms1[2];
  for (const kit::Bytes& p : patterns) {
    if (p.empty()) continue;
    const int n0 = fold ? CaseForms(p[0], forms0) : (forms0[0] = p[0], 1);
    for (int i = 0; i < n0; ++i) {
      if (p.size() >= 2) {
        const int n1 = fold ? CaseForms(p[1], forms1) : (forms1[0] = p[1], 1);
        for (int j = 0; j < n1; ++j) set_pair(forms0[i], forms1[j]);
      } else {
        for (int b = 0; b < 256; ++b) set_pair(forms0[i], static_cast<uint8_t>(b));
      }
    }
  }
  skip_ = pairs <= 0x10000 / 8;
  for (const kit::Bytes& p : patterns) {
    if (p.empty()) continue;
    const int n0 = fold ? CaseForms(p[0], forms0) : (forms0[0] = p[0], 1);
    const int n1 = p.size() == 1 ? 0 : fold ? CaseForms(p[1], forms1) : (forms1[0] = p[1], 1);
    for (int i = 0; i < n0; ++i) {
      const uint8_t first = forms0[i];
      const uint8_t group = static_cast<uint8_t>(1u << ((first >> 4) & 7));
      nibble_[0][first & 15] |= group;
      nibble_[1][first >> 4] |= group;
      for (int x = 0; x < 16; ++x) {
        bool lo = p.size() == 1, hi = p.size() == 1;
        for (int j = 0; j < n1; ++j) {
          lo = lo || (forms1[j] & 15) == x;
          hi = hi || (forms1[j] >> 4) == x;
        }
        if (lo) nibble_[2][x] |= group;
        if (hi) nibble_[3][x] |= group;
      }
    }
  }
  // The vector filter pays only while it lets few positions through; with
  // many patterns its groups fill up and the pair filter alone is faster.
  size_t nibble_pass = 0;
  for (int a = 0; a < 256; ++a) {
    const uint8_t first = nibble_[0][a & 15] & nibble_[1][a >> 4];
    if (first == 0) continue;
    for (int b = 0; b < 256; ++b) nibble_pass += (first & nibble_[2][b & 15] & nibble_[3][b >> 4]) != 0;
  }
  vector_filter_ = nibble_pass <= 0x10000 / 64;
  nibble_estimate_ = NibbleFilterPass(nibble_);
  nibble_preferred_ = vector_filter_ && nibble_estimate_ <= kNibblePassPreferred;
  fold_ = fold;
  BuildPairFilter(patterns);

  // Byte classes in byte order.
  std::array<bool, 256> used{};
  for (const auto& edges : trie.go) {
    for (const auto& [c, s] : edges) used[c] = true;
  }
  classes_ = 1;
  for (size_t b = 0; b < 256; ++b) {
    byte_class_[b] = used[b] ? static_cast<uint8_t>(classes_++) : 0;
  }
  if (fold) {
    for (int b = 'A'; b <= 'Z'; ++b) byte_class_[static_cast<size_t>(b)] = byte_class_[static_cast<size_t>(b + 32)];
  }
  // When classes barely shrink the rows (most byte values occur in some
  // pattern) and the states fit 16 bits, rows of 256 entries indexed by
  // the byte itself save the class look-up on every step; a folding
  // matcher needs the classes to pair the cases.
  raw_bytes_ = !fold && classes_ > 192 && n_states <= 0x10000;
  if (raw_bytes_) {
    for (size_t b = 0; b < 256; ++b) byte_class_[b] = static_cast<uint8_t>(b);
    classes_ = 256;
  }

  // The smallest row stride whose entries fit 16 bits.
  wide_ = true;
  if (raw_bytes_) {
    wide_ = false;
    row_shift_ = 8;
    stride_ = 256;
  }
  for (uint32_t k = 0; k <= 8 && wide_; ++k) {
    uint32_t unit = 1u << k;
    uint32_t stride = (classes_ + unit - 1) / unit * unit;
    uint64_t max_entry = (static_cast<uint64_t>(n_states - 1) * stride) >> k;
    if (max_entry <= 0xFFFF) {
      wide_ = false;
      row_shift_ = k;
      stride_ = stride;
      break;
    }
  }
  if (wide_) {
    row_shift_ = 0;
    stride_ = classes_;
  }

  // New numbering: states without output first, then those with output,
  // each group breadth first, so the rows near the root sit together.
  std::vector<uint32_t> number(n_states, 0);
  uint32_t next = 0;
  for (uint32_t s : trie.bfs) {
    if (trie.out[s].empty()) number[s] = next++;
  }
  const uint32_t first_output_state = next;
  for (uint32_t s : trie.bfs) {
    if (!trie.out[s].empty()) number[s] = next++;
  }
  auto entry_of = [&](uint32_t old) -> uint32_t {
    return static_cast<uint32_t>((static_cast<uint64_t>(number[old]) * stride_) >> row_shift_);
  };
  first_output_entry_ = static_cast<uint32_t>(
      (static_cast<uint64_t>(first_output_state) * stride_) >> row_shift_);

  // Dense transitions, breadth first: a missing goto takes the transition of
  // the failure state, whose row is already complete.
  std::vector<uint32_t> delta(n_states * classes_, 0);  // old state numbers
  for (uint32_t s : trie.bfs) {
    uint32_t* row = &delta[static_cast<size_t>(s) * classes_];
    if (s != 0) {
      const uint32_t* frow = &delta[static_cast<size_t>(trie.fail[s]) * classes_];
      std::copy(frow, frow + classes_, row);
    } else {
      std::fill(row, row + classes_, 0u);
    }
    for (const auto& [c, t] : trie.go[s]) row[byte_class_[c]] = t;
  }

  const size_t table_size = n_states * static_cast<size_t>(stride_);
  if (wide_) {
    table32_.assign(table_size, 0);
  } else {
    table16_.assign(table_size, 0);
  }
  for (uint32_t s = 0; s < n_states; ++s) {
    size_t base = static_cast<size_t>(number[s]) * stride_;
    for (uint32_t c = 0; c < classes_; ++c) {
      uint32_t e = entry_of(delta[static_cast<size_t>(s) * classes_ + c]);
      if (wide_) {
        table32_[base + c] = e;
      } else {
        table16_[base + c] = static_cast<uint16_t>(e);
      }
    }
  }

  // Flat output lists of the output states, in their new order.
  std::vector<uint32_t> by_number(n_states);
  for (uint32_t s = 0; s < n_states; ++s) by_number[number[s]] = s;
  out_begin_.clear();
  out_list_.clear();
  for (uint32_t num = first_output_state; num < n_states; ++num) {
    out_begin_.push_back(static_cast<uint32_t>(out_list_.size()));
    const std::vector<uint32_t>& o = trie.out[by_number[num]];
    out_list_.insert(out_list_.end(), o.begin(), o.end());
  }
  out_begin_.push_back(static_cast<uint32_t>(out_list_.size()));
}

namespace {

// Pattern sets with more patterns than this are left to the other filters:
// their buckets would let most pairs through anyway, and choosing the pairs
// costs time in proportion.
constexpr size_t kMaxFilterPatterns = 2048;
// Offsets beyond this are not considered for a pattern's pair.
constexpr size_t kMaxPairOffset = 64;
// The rare-pair filter is used where the model expects it to let at most
// this share of positions through. The catalogue's magics (0.007) run
// faster through it than through the skipping search (11.0 against 4.4
// GB/s over mixed data, 5.4 against 3.1 over shared libraries), and so do
// text strings that fold case (0.00008; 17.0 against 3.6 and 11.0 against
// 4.0); a filter of pairs alone, without the third byte, at 0.27 ran slower
// (3.1 against 5.2 GB/s over mixed data).
constexpr double kPairPassMax = 1.0 / 16;

// One bucket of the rare-pair filter: the first and second bytes of its
// pairs and the bytes that follow them in their patterns, by their low
// seven bits (the vector test looks its tables up by those: a byte and the
// one 0x80 from it pass alike), with their weights under the byte model.
// The bucket lets through every triple of a first, a second and a third
// byte. Bytes are added as lists of distinct low seven bits; a list of all
// 128 stands for any byte.
struct PairBucket {
  static constexpr int kBytes = 3;
  struct List {
    const uint8_t* at;
    int n;
    bool Has(uint8_t e) const {
      if (n == 128) return true;
      for (int i = 0; i < n; ++i) {
        if (at[i] == e) return true;
      }
      return false;
    }
  };
  std::array<std::array<bool, 128>, kBytes> in{};
  std::array<double, kBytes> w{};
  // Entries in every set: runs of their bytes (a byte three times) pass
  // too, far more often than the weights' product says.
  double runs = 0;

  static double Weight(uint8_t e) {
    const std::array<double, 256>& f = ByteModel();
    return f[e] + f[e | 0x80u];
  }
  static double RunWeight(uint8_t e) {
    const std::array<double, 256>& f = ByteModel();
    return f[e] * f[e] + f[e | 0x80u] * f[e | 0x80u];
  }
  double Pass() const { return w[0] * w[1] * w[2] + 3 * runs; }
  // The bucket's pass with the given lists added (and, with add, the
  // bucket changed so).
  double PassWith(const std::array<List, kBytes>& lists, bool add = false) {
    std::array<double, kBytes> nw = w;
    double r = runs;
    for (int k = 0; k < kBytes; ++k) {
      const List& l = lists[static_cast<size_t>(k)];
      for (int i = 0; i < l.n; ++i) {
        if (!in[static_cast<size_t>(k)][l.at[i]]) nw[static_cast<size_t>(k)] += Weight(l.at[i]);
      }
    }
    // Entries that come to be in every set.
    auto everywhere = [&](uint8_t e) {
      bool all = true, before = true;
      for (int k = 0; k < kBytes; ++k) {
        const bool had = in[static_cast<size_t>(k)][e];
        before = before && had;
        all = all && (had || lists[static_cast<size_t>(k)].Has(e));
      }
      return all && !before;
    };
    // The candidates: every entry where a list holds them all, else the
    // lists' own entries (each counted once).
    bool every = false;
    for (const List& l : lists) every = every || l.n == 128;
    if (every) {
      for (int e = 0; e < 128; ++e) {
        if (everywhere(static_cast<uint8_t>(e))) r += RunWeight(static_cast<uint8_t>(e));
      }
    } else {
      for (int k = 0; k < kBytes; ++k) {
        const List& l = lists[static_cast<size_t>(k)];
        for (int i = 0; i < l.n; ++i) {
          bool seen = false;
          for (int j = 0; j < k && !seen; ++j) seen = lists[static_cast<size_t>(j)].Has(l.at[i]);
          for (int j = 0; j < i && !seen; ++j) seen = l.at[j] == l.at[i];
          if (!seen && everywhere(l.at[i])) r += RunWeight(l.at[i]);
        }
      }
    }
    if (add) {
      w = nw;
      runs = r;
      for (int k = 0; k < kBytes; ++k) {
        const List& l = lists[static_cast<size_t>(k)];
        for (int i = 0; i < l.n; ++i) in[static_cast<size_t>(k)][l.at[i]] = true;
      }
    }
    return nw[0] * nw[1] * nw[2] + 3 * r;
  }
};

// The distinct low seven bits of a byte's forms.
int Entries(const uint8_t* forms, int n, uint8_t out[2]) {
  out[0] = forms[0] & 0x7F;
  if (n == 2 && (forms[1] & 0x7F) != out[0]) {
    out[1] = forms[1] & 0x7F;
    return 2;
  }
  return 1;
}

// How much more often than its bytes' weights say a pair occurs: a byte
// twice (runs, of zeros and 0xFF most of all), a small number next to a
// zero byte (integers of either byte order) and two digits (numbers in
// text).
double PairBias(uint8_t a, uint8_t b) {
  if (a == b) return a == 0 || a == 0xFF ? 32 : 4;
  if ((a == 0 && b < 0x20) || (b == 0 && a < 0x20)) return 8;
  if (a >= '0' && a <= '9' && b >= '0' && b <= '9') return 8;
  return 1;
}

}  // namespace

void ahoCorasick::BuildPairFilter(const std::vector<kit::Bytes>& patterns) {
  if (patterns.empty() || patterns.size() > kMaxFilterPatterns) return;
  const std::array<double, 256>& f = ByteModel();
  auto forms = [&](uint8_t b, uint8_t out[2]) { return fold_ ? CaseForms(b, out) : (out[0] = b, 1); };
  auto weight = [&](uint8_t b) {
    uint8_t fs[2];
    const int n = forms(b, fs);
    double w = 0;
    for (int i = 0; i < n; ++i) w += f[fs[i]];
    return w;
  };
  static const std::array<uint8_t, 128> kEveryEntry = [] {
    std::array<uint8_t, 128> a{};
    for (int b = 0; b < 128; ++b) a[static_cast<size_t>(b)] = static_cast<uint8_t>(b);
    return a;
  }();

  // Each pattern gets a pair at some offset and a bucket. The patterns
  // whose rarest pair is likeliest go first, since they have the least
  // choice; each then takes the pair and bucket that grow the filter's
  // expected pass and checks least (a pair already taken keeps its bucket),
  // the first of equals. A one-byte pattern a takes the pairs a, b for
  // every b.
  struct Choice {
    uint32_t offset = 0;
    bool single = false;
    double rarest = 0;
  };
  std::vector<Choice> chosen(patterns.size());
  std::vector<size_t> order;
  for (size_t k = 0; k < patterns.size(); ++k) {
    const kit::Bytes& p = patterns[k];
    if (p.empty()) continue;
    order.push_back(k);
    chosen[k].single = p.size() == 1;
    chosen[k].rarest = weight(p[0]);
    for (size_t i = 0; i + 1 < p.size() && i < kMaxPairOffset; ++i) {
      const double c = weight(p[i]) * weight(p[i + 1]) * PairBias(p[i], p[i + 1]);
      if (i == 0 || c < chosen[k].rarest) chosen[k].rarest = c;
    }
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return chosen[a].rarest > chosen[b].rarest; });
  std::array<PairBucket, 8> bucket{};
  std::map<uint16_t, int> taken;  // folded pair -> bucket
  std::vector<int> bucket_of(patterns.size(), 0);
  for (size_t k : order) {
    const kit::Bytes& p = patterns[k];
    uint8_t f0[2], f1[2], f2[2], e0[2], e1[2], e2[2];
    using List = PairBucket::List;
    const List any{kEveryEntry.data(), 128};
    if (chosen[k].single) {
      const std::array<List, 3> lists{List{e0, Entries(f0, forms(p[0], f0), e0)}, any, any};
      int best = 0;
      double growth = 0;
      for (int g = 0; g < 8; ++g) {
        PairBucket& b = bucket[static_cast<size_t>(g)];
        const double gr = b.PassWith(lists) - b.Pass();
        if (g == 0 || gr < growth) best = g, growth = gr;
      }
      bucket[static_cast<size_t>(best)].PassWith(lists, true);
      bucket_of[k] = best;
      continue;
    }
    // The pair at i, with the byte after it where the pattern has one.
    auto lists_at = [&](size_t i) {
      return std::array<List, 3>{List{e0, Entries(f0, forms(p[i], f0), e0)},
                                 List{e1, Entries(f1, forms(p[i + 1], f1), e1)},
                                 i + 2 < p.size() ? List{e2, Entries(f2, forms(p[i + 2], f2), e2)} : any};
    };
    double best_growth = 0;
    bool any_choice = false;
    for (size_t i = 0; i + 1 < p.size() && i < kMaxPairOffset; ++i) {
      const uint16_t key = static_cast<uint16_t>(p[i] | p[i + 1] << 8);
      // Every occurrence of the pair in the data has the pattern checked:
      // that counts beside what the pair adds to the buckets' pass.
      const double checks = 2 * weight(p[i]) * weight(p[i + 1]) * PairBias(p[i], p[i + 1]);
      const std::array<List, 3> lists = lists_at(i);
      auto consider = [&](int g) {
        PairBucket& b = bucket[static_cast<size_t>(g)];
        const double gr = b.PassWith(lists) - b.Pass() + checks;
        if (!any_choice || gr < best_growth) {
          chosen[k].offset = static_cast<uint32_t>(i);
          bucket_of[k] = g;
          best_growth = gr;
          any_choice = true;
        }
      };
      // A pair already taken stays in its bucket.
      if (auto it = taken.find(key); it != taken.end()) {
        consider(it->second);
      } else {
        for (int g = 0; g < 8; ++g) consider(g);
      }
    }
    const size_t i = chosen[k].offset;
    taken.emplace(static_cast<uint16_t>(p[i] | p[i + 1] << 8), bucket_of[k]);
    bucket[static_cast<size_t>(bucket_of[k])].PassWith(lists_at(i), true);
  }
  std::memset(pair_first_, 0, sizeof pair_first_);
  std::memset(pair_second_, 0, sizeof pair_second_);
  std::memset(pair_third_, 0, sizeof pair_third_);
  for (int g = 0; g < 8; ++g) {
    const PairBucket& b = bucket[static_cast<size_t>(g)];
    for (int x = 0; x < 128; ++x) {
      const uint8_t bit = static_cast<uint8_t>(1u << g);
      if (b.in[0][static_cast<size_t>(x)]) pair_first_[x] |= bit;
      if (b.in[1][static_cast<size_t>(x)]) pair_second_[x] |= bit;
      if (b.in[2][static_cast<size_t>(x)]) pair_third_[x] |= bit;
    }
  }
  {
    // The model's weight of the bytes that meet each bucket mask, at each
    // of the three places, then every combination of masks.
    std::array<std::array<double, 256>, 3> at{};
    for (int x = 0; x < 256; ++x) {
      at[0][pair_first_[x & 0x7F]] += f[static_cast<size_t>(x)];
      at[1][pair_second_[x & 0x7F]] += f[static_cast<size_t>(x)];
      at[2][pair_third_[x & 0x7F]] += f[static_cast<size_t>(x)];
    }
    std::array<std::vector<int>, 3> masks;  // those that some byte meets
    for (size_t k = 0; k < 3; ++k) {
      for (int m = 1; m < 256; ++m) {
        if (at[k][static_cast<size_t>(m)] != 0) masks[k].push_back(m);
      }
    }
    pair_estimate_ = 0;
    for (int m0 : masks[0]) {
      for (int m1 : masks[1]) {
        if ((m0 & m1) == 0) continue;
        const double w01 = at[0][static_cast<size_t>(m0)] * at[1][static_cast<size_t>(m1)];
        for (int m2 : masks[2]) {
          if ((m0 & m1 & m2) != 0) pair_estimate_ += w01 * at[2][static_cast<size_t>(m2)];
        }
      }
    }
    // Runs of one byte that every set of a bucket holds.
    for (int x = 0; x < 256; ++x) {
      if ((pair_first_[x & 0x7F] & pair_second_[x & 0x7F] & pair_third_[x & 0x7F]) != 0) {
        pair_estimate_ += 3 * f[static_cast<size_t>(x)] * f[static_cast<size_t>(x)];
      }
    }
  }

  // The exact tables: every data pair that is some pattern's chosen pair
  // (in each case form when folding), with its patterns and offsets in
  // pattern order.
  pair_bits_.assign(0x10000 / 64, 0);
  pair_slot_.assign(0x10000, 0);
  std::vector<std::vector<PairEntry>> lists;
  auto enter = [&](uint8_t a, uint8_t b, PairEntry e) {
    const uint8_t two[2] = {a, b};
    const uint16_t at = PairKey(two);
    pair_bits_[at >> 6] |= uint64_t{1} << (at & 63);
    uint32_t& slot = pair_slot_[at];
    if (slot == 0) {
      lists.emplace_back();
      slot = static_cast<uint32_t>(lists.size());
    }
    lists[slot - 1].push_back(e);
  };
  single_.clear();
  for (size_t k = 0; k < patterns.size(); ++k) {
    const kit::Bytes& p = patterns[k];
    if (p.empty()) continue;
    const uint32_t at = chosen[k].offset;
    const PairEntry e{static_cast<uint32_t>(k), at};
    uint8_t f0[2], f1[2];
    const int n0 = forms(p[at], f0);
    for (int i = 0; i < n0; ++i) {
      if (chosen[k].single) {
        single_.emplace_back(f0[i], static_cast<uint32_t>(k));
        for (int b = 0; b < 256; ++b) enter(f0[i], static_cast<uint8_t>(b), e);
      } else {
        const int n1 = forms(p[at + 1], f1);
        for (int j = 0; j < n1; ++j) enter(f0[i], f1[j], e);
      }
    }
  }
  std::sort(single_.begin(), single_.end());
  pair_begin_.assign(1, 0);
  pair_list_.clear();
  for (const std::vector<PairEntry>& l : lists) {
    pair_list_.insert(pair_list_.end(), l.begin(), l.end());
    pair_begin_.push_back(static_cast<uint32_t>(pair_list_.size()));
  }
  pair_filter_ = pair_estimate_ <= kPairPassMax;
  if (!pair_filter_) {
    pair_bits_ = {};
    pair_slot_ = {};
    pair_begin_ = {};
    pair_list_ = {};
    single_ = {};
    return;
  }
  for (const kit::Bytes& p : patterns) {
    pattern_at_.push_back(static_cast<uint32_t>(pattern_bytes_.size()));
    pattern_bytes_.insert(pattern_bytes_.end(), p.begin(), p.end());
  }
}

size_t ahoCorasick::TableBytes() const {
  return wide_ ? table32_.size() * sizeof(uint32_t) : table16_.size() * sizeof(uint16_t);
}

void SetVectorStartFilter(bool allowed) { g_vector_allowed.store(allowed, std::memory_order_relaxed); }

bool VectorStartFilterActive() { return g_vector_allowed.load(std::memory_order_relaxed) && CpuHasAvx2(); }

void SetPairStartFilter(PairFilter use) { g_pair_use.store(use, std::memory_order_relaxed); }

bool PairStartFilterActive() {
  return g_pair_use.load(std::memory_order_relaxed) != PairFilter::Off && VectorStartFilterActive() &&
         CpuHasAvx512Vbmi();
}

MatchStream::MatchStream(const ahoCorasick& ac, kit::ByteView data, int64_t start)
    : ac_(ac),
      pairs_(ac.pair_filter_ && PairStartFilterActive() &&
             (!ac.nibble_preferred_ || g_pair_use.load(std::memory_order_relaxed) == PairFilter::Always)) {
  vector_ = ac.vector_filter_ && !pairs_ && VectorStartFilterActive();
  Reset(data, start);
}

void MatchStream::Reset(kit::ByteView data, int64_t start) {
  data_ = data;
  const int64_t n = static_cast<int64_t>(data.size());
  origin_ = std::clamp<int64_t>(start, 0, n);
  next_block_ = origin_;
  done_ = origin_ >= n || ac_.PatternCount() == 0;
  hits_.clear();
  hit_pos_ = 0;
  out_pos_ = out_end_ = 0;
  cur_end_ = 0;
  lane_blocks_ = 0;
  lane_backoff_ = kLaneBlocks;
  found_.clear();
  carry_.clear();
  found_pos_ = 0;
  pair_prev_ = false;
  pair_rest_ = 0;
  pair_backoff_ = kLaneBlocks;
  pair_blocks_ = automaton_blocks_ = 0;
}

template <class Entry, uint32_t Shift, bool Raw>
void MatchStream::RunBlock(const Entry* table) {
  const uint8_t* d = data_.data();
  const int64_t n = static_cast<int64_t>(data_.size());
  const int64_t bs = next_block_;
  const int64_t be = std::min(n, bs + kBlock);
  next_block_ = be;
  const uint8_t* cls = ac_.byte_class_.data();
  const uint32_t first_out = ac_.first_output_entry_;
  auto step = [=](uint32_t e, uint8_t b) -> uint32_t {
    if constexpr (Raw) {
      return table[(static_cast<size_t>(e) << 8) | b];
    } else {
      return table[(static_cast<size_t>(e) << Shift) + cls[b]];
    }
  };

  // The state at position q is that of the longest suffix of the bytes read
  // since the origin that is a trie path; it is never longer than the
  // longest pattern, so reading that many bytes before q from the root
  // reproduces it.
  auto warm = [&](int64_t q) -> uint32_t {
    uint32_t e = 0;
    for (int64_t p = std::max(origin_, q - ac_.max_len_); p < q; ++p) e = step(e, d[p]);
    return e;
  };

  const int64_t len = be - bs;
  const int64_t lane = len / kLanes;
  if (lane < kMinLane) {
    uint32_t e = warm(bs);
    for (int64_t p = bs; p < be; ++p) {
      e = step(e, d[p]);
      if (e >= first_out) [[unlikely]] hits_.push_back({p, e});
    }
    return;
  }

  // Lane j covers [bs + j*lane, bs + (j+1)*lane); the last lane also takes
  // the remainder. Each lane collects its hits in its own region of
  // lane_hits_, then the regions are appended in lane order, which keeps
  // the hits sorted by position.
  lane_hits_.resize(static_cast<size_t>(len));
  Hit* region = lane_hits_.data();
  std::array<size_t, kLanes> count{};
  // Hits are rare; keep their bookkeeping out of the hot loop.
  auto record = [&](int j, int64_t i, uint32_t entry) __attribute__((noinline)) {
    const int64_t nth = static_cast<int64_t>(count[static_cast<size_t>(j)]++);
    region[j * lane + nth] = {bs + j * lane + i, entry};
  };
  uint32_t e0 = warm(bs), e1 = warm(bs + lane), e2 = warm(bs + 2 * lane),
           e3 = warm(bs + 3 * lane), e4 = warm(bs + 4 * lane), e5 = warm(bs + 5 * lane),
           e6 = warm(bs + 6 * lane), e7 = warm(bs + 7 * lane);
  const uint8_t* q = d + bs;
#define QUILLMORA_LANE_STEP(j, at)                             \
  e##j = step(e##j, q[at]);                                    \
  if (e##j >= first_out) [[unlikely]] record(j, i, e##j);
#define QUILLMORA_LANE_LOOP(l1)          \
  for (int64_t i = 0; i < lane; ++i, ++q) { \
    QUILLMORA_LANE_STEP(0, 0)            \
    QUILLMORA_LANE_STEP(1, l1)           \
    QUILLMORA_LANE_STEP(2, 2 * (l1))     \
    QUILLMORA_LANE_STEP(3, 3 * (l1))     \
    QUILLMORA_LANE_STEP(4, 4 * (l1))     \
    QUILLMORA_LANE_STEP(5, 5 * (l1))     \
    QUILLMORA_LANE_STEP(6, 6 * (l1))     \
    QUILLMORA_LANE_STEP(7, 7 * (l1))     \
  }
  if (lane == kBlock / kLanes) {
    // A whole block: the lanes' distances are constants, which leaves the
    // registers to the eight states.
    constexpr int64_t kLane = kBlock / kLanes;
    QUILLMORA_LANE_LOOP(kLane)
  } else {
    const int64_t l1 = lane;
    QUILLMORA_LANE_LOOP(l1)
  }
#undef QUILLMORA_LANE_LOOP
#undef QUILLMORA_LANE_STEP
  const std::array<uint32_t, kLanes> e = {e0, e1, e2, e3, e4, e5, e6, e7};
  uint32_t last = e[kLanes - 1];
  for (int64_t at = bs + kLanes * lane; at < be; ++at) {
    last = step(last, d[at]);
    if (last >= first_out) [[unlikely]] {
      region[(kLanes - 1) * lane + static_cast<int64_t>(count[kLanes - 1]++)] = {at, last};
    }
  }
  for (int j = 0; j < kLanes; ++j) {
    const Hit* r = region + j * lane;
    hits_.insert(hits_.end(), r, r + count[static_cast<size_t>(j)]);
  }
}

// One block in one left-to-right pass that skips, while the automaton is in
// the root, to the next position where the start filter lets a pattern
// begin: in the root no partial match is pending, and no occurrence begins
// where the filter is clear, so the root is the right state there. A state
// that a byte leads back to itself, without output, is kept over the whole
// run of that byte. True when the automaton stepped on so many of the
// block's bytes that the lanes would have been faster.
template <class Entry, uint32_t Shift, bool Raw>
bool MatchStream::SkipBlock(const Entry* table) {
  const uint8_t* d = data_.data();
  const int64_t n = static_cast<int64_t>(data_.size());
  const int64_t bs = next_block_;
  const int64_t be = std::min(n, bs + kBlock);
  next_block_ = be;
  const uint8_t* cls = ac_.byte_class_.data();
  const uint32_t first_out = ac_.first_output_entry_;
  const uint8_t* filter = ac_.pair_start_.data();
  auto step = [=](uint32_t e, uint8_t b) -> uint32_t {
    if constexpr (Raw) {
      return table[(static_cast<size_t>(e) << 8) | b];
    } else {
      return table[(static_cast<size_t>(e) << Shift) + cls[b]];
    }
  };
  // As in RunBlock: the longest pattern's worth of bytes before bs rebuilds
  // the state there.
  uint32_t e = 0;
  for (int64_t p = std::max(origin_, bs - ac_.max_len_); p < bs; ++p) e = step(e, d[p]);

  // The filter reads the byte after a position, which the last byte of the
  // buffer lacks: that byte is stepped whatever it is.
  const int64_t lim = std::min(be, n - 1);
  int64_t stepped = 0;
  int64_t p = bs;
  while (p < be) {
    if (e == 0) {
#ifdef QUILLMORA_MATCH_AVX2
      p = vector_ ? NextStartAvx2(filter, ac_.nibble_, d, p, lim) : NextStart(filter, d, p, lim);
#else
      p = NextStart(filter, d, p, lim);
#endif
      if (p >= be) break;
    }
    const uint8_t c = d[p];
    const uint32_t next = step(e, c);
    ++stepped;
    if (next >= first_out) [[unlikely]] {
      hits_.push_back({p, next});
    } else if (next == e) {
      p = RunEnd(d, p + 1, be, c);
      continue;
    }
    e = next;
    ++p;
  }
  return stepped * kDenseShare > be - bs;
}

template <class Entry, uint32_t Shift, bool Raw>
void MatchStream::RunAnyBlock(const Entry* table) {
  if (ac_.skip_ && lane_blocks_ == 0) {
    if (SkipBlock<Entry, Shift, Raw>(table)) {
      lane_blocks_ = lane_backoff_;
      lane_backoff_ = std::min(2 * lane_backoff_, kMaxLaneBlocks);
    } else {
      lane_backoff_ = kLaneBlocks;
    }
  } else {
    RunBlock<Entry, Shift, Raw>(table);
    if (lane_blocks_ > 0) --lane_blocks_;
  }
}

template <class Entry>
void MatchStream::RunBlockAnyShift(const Entry* table) {
  switch (ac_.row_shift_) {
    case 0: return RunAnyBlock<Entry, 0, false>(table);
    case 1: return RunAnyBlock<Entry, 1, false>(table);
    case 2: return RunAnyBlock<Entry, 2, false>(table);
    case 3: return RunAnyBlock<Entry, 3, false>(table);
    case 4: return RunAnyBlock<Entry, 4, false>(table);
    case 5: return RunAnyBlock<Entry, 5, false>(table);
    case 6: return RunAnyBlock<Entry, 6, false>(table);
    case 7: return RunAnyBlock<Entry, 7, false>(table);
    default: return RunAnyBlock<Entry, 8, false>(table);
  }
}

// One block through the rare-pair filter: every position of the block whose
// pair is some pattern's chosen one has those patterns checked where their
// pair would put them. Occurrences that end in the block come out sorted in
// the matcher's order; those that end later wait in the carry. True when
// the block had so many candidates that the automaton's lanes would have
// been faster.
bool MatchStream::PairBlock() {
#ifdef QUILLMORA_MATCH_AVX2
  const uint8_t* d = data_.data();
  const int64_t n = static_cast<int64_t>(data_.size());
  const int64_t bs = next_block_;
  const int64_t be = std::min(n, bs + kBlock);
  next_block_ = be;
  found_.swap(carry_);
  carry_.clear();
  // After a block of the automaton, an occurrence that ends here may have
  // its pair up to the longest pattern's length before the block.
  const int64_t qs = pair_prev_ ? bs : std::max(origin_, bs - (ac_.max_len_ - 1));
  pair_prev_ = true;
  const uint8_t* pat = ac_.pattern_bytes_.data();
  const bool fold = ac_.fold_;
  // The last byte of the buffer has no pair: only one-byte patterns end
  // there, and they are looked up by the byte.
  const int64_t lim = std::min(be, n - 1);
  int64_t work = 0;
  for (int64_t q = qs;; ++q) {
    q = NextPairAvx512(ac_.pair_bits_.data(), ac_.pair_first_, ac_.pair_second_, ac_.pair_third_, d, q, lim);
    if (q >= lim) break;
    const uint32_t slot = ac_.pair_slot_[PairKey(d + q)] - 1;
    const uint32_t last = ac_.pair_begin_[slot + 1];
    work += 1 + (last - ac_.pair_begin_[slot]);
    for (uint32_t i = ac_.pair_begin_[slot]; i < last; ++i) {
      const ahoCorasick::PairEntry e = ac_.pair_list_[i];
      const int64_t c = q - e.offset;
      const int64_t len = ac_.pattern_len_[e.pattern];
      if (c < origin_ || len > n - c || c + len <= bs) continue;
      const uint8_t* want = pat + ac_.pattern_at_[e.pattern];
      bool same = true;
      if (fold) {
        for (int64_t j = 0; j < len && same; ++j) same = FoldByte(d[c + j]) == want[j];
      } else {
        same = std::memcmp(d + c, want, static_cast<size_t>(len)) == 0;
      }
      if (same) found_.push_back({c + len - 1, len, e.pattern});
    }
  }
  if (be == n) {
    const auto& singles = ac_.single_;
    auto it = std::lower_bound(singles.begin(), singles.end(), std::pair<uint8_t, uint32_t>{d[n - 1], 0});
    for (; it != singles.end() && it->first == d[n - 1]; ++it) found_.push_back({n - 1, 1, it->second});
  }
  std::sort(found_.begin(), found_.end(), [](const Found& a, const Found& b) {
    if (a.end != b.end) return a.end < b.end;
    if (a.len != b.len) return a.len > b.len;
    return a.pattern < b.pattern;
  });
  // Everything found later ends at or after be: what ends before it is
  // complete.
  auto later = std::partition_point(found_.begin(), found_.end(), [&](const Found& f) { return f.end < be; });
  carry_.assign(later, found_.end());
  found_.erase(later, found_.end());
  return work * kDenseShare > be - bs;
#else
  return false;
#endif
}

void MatchStream::FillBlock() {
  hits_.clear();
  hit_pos_ = 0;
  found_.clear();
  found_pos_ = 0;
  const int64_t n = static_cast<int64_t>(data_.size());
  while (hits_.empty() && found_.empty() && next_block_ < n) {
    if (pairs_ && pair_rest_ == 0) {
      ++pair_blocks_;
      // A dense block hands the next ones to the automaton (its skipping
      // search, or its lanes where that is dense too), ever more of them
      // while it keeps happening.
      if (PairBlock()) {
        pair_rest_ = pair_backoff_;
        pair_backoff_ = std::min(2 * pair_backoff_, kMaxLaneBlocks);
      } else {
        pair_backoff_ = kLaneBlocks;
      }
      continue;
    }
    if (pair_rest_ > 0) --pair_rest_;
    // The automaton finds every occurrence that ends in its block, those
    // the pair search held over included.
    carry_.clear();
    pair_prev_ = false;
    ++automaton_blocks_;
    if (ac_.wide_) {
      RunAnyBlock<uint32_t, 0, false>(ac_.table32_.data());
    } else {
      if (ac_.raw_bytes_) {
        RunAnyBlock<uint16_t, 8, true>(ac_.table16_.data());
      } else {
        RunBlockAnyShift(ac_.table16_.data());
      }
    }
  }
  if (hits_.empty() && found_.empty()) done_ = true;
}

bool MatchStream::Next(ahoMatch* out) {
  for (;;) {
    if (found_pos_ < found_.size()) {
      const Found& f = found_[found_pos_++];
      out->PatternIndex = f.pattern;
      out->Start = f.end - f.len + 1;
      return true;
    }
    if (out_pos_ < out_end_) {
      uint32_t k = ac_.out_list_[out_pos_++];
      out->PatternIndex = k;
      out->Start = cur_end_ - ac_.pattern_len_[k] + 1;
      return true;
    }
    if (hit_pos_ < hits_.size()) {
      const Hit& h = hits_[hit_pos_++];
      uint32_t slot = ac_.output_slot(h.entry);
      out_pos_ = ac_.out_begin_[slot];
      out_end_ = ac_.out_begin_[slot + 1];
      cur_end_ = h.end;
      continue;
    }
    if (done_) return false;
    FillBlock();
  }
}

}  // namespace quillmora::rodizova
