// Carving: files embedded in a byte range of a document, found by the magic
// bytes of a fixed table of signatures and measured by one small validator
// per format.
//
// Each row is searched on its own, in table order, with the byte search (at
// most `max` hits per row). A hit becomes a candidate at the magic position
// minus the row's magic offset; a candidate before the range start is
// skipped. A validator that gives a length makes a "valid" item, and once the
// list holds `max` items or more after such an item the carve stops at once.
// A candidate without a length is kept as a "magic-only" item (length 0,
// confidence 0.3, no cap test) for the rows marked so, and dropped for the
// others. Items come by row, then by ascending offset; rows never merge.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/document/cursor.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

// A validator's answer: Length > 0 confirms the candidate.
struct CarveVerdict {
  int64_t Length = 0;
  double Confidence = 0;
  friend bool operator==(const CarveVerdict&, const CarveVerdict&) = default;
};

class CarveProbe;

// (probe over the document, candidate start s, end of the carved range e).
// Never fails: read errors, short reads and failed checks give no length.
using CarveValidator = CarveVerdict (*)(CarveProbe& probe, int64_t s, int64_t e);

struct CarveSignature {
  std::string_view Name;
  std::string_view Magic;
  std::string_view Extension;
  int64_t MagicOffset = 0;  // distance from the file's start to the magic
  CarveValidator Validate = nullptr;
  bool MagicOnly = false;   // an unconfirmed candidate is still reported
};

// The 25 rows; an item's SigIndex is its row's position here.
std::span<const CarveSignature> CarveSignatures();

enum class CarveStatus : uint8_t { Valid, MagicOnly };
// "valid", "magic-only". Kinds, extensions and statuses are all plain
// names (a-z, 0-9 and "-"), which replies write without escapes.
std::string_view CarveStatusName(CarveStatus s);

inline constexpr double kMagicOnlyConfidence = 0.3;
inline constexpr int64_t kDefaultCarveMax = 10000;

struct CarveItem {
  std::string_view Kind;       // the row's name
  std::string_view Extension;  // the row's extension, without a dot
  int64_t Offset = 0;          // document offset of the candidate start
  int64_t Length = 0;          // 0 for a magic-only item
  double Confidence = 0;       // 0.3 for a magic-only item
  CarveStatus Status = CarveStatus::Valid;
  int SigIndex = 0;
  friend bool operator==(const CarveItem&, const CarveItem&) = default;
};

// The work one carve run did, for tests and benchmarks.
struct CarveWork {
  int64_t Candidates = 0;  // validator calls
  int64_t Steps = 0;       // steps of the validators' record walks
  int64_t Inflated = 0;    // bytes the gzip validator fed its inflater and got out of it
  int64_t Scanned = 0;     // bytes the searches for JPEG scan ends and GIF trailers looked at
};

// A negative length reaches to the end of the document; max 0 or less means
// 10000. The byte search's errors (and a cancelled context) are returned
// with no list, and so is kit::TooManyItems() when the list would pass the
// ceiling on one list's items.
// With `work`, the work done is added to it, also when the carve fails.
kit::Result<std::vector<CarveItem>> CarveContext(const Context& ctx, const document::Document& doc,
                                                 int64_t start, int64_t length, int64_t max,
                                                 CarveWork* work = nullptr);
kit::Result<std::vector<CarveItem>> Carve(const document::Document& doc, int64_t start,
                                          int64_t length, int64_t max);

// ---- Validators ----

// One bit per document position, in pages allocated as they are first set,
// so a walk over a few positions of a large document costs a few pages.
class PositionBits {
 public:
  bool Test(int64_t p) const {
    const size_t page = static_cast<size_t>(p >> kPageShift);
    if (p < 0 || page >= pages_.size() || !pages_[page]) return false;
    const int64_t bit = p & (kPagePositions - 1);
    return (pages_[page][static_cast<size_t>(bit >> 6)] >> (bit & 63) & 1) != 0;
  }
  void Set(int64_t p);
  void Clear() { pages_.clear(); }

 private:
  static constexpr int kPageShift = 15;
  static constexpr int64_t kPagePositions = int64_t{1} << kPageShift;  // 4 KiB of bits
  std::vector<std::unique_ptr<uint64_t[]>> pages_;
};

