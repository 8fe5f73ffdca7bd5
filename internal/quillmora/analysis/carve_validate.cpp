// The carve validators: one small reader per format that measures the file
// starting at a candidate offset, and the probe they read through.
//
// Sums that decide whether a length fits in the carved range are taken in
// 128-bit integers, so a wrapped value can never confirm a length.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "quillmora/analysis/carve.h"
#include "quillmora/binfmt/reader.h"

namespace quillmora::analysis {

namespace {

// The __extension__ prefix keeps pedantic builds from warning about a type that is not in ISO C++.
__extension__ typedef __int128 i128;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSweepChunk = kMiB;

// How far past a candidate its end is searched for. The search also stops at the range end and the
// document's end, whichever comes first.
constexpr int64_t kGifWindow = kMiB;
constexpr int64_t kBigWindow = 64 * kMiB;  // ZIP, PDF, gzip and bzip2
constexpr int64_t kMatroskaWindow = 4096;
// Bounds the work spent on a small member that inflates to a huge output.
constexpr int64_t kGzipOutputCap = 512 * kMiB;
constexpr int64_t kMachOCommandsCap = 128 * kMiB;
// Running into a step cap has two outcomes: the RAR walks then give no length, while the MP4 and
// MP3 walks keep the length reached so far.
constexpr int kRarBlocks = 100000;
constexpr int kMp4Boxes = 100000;
constexpr int64_t kMp3Frames = 5000000;
// The 48-bit marker that closes a bzip2 stream. It follows the packed bits directly, so it can
// start at any bit of a byte.
constexpr uint64_t kBzip2EndMagic = 0x177245385090ULL;
constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// s + L <= e, exactly.
bool Fits(int64_t s, i128 len, int64_t e) { return static_cast<i128>(s) + len <= e; }

CarveVerdict None() { return {}; }
// The last gate for a length: zero, negative and beyond-int64 sums turn into an empty verdict, so
// callers can pass raw 128-bit sums. It knows nothing of the range end; comparing with e is up to
// the validator.
CarveVerdict Confirm(i128 len, double confidence) {
  if (len <= 0 || len > kInt64Max) return {};
  return {static_cast<int64_t>(len), confidence};
}

// The shared loads, over fields the caller has already read in full.
uint16_t LE16(const uint8_t* b) { return binfmt::LE16(kit::ByteView(b, 2)).value_or(0); }
uint32_t LE32(const uint8_t* b) { return binfmt::LE32(kit::ByteView(b, 4)).value_or(0); }
uint64_t LE64(const uint8_t* b) { return binfmt::LE64(kit::ByteView(b, 8)).value_or(0); }
uint16_t BE16(const uint8_t* b) { return binfmt::BE16(kit::ByteView(b, 2)).value_or(0); }
uint32_t BE32(const uint8_t* b) { return binfmt::BE32(kit::ByteView(b, 4)).value_or(0); }
uint64_t BE64(const uint8_t* b) { return binfmt::BE64(kit::ByteView(b, 8)).value_or(0); }

// For formats whose header declares its own byte order, here ELF and Mach-O.
uint16_t U16(const uint8_t* b, bool le) { return le ? LE16(b) : BE16(b); }
uint32_t U32(const uint8_t* b, bool le) { return le ? LE32(b) : BE32(b); }
uint64_t U64(const uint8_t* b, bool le) { return le ? LE64(b) : BE64(b); }

// The end of the window a validator reads at s: s + min(e - s, cap), cut at
// the document's end. s itself when nothing can be read.
int64_t WindowEnd(const CarveProbe& p, int64_t s, int64_t e, int64_t cap) {
  if (s < 0 || s >= p.Size() || e <= s) return std::max<int64_t>(s, 0);
  // With s = 100, e = 1000, cap 4096 and a document of 600 bytes, n is min(900, 4096, 500) = 500
  // and the window ends at 600. The saturating difference guards against a very large e.
  const int64_t n = std::min({kit::SatSub(e, s), cap, p.Size() - s});
  return s + n;
}

}  // namespace

// ---- Probe ----

namespace {

// A run's budgets: a floor for small ranges, then in step with the range.
constexpr int64_t kStepBudgetFloor = int64_t{1} << 24;
constexpr int64_t kInflateBudgetFloor = 640 * kMiB;  // one member at the output cap, and its input
constexpr int64_t kInflatePerRangeByte = 32;
// A window read for an earlier call serves a later one when it holds at
// least this many of the bytes asked for.
constexpr int64_t kPeekServe = 64 * 1024;
// JPEG scan data counts one walk step per this many bytes searched.
constexpr int64_t kScanBytesPerStep = 64;

}  // namespace

struct CarveProbe::Inflater {
  z_stream zs{};
  bool ready = false;
};

void CarveProbe::InflaterDeleter::operator()(Inflater* z) const {
  if (z->ready) inflateEnd(&z->zs);
  delete z;
}

CarveProbe::Inflater* CarveProbe::inflater() {
  if (!inflater_) inflater_.reset(new Inflater);
  Inflater& z = *inflater_;
  if (!z.ready) {
    z.zs = z_stream{};
    if (inflateInit2(&z.zs, 16 + MAX_WBITS) != Z_OK) return nullptr;
    z.ready = true;
  } else if (inflateReset(&z.zs) != Z_OK) {
    return nullptr;
  }
  return &z;
}

int64_t CarveProbe::StepBudget(int64_t range_length) {
  return std::max(kStepBudgetFloor, kit::SatAdd(kStepBudgetFloor, std::max<int64_t>(range_length, 0)));
}

int64_t CarveProbe::InflateBudget(int64_t range_length) {
  return std::max(kInflateBudgetFloor, kit::SatMul(std::max<int64_t>(range_length, 0), kInflatePerRangeByte));
}

CarveProbe::CarveProbe(const document::Document& doc)
    : CarveProbe(doc, Context::Background(), StepBudget(doc.Size()), InflateBudget(doc.Size())) {}

CarveProbe::CarveProbe(const document::Document& doc, const Context& ctx, int64_t step_budget,
                       int64_t inflate_budget)
    : doc_(doc),
      size_(doc.Size()),
      ctx_(ctx),
      steps_left_(step_budget),
      inflate_left_(inflate_budget),
      sweep_(doc, kSweepChunk) {}

CarveProbe::~CarveProbe() = default;

void PositionBits::Set(int64_t p) {
  if (p < 0) return;
  const size_t page = static_cast<size_t>(p >> kPageShift);
  if (page >= pages_.size()) pages_.resize(page + 1);
  if (!pages_[page]) pages_[page] = std::make_unique<uint64_t[]>(static_cast<size_t>(kPagePositions / 64));
  const int64_t bit = p & (kPagePositions - 1);
  pages_[page][static_cast<size_t>(bit >> 6)] |= uint64_t{1} << (bit & 63);
}

size_t CarveProbe::Get(int64_t p, std::span<uint8_t> out) {
  if (p < 0 || p >= size_ || out.empty()) return 0;
  if (page_tags_.empty()) {
    size_t slots = 1;
    while (slots < kMaxPages && static_cast<int64_t>(slots) * kPageBytes < size_) slots *= 2;
    page_tags_.assign(slots, -1);
    pages_.reset(new uint8_t[slots * static_cast<size_t>(kPageBytes)]);
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), size_ - p));
  size_t done = 0;
  while (done < want) {
    const int64_t q = p + static_cast<int64_t>(done);
    const int64_t page = q >> kPageShift;
    const size_t slot = static_cast<size_t>(page) & (page_tags_.size() - 1);
    uint8_t* bytes = pages_.get() + slot * static_cast<size_t>(kPageBytes);
    if (page_tags_[slot] != page) {
      page_tags_[slot] = -1;
      if (!doc_.RangeInto(page << kPageShift, kPageBytes, page_read_)) return 0;
      std::memcpy(bytes, page_read_.data(), page_read_.size());
      page_tags_[slot] = page;
    }
    const int64_t at = q & (kPageBytes - 1);
    const size_t n = static_cast<size_t>(std::min<int64_t>(kPageBytes - at, static_cast<int64_t>(want - done)));
    std::memcpy(out.data() + done, bytes + at, n);
    done += n;
  }
  return want;
}

