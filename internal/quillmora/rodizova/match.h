// The multi-pattern matcher of the signature scan: an Aho-Corasick keyword
// trie with failure links, compiled into a dense automaton so that one pass
// over a buffer finds every occurrence of every magic, overlapping ones
// included. A matcher may also be built to compare ASCII letters without
// regard to case (the rule engine's nocase text strings): its patterns then
// occur wherever the data holds them in any mix of upper and lower case.
//
// Occurrences come out ordered by end position; at one end the longest
// pattern first and then ever shorter ones that are suffixes of it, identical
// patterns by increasing index. They are streamed (MatchStream), never
// gathered into one list: a window full of a repeated short magic holds
// millions of them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quillmora/kit/bytes.h"

namespace quillmora::rodizova {

// Whether matchers may look for pattern starts with the processor's vector
// instructions (AVX2) where it has them; allowed by default. The portable
// path finds the same occurrences; tests turn the vector path off to compare
// the two. A stream takes the setting when it is made.
void SetVectorStartFilter(bool allowed);
// True when the vector path is allowed and the processor supports it.
bool VectorStartFilterActive();
// When matchers find occurrences through each pattern's rarest byte pair
// (with AVX-512 VBMI, where the processor has it and the vector path is
// allowed): never, where the pattern set suits it and the nibble filter of
// first bytes is not the faster (the default), or wherever the set suits it
// (tests and benchmarks of the pair filter). A stream takes the setting
// when it is made.
enum class PairFilter : uint8_t { Off, Auto, Always };
void SetPairStartFilter(PairFilter use);
// True when the pair filter is not off and the processor supports it.
bool PairStartFilterActive();

// One occurrence: the pattern's index and the position of its first byte.
struct ahoMatch {
  uint32_t PatternIndex = 0;
  int64_t Start = 0;
  friend bool operator==(const ahoMatch&, const ahoMatch&) = default;
};

// How pattern bytes compare with data bytes.
enum class MatchCase : uint8_t {
  Exact,      // byte for byte
  FoldAscii,  // A-Z and a-z alike; every other byte exactly
};

class ahoCorasick {
 public:
  // Every pattern must be non-empty (an empty one is ignored: it never
  // occurs). Pattern index k is patterns[k]. With FoldAscii, patterns that
  // differ only in the case of letters are identical patterns.
  explicit ahoCorasick(const std::vector<kit::Bytes>& patterns, MatchCase mc = MatchCase::Exact);

  size_t PatternCount() const { return pattern_len_.size(); }
  size_t StateCount() const { return state_count_; }
  size_t ClassCount() const { return classes_; }
  int64_t PatternLength(uint32_t k) const { return pattern_len_[k]; }
  // Bytes of the compiled transition table.
  size_t TableBytes() const;
  // Whether streams look for starts with the vector filter where it is
  // active (few enough patterns for it to pay).
  bool VectorFilterUsable() const { return vector_filter_; }
  // Whether streams, where the pair filter is active, find occurrences
  // through each pattern's rarest byte pair (the model expects few
  // positions to pass it).
  bool PairFilterUsable() const { return pair_filter_; }
  // Whether the nibble filter, where both are usable, is the faster: it
  // lets so few positions through that the cost of its loop decides.
  bool NibbleFilterPreferred() const { return nibble_preferred_; }
  // The share of positions each vector filter is expected to let through
  // in typical files, from a model of byte frequencies (for benchmarks and
  // for the choice between them).
  double NibblePassEstimate() const { return nibble_estimate_; }
  double PairPassEstimate() const { return pair_estimate_; }

 private:
  friend class MatchStream;

  // Transition table rows hold "row offset >> row_shift_" of the target
  // state, so a state fits 16 bits for any catalogue-sized pattern set; a
  // larger set falls back to 32-bit entries.
  std::vector<uint16_t> table16_;
  std::vector<uint32_t> table32_;
  bool wide_ = false;
  uint32_t row_shift_ = 0;
  uint32_t stride_ = 0;
  // Byte classes: every byte that occurs in a pattern has a class of its
  // own, all other bytes share class 0.
  std::array<uint8_t, 256> byte_class_{};
  uint32_t classes_ = 1;
  // Rows indexed by the byte itself (byte_class_ is then the identity).
  bool raw_bytes_ = false;
  size_t state_count_ = 1;
  // States are numbered so that those with a non-empty output list come
  // last; an entry at or above first_output_entry_ ends some pattern.
  uint32_t first_output_entry_ = 0;
  // Output lists of the output states, flat: the list of the i-th output
  // state is out_list_[out_begin_[i] .. out_begin_[i+1]); output_slot()
  // turns a table entry into i.
  std::vector<uint32_t> out_begin_;
  std::vector<uint32_t> out_list_;
  std::vector<int64_t> pattern_len_;
  int64_t max_len_ = 0;
  // Start filter, indexed by two bytes read as one 16-bit number: non-zero
  // when some pattern begins with those bytes (a one-byte pattern a sets
  // every pair a, b). No occurrence begins where the filter is clear, so a
  // search that is back in the root skips ahead to the next position where
  // it is set.
  std::vector<uint8_t> pair_start_;
  // The filter leaves out most byte pairs; otherwise every block takes the
  // interleaved lanes.
  bool skip_ = false;
  // A coarser start filter for 32 positions at a time, a superset of
  // pair_start_: patterns fall into eight groups by their first byte's high
  // nibble (h and h + 8 share a group); bit g of nibble_[0][x] (nibble_[1])
  // is set when a pattern of group g has a first byte whose low (high)
  // nibble is x, and nibble_[2], nibble_[3] hold the same for the second
  // byte (every nibble, for a one-byte pattern). A position passes when
  // some group's bit survives all four look-ups; pair_start_ then decides.
  alignas(16) uint8_t nibble_[4][16] = {};
  // The nibble filter lets few enough byte pairs through to be worth using.
  bool vector_filter_ = false;
  double nibble_estimate_ = 1;
  bool nibble_preferred_ = false;

