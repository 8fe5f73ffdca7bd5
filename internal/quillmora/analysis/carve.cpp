// The carve signature table and the carve walk over it.
#include "quillmora/analysis/carve.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "quillmora/analysis/search.h"
#include "quillmora/kit/limits.h"
#include "quillmora/rodizova/match.h"

namespace quillmora::analysis {

namespace {

using namespace std::string_view_literals;

// Magics are written as byte arrays' texts with explicit lengths: several
// hold NUL bytes.
constexpr CarveSignature kCarveSignatures[] = {
    {"png", "\x89PNG\r\n\x1a\n"sv, "png", 0, validatePNG, false},
    {"jpeg", "\xff\xd8\xff"sv, "jpg", 0, validateJPEG, false},
    {"gif87a", "GIF87a"sv, "gif", 0, validateGIF, false},
    {"gif89a", "GIF89a"sv, "gif", 0, validateGIF, false},
    {"zip", "PK\x03\x04"sv, "zip", 0, validateZIP, false},
    {"pdf", "%PDF-"sv, "pdf", 0, validatePDF, false},
    {"elf", "\x7f" "ELF"sv, "elf", 0, validateELF, true},
    {"mz", "MZ"sv, "exe", 0, validatePE, true},
    {"gzip", "\x1f\x8b\x08"sv, "gz", 0, validateGZIP, false},
    {"bzip2", "BZh"sv, "bz2", 0, validateBzip2, true},
    {"sevenz", "7z\xbc\xaf\x27\x1c"sv, "7z", 0, validate7z, false},
    {"rar4", "Rar!\x1a\x07\x00"sv, "rar", 0, validateRAR, true},
    {"rar5", "Rar!\x1a\x07\x01\x00"sv, "rar", 0, validateRAR, true},
    {"wav", "RIFF"sv, "wav", 0, validateRIFF, false},
    {"mach-o-le32", "\xce\xfa\xed\xfe"sv, "macho", 0, validateMachO, true},
    {"mach-o-le64", "\xcf\xfa\xed\xfe"sv, "macho", 0, validateMachO, true},
    {"mach-o-be32", "\xfe\xed\xfa\xce"sv, "macho", 0, validateMachO, true},
    {"mach-o-be64", "\xfe\xed\xfa\xcf"sv, "macho", 0, validateMachO, true},
    {"sqlite", "SQLite format 3\x00"sv, "sqlite", 0, validateSQLite, true},
    {"mp3", "ID3"sv, "mp3", 0, validateID3, true},
    {"ogg", "OggS"sv, "ogg", 0, validateOgg, false},
    {"matroska", "\x1a\x45\xdf\xa3"sv, "mkv", 0, validateMatroska, true},
    {"flac", "fLaC"sv, "flac", 0, validateFLAC, true},
    {"bmp", "BM"sv, "bmp", 0, validateBMP, false},
    {"mp4", "ftyp"sv, "mp4", 4, validateMP4, false},
};
static_assert(std::size(kCarveSignatures) == 25);
// Names and extensions go into replies as they are, unescaped.
constexpr bool IsPlainName(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}
static_assert(std::ranges::all_of(kCarveSignatures, [](const CarveSignature& s) {
  return IsPlainName(s.Name) && IsPlainName(s.Extension);
}));

constexpr size_t kRows = std::size(kCarveSignatures);
constexpr size_t kLongestMagic = 16;
static_assert(std::ranges::all_of(kCarveSignatures, [](const CarveSignature& s) {
  return !s.Magic.empty() && s.Magic.size() <= kLongestMagic;
}));

// The positions of one row's magic, ascending: four bytes each, counted
// from the start of the 4 GiB stretch they fall in.
class HitList {
 public:
  void Push(int64_t at) {
    if (bases_.empty() || at - bases_.back().base > kStretch) bases_.push_back({at, rel_.size()});
    rel_.push_back(static_cast<uint32_t>(at - bases_.back().base));
  }
  size_t size() const { return rel_.size(); }
  // Calls f with every position in order.
  template <class F>
  auto ForEach(F&& f) const -> decltype(f(int64_t{})) {
    for (size_t b = 0; b < bases_.size(); ++b) {
      const size_t last = b + 1 < bases_.size() ? bases_[b + 1].first : rel_.size();
      for (size_t i = bases_[b].first; i < last; ++i) {
        if (auto r = f(bases_[b].base + rel_[i]); r) return r;
      }
    }
    return {};
  }

