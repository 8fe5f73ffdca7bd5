// The multi-pattern matcher of the signature scan: an Aho-Corasick keyword
// trie with failure links, compiled into a dense automaton so that one pass
// over a buffer finds every occurrence of every magic, overlapping ones
// included.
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

// One occurrence: the pattern's index and the position of its first byte.
struct ahoMatch {
  uint32_t PatternIndex = 0;
  int64_t Start = 0;
  friend bool operator==(const ahoMatch&, const ahoMatch&) = default;
};

class ahoCorasick {
 public:
  // Every pattern must be non-empty (an empty one is ignored: it never
  // occurs). Pattern index k is patterns[k].
  explicit ahoCorasick(const std::vector<kit::Bytes>& patterns);

  size_t PatternCount() const { return pattern_len_.size(); }
  size_t StateCount() const { return state_count_; }
  size_t ClassCount() const { return classes_; }
  int64_t PatternLength(uint32_t k) const { return pattern_len_[k]; }
  // Bytes of the compiled transition table.
  size_t TableBytes() const;
  // How many leading bytes the start filter tests: 2 when every pattern is
  // at least two bytes long, else 1.
  int FilterWidth() const { return filter_width_; }
  // Number of states that stay put on a run of one byte.
  size_t LoopStateCount() const { return loop_byte_.size(); }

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

  // States are numbered in four groups, so that one comparison of a table
  // entry tells the search what kind of state it entered:
  //   [0, shallow_end_)              no output, depth below the filter
  //                                  width (the root is entry 0)
  //   [shallow_end_, loop_first_)    no output, deeper
  //   [loop_first_, first_output_)   no output, deeper, and the state
  //                                  stays put on one byte (a run of it)
  //   [first_output_, ...)           some pattern ends here
  uint32_t shallow_end_ = 1;
  uint32_t loop_first_ = 0;
  uint32_t first_output_entry_ = 0;
  // The byte each loop state stays put on.
  std::vector<uint8_t> loop_byte_;
  // Output lists of the output states, flat: the list of the i-th output
  // state is out_list_[out_begin_[i] .. out_begin_[i+1]).
  std::vector<uint32_t> out_begin_;
  std::vector<uint32_t> out_list_;
  std::vector<int64_t> pattern_len_;

  // Start filter: entry v is 0 when no pattern begins with bytes whose key
  // is v (the first byte for width 1, the first two folded for width 2).
  // Bytes rather than bits: the test is then one load per position.
  int filter_width_ = 1;
  std::vector<uint8_t> starts_;

  uint32_t row_units() const { return stride_ >> row_shift_; }
  uint32_t output_slot(uint32_t entry) const { return (entry - first_output_entry_) / row_units(); }
  uint8_t loop_byte(uint32_t entry) const { return loop_byte_[(entry - loop_first_) / row_units()]; }
};

// Streams the occurrences of an automaton's patterns in `data` that lie
// wholly in it and start at or after `start`, in the matcher's order. The
// buffer and the automaton must outlive the stream.
//
// The search skips the stretches where no pattern can begin: a start filter
// on the leading bytes finds the next candidate start, and the automaton
// runs from the root there until it falls back to a state no deeper than the
// filter width, after which no occurrence under way can continue. Within a
// run, a state that stays put on a run of one byte (a zero run, say) skips
// the run at once.
class MatchStream {
 public:
  MatchStream(const ahoCorasick& ac, kit::ByteView data, int64_t start);

  // The next occurrence, or false at the end.
  bool Next(ahoMatch* out);

 private:
  struct Hit {
    int64_t end;     // position of the occurrence's last byte
    uint32_t entry;  // table entry of the state entered there
  };

  void FillBlock();
  // Searches on up to `stop` (W: the filter width).
  template <class Entry, uint32_t Shift, bool Raw, int W>
  void RunBlock(const Entry* table, int64_t stop);
  template <class Entry, int W>
  void RunBlockAnyShift(const Entry* table, int64_t stop);
  template <int W>
  void RunBlockAnyTable(int64_t stop);

  const ahoCorasick& ac_;
  kit::ByteView data_;
  // Where the search goes on; while in_run_, the automaton is in entry_
  // having read every byte before pos_.
  int64_t pos_ = 0;
  bool in_run_ = false;
  uint32_t entry_ = 0;
  // Candidate starts lie below this (a width-2 filter needs a second byte).
  int64_t start_limit_ = 0;
  std::vector<Hit> hits_;
  size_t hit_pos_ = 0;
  uint32_t out_pos_ = 0;
  uint32_t out_end_ = 0;
  int64_t cur_end_ = 0;
  bool done_ = false;
};

}  // namespace quillmora::rodizova
