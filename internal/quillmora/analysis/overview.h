// The one-call summary of a document that the editor asks for on every
// open: its digests over the whole document, and entropy, string,
// indicator and carving counts over leading slices of capped size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmora/analysis/hash.h"
#include "quillmora/analysis/ioc.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

inline constexpr int64_t kOverviewEntropyBytes = int64_t{8} << 20;
inline constexpr int64_t kOverviewStringsBytes = int64_t{16} << 20;
inline constexpr int64_t kOverviewCarveBytes = int64_t{64} << 20;
inline constexpr int64_t kOverviewStringMin = 4;
inline constexpr int64_t kOverviewStringCap = 5000;
inline constexpr int64_t kOverviewCarveCap = 128;

struct OverviewEntropy {
  int64_t WindowSize = 0;
  int64_t Step = 0;
  double Mean = 0;
  double Min = 0;
  double Max = 0;
  int64_t HighCount = 0;
  friend bool operator==(const OverviewEntropy&, const OverviewEntropy&) = default;
};

// Counts by name, in ascending order of the names; only names that occur.
using NameCounts = std::vector<std::pair<std::string, int64_t>>;

struct OverviewReport {
  std::string Name;
  int64_t Size = 0;
  Digests Hashes;
  OverviewEntropy Entropy;
  int64_t StringsTotal = 0;
  NameCounts StringsByEncoding;
  std::array<int64_t, kIndicatorCategories> IndicatorTotals{};  // in category table order
  int64_t CarveTotal = 0;
  int64_t CarveValid = 0;
  NameCounts CarveByKind;
  // The bytes each analysis read from offset 0.
  int64_t EntropyBytes = 0;
  int64_t StringsBytes = 0;  // the indicators read the same slice
  int64_t CarveBytes = 0;
  friend bool operator==(const OverviewReport&, const OverviewReport&) = default;
};

// Digests of the whole document; entropy (window 4096) over the first
// 8 MiB; strings (at least 4 characters, three encodings, at most 5000) and
// indicators over the first 16 MiB; carving (at most 128 items) over the
// first 64 MiB. The first analysis, in that order, that fails is the
// answer, with no report. The digests run beside the other analyses, so
// the report costs little more than the digests on a large document.
kit::Result<OverviewReport> Overview(const document::Document& doc);

}  // namespace quillmora::analysis