  // The rare-pair filter. Each pattern of two bytes or more is given a pair
  // of adjacent bytes, at some offset in it, that files hold rarely; a
  // one-byte pattern a stands for every pair a, b at offset 0. An
  // occurrence of a pattern at c then has its pair at c + offset, so a
  // search looks only for those pairs and checks the patterns listed under
  // the pair it finds there. The pairs, with the byte that follows each in
  // its pattern (any byte where the pair ends it), fall into eight buckets,
  // chosen so that few other triples are made of a first, a second and a
  // third byte of one bucket: bit g of pair_first_[x] (pair_second_[x],
  // pair_third_[x]) is set when bucket g has a first (second, third) byte
  // whose low seven bits are x, and a position passes the vector test when
  // its three bytes have a bucket in common. pair_bits_ then holds one bit
  // for every pair that is some
  // pattern's chosen one; pair_slot_ of such a pair is 1 + its index into
  // pair_begin_, whose range in pair_list_ lists (pattern, offset). The
  // tables are kept only where the filter is usable.
  struct PairEntry {
    uint32_t pattern;
    uint32_t offset;
  };
  alignas(64) uint8_t pair_first_[128] = {};
  alignas(64) uint8_t pair_second_[128] = {};
  alignas(64) uint8_t pair_third_[128] = {};
  std::vector<uint64_t> pair_bits_;
  std::vector<uint32_t> pair_slot_;
  std::vector<uint32_t> pair_begin_;
  std::vector<PairEntry> pair_list_;
  // The one-byte patterns by their byte (both cases when folding), for the
  // buffer's last byte, which has no pair.
  std::vector<std::pair<uint8_t, uint32_t>> single_;
  // The patterns themselves (folded to lower case when folding), flat, to
  // check a candidate: pattern k is pattern_bytes_[pattern_at_[k] ..).
  std::vector<uint8_t> pattern_bytes_;
  std::vector<uint32_t> pattern_at_;
  bool fold_ = false;
  bool pair_filter_ = false;
  double pair_estimate_ = 1;

  void BuildPairFilter(const std::vector<kit::Bytes>& patterns);

  uint32_t output_slot(uint32_t entry) const {
    return (entry - first_output_entry_) / (stride_ >> row_shift_);
  }
};

// Streams the occurrences of an automaton's patterns in `data` that lie
// wholly in it and start at or after `start`, in the matcher's order. The
// buffer and the automaton must outlive the stream.
class MatchStream {
 public:
  MatchStream(const ahoCorasick& ac, kit::ByteView data, int64_t start);

  // Starts over on other data, keeping the buffers of this stream (a
  // search that walks a document chunk by chunk makes one stream).
  void Reset(kit::ByteView data, int64_t start);

  // The next occurrence, or false at the end.
  bool Next(ahoMatch* out);

  // Blocks searched so far through the rare-pair filter and through the
  // automaton (for tests and benchmarks of the choice between them).
  int64_t PairBlocks() const { return pair_blocks_; }
  int64_t AutomatonBlocks() const { return automaton_blocks_; }

 private:
  struct Hit {
    int64_t end;     // position of the occurrence's last byte
    uint32_t entry;  // table entry of the state entered there
  };
  // An occurrence found through the rare-pair filter.
  struct Found {
    int64_t end;
    int64_t len;
    uint32_t pattern;
  };

  void FillBlock();
  template <class Entry, uint32_t Shift, bool Raw>
  void RunBlock(const Entry* table);
  template <class Entry, uint32_t Shift, bool Raw>
  bool SkipBlock(const Entry* table);
  template <class Entry, uint32_t Shift, bool Raw>
  void RunAnyBlock(const Entry* table);
  template <class Entry>
  void RunBlockAnyShift(const Entry* table);
  bool PairBlock();

  const ahoCorasick& ac_;
  kit::ByteView data_;
  bool vector_ = false;
  bool pairs_ = false;
  int64_t origin_;  // the automaton starts in the root here
  int64_t next_block_;
  std::vector<Hit> hits_;
  std::vector<Hit> lane_hits_;
  size_t hit_pos_ = 0;
  // Occurrences of the rare-pair search: those of the last block that end
  // in it, in the matcher's order, and those that end after it (found
  // through a pair inside it), held for the next block.
  std::vector<Found> found_;
  std::vector<Found> carry_;
  size_t found_pos_ = 0;
  // The previous block was searched through pairs: its carry holds every
  // occurrence found there that ends later. Otherwise the automaton found
  // all that ended before this block, and the pair search looks back far
  // enough to find those that end in it but have their pair before it.
  bool pair_prev_ = false;
  // Blocks left to the automaton before the pair search is tried again,
  // and the next such count (as for the lanes).
  int pair_rest_ = 0;
  int pair_backoff_ = 8;
  int64_t pair_blocks_ = 0;
  int64_t automaton_blocks_ = 0;
  uint32_t out_pos_ = 0;
  uint32_t out_end_ = 0;
  int64_t cur_end_ = 0;
  bool done_ = false;
  // Blocks left to run in lanes before the skipping search is tried again;
  // set when a block of the skipping search spent many of its bytes in the
  // automaton anyway (long partial matches, dense occurrences), from
  // lane_backoff_, which grows while that keeps happening.
  int lane_blocks_ = 0;
  int lane_backoff_ = 8;
};

}  // namespace quillmora::rodizova
