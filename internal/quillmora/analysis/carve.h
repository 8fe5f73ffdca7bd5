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

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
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
// "valid", "magic-only".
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

// A negative length reaches to the end of the document; max 0 or less means
// 10000. The byte search's errors (and a cancelled context) are returned
// with no list, and so is kit::TooManyItems() when the list would pass the
// ceiling on one list's items.
kit::Result<std::vector<CarveItem>> CarveContext(const Context& ctx, const document::Document& doc,
                                                 int64_t start, int64_t length, int64_t max);
kit::Result<std::vector<CarveItem>> Carve(const document::Document& doc, int64_t start,
                                          int64_t length, int64_t max);

// ---- Validators ----

// What one carve run shares between its validator calls: a cursor for small
// reads, and what the searches that run from a candidate towards the end of
// its window learnt, so that a document full of candidates is not searched
// once per candidate. Every answer equals that of a plain search.
class CarveProbe {
 public:
  explicit CarveProbe(const document::Document& doc);
  CarveProbe(const CarveProbe&) = delete;
  CarveProbe& operator=(const CarveProbe&) = delete;

  const document::Document& doc() const { return doc_; }
  int64_t Size() const { return size_; }

  // Copies up to out.size() bytes at p into out (cut at the document's end)
  // and returns how many; 0 for p < 0, p at or past the end, or a read error.
  size_t Get(int64_t p, std::span<uint8_t> out);
  // True when all of out could be filled.
  bool Fill(int64_t p, std::span<uint8_t> out) { return Get(p, out) == out.size(); }

  // Up to n bytes at p, cut at the end, kept as long as the window is.
  // Empty on error.
  document::Window Peek(int64_t p, int64_t n);

  // The last start of `needle` in [lo, hi - needle.size()] (the occurrence
  // wholly inside [lo, hi)), or -1. Calls with non-decreasing hi reuse
  // what the previous calls searched; `slot` keeps one memo per needle.
  enum MemoSlot { kZipEnd, kPdfEnd, kMemoSlots };
  int64_t LastOccurrence(MemoSlot slot, kit::ByteView needle, int64_t lo, int64_t hi);

  // The first p in [from, hi) with byte p == 0xFF and byte p + 1 (which
  // must lie in the document) neither 0x00 nor 0xD0 to 0xD7: the end of a
  // JPEG entropy-coded segment. -1 when there is none.
  int64_t NextJpegMarker(int64_t from, int64_t hi);

  // A walk over a chain of records (JPEG markers, PNG chunks, Ogg pages
  // after the first) from a position, up to a fixed range end, always ends
  // the same way: at the same absolute end, or with no length. The last long
  // walk of each kind is kept as one position in every kStride it visited,
  // in ascending order, with its end (-1: none), so a later walk that
  // reaches one of them ends at once. Valid for one range end.
  enum WalkKind { kJpegWalk, kPngWalk, kOggWalk, kWalkKinds };
  struct WalkMemo {
    static constexpr int64_t kStride = 64;
    static constexpr size_t kMaxSamples = size_t{1} << 22;
    int64_t e = -1;
    std::vector<int64_t> samples;
    int64_t end = -1;
  };
  WalkMemo& Walks(WalkKind kind, int64_t e) {
    WalkMemo& m = walks_[kind];
    if (m.e != e) m = WalkMemo{e, {}, -1};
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

  const document::Document& doc_;
  int64_t size_;
  document::DocCursor small_;
  document::DocCursor sweep_;
  LastMemo last_[kMemoSlots];
  NextMemo jpeg_;
  WalkMemo walks_[kWalkKinds];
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