document::Window CarveProbe::Peek(int64_t p, int64_t n) {
  if (p < 0 || p >= size_ || n <= 0) return {};
  n = std::min(n, kSweepChunk);
  // Candidates close together each ask for a large window from their own
  // start: the one read last serves them while it holds enough of it.
  const int64_t lo = last_window_.offset();
  const int64_t hi = lo + static_cast<int64_t>(last_window_.size());
  const bool served = !last_window_.empty() && p >= lo && p < hi &&
                      (hi - p >= std::min(n, kPeekServe) || hi == size_);
  if (!served) {
    auto v = sweep_.Peek(p, kSweepChunk);
    if (!v) return {};
    last_window_ = std::move(*v);
  }
  return last_window_.Sub(static_cast<size_t>(p - last_window_.offset()), static_cast<size_t>(n));
}

// Returns the start of the last needle lying wholly inside [lo, hi), or -1. The memo holds the
// span already scanned and its last hit, so candidates moving forward share one pass. The needle
// itself is not recorded, so a slot must be used with a single needle.
int64_t CarveProbe::LastOccurrence(MemoSlot slot, kit::ByteView needle, int64_t lo, int64_t hi) {
  LastMemo& m = last_[slot];
  const int64_t k = static_cast<int64_t>(needle.size());
  hi = std::min(hi, size_);
  if (k == 0 || lo < 0 || hi - lo < k) return -1;
  // A memo cannot serve a range that starts before it, nor one that ends earlier, since its last
  // hit might then lie past the new end.
  if (m.hi < 0 || lo < m.lo || hi < m.hi) m = LastMemo{lo, lo, -1};
  // Occurrences wholly inside [m.lo, m.hi) are known; the new ones end
  // beyond m.hi, so they start at m.hi - k + 1 or later.
  int64_t pos = std::max(m.lo, m.hi - k + 1);
  // With a 4-byte needle and a memo ending at 100, the scan resumes at 97: a match there ends at
  // 101, just past what is known.
  while (hi - pos >= k) {
    const document::Window v = Peek(pos, std::min(kSweepChunk, hi - pos));
    const int64_t n = static_cast<int64_t>(v.size());
    if (n < k) break;
    // The last occurrence in this piece: back from its end.
    int64_t i = n - k;
    while (i >= 0) {
      // Looks only at the first i + 1 bytes. As i starts at n - k, a hit leaves room for the whole
      // needle in the comparison below.
      const void* f = ::memrchr(v.data(), needle[0], static_cast<size_t>(i) + 1);
      if (f == nullptr) break;
      i = static_cast<const uint8_t*>(f) - v.data();
      if (std::memcmp(v.data() + i, needle.data(), needle.size()) == 0) {
        // Pieces are visited front to back, so a hit in a later piece rightly replaces this one.
        m.last = pos + i;
        break;
      }
      --i;
    }
    if (pos + n >= hi) break;
    // Consecutive pieces overlap by k - 1 bytes; otherwise a needle split across two pieces would
    // be missed.
    pos += n - k + 1;
  }
  m.hi = hi;
  // The memo may start before lo, so its last hit can lie there too. In that case nothing follows
  // it and the answer is -1.
  return m.last >= lo ? m.last : -1;
}

namespace {

// Inside entropy-coded data, FF 00 stands for a literal FF byte and FF D0 to FF D7 are restart
// markers; neither ends the scan data.
bool IsJpegStuffOrRestart(uint8_t b) { return b == 0x00 || (b >= 0xD0 && b <= 0xD7); }

}  // namespace

int64_t CarveProbe::NextJpegMarker(int64_t from, int64_t hi) {
  NextMemo& m = jpeg_;
  if (from < 0) return -1;
  if (m.hi < 0 || hi != m.limit || from > m.hi) m = NextMemo{from, from, hi, false};
  // [m.lo, m.hi) holds no marker: a search from inside it goes on from
  // m.hi, and one from below it stops at m.lo at the latest.
  const bool below = from < m.lo;
  if (!below && m.found) return m.hi;
  int64_t pos = below ? from : m.hi;
  const int64_t stop = below ? m.lo : hi;
  while (pos < stop) {
    // One byte beyond the piece, for the byte after a 0xFF.
    const document::Window v = Peek(pos, std::min(kSweepChunk, stop - pos) + 1);
    if (v.size() < 2) break;  // the two-byte read at pos would be short
    const size_t scan = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(v.size()) - 1, stop - pos));
    work_.Scanned += static_cast<int64_t>(scan);
    if (!Spend((static_cast<int64_t>(scan) + kScanBytesPerStep - 1) / kScanBytesPerStep)) return -1;
    size_t i = 0;
    while (i < scan) {
      const void* f = std::memchr(v.data() + i, 0xFF, scan - i);
      if (f == nullptr) break;
      i = static_cast<size_t>(static_cast<const uint8_t*>(f) - v.data());
      if (!IsJpegStuffOrRestart(v[i + 1])) {
        m = NextMemo{std::min(from, m.lo), pos + static_cast<int64_t>(i), hi, true};
        return m.hi;
      }
      ++i;
    }
    pos += static_cast<int64_t>(scan);
  }
  if (below && pos >= stop) {
    m.lo = from;
    return m.found ? m.hi : -1;
  }
  // Searched up to the limit, or up to where the document (or a read)
  // ended, past which no marker can be found.
  m = NextMemo{std::min(from, m.lo), hi, hi, false};
  return -1;
}

