// Entropy profile of a byte range of a document: a window slid over the
// range by a step, each window scored in bits per byte.
#pragma once

#include <cstdint>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

struct EntropyProfile {
  int64_t WindowSize = 0;        // the window after its default and its cut to the range
  int64_t Step = 0;              // distance between window starts
  std::vector<double> Samples;   // one score per window, in order
  std::vector<int64_t> Offsets;  // document offset of each window's start
  double Mean = 0;
  double Min = 0;
  double Max = 0;
  int64_t HighCount = 0;  // windows scoring at least kHighEntropy
};

inline constexpr int64_t kDefaultEntropyWindow = 4096;
inline constexpr double kHighEntropy = 7.5;

// Shannon entropy in bits per byte: 0 for an empty buffer and for one
// repeated value, exactly 8 when all 256 values occur equally often.
double shannon(kit::ByteView b);

// A window of 0 or less means 4096; a step of 0 or less means the window
// (after its default, before it is cut to the range); a negative length
// reaches to the end of the document, and start + length saturates. An
// empty range gives no windows, mean, min and max 0, and the window uncut.
// Each window is cut at the end of the range; one that starts past the end
// of the document fails with "range start out of bounds", as does a
// negative start. The context is tested before each window; a profile
// that would pass the ceiling on list items fails with kit::TooManyItems.
kit::Result<EntropyProfile> EntropyContext(const Context& ctx, const document::Document& doc,
                                           int64_t start, int64_t length, int64_t window,
                                           int64_t step);
kit::Result<EntropyProfile> Entropy(const document::Document& doc, int64_t start, int64_t length,
                                    int64_t window, int64_t step);

namespace detail {
// EntropyContext, also giving the number of bytes added to or taken from a
// histogram (the work of the profile).
kit::Result<EntropyProfile> entropyCounted(const Context& ctx, const document::Document& doc, int64_t start,
                                           int64_t length, int64_t window, int64_t step, int64_t& counted);
}  // namespace detail

}  // namespace quillmora::analysis
