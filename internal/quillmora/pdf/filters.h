// Stream filters and predictors of the PDF reader. Each decoder works on a
// byte string in memory and returns a fresh one; decoders that can expand
// their input stop at kMaxDecodedBytes of output.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::pdf {

inline constexpr int64_t kMaxDecodedBytes = 67108864;  // 64 MiB

// The bytes one parse may decode over all the streams it reads: the bytes
// each stream hands to its filters and what each filter and predictor gives
// back. Small streams that each decode to the 64 MiB limit would otherwise
// hold the engine for hours.
inline constexpr int64_t kMaxDecodedPerParse = int64_t{512} << 20;

// The decoding budget of one parse. A stream decoded once the budget is
// spent fails as a stream whose filter fails does, with "decoded streams
// exceed 512 MiB in one file"; a cancelled call fails its decodes with
// "context canceled".
class DecodeBudget {
 public:
  // The budget of a parse: kMaxDecodedPerParse, or what a test set.
  DecodeBudget();
  explicit DecodeBudget(int64_t bytes) : left_(bytes), limit_(bytes) {}
  // Before a decode step: fails once the budget is spent or the call is
  // cancelled.
  kit::Status Check() const;
  // After a decode step gave n bytes: fails when they do not fit.
  kit::Status Take(size_t n);
  int64_t Spent() const { return limit_ - left_; }

 private:
  kit::Error spent() const;
  int64_t left_ = 0;
  int64_t limit_ = 0;
};
// Test hook for the budget of a parse; 0 restores kMaxDecodedPerParse.
void SetDecodeBudgetForTest(int64_t bytes);

// Undoes one named filter (names compared exactly). Image filters whose
// output would only be pixels pass their input through.
kit::Result<kit::Bytes> ApplyFilter(std::string_view name, kit::ByteView data);

// Undoes a TIFF (2) or PNG (10-15) predictor; below 2 returns data as is.
kit::Result<kit::Bytes> ApplyPredictor(kit::ByteView data, int64_t predictor, int64_t columns,
                                       int64_t colors, int64_t bits_per_component);

kit::Result<kit::Bytes> DecodeASCIIHex(kit::ByteView data);
kit::Result<kit::Bytes> DecodeASCII85(kit::ByteView data);
kit::Result<kit::Bytes> DecodeRunLength(kit::ByteView data);
kit::Result<kit::Bytes> DecodeLZW(kit::ByteView data);

}  // namespace quillmora::pdf