 private:
  static constexpr int64_t kStretch = int64_t{UINT32_MAX};
  struct Base {
    int64_t base;
    size_t first;
  };
  std::vector<Base> bases_;
  std::vector<uint32_t> rel_;
};

// The magics of all rows in one automaton; pattern k is row k.
const rodizova::ahoCorasick& Magics() {
  static const rodizova::ahoCorasick ac = [] {
    std::vector<kit::Bytes> patterns;
    for (const CarveSignature& sig : kCarveSignatures) {
      const kit::ByteView m = kit::AsBytes(sig.Magic);
      patterns.emplace_back(m.begin(), m.end());
    }
    return rodizova::ahoCorasick(patterns);
  }();
  return ac;
}

// One pass over [start, end), which must lie inside the document, with the
// matcher: every row's magic occurrences wholly inside the range, the first
// `cap` of each. The range is read once, a chunk at a time, and the pass
// stops once every row has its cap.
kit::Status collectHits(const Context& ctx, const document::Document& doc, int64_t start, int64_t end,
                        int64_t cap, std::array<HitList, kRows>& hits) {
  const rodizova::ahoCorasick& ac = Magics();
  size_t open = kRows;  // rows still below the cap
  kit::Bytes buf;
  for (int64_t pos = start; pos < end && open != 0;) {
    if (auto st = ctx.Err(); !st) return st;
    const int64_t chunk_end = std::min(end, kit::SatAdd(pos, kSearchChunk));
    const int64_t read_end = std::min(end, kit::SatAdd(chunk_end, static_cast<int64_t>(kLongestMagic) - 1));
    if (auto st = doc.RangeInto(pos, read_end - pos, buf); !st) return st;
    const int64_t own = chunk_end - pos;
    rodizova::MatchStream stream(ac, kit::ByteView(buf), 0);
    rodizova::ahoMatch m;
    while (stream.Next(&m)) {
      // Occurrences starting in the read-ahead belong to the next chunk.
      if (m.Start >= own) continue;
      HitList& row = hits[m.PatternIndex];
      if (static_cast<int64_t>(row.size()) >= cap) continue;
      row.Push(pos + m.Start);
      if (static_cast<int64_t>(row.size()) == cap) --open;
    }
    pos = chunk_end;
  }
  return kit::Ok();
}

}  // namespace

std::span<const CarveSignature> CarveSignatures() { return kCarveSignatures; }

std::string_view CarveStatusName(CarveStatus s) {
  return s == CarveStatus::Valid ? "valid" : "magic-only";
}

namespace {

kit::Result<std::vector<CarveItem>> carveRows(const Context& ctx, const document::Document& doc, int64_t start,
                                              int64_t length, int64_t max, CarveProbe& probe) {
  if (length < 0) length = kit::SatSub(doc.Size(), start);
  const int64_t end = kit::SatAdd(start, length);
  const int64_t cap = max <= 0 ? kDefaultCarveMax : max;
  std::vector<CarveItem> items;
  // One candidate of a row: false once the carve is over (the cap reached,
  // or an error in `failure`).
  std::optional<kit::Error> failure;
  auto candidate_of = [&](size_t row, int64_t hit) -> bool {
    const CarveSignature& sig = kCarveSignatures[row];
    if (auto st = ctx.Err(); !st) {
      failure = st.error();
      return false;
    }
    const int64_t candidate = hit - sig.MagicOffset;
    if (candidate < start) return true;
    probe.CountCandidate();
    const CarveVerdict v = sig.Validate(probe, candidate, end);
    // A validator stopped by cancellation gives no length; that is no
    // verdict to report.
    if (auto st = ctx.Err(); !st) {
      failure = st.error();
      return false;
    }
    CarveItem item{sig.Name, sig.Extension, candidate, 0, kMagicOnlyConfidence,
                   CarveStatus::MagicOnly, static_cast<int>(row)};
    if (v.Length <= 0 && !sig.MagicOnly) return true;
    if (!kit::ListHasRoom(items.size())) {
      failure = kit::TooManyItems();
      return false;
    }
    if (v.Length > 0) {
      item.Length = v.Length;
      item.Confidence = v.Confidence;
      item.Status = CarveStatus::Valid;
      items.push_back(item);
      // Counted over every item so far, magic-only ones included.
      return static_cast<int64_t>(items.size()) < cap;
    }
    items.push_back(item);
    return true;
  };
  if (start >= 0 && start <= doc.Size() && end <= doc.Size()) {
    // Inside the document no search can fail but by a read error, which the
    // one pass meets; the rows are then validated in order from its lists.
    std::array<HitList, kRows> hits;
    if (auto st = collectHits(ctx, doc, start, end, cap, hits); !st) return kit::Fail(st.error());
    // Every hit of a magic-only row makes an item (bar an "ftyp" before the
    // start, which is no magic-only row), so the list is at least that long
    // unless the cap ends it.
    size_t at_least = 0;
    for (size_t row = 0; row < kRows; ++row) {
      if (kCarveSignatures[row].MagicOnly) at_least += hits[row].size();
    }
    items.reserve(std::min({at_least, static_cast<size_t>(cap), static_cast<size_t>(kit::MaxListItems())}));
    for (size_t row = 0; row < kRows; ++row) {
      if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
      const bool over = hits[row].ForEach([&](int64_t hit) { return !candidate_of(row, hit); });
      if (failure) return kit::Fail(*failure);
      if (over) return items;
    }
    return items;
  }
  // Elsewhere every row is searched as it is, and fails as the search does.
  for (size_t row = 0; row < kRows; ++row) {
    const CarveSignature& sig = kCarveSignatures[row];
    if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
    auto found = SearchBytesContext(ctx, doc, start, length, kit::AsBytes(sig.Magic), cap);
    if (!found) return kit::Fail(found.error());
    for (const SearchHit& hit : *found) {
      if (!candidate_of(row, hit.Offset)) {
        if (failure) return kit::Fail(*failure);
        return items;
      }
    }
  }
  return items;
}

}  // namespace

kit::Result<std::vector<CarveItem>> CarveContext(const Context& ctx, const document::Document& doc,
                                                 int64_t start, int64_t length, int64_t max, CarveWork* work) {
  const int64_t range = length < 0 ? kit::SatSub(doc.Size(), start) : length;
  // The budgets follow the part of the range inside the document.
  const int64_t inside = std::clamp<int64_t>(std::min(range, kit::SatSub(doc.Size(), std::max<int64_t>(start, 0))),
                                             0, doc.Size());
  CarveProbe probe(doc, ctx, CarveProbe::StepBudget(inside), CarveProbe::InflateBudget(inside));
  auto items = carveRows(ctx, doc, start, length, max, probe);
  if (work != nullptr) {
    work->Candidates += probe.Work().Candidates;
    work->Steps += probe.Work().Steps;
    work->Inflated += probe.Work().Inflated;
    work->Scanned += probe.Work().Scanned;
  }
  return items;
}

kit::Result<std::vector<CarveItem>> Carve(const document::Document& doc, int64_t start,
                                          int64_t length, int64_t max) {
  return CarveContext(Context::Background(), doc, start, length, max);
}

}  // namespace quillmora::analysis
