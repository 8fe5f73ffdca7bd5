// The carve signature table and the carve walk over it.
#include "quillmora/analysis/carve.h"

#include <algorithm>
#include <cstring>

#include "quillmora/analysis/search.h"
#include "quillmora/kit/limits.h"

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

// How many times each row's magic occurs wholly inside a range (counted up
// to the cap), and where its cap-th occurrence ends (-1 before the cap).
struct RowCount {
  int64_t count = 0;
  int64_t cap_end = -1;
};
constexpr size_t kRows = std::size(kCarveSignatures);
constexpr size_t kLongestMagic = 16;
static_assert(std::ranges::all_of(kCarveSignatures, [](const CarveSignature& s) {
  return !s.Magic.empty() && s.Magic.size() <= kLongestMagic;
}));
static_assert(kRows <= 32);  // rows are bits of a 32-bit mask

// One pass over [start, end), which must lie inside the document, counting
// every row's occurrences at once. The byte search then runs only where a
// row has occurrences, and only up to its cap-th, so a range is not read 25
// times over for rows that occur rarely or soon reach the cap.
kit::Status countRows(const Context& ctx, const document::Document& doc, int64_t start, int64_t end,
                      int64_t cap, RowCount (&counts)[kRows]) {
  // Rows by the first byte of their magic.
  uint32_t rows_of[256] = {};
  for (size_t r = 0; r < kRows; ++r) rows_of[static_cast<uint8_t>(kCarveSignatures[r].Magic[0])] |= uint32_t{1} << r;
  uint32_t open = (uint32_t{1} << kRows) - 1;  // rows still below the cap
  kit::Bytes buf;
  for (int64_t pos = start; pos < end && open != 0;) {
    if (auto st = ctx.Err(); !st) return st;
    const int64_t chunk_end = std::min(end, kit::SatAdd(pos, kSearchChunk));
    const int64_t read_end = std::min(end, kit::SatAdd(chunk_end, static_cast<int64_t>(kLongestMagic) - 1));
    if (auto st = doc.RangeInto(pos, read_end - pos, buf); !st) return st;
    const size_t own = static_cast<size_t>(std::min<int64_t>(chunk_end - pos, static_cast<int64_t>(buf.size())));
    for (size_t i = 0; i < own; ++i) {
      uint32_t m = rows_of[buf[i]] & open;
      while (m != 0) {
        const int r = __builtin_ctz(m);
        m &= m - 1;
        const std::string_view magic = kCarveSignatures[r].Magic;
        if (buf.size() - i < magic.size() || std::memcmp(buf.data() + i, magic.data(), magic.size()) != 0) continue;
        RowCount& c = counts[r];
        if (++c.count >= cap) {
          c.cap_end = pos + static_cast<int64_t>(i + magic.size());
          open &= ~(uint32_t{1} << r);
        }
      }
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

kit::Result<std::vector<CarveItem>> CarveContext(const Context& ctx, const document::Document& doc,
                                                 int64_t start, int64_t length, int64_t max) {
  if (length < 0) length = kit::SatSub(doc.Size(), start);
  const int64_t end = kit::SatAdd(start, length);
  const int64_t cap = max <= 0 ? kDefaultCarveMax : max;
  std::vector<CarveItem> items;
  CarveProbe probe(doc);
  // Inside the document no search can fail but by a read error, which the
  // counting pass meets first; elsewhere every row is searched as it is.
  RowCount counts[kRows];
  const bool counted = start >= 0 && start <= doc.Size() && end <= doc.Size();
  if (counted) {
    if (auto st = countRows(ctx, doc, start, end, cap, counts); !st) return kit::Fail(st.error());
  }
  for (size_t row = 0; row < kRows; ++row) {
    const CarveSignature& sig = kCarveSignatures[row];
    if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
    if (counted && counts[row].count == 0) continue;
    const int64_t search_length = counted && counts[row].cap_end >= 0 ? counts[row].cap_end - start : length;
    auto hits = SearchBytesContext(ctx, doc, start, search_length, kit::AsBytes(sig.Magic), cap);
    if (!hits) return kit::Fail(hits.error());
    for (const SearchHit& hit : *hits) {
      if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
      const int64_t candidate = hit.Offset - sig.MagicOffset;
      if (candidate < start) continue;
      const CarveVerdict v = sig.Validate(probe, candidate, end);
      CarveItem item{sig.Name, sig.Extension, candidate, 0, kMagicOnlyConfidence,
                     CarveStatus::MagicOnly, static_cast<int>(row)};
      if (v.Length <= 0 && !sig.MagicOnly) continue;
      if (!kit::ListHasRoom(items.size())) return kit::Fail(kit::TooManyItems());
      if (v.Length > 0) {
        item.Length = v.Length;
        item.Confidence = v.Confidence;
        item.Status = CarveStatus::Valid;
        items.push_back(item);
        // Counted over every item so far, magic-only ones included.
        if (static_cast<int64_t>(items.size()) >= cap) return items;
      } else {
        items.push_back(item);
      }
    }
  }
  return items;
}

kit::Result<std::vector<CarveItem>> Carve(const document::Document& doc, int64_t start,
                                          int64_t length, int64_t max) {
  return CarveContext(Context::Background(), doc, start, length, max);
}

}  // namespace quillmora::analysis