int64_t CarveProbe::NextByte(uint8_t b, int64_t from, int64_t hi) {
  NextMemo& m = byte_;
  hi = std::min(hi, size_);
  if (from < 0 || from >= hi) return -1;
  // What was learnt holds whatever limit a later call gives: [m.lo, m.hi)
  // has no b, and a found m.hi is one.
  if (m.hi < 0 || b != byte_value_ || from < m.lo || from > m.hi) {
    m = NextMemo{from, from, -1, false};
    byte_value_ = b;
  }
  if (m.found) return m.hi < hi ? m.hi : -1;
  int64_t pos = m.hi;
  while (pos < hi) {
    const document::Window v = Peek(pos, hi - pos);
    if (v.empty()) break;
    work_.Scanned += static_cast<int64_t>(v.size());
    if (const void* f = std::memchr(v.data(), b, v.size())) {
      m.hi = pos + (static_cast<const uint8_t*>(f) - v.data());
      m.found = true;
      return m.hi;
    }
    pos += static_cast<int64_t>(v.size());
    m.hi = pos;
  }
  return -1;
}

// Returns the bit position just after the first end marker that ends at or after min_end, or -1.
// Both min_end and the result count bits from the start of the document, while lo and hi are
// bytes.
int64_t CarveProbe::NextBzip2End(int64_t lo, int64_t min_end, int64_t hi) {
  hi = std::min(hi, size_);
  if (lo < 0 || lo >= hi) return -1;
  // The scan resumes where the previous query stopped, accumulator and all,
  // as long as the queries move forward; markers before min_end are never
  // asked for again.
  if (bz_scan_hi_ < 0 || lo < bz_scan_lo_ || min_end < bz_min_end_ || hi < bz_scan_hi_) {
    bz_scan_lo_ = bz_scan_hi_ = lo;
    bz_acc_ = 0;
    bz_found_ = -1;
  }
  bz_min_end_ = min_end;
  // The remembered marker still ends late enough, so it remains the first one for this query.
  if (bz_found_ >= min_end) return bz_found_;
  int64_t pos = bz_scan_hi_;
  while (pos < hi) {
    const document::Window v = Peek(pos, std::min(kSweepChunk, hi - pos));
    if (v.empty()) break;
    uint64_t acc = bz_acc_;
    for (size_t i = 0; i < v.size(); ++i) {
      // The accumulator keeps the last eight bytes. A marker shifted by up to seven bits needs 55
      // of those 64 bits, so one load per byte covers every alignment.
      acc = acc << 8 | v[i];
      for (int j = 0; j < 8; ++j) {
        if (((acc >> j) & kMask48) != kBzip2EndMagic) continue;
        // j is the number of bits that follow the marker in the current byte. For the byte at
        // offset 99 and j = 3 the marker ends at bit 100 * 8 - 3 = 797.
        const int64_t end = (pos + static_cast<int64_t>(i) + 1) * 8 - j;
        if (end < min_end) continue;
        // Saves the state just after this byte, so that a later query with a larger min_end goes
        // on from here without rereading.
        bz_acc_ = acc;
        bz_scan_hi_ = pos + static_cast<int64_t>(i) + 1;
        bz_found_ = end;
        return end;
      }
    }
    bz_acc_ = acc;
    pos += static_cast<int64_t>(v.size());
    bz_scan_hi_ = pos;
  }
  bz_scan_hi_ = std::max(bz_scan_hi_, hi);
  return -1;
}

// ---- Helpers ----

Rar5Vint rar5Vint(kit::ByteView b, size_t at) {
  // Seven bits per byte, lowest group first, with the high bit set while more bytes follow: 96 01
  // gives 0x16 + (1 << 7) = 150 with width 2. Width 0 means the buffer ended first or the tenth
  // byte still asked for more.
  uint64_t value = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (at >= b.size() || b.size() - at <= i) return {};
    const uint8_t c = b[at + i];
    const size_t shift = 7 * i;
    // The tenth byte is shifted by 63, so only its lowest bit can survive; higher ones drop out.
    if (shift < 64) value |= static_cast<uint64_t>(c & 0x7F) << shift;
    if ((c & 0x80) == 0) return {value, static_cast<int>(i + 1)};
  }
  return {};
}

namespace {

// The row is the two version bits as they stand in the header, the column the two rate bits. Rate
// index 3 is refused before the lookup, so three columns are enough.
constexpr int kMp3Rates[4][3] = {
    {11025, 12000, 8000},  // MPEG-2.5
    {0, 0, 0},             // reserved
    {22050, 24000, 16000},  // MPEG-2
    {44100, 48000, 32000},  // MPEG-1
};
// In kbit/s. Indexes 0 and 15 name no usable bitrate and are refused by mp3FrameLen first.
constexpr int kMp3BitratesV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
constexpr int kMp3BitratesV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};

}  // namespace

// Computes the frame's length in bytes, header included, or 0 for no frame. FF FB 90 00 is MPEG-1
// Layer III at 128 kbit/s and 44100 Hz: 128 * 144 * 1000 / 44100 gives 417 bytes.
int64_t mp3FrameLen(const uint8_t h[4]) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
  const int version = (h[1] >> 3) & 3;
  const int layer = (h[1] >> 1) & 3;
  const int bitrate_index = h[2] >> 4;
  const int rate_index = (h[2] >> 2) & 3;
  const int padding = (h[2] >> 1) & 1;
  if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  const int64_t bitrate = version == 3 ? kMp3BitratesV1[bitrate_index] : kMp3BitratesV2[bitrate_index];
  const int64_t rate = kMp3Rates[version][rate_index];
  if (bitrate == 0 || rate == 0) return 0;
  // Layer code 3 means Layer I, whose frames are counted in four-byte slots. The division must
  // come before the multiplication by 4, and padding adds a whole slot.
  if (layer == 3) return ((bitrate * 12000 / rate) + padding) * 4;
  // Layer code 1 means Layer III. Outside MPEG-1 its frames hold 576 samples instead of 1152,
  // which halves the factor.
  const int64_t k = (layer == 1 && version != 3) ? 72 : 144;
  return bitrate * k * 1000 / rate + padding;
}