// What one carve run shares between its validator calls: a cursor for small
// reads, what the searches that run from a candidate towards the end of its
// window learnt, and where the record walks went, so that a document full
// of candidates is not searched, walked or inflated once per candidate.
// Every answer equals that of a fresh probe until the run's budgets are
// spent: past its budget of walk steps (each 64 bytes of JPEG scan data
// count as one) a walk ends with no length, and past its budget of inflated
// bytes (the input the gzip validator feeds its inflater plus the output it
// gets) a gzip member does, as a member past the output cap does. A
// cancelled context ends walks, scans and inflating the same way; the carve
// then returns the context's error.
class CarveProbe {
 public:
  // The budgets of a run over a range of this many bytes.
  static int64_t StepBudget(int64_t range_length);
  static int64_t InflateBudget(int64_t range_length);

  explicit CarveProbe(const document::Document& doc);
  CarveProbe(const document::Document& doc, const Context& ctx, int64_t step_budget, int64_t inflate_budget);
  ~CarveProbe();
  CarveProbe(const CarveProbe&) = delete;
  CarveProbe& operator=(const CarveProbe&) = delete;

  const document::Document& doc() const { return doc_; }
  int64_t Size() const { return size_; }
  const CarveWork& Work() const { return work_; }
  void CountCandidate() { ++work_.Candidates; }

  // Copies up to out.size() bytes at p into out (cut at the document's end)
  // and returns how many; 0 for p < 0, p at or past the end, or a read error.
  size_t Get(int64_t p, std::span<uint8_t> out);
  // True when all of out could be filled.
  bool Fill(int64_t p, std::span<uint8_t> out) { return Get(p, out) == out.size(); }

  // Bytes at p, at most n (and at most 1 MiB), kept as long as the window
  // is: fewer than asked when the document ends, or when the window read
  // for an earlier call holds at least 64 KiB of them. Empty on error.
  document::Window Peek(int64_t p, int64_t n);

  // Takes n steps of the walk budget: false once it is spent or the
  // context is cancelled, and from then on.
  bool Spend(int64_t n) {
    work_.Steps += n;
    steps_left_ -= n;
    if (ctx_.Cancelled()) steps_left_ = -1;
    return steps_left_ >= 0;
  }
  // Bytes the inflater may still take and give; 0 once spent or cancelled.
  int64_t InflateLeft() const { return ctx_.Cancelled() ? 0 : std::max<int64_t>(inflate_left_, 0); }
  void Inflated(int64_t n) {
    work_.Inflated += n;
    inflate_left_ -= n;
  }
  // The probe's gzip inflater (a z_stream), set up once and reset per member.
  struct Inflater;
  Inflater* inflater();

  // The last start of `needle` in [lo, hi - needle.size()] (the occurrence
  // wholly inside [lo, hi)), or -1. Calls with non-decreasing hi reuse
  // what the previous calls searched; `slot` keeps one memo per needle.
  enum MemoSlot { kZipEnd, kPdfEnd, kMemoSlots };
  int64_t LastOccurrence(MemoSlot slot, kit::ByteView needle, int64_t lo, int64_t hi);

  // The first p in [from, hi) with byte p == 0xFF and byte p + 1 (which
  // must lie in the document) neither 0x00 nor 0xD0 to 0xD7: the end of a
  // JPEG entropy-coded segment. -1 when there is none, or when the walk
  // budget ran out on the way.
  int64_t NextJpegMarker(int64_t from, int64_t hi);

  // A walk over a chain of records (JPEG markers, PNG chunks, Ogg pages
  // after the first) from a position, up to a fixed range end, always ends
  // the same way: at the same absolute end, or with no length. So each
  // position a walk steps from is kept, among those whose walks end with no
  // length or among those whose walks end at a length (with that end for
  // every kStride-th step and every position where a walk joined an earlier
  // one), and a later walk that reaches a kept position ends at once, or
  // after at most kStride steps along the earlier walk. Valid for one range
  // end.
  enum WalkKind { kJpegWalk, kPngWalk, kOggWalk, kWalkKinds };
  struct WalkMemo {
    static constexpr int64_t kStride = 64;
    int64_t e = -1;
    PositionBits dead, live;
    std::unordered_map<int64_t, int64_t> ends;
  };
  WalkMemo& Walks(WalkKind kind, int64_t e) {
    WalkMemo& m = walks_[kind];
    if (m.e != e) {
      m.dead.Clear();
      m.live.Clear();
      m.ends.clear();
      m.e = e;
    }
    return m;
  }

