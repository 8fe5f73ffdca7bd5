#include "quillmora/rodizova/match.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <map>

namespace quillmora::rodizova {

namespace {

// Bytes searched per batch of the stream: the occurrences found in one batch
// are held until they are handed out, so a batch bounds that memory.
constexpr int64_t kBlock = 64 * 1024;

// The start filter's key at p: its first byte, or for width 2 the first
// two bytes folded to 14 bits, so that the filter table (one byte per key)
// stays in the first-level cache beside the data. A fold only adds false
// candidates, which the automaton then turns down. The two top bits of the
// second byte go into the low bits of the first rather than being dropped:
// dropping them makes pairs such as 00 45 and 00 05 (machine code) or a
// letter and a digit (text) look alike.
constexpr uint32_t kPairKeys = 1u << 14;
template <int W>
inline uint32_t StartKey(const uint8_t* p) {
  if constexpr (W == 2) {
    const uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
    return (v ^ v >> 14) & (kPairKeys - 1);
  } else {
    return p[0];
  }
}

// The keyword trie with failure links and merged output lists, as built
// before compilation. States are numbered from 0 (the root) in order of
// creation.
struct Trie {
  std::vector<std::map<uint8_t, uint32_t>> go;
  std::vector<uint32_t> fail;
  std::vector<std::vector<uint32_t>> out;
  std::vector<uint32_t> depth;
  // States in breadth-first order, the root first.
  std::vector<uint32_t> bfs;