// The position of the first set bit gives the width in bytes, and the bits after it begin the
// value: 40 02 has width 2 and value 2. Width 0 reports a missing or truncated field.
EbmlSize ebmlSize(kit::ByteView b, size_t at) {
  // A zero first byte has no width bit, and the loop below would not stop on it.
  if (at >= b.size() || b[at] == 0) return {};
  const uint8_t first = b[at];
  int w = 1;
  while ((first & (0x80 >> (w - 1))) == 0) ++w;
  if (b.size() - at < static_cast<size_t>(w)) return {};
  uint64_t value = first & (0xFFu >> w);
  for (int i = 1; i < w; ++i) value = value << 8 | b[at + static_cast<size_t>(i)];
  // A value with all bits set is reserved for an unknown size, as in the single byte FF, where the
  // value is 127.
  const uint64_t all_ones = (uint64_t{1} << (7 * w)) - 1;
  return {value, w, value == all_ones};
}

// ---- Validators ----

namespace {

// One step of a chain walk: the walk's end (an absolute position, or -1 for
// no length), or the next position, beyond the current one.
struct WalkStep {
  bool done = false;
  int64_t value = -1;
};
WalkStep Done(int64_t end) { return {true, end}; }
WalkStep Next(int64_t p) { return {false, p}; }

// The end of the walk from p0, through the probe's memo of that kind. Each
// position the walk steps from is kept with the walk's outcome; one that
// joins a walk that ended at a length follows it to its next kept end.
template <class Step>
int64_t memoWalk(CarveProbe& pr, CarveProbe::WalkKind kind, int64_t p0, int64_t e, Step&& step) {
  using Memo = CarveProbe::WalkMemo;
  // Positions a walk keeps to mark them; a longer walk is walked again
  // to mark the rest.
  constexpr size_t kTrailCap = 4096;
  Memo& memo = pr.Walks(kind, e);
  auto follow = [&](int64_t p) {
    for (;;) {
      if (auto it = memo.ends.find(p); it != memo.ends.end()) return it->second;
      if (!pr.Spend(1)) return int64_t{-1};
      const WalkStep st = step(p);
      if (st.done) return st.value;
      p = st.value;
    }
  };
  std::vector<int64_t> trail;
  std::vector<int64_t> samples;
  int64_t p = p0, last = -1, end = -1, joint = -1;
  for (int64_t steps = 0;; ++steps) {
    if (memo.dead.Test(p)) break;
    if (memo.live.Test(p)) {
      end = follow(p);
      if (end < 0) return -1;  // the budget ran out on the way
      joint = p;
      break;
    }
    // Past the budget nothing is learnt: the walk only fails.
    if (!pr.Spend(1)) return -1;
    if (trail.size() < kTrailCap) trail.push_back(p);
    if (steps % Memo::kStride == 0) samples.push_back(p);
    last = p;
    const WalkStep st = step(p);
    if (st.done) {
      end = st.value;
      break;
    }
    p = st.value;
  }
  if (last >= 0) {
    PositionBits& bits = end < 0 ? memo.dead : memo.live;
    for (int64_t q : trail) bits.Set(q);
    if (trail.size() == kTrailCap) {
      for (int64_t q = trail.back(); q != last;) {
        const WalkStep st = step(q);
        if (st.done) break;  // only when the budget ran out meanwhile
        q = st.value;
        bits.Set(q);
      }
    }
    if (end >= 0) {
      for (int64_t q : samples) memo.ends[q] = end;
    }
  }
  if (joint >= 0) memo.ends[joint] = end;
  return end;
}

// How a walk with a bound on its steps ended: at position p after `steps`
// steps, stopped there by the bound (kLimit), by the run's budget (kSpent),
// or by the step from p, which gave `code` (0 or more).
struct ChainEnd {
  int64_t p = -1;
  int64_t steps = 0;
  int64_t code = 0;
};
constexpr int64_t kLimit = -1;
constexpr int64_t kSpent = -2;

// The rest of a walk that reached pos[j] of the kept chain after k steps
// of its own: read off the chain, stepping on from its end when the walk
// goes further.
template <class Step>
ChainEnd alongChain(CarveProbe& pr, CarveProbe::ChainMemo& m, size_t j, int64_t k, int64_t limit, Step& step) {
  using Memo = CarveProbe::ChainMemo;
  const size_t lim = j + static_cast<size_t>(limit - k);  // where the bound stops the walk
  if (lim < m.pos.size()) return {m.pos[lim], limit, kLimit};
  size_t i = m.pos.size() - 1;
  int64_t q = m.pos[i];
  bool keep = true;  // q is the kept chain's last position
  for (;;) {
    const int64_t steps = k + static_cast<int64_t>(i - j);
    if (i >= lim) return {q, limit, kLimit};
    if (keep && m.ended) return {q, steps, m.code};
    if (!pr.Spend(1)) return {q, steps, kSpent};
    const WalkStep st = step(q);
    if (st.done) {
      if (keep) {
        m.ended = true;
        m.code = st.value;
      }
      return {q, steps, st.value};
    }
    q = st.value;
    ++i;
    if (keep && m.pos.size() < Memo::kMaxPositions) {
      m.pos.push_back(q);
    } else {
      keep = false;
    }
  }
}

// A walk of at most `limit` steps from p0 through the probe's chain memo of
// that kind. step(q) gives the next position, beyond q, or the code (0 or
// more) of the walk's end at q. A long walk that joins no kept chain
// becomes the kept one.
template <class Step>
ChainEnd chainWalk(CarveProbe& pr, CarveProbe::ChainKind kind, int64_t p0, int64_t e, int64_t limit, Step&& step) {
  using Memo = CarveProbe::ChainMemo;
  constexpr size_t kLongWalk = 64;
  Memo& m = pr.Chains(kind, e);
  std::vector<int64_t> own;
  auto keep = [&](bool ended, int64_t code) {
    if (own.size() < kLongWalk && !m.pos.empty()) return;
    m.pos = std::move(own);
    m.ended = ended && m.pos.size() < Memo::kMaxPositions;
    m.code = code;
  };
  int64_t p = p0;
  for (int64_t k = 0;; ++k) {
    if (k >= limit) {
      keep(false, 0);
      return {p, k, kLimit};
    }
    if (auto it = std::lower_bound(m.pos.begin(), m.pos.end(), p); it != m.pos.end() && *it == p) {
      return alongChain(pr, m, static_cast<size_t>(it - m.pos.begin()), k, limit, step);
    }
    if (!pr.Spend(1)) return {p, k, kSpent};
    if (own.size() < Memo::kMaxPositions) own.push_back(p);
    const WalkStep st = step(p);
    if (st.done) {
      keep(true, st.value);
      return {p, k, st.value};
    }
    p = st.value;
  }
}

}  // namespace