  // A walk with a bound on its steps (RAR blocks, MP4 boxes, MPEG frames)
  // ends where it does only for the steps it has left, so what is kept is
  // the chain of positions itself: the last chain walked of each kind, in
  // order, with how it ends when that is known. A later walk that reaches
  // one of its positions reads its own end off the chain, taking further
  // steps only beyond the chain's end. Valid for one range end.
  enum ChainKind { kRar4Chain, kRar5Chain, kMp4Chain, kMp3Chain, kChainKinds };
  struct ChainMemo {
    static constexpr size_t kMaxPositions = size_t{1} << 22;
    int64_t e = -1;
    std::vector<int64_t> pos;  // consecutive positions of one chain, ascending
    bool ended = false;        // the step from pos.back() ends the chain,
    int64_t code = 0;          // with this code
  };
  ChainMemo& Chains(ChainKind kind, int64_t e) {
    ChainMemo& m = chains_[kind];
    if (m.e != e) m = ChainMemo{e, {}, false, 0};
    return m;
  }

  // The first position in [from, hi) holding byte b, or -1.
  int64_t NextByte(uint8_t b, int64_t from, int64_t hi);

  // The bzip2 end-of-stream marker: the smallest absolute bit position E
  // (one past the marker's last bit, counting from bit 0 of byte 0, most
  // significant bit first) with E >= min_end and the marker's last bit in a
  // byte below hi, whose 48 bits all lie at or after bit lo * 8. -1 when
  // there is none.
  int64_t NextBzip2End(int64_t lo, int64_t min_end, int64_t hi);

 private:
  struct LastMemo {
    int64_t lo = 0, hi = -1;  // occurrences wholly inside [lo, hi) searched
    int64_t last = -1;
  };
  struct NextMemo {
    // No hit in [lo, hi); when found, hi is a hit. Valid for one limit.
    int64_t lo = 0, hi = -1, limit = -1;
    bool found = false;
  };
  struct InflaterDeleter {
    void operator()(Inflater* z) const;
  };

  const document::Document& doc_;
  int64_t size_;
  const Context& ctx_;
  CarveWork work_;
  int64_t steps_left_;
  int64_t inflate_left_;
  std::unique_ptr<Inflater, InflaterDeleter> inflater_;
  // Small reads go through a direct-mapped cache of 4 KiB pages, as large
  // as the document up to 32 MiB: walks that leap through the document
  // (one JPEG segment length at a time, from thousands of candidates) read
  // each page once instead of a window per step.
  static constexpr int kPageShift = 12;
  static constexpr int64_t kPageBytes = int64_t{1} << kPageShift;
  static constexpr size_t kMaxPages = 8192;
  std::unique_ptr<uint8_t[]> pages_;  // not cleared: a slot is read before its tag is set
  std::vector<int64_t> page_tags_;  // the page held in each slot, -1: none
  kit::Bytes page_read_;
  document::DocCursor sweep_;
  document::Window last_window_;
  LastMemo last_[kMemoSlots];
  NextMemo jpeg_;
  WalkMemo walks_[kWalkKinds];
  ChainMemo chains_[kChainKinds];
  NextMemo byte_;
  uint8_t byte_value_ = 0;
  // The bzip2 marker scan: bytes [bz_scan_lo_, bz_scan_hi_) seen with the
  // accumulator started at bz_scan_lo_; bz_found_ is the first marker end at
  // or beyond bz_min_end_ found so far (-1: none up to bz_scan_hi_).
  int64_t bz_scan_lo_ = 0, bz_scan_hi_ = -1, bz_min_end_ = 0, bz_found_ = -1;
  uint64_t bz_acc_ = 0;
};

CarveVerdict validatePNG(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateJPEG(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateGIF(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateZIP(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validatePDF(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateELF(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validatePE(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateGZIP(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateBzip2(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validate7z(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateRAR(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateRIFF(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateMachO(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateID3(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateOgg(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateMatroska(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateFLAC(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateBMP(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateMP4(CarveProbe& p, int64_t s, int64_t e);
CarveVerdict validateSQLite(CarveProbe& p, int64_t s, int64_t e);

// Helpers of the validators, exposed for their tests.
struct Rar5Vint {
  uint64_t Value = 0;
  int Width = 0;  // bytes used; 0 when the bytes ran out or no last byte came in 10
};
Rar5Vint rar5Vint(kit::ByteView b, size_t at);
// The length of the MPEG audio frame with these four header bytes, 0 when
// they are no frame header.
int64_t mp3FrameLen(const uint8_t h[4]);
struct EbmlSize {
  uint64_t Value = 0;
  int Width = 0;  // 0: no size here
  bool Unknown = false;
};
EbmlSize ebmlSize(kit::ByteView b, size_t at);

}  // namespace quillmora::analysis