  uint32_t NewState() {
    go.emplace_back();
    fail.push_back(0);
    out.emplace_back();
    depth.push_back(0);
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
          depth[t] = depth[s] + 1;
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

ahoCorasick::ahoCorasick(const std::vector<kit::Bytes>& patterns) {
  Trie trie(patterns);
  pattern_len_.reserve(patterns.size());
  size_t min_len = 0;
  for (const kit::Bytes& p : patterns) {
    pattern_len_.push_back(static_cast<int64_t>(p.size()));
    if (!p.empty() && (min_len == 0 || p.size() < min_len)) min_len = p.size();
  }
  const size_t n_states = trie.go.size();
  state_count_ = n_states;

  // Start filter over the leading one or two bytes of every pattern.
  filter_width_ = min_len >= 2 ? 2 : 1;
  starts_.assign(filter_width_ == 2 ? kPairKeys : 256, 0);
  for (const kit::Bytes& p : patterns) {
    if (p.empty()) continue;
    starts_[filter_width_ == 2 ? StartKey<2>(p.data()) : StartKey<1>(p.data())] = 1;
  }

  // Byte classes in byte order.
  std::array<bool, 256> used{};
  for (const auto& edges : trie.go) {
    for (const auto& [c, s] : edges) used[c] = true;
  }
  classes_ = 1;
  for (int b = 0; b < 256; ++b) {
    byte_class_[b] = used[b] ? static_cast<uint8_t>(classes_++) : 0;
  }
  // When classes barely shrink the rows (most byte values occur in some
  // pattern) and the states fit 16 bits, rows of 256 entries indexed by
  // the byte itself save the class look-up on every step.
  raw_bytes_ = classes_ > 192 && n_states <= 0x10000;
  if (raw_bytes_) {
    for (int b = 0; b < 256; ++b) byte_class_[b] = static_cast<uint8_t>(b);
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

  // Kinds of state, for the numbering groups (see the header).
  enum Kind { kShallow = 0, kOther = 1, kLoop = 2, kOutput = 3 };
  std::vector<uint8_t> kind(n_states, kOther);
  std::vector<uint8_t> loop_on(n_states, 0);
  for (uint32_t s = 0; s < n_states; ++s) {
    if (!trie.out[s].empty()) {
      kind[s] = kOutput;
    } else if (trie.depth[s] < static_cast<uint32_t>(filter_width_)) {
      kind[s] = kShallow;
    } else {
      // A state whose path is one byte repeated stays put on that byte
      // when no longer path of it exists; no other state can.
      for (int c = 0; c < 256; ++c) {
        if (delta[static_cast<size_t>(s) * classes_ + byte_class_[c]] == s) {
          kind[s] = kLoop;
          loop_on[s] = static_cast<uint8_t>(c);
          break;
        }
      }
    }
  }

  // New numbering: the groups in order, each breadth first, so the rows
  // near the root sit together; the root comes first.
  std::vector<uint32_t> number(n_states, 0);
  std::array<uint32_t, 5> group_start{};
  uint32_t next = 0;
  for (int k = kShallow; k <= kOutput; ++k) {
    group_start[k] = next;
    for (uint32_t s : trie.bfs) {
      if (kind[s] == k) number[s] = next++;
    }
  }
  group_start[4] = next;
  auto entry_at = [&](uint32_t num) -> uint32_t {
    return static_cast<uint32_t>((static_cast<uint64_t>(num) * stride_) >> row_shift_);
  };
  shallow_end_ = entry_at(group_start[kOther]);
  loop_first_ = entry_at(group_start[kLoop]);
  first_output_entry_ = entry_at(group_start[kOutput]);

  const size_t table_size = n_states * static_cast<size_t>(stride_);
  if (wide_) {
    table32_.assign(table_size, 0);
  } else {
    table16_.assign(table_size, 0);
  }
  for (uint32_t s = 0; s < n_states; ++s) {
    size_t base = static_cast<size_t>(number[s]) * stride_;
    for (uint32_t c = 0; c < classes_; ++c) {
      uint32_t e = entry_at(number[delta[static_cast<size_t>(s) * classes_ + c]]);
      if (wide_) {
        table32_[base + c] = e;
      } else {
        table16_[base + c] = static_cast<uint16_t>(e);
      }
    }
  }

  // Per-group side tables, in the new order.
  std::vector<uint32_t> by_number(n_states);
  for (uint32_t s = 0; s < n_states; ++s) by_number[number[s]] = s;
  loop_byte_.clear();
  for (uint32_t num = group_start[kLoop]; num < group_start[kOutput]; ++num) {
    loop_byte_.push_back(loop_on[by_number[num]]);
  }
  out_begin_.clear();
  out_list_.clear();
  for (uint32_t num = group_start[kOutput]; num < n_states; ++num) {
    out_begin_.push_back(static_cast<uint32_t>(out_list_.size()));
    const std::vector<uint32_t>& o = trie.out[by_number[num]];
    out_list_.insert(out_list_.end(), o.begin(), o.end());
  }
  out_begin_.push_back(static_cast<uint32_t>(out_list_.size()));
}

size_t ahoCorasick::TableBytes() const {
  return wide_ ? table32_.size() * sizeof(uint32_t) : table16_.size() * sizeof(uint16_t);
}

MatchStream::MatchStream(const ahoCorasick& ac, kit::ByteView data, int64_t start)
    : ac_(ac), data_(data) {
  const int64_t n = static_cast<int64_t>(data.size());
  pos_ = std::clamp<int64_t>(start, 0, n);
  start_limit_ = std::max<int64_t>(0, n - (ac.filter_width_ - 1));
  done_ = pos_ >= n || ac.PatternCount() == 0;
}

namespace {

// Eight bytes with the first one lowest.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// First candidate start in [c, limit), or -1. Width 2 reads the byte after
// each position, so `limit` must stay below the buffer's length there.
template <int W>
int64_t FindStartIn(const uint8_t* d, const uint8_t* starts, int64_t c, int64_t limit) {
  // Eight positions per test: candidates are rare in most data, and the
  // eight look-ups do not depend on each other.
  for (; c + 8 <= limit; c += 8) {
    const uint8_t* q = d + c;
    const uint32_t any = starts[StartKey<W>(q)] | starts[StartKey<W>(q + 1)] | starts[StartKey<W>(q + 2)] |
                         starts[StartKey<W>(q + 3)] | starts[StartKey<W>(q + 4)] | starts[StartKey<W>(q + 5)] |
                         starts[StartKey<W>(q + 6)] | starts[StartKey<W>(q + 7)];
    if (any != 0) {
      // Which of the eight, without a branch per position.
      const uint32_t mask = starts[StartKey<W>(q)] | starts[StartKey<W>(q + 1)] << 1 |
                            starts[StartKey<W>(q + 2)] << 2 | starts[StartKey<W>(q + 3)] << 3 |
                            starts[StartKey<W>(q + 4)] << 4 | starts[StartKey<W>(q + 5)] << 5 |
                            starts[StartKey<W>(q + 6)] << 6 | starts[StartKey<W>(q + 7)] << 7;
      return c + __builtin_ctz(mask);
    }
  }
  for (; c < limit; ++c) {
    if (starts[StartKey<W>(d + c)] != 0) return c;
  }
  return -1;
}

}  // namespace

template <class Entry, uint32_t Shift, bool Raw, int W>
void MatchStream::RunBlock(const Entry* table, int64_t stop) {
  const uint8_t* d = data_.data();
  const uint8_t* starts = ac_.starts_.data();
  const int64_t start_limit = start_limit_;
  const uint8_t* cls = ac_.byte_class_.data();
  const uint32_t first_out = ac_.first_output_entry_;
  const uint32_t shallow_end = ac_.shallow_end_;
  const uint32_t loop_first = ac_.loop_first_;
  auto step = [=](uint32_t e, uint8_t b) -> uint32_t {
    if constexpr (Raw) {
      return table[(static_cast<size_t>(e) << 8) | b];
    } else {
      return table[(static_cast<size_t>(e) << Shift) + cls[b]];
    }
  };
  while (pos_ < stop) {
    if (!in_run_) {
      const int64_t c = FindStartIn<W>(d, starts, pos_, std::min(stop, start_limit));
      if (c < 0) {
        pos_ = stop;
        return;
      }
      // A run starts from the root at the candidate.
      in_run_ = true;
      entry_ = 0;
      pos_ = c;
    }
    uint32_t e = entry_;
    int64_t p = pos_;
    while (p < stop) {
      e = step(e, d[p]);
      if (e >= first_out) [[unlikely]] {
        hits_.push_back({p, e});
        ++p;
        continue;
      }
      if (e < shallow_end) {
        // No occurrence under way can reach past p, so the search goes back
        // to the filter; a state of depth one at p (width 2) means a pattern
        // may still start at p.
        if (e != 0 && p < start_limit && starts[StartKey<W>(d + p)] != 0) {
          ++p;
          continue;
        }
        in_run_ = false;
        break;
      }
      if (e >= loop_first) [[unlikely]] {
        // The state stays put while the byte repeats.
        const uint8_t b = ac_.loop_byte(e);
        int64_t q = p + 1;
        const uint64_t pattern = 0x0101010101010101ull * b;
        while (q + 8 <= stop) {
          const uint64_t x = Load64(d + q) ^ pattern;
          if (x != 0) {
            q += __builtin_ctzll(x) / 8;  // the first differing byte
            break;
          }
          q += 8;
        }
        while (q < stop && d[q] == b) ++q;
        p = q;
        continue;
      }
      ++p;
    }
    entry_ = e;
    pos_ = in_run_ ? p : p + 1;
  }
}

template <class Entry, int W>
void MatchStream::RunBlockAnyShift(const Entry* table, int64_t stop) {
  switch (ac_.row_shift_) {
    case 0: return RunBlock<Entry, 0, false, W>(table, stop);
    case 1: return RunBlock<Entry, 1, false, W>(table, stop);
    case 2: return RunBlock<Entry, 2, false, W>(table, stop);
    case 3: return RunBlock<Entry, 3, false, W>(table, stop);
    case 4: return RunBlock<Entry, 4, false, W>(table, stop);
    case 5: return RunBlock<Entry, 5, false, W>(table, stop);
    case 6: return RunBlock<Entry, 6, false, W>(table, stop);
    case 7: return RunBlock<Entry, 7, false, W>(table, stop);
    default: return RunBlock<Entry, 8, false, W>(table, stop);
  }
}

template <int W>
void MatchStream::RunBlockAnyTable(int64_t stop) {
  if (ac_.wide_) {
    RunBlock<uint32_t, 0, false, W>(ac_.table32_.data(), stop);
  } else if (ac_.raw_bytes_) {
    RunBlock<uint16_t, 8, true, W>(ac_.table16_.data(), stop);
  } else {
    RunBlockAnyShift<uint16_t, W>(ac_.table16_.data(), stop);
  }
}

void MatchStream::FillBlock() {
  hits_.clear();
  hit_pos_ = 0;
  const int64_t n = static_cast<int64_t>(data_.size());
  while (hits_.empty() && pos_ < n) {
    const int64_t stop = std::min(n, pos_ + kBlock);
    if (ac_.filter_width_ == 2) {
      RunBlockAnyTable<2>(stop);
    } else {
      RunBlockAnyTable<1>(stop);
    }
  }
  if (hits_.empty()) done_ = true;
}

bool MatchStream::Next(ahoMatch* out) {
  for (;;) {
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