// Walks the chunks after the 8-byte signature. Each takes 12 bytes for length, type and CRC plus
// its data: an IHDR of 13 bytes at 8 leads to 33, and an empty IEND there ends the file at 45.
CarveVerdict validatePNG(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 8> h;
  // The end of the IEND chunk, which is not tested against e.
  const int64_t end = memoWalk(pr, CarveProbe::kPngWalk, kit::SatAdd(s, 8), e, [&](int64_t p) {
    if (p >= e || !pr.Fill(p, h)) return Done(-1);
    const int64_t len = BE32(h.data());
    if (std::memcmp(h.data() + 4, "IEND", 4) == 0) return Done(p + len + 12);
    const int64_t q = p + len + 12;
    return q > e ? Done(-1) : Next(q);
  });
  if (end < 0) return None();
  return Confirm(static_cast<i128>(end) - s, 0.95);
}

// Steps over the segments after the SOI marker until EOI. Only the scan data after an SOS has no
// stated length and must be searched.
CarveVerdict validateJPEG(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 2> b;
  // The end of the EOI marker.
  const int64_t end = memoWalk(pr, CarveProbe::kJpegWalk, kit::SatAdd(s, 2), e, [&](int64_t p) {
    if (p >= kit::SatSub(e, 1)) return Done(-1);
    if (!pr.Fill(p, b) || b[0] != 0xFF) return Done(-1);
    const uint8_t m = b[1];
    if (m == 0xD9) return Done(p + 2);
    // These stand alone, without a length field, so only the two marker bytes are skipped.
    if (m == 0xD8 || (m >= 0xD0 && m <= 0xD7) || m == 0x00) return Next(p + 2);
    if (!pr.Fill(p + 2, b)) return Done(-1);
    // The segment length counts its own two bytes but not the marker: FF E0 00 10 at 2 leads to 2
    // + 2 + 16 = 20.
    int64_t q = p + 2 + BE16(b.data());
    if (m == 0xDA && q < e) {
      // The entropy-coded data runs to the next marker other than a
      // stuffed zero or a restart.
      q = pr.NextJpegMarker(q, e);
      if (q < 0) return Done(-1);
    }
    // A position past e needs no test here, since the next step refuses it.
    return Next(q);
  });
  if (end < 0) return None();
  return Confirm(static_cast<i128>(end) - s, 0.95);
}

// Takes the first 0x3B trailer byte after the signature and screen descriptor, 6 + 7 bytes,
// without parsing the blocks between. With the trailer directly at s + 13 the length is 14.
CarveVerdict validateGIF(CarveProbe& pr, int64_t s, int64_t e) {
  const int64_t w = WindowEnd(pr, s, e, kGifWindow);
  if (w - s < 13) return None();
  const int64_t i = pr.NextByte(0x3B, s + 13, w);
  if (i < 0) return None();
  return Confirm(static_cast<i128>(i) - s + 1, 0.7);
}

// Looks for the last end record in the window, because archives stored inside this one can have
// end records of their own. The record's 22 fixed bytes close with the comment length: a record at
// 1000 with a 5-byte comment gives 1027.
CarveVerdict validateZIP(CarveProbe& pr, int64_t s, int64_t e) {
  static constexpr uint8_t kEnd[4] = {'P', 'K', 5, 6};
  const int64_t w = WindowEnd(pr, s, e, kBigWindow);
  const int64_t i = pr.LastOccurrence(CarveProbe::kZipEnd, kEnd, s, w);
  if (i < 0 || w - i < 22) return None();
  std::array<uint8_t, 2> c;
  if (!pr.Fill(i + 20, c)) return None();
  return Confirm(static_cast<i128>(i) - s + 22 + LE16(c.data()), 0.9);
}

// An updated PDF gains a further %%EOF with each appended revision, so the last one in the window
// counts. The length stops right after the marker and leaves out a line break behind it.
CarveVerdict validatePDF(CarveProbe& pr, int64_t s, int64_t e) {
  static constexpr uint8_t kEof[5] = {'%', '%', 'E', 'O', 'F'};
  const int64_t w = WindowEnd(pr, s, e, kBigWindow);
  const int64_t i = pr.LastOccurrence(CarveProbe::kPdfEnd, kEof, s, w);
  if (i < 0) return None();
  return Confirm(static_cast<i128>(i) - s + 5, 0.85);
}

// Takes the end of the section header table as the end of the file. A table at 4096 with five
// entries of 64 bytes gives 4416; if that passes e, there is no length.
CarveVerdict validateELF(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 64> h;
  const size_t got = pr.Get(s, h);
  // 52 bytes is the size of the 32-bit header; the 64-bit one needs the full 64, tested once the
  // class is known.
  if (got < 52) return None();
  const uint8_t cls = h[4];
  if (cls != 1 && cls != 2) return None();
  const bool le = h[5] == 1;
  int64_t shoff;
  uint16_t entsize, count;
  if (cls == 2) {
    if (got < 64) return None();
    // A table offset beyond the signed range is no offset at all.
    shoff = static_cast<int64_t>(U64(&h[40], le));
    entsize = U16(&h[58], le);
    count = U16(&h[60], le);
  } else {
    shoff = U32(&h[32], le);
    entsize = U16(&h[46], le);
    count = U16(&h[48], le);
  }
  if (shoff < 0) return None();
  const i128 len = static_cast<i128>(shoff) + static_cast<i128>(entsize) * count;
  if (len <= 0 || !Fits(s, len, e)) return None();
  return Confirm(len, 0.9);
}

