// Byte diff of the working document against the compare document at equal
// offsets (no alignment, no search for moved data) over a range: the runs of
// differing bytes as regions, a summary per 4 KiB block and totals.
//
// A byte of the range is "edit" when both documents hold it and they
// differ, "remove" when only the first (working) document holds it, "add"
// when only the second (compare) one does. Consecutive bytes of one kind
// form one region; regions carry over the 1 MiB read chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

enum class DiffKind : uint8_t { Edit, Remove, Add };
// "edit", "remove", "add".
std::string_view DiffKindName(DiffKind k);

// One run of differing bytes. A diff can hold one region per byte of the
// documents, so the record stays small until it is written.
struct DiffRegion {
  int64_t Offset = 0;
  int64_t Length = 0;
  DiffKind Kind = DiffKind::Edit;
  friend bool operator==(const DiffRegion&, const DiffRegion&) = default;
};

// One block of the range that holds changes.
struct DiffBlock {
  int64_t Offset = 0;        // first offset of the block
  int64_t Length = 0;        // bytes of the block inside the range
  int64_t ChangedBytes = 0;  // covered by regions of any kind
  int64_t EditBytes = 0;
  int64_t AddBytes = 0;
  int64_t RemoveBytes = 0;
  double Similarity = 1;     // 1 - ChangedBytes / Length
  friend bool operator==(const DiffBlock&, const DiffBlock&) = default;
};

inline constexpr int64_t kDiffChunk = 1 << 20;
inline constexpr int64_t kDiffBlockSize = 4096;

struct DiffResult {
  std::vector<DiffRegion> Regions;  // ascending offsets
  std::vector<DiffBlock> Blocks;    // ascending offsets
  int64_t BlockSize = kDiffBlockSize;
  int64_t EditBytes = 0;  // total length of the regions of each kind
  int64_t AddBytes = 0;
  int64_t RemoveBytes = 0;
  int64_t ASize = 0;  // sizes of the two documents
  int64_t BSize = 0;
};

// a is the working document, b the compare document. The range is
// [start, start + length), a negative length reaching to the end of the
// longer document, and is cut at that end; each document is read only below
// its own size. A negative start fails with "range start out of bounds"
// when the range is not empty; a start past both ends gives an empty diff.
kit::Result<DiffResult> DiffContext(const Context& ctx, const document::Document& a,
                                    const document::Document& b, int64_t start, int64_t length);
kit::Result<DiffResult> Diff(const document::Document& a, const document::Document& b,
                             int64_t start, int64_t length);

// The blocks of [start, end): windows [d, d + size) at the multiples d of
// size from the one at or below start, each cut to the range and listed when
// the regions cover any of its bytes. A size below 1, start >= end or no
// regions give no blocks. Regions as DiffContext makes them (ascending, not
// overlapping) take one pass; any other list gives the same blocks the
// sum over every region and window would.
std::vector<DiffBlock> diffBlocksFromRegions(std::span<const DiffRegion> regions, int64_t start,
                                             int64_t end, int64_t size);

namespace detail {
// DiffContext with the read chunk given (chunk > 0), so that tests can put
// many chunk boundaries into small documents.
kit::Result<DiffResult> diffChunked(const Context& ctx, const document::Document& a,
                                    const document::Document& b, int64_t start, int64_t length,
                                    int64_t chunk);
}  // namespace detail

}  // namespace quillmora::analysis