CarveVerdict validatePE(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 64> dos;
  if (!pr.Fill(s, dos)) return None();
  const int64_t lfanew = LE32(&dos[60]);
  if (lfanew < 64 || !Fits(s, static_cast<i128>(lfanew) + 4, e)) return None();
  std::array<uint8_t, 4> sig;
  if (!pr.Fill(s + lfanew, sig) || std::memcmp(sig.data(), "PE\0\0", 4) != 0) return None();
  std::array<uint8_t, 20> coff;
  if (!pr.Fill(s + lfanew + 4, coff)) return None();
  const int64_t sections = LE16(&coff[2]);
  const int64_t opt = LE16(&coff[16]);
  if (sections < 1 || sections > 96 || opt > 4096) return None();
  const int64_t table = lfanew + 24 + opt;
  i128 len = table + 40 * sections;
  std::array<uint8_t, 40> sec;
  if (!pr.Spend(sections)) return None();
  for (int64_t i = 0; i < sections; ++i) {
    if (!pr.Fill(s + table + 40 * i, sec)) return None();
    const uint32_t raw_size = LE32(&sec[16]);
    if (raw_size != 0) len = std::max<i128>(len, static_cast<i128>(LE32(&sec[20])) + raw_size);
  }
  if (!Fits(s, len, e)) return None();
  return Confirm(len, 0.85);
}

CarveVerdict validateGZIP(CarveProbe& pr, int64_t s, int64_t e) {
  const int64_t w = WindowEnd(pr, s, e, kBigWindow);
  if (w - s < 18) return None();
  // Past the run's budget a member fails as one past the output cap does.
  if (pr.InflateLeft() <= 0) return None();
  CarveProbe::Inflater* z = pr.inflater();
  if (z == nullptr) return None();
  z_stream& zs = z->zs;
  // The output is only counted, never kept.
  static thread_local std::array<uint8_t, 64 * 1024> sink;
  int64_t pos = s;
  int64_t produced = 0;
  bool ended = false, failed = false;
  // The input the inflater is reading: kept until it has taken all of it.
  document::Window v;
  while (!ended && !failed) {
    if (zs.avail_in == 0) {
      if (pos >= w) {
        failed = true;  // the member is cut short
        break;
      }
      v = pr.Peek(pos, w - pos);
      if (v.empty()) {
        failed = true;
        break;
      }
      zs.next_in = const_cast<Bytef*>(v.data());
      zs.avail_in = static_cast<uInt>(v.size());
      pos += static_cast<int64_t>(v.size());
    }
    const int64_t room = std::min<int64_t>(static_cast<int64_t>(sink.size()), kGzipOutputCap - produced);
    zs.next_out = sink.data();
    zs.avail_out = static_cast<uInt>(room);
    const uInt in_before = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const int64_t out = room - static_cast<int64_t>(zs.avail_out);
    produced += out;
    pr.Inflated(out + static_cast<int64_t>(in_before - zs.avail_in));
    if (rc == Z_STREAM_END) {
      ended = true;
    } else if (rc == Z_BUF_ERROR && room == 0) {
      failed = true;  // output cap reached before the member's end
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed = true;
    } else if (pr.InflateLeft() <= 0) {
      failed = true;  // the run's budget is spent
    }
  }
  const int64_t consumed = static_cast<int64_t>(zs.total_in);
  zs.next_in = nullptr;
  zs.avail_in = 0;
  if (failed || consumed <= 10 || !Fits(s, consumed, e)) return None();
  return Confirm(consumed, 0.9);
}

CarveVerdict validateBzip2(CarveProbe& pr, int64_t s, int64_t e) {
  if (!Fits(s, 4, e)) return None();
  std::array<uint8_t, 4> h;
  if (!pr.Fill(s, h) || std::memcmp(h.data(), "BZh", 3) != 0 || h[3] < '1' || h[3] > '9') return None();
  const int64_t w = WindowEnd(pr, s, e, kBigWindow);
  if (w - s < 14) return None();
  // A marker whose end lies at bit 81 or later of the candidate makes a
  // length above 14 bytes; nearer ones are passed over.
  const int64_t end = pr.NextBzip2End(s, s * 8 + 81, w);
  if (end < 0) return None();
  // Adds the 32-bit checksum after the marker and rounds up to a whole byte: a marker ending at
  // bit 81 gives (81 + 39) / 8 = 15 bytes.
  const int64_t len = (end - s * 8 + 39) / 8;
  if (!Fits(s, len, e)) return None();
  return Confirm(len, 0.85);
}

CarveVerdict validate7z(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 32> h;
  if (!pr.Fill(s, h)) return None();
  // The fixed header is 32 bytes, and the closing header's offset counts from its end: offset 1000
  // and size 200 give 1232. Both fields are full 64-bit values, so their sum needs the wider type.
  const i128 total = static_cast<i128>(32) + LE64(&h[12]) + LE64(&h[20]);
  if (total <= 0 || !Fits(s, total, e)) return None();
  return Confirm(total, 0.85);
}

namespace {

// The step codes of the RAR walks: no length, or the end of the archive
// block at position code - 1.
constexpr int64_t kRarNone = 0;

CarveVerdict rarEnd(const ChainEnd& r, int64_t s) {
  if (r.code <= kRarNone) return None();  // no length, the block bound, or the budget
  return Confirm(static_cast<i128>(r.code - 1) - s, 0.85);
}

CarveVerdict walkRAR4(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 11> b;
  const ChainEnd r = chainWalk(pr, CarveProbe::kRar4Chain, s + 7, e, kRarBlocks, [&](int64_t p) {
    const size_t got = pr.Get(p, b);
    if (got < 7) return Done(kRarNone);
    int64_t size = LE16(&b[5]);
    if (size < 7) return Done(kRarNone);
    if ((LE16(&b[3]) & 0x8000) != 0) {
      if (got < 11) return Done(kRarNone);
      size += LE32(&b[7]);
    }
    const int64_t p2 = p + size;
    // The end block's end lies beyond its start, so beyond the archive's.
    if (b[2] == 0x7B) return Done(p2 <= e ? p2 + 1 : kRarNone);
    return p2 > e ? Done(kRarNone) : Next(p2);
  });
  return rarEnd(r, s);
}

// The fields of a RAR5 block header lie in its first 40 bytes (four
// variable-length integers of at most ten bytes each).
constexpr size_t kRar5FieldBytes = 40;

CarveVerdict walkRAR5(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 15> b;
  std::array<uint8_t, kRar5FieldBytes> f;
  const ChainEnd r = chainWalk(pr, CarveProbe::kRar5Chain, s + 8, e, kRarBlocks, [&](int64_t p) {
    const size_t got = pr.Get(p, b);
    if (got < 5) return Done(kRarNone);
    const Rar5Vint hv = rar5Vint(kit::ByteView(b.data(), got), 4);
    if (hv.Width == 0 || hv.Value == 0) return Done(kRarNone);
    if (hv.Value > static_cast<uint64_t>(kInt64Max)) return Done(kRarNone);
    const int64_t w = hv.Width;
    const int64_t h = static_cast<int64_t>(hv.Value);
    const int64_t hstart = p + 4 + w;
    // The whole header must lie in the document; only its first bytes are
    // read.
    if (static_cast<i128>(hstart) + h > pr.Size()) return Done(kRarNone);
    const size_t want = static_cast<size_t>(std::min<int64_t>(h, static_cast<int64_t>(kRar5FieldBytes)));
    if (!pr.Fill(hstart, std::span<uint8_t>(f.data(), want))) return Done(kRarNone);
    const kit::ByteView hdr(f.data(), want);
    size_t at = 0;
    auto next = [&]() -> uint64_t {
      const Rar5Vint v = rar5Vint(hdr, at);
      at += static_cast<size_t>(v.Width);
      return v.Value;
    };
    const uint64_t type = next();
    const uint64_t flags = next();
    if ((flags & 1) != 0) next();
    const uint64_t d = (flags & 2) != 0 ? next() : 0;
    const i128 p2 = static_cast<i128>(hstart) + h + d;
    if (p2 > e) return Done(kRarNone);
    if (type == 5) return Done(static_cast<int64_t>(p2) + 1);
    return Next(static_cast<int64_t>(p2));
  });
  return rarEnd(r, s);
}

}  // namespace

CarveVerdict validateRAR(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 8> h;
  if (!pr.Fill(s, h)) return None();
  // The byte at index 6 tells the two layouts apart: 1 is the RAR5 signature.
  return h[6] == 1 ? walkRAR5(pr, s, e) : walkRAR4(pr, s, e);
}

CarveVerdict validateRIFF(CarveProbe& pr, int64_t s, int64_t) {
  std::array<uint8_t, 12> h;
  if (!pr.Fill(s, h)) return None();
  // The size field leaves out the first 8 bytes: a value of 36 means a file of 44.
  return Confirm(static_cast<i128>(LE32(&h[4])) + 8, 0.9);
}

CarveVerdict validateMachO(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 32> h;
  const size_t got = pr.Get(s, h);
  if (got < 28) return None();
  const uint32_t magic = BE32(h.data());
  bool le;
  int64_t header;
  switch (magic) {
    case 0xCEFAEDFE: le = true; header = 28; break;
    case 0xCFFAEDFE: le = true; header = 32; break;
    case 0xFEEDFACE: le = false; header = 28; break;
    case 0xFEEDFACF: le = false; header = 32; break;
    default: return None();
  }
  if (static_cast<int64_t>(got) < header) return None();
  const uint32_t ncmds = U32(&h[16], le);
  const int64_t sizeofcmds = U32(&h[20], le);
  if (ncmds < 1 || ncmds > 10000 || sizeofcmds > kMachOCommandsCap) return None();
  const int64_t base = s + header;
  // All of the commands must be there; they are then read one by one.
  if (static_cast<i128>(base) + sizeofcmds > pr.Size()) return None();
  i128 len = header + sizeofcmds;
  int64_t off = 0;
  std::array<uint8_t, 56> c;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (!pr.Spend(1)) return None();
    if (sizeofcmds - off < 8) return None();
    if (!pr.Fill(base + off, std::span<uint8_t>(c.data(), 8))) return None();
    const uint32_t cmd = U32(&c[0], le);
    const int64_t cmdsize = U32(&c[4], le);
    if (cmdsize < 8 || cmdsize > sizeofcmds - off) return None();
    if (cmd == 1 && cmdsize >= 56) {
      if (!pr.Fill(base + off, std::span<uint8_t>(c.data(), 40))) return None();
      len = std::max<i128>(len, static_cast<i128>(U32(&c[32], le)) + U32(&c[36], le));
    } else if (cmd == 0x19 && cmdsize >= 72) {
      if (!pr.Fill(base + off, std::span<uint8_t>(c.data(), 56))) return None();
      const int64_t fileoff = static_cast<int64_t>(U64(&c[40], le));
      const int64_t filesize = static_cast<int64_t>(U64(&c[48], le));
      if (fileoff >= 0 && filesize >= 0) len = std::max<i128>(len, static_cast<i128>(fileoff) + filesize);
    }
    off += cmdsize;
  }
  if (len <= header || !Fits(s, len, e)) return None();
  return Confirm(len, 0.85);
}

namespace {

// The end of a run of MPEG audio frames from p, cut at e; 0 when the first
// header is no frame.
int64_t walkMP3Frames(CarveProbe& pr, int64_t p, int64_t e) {
  std::array<uint8_t, 4> h;
  const ChainEnd r = chainWalk(pr, CarveProbe::kMp3Chain, p, e, kMp3Frames, [&](int64_t q) {
    if (static_cast<i128>(q) + 4 > e || !pr.Fill(q, h)) return Done(0);
    const int64_t n = mp3FrameLen(h.data());
    return n <= 0 ? Done(0) : Next(q + n);
  });
  // Past the budget the walk gives no length, not a shorter one.
  if (r.code == kSpent || r.steps == 0) return 0;
  return std::min(r.p, e);
}

}  // namespace

CarveVerdict validateID3(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 10> h;
  if (!pr.Fill(s, h) || h[3] == 0xFF || h[4] == 0xFF) return None();
  // Each size byte carries seven bits: 00 00 02 01 is (2 << 7) + 1 = 257.
  const int64_t size = (h[6] & 0x7F) << 21 | (h[7] & 0x7F) << 14 | (h[8] & 0x7F) << 7 | (h[9] & 0x7F);
  if (size > 32 * kMiB) return None();
  // The tag size leaves out the 10-byte header and the footer of equal size that flag 0x10
  // announces.
  const int64_t a = s + 10 + size + ((h[5] & 0x10) != 0 ? 10 : 0);
  const int64_t z = walkMP3Frames(pr, a, e);
  // A tag alone is not enough: at least one audio frame must follow it.
  if (z <= a) return None();
  return Confirm(z - s, 0.85);
}

namespace {

// One Ogg page at p: the position after it, or -1; eos tells whether it ends
// the stream. The first page of a stream must begin it.
int64_t oggPage(CarveProbe& pr, int64_t p, int64_t e, bool first, bool& eos) {
  std::array<uint8_t, 27> h;
  std::array<uint8_t, 255> seg;
  if (!Fits(p, 27, e)) return -1;
  if (!pr.Fill(p, h) || std::memcmp(h.data(), "OggS", 4) != 0 || h[4] != 0) return -1;
  const uint8_t flags = h[5];
  if (first && (flags & 0x02) == 0) return -1;
  const size_t n = h[26];
  if (!pr.Fill(p + 27, std::span<uint8_t>(seg.data(), n))) return -1;
  int64_t body = 0;
  // The page's body is the sum of its segment sizes: 255, 255 and 10 give 520, and the page takes
  // 27 + 3 + 520 = 550 bytes.
  for (size_t i = 0; i < n; ++i) body += seg[i];
  const int64_t q = p + 27 + static_cast<int64_t>(n) + body;
  if (q > e) return -1;
  eos = (flags & 0x04) != 0;
  return q;
}

}  // namespace

CarveVerdict validateOgg(CarveProbe& pr, int64_t s, int64_t e) {
  bool eos = false;
  // The first page is read outside the memoized walk, because it alone must carry the begin flag.
  // The steps of the walk then depend on position only, as memoWalk needs.
  int64_t q = oggPage(pr, s, e, true, eos);
  if (q >= 0 && !eos) {
    // The pages after the first, up to the first end of stream.
    q = memoWalk(pr, CarveProbe::kOggWalk, q, e, [&](int64_t p) {
      bool last = false;
      const int64_t next = oggPage(pr, p, e, false, last);
      return next < 0 ? Done(-1) : last ? Done(next) : Next(next);
    });
  }
  if (q < 0) return None();
  return Confirm(static_cast<i128>(q) - s, 0.9);
}

CarveVerdict validateMatroska(CarveProbe& pr, int64_t s, int64_t e) {
  const int64_t w = WindowEnd(pr, s, e, kMatroskaWindow);
  std::array<uint8_t, kMatroskaWindow> buf;
  const size_t got = w > s ? pr.Get(s, std::span<uint8_t>(buf.data(), static_cast<size_t>(w - s))) : 0;
  static constexpr uint8_t kEbml[4] = {0x1A, 0x45, 0xDF, 0xA3};
  static constexpr uint8_t kSegment[4] = {0x18, 0x53, 0x80, 0x67};
  if (got < 8 || std::memcmp(buf.data(), kEbml, 4) != 0) return None();
  const kit::ByteView data(buf.data(), got);
  const EbmlSize hs = ebmlSize(data, 4);
  if (hs.Width == 0 || hs.Unknown) return None();
  const uint64_t k = hs.Value + static_cast<uint64_t>(hs.Width);  // at most 2^56 + 8
  // Testing k against got first keeps the subtraction from wrapping. The Segment ID must come
  // right after the EBML header, at k + 4.
  if (k > got || got - k < 8 || std::memcmp(data.data() + k + 4, kSegment, 4) != 0) return None();
  const EbmlSize ss = ebmlSize(data, static_cast<size_t>(k + 8));
  if (ss.Width == 0 || ss.Unknown) return None();
  // The 8 covers the two 4-byte IDs. An EBML header of 35 bytes with a one-byte size gives k = 36;
  // a Segment of 1000 bytes with an 8-byte size field then gives 36 + 8 + 8 + 1000 = 1052.
  const i128 total = static_cast<i128>(k) + 8 + ss.Width + ss.Value;
  if (total <= 0 || !Fits(s, total, e)) return None();
  return Confirm(total, 0.9);
}

// A FLAC stream header does not state the stream's size in bytes, so no candidate gets a length
// here.
CarveVerdict validateFLAC(CarveProbe&, int64_t, int64_t) { return None(); }

CarveVerdict validateBMP(CarveProbe& pr, int64_t s, int64_t e) {
  std::array<uint8_t, 14> h;
  if (!pr.Fill(s, h)) return None();
  const int64_t size = LE32(&h[2]);
  const int64_t pixels = LE32(&h[10]);
  // 26 bytes is the 14-byte file header plus the smallest info header of 12. The pixel data cannot
  // start before that, nor behind the stated end.
  if (size < 26 || pixels < 26 || pixels > size || !Fits(s, size, e)) return None();
  return Confirm(size, 0.8);
}

CarveVerdict validateMP4(CarveProbe& pr, int64_t s, int64_t e) {
  // How the box walk ends at a box: the walk stops there (and what was
  // walked counts), no length, or a box that runs to the end.
  constexpr int64_t kStop = 0, kNoLength = 1, kToEnd = 2;
  std::array<uint8_t, 16> h;
  const ChainEnd r = chainWalk(pr, CarveProbe::kMp4Chain, s, e, kMp4Boxes, [&](int64_t p) {
    if (static_cast<i128>(p) + 8 > e) return Done(kStop);
    const size_t got = pr.Get(p, h);
    if (got < 8) return Done(kStop);
    i128 size = BE32(h.data());
    if (size == 1) {
      if (got < 16) return Done(kNoLength);
      size = static_cast<int64_t>(BE64(&h[8]));  // below 8 as a signed value ends the walk
    } else if (size == 0) {
      return Done(kToEnd);
    }
    if (size < 8) return Done(kStop);
    const i128 p2 = static_cast<i128>(p) + size;
    if (p2 > e) return Done(kNoLength);
    return Next(static_cast<int64_t>(p2));
  });
  if (r.code == kSpent || r.code == kNoLength) return None();
  if (r.code == kToEnd) return Confirm(static_cast<i128>(e) - s, 0.8);
  if (r.p > s && r.p <= e && r.steps > 0) return Confirm(static_cast<i128>(r.p) - s, 0.85);
  return None();
}

CarveVerdict validateSQLite(CarveProbe& pr, int64_t s, int64_t) {
  std::array<uint8_t, 32> h;
  if (!pr.Fill(s, h)) return None();
  int64_t page = BE16(&h[16]);
  // A page of 65536 bytes does not fit the 16-bit field and is stored as 1.
  if (page == 1) page = 65536;
  const int64_t pages = BE32(&h[28]);
  if (page == 0 || pages == 0) return None();
  // The header gives the page size and the number of pages: 4096 * 25 makes 102400 bytes. A zero
  // in either field gives no length.
  return Confirm(static_cast<i128>(page) * pages, 0.9);
}

}  // namespace quillmora::analysis
