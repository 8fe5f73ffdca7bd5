// Stream filters and predictors of the PDF reader. Each decoder is a step
// fed its input piece by piece that hands its output on as it goes, so that
// a chain of them holds no stage whole; the whole-string forms below run one
// step over one string. Decoders that can expand their input stop at
// kMaxDecodedBytes of output.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  int64_t Left() const { return left_; }
  // Counts n bytes of work, down to nothing left.
  void Charge(int64_t n) { left_ = n >= left_ ? 0 : left_ - n; }
  void Exhaust() { left_ = 0; }
  // "decoded streams exceed ... MiB in one file".
  kit::Error SpentError() const { return spent(); }

 private:
  kit::Error spent() const;
  int64_t left_ = 0;
  int64_t limit_ = 0;
};
// Test hook for the budget of a parse; 0 restores kMaxDecodedPerParse.
void SetDecodeBudgetForTest(int64_t bytes);

// Where a step hands its output. An error it returns stops the decoding at
// once (a cancelled call) and is passed back as it is.
using DecodedPieces = std::function<kit::Status(kit::ByteView)>;

// One step of a stream's decoding: a filter or a predictor.
class DecodeStep {
 public:
  virtual ~DecodeStep() = default;
  // Decodes the next piece of input. The step's own failure is returned,
  // after which it is fed no more.
  virtual kit::Status Push(kit::ByteView in, const DecodedPieces& out) = 0;
  // After the last piece of input.
  virtual kit::Status Finish(const DecodedPieces& out) = 0;
  // True when the step failed as a zlib stream and its input is to be read
  // again as a raw DEFLATE stream.
  virtual bool ReadAsRaw() const { return false; }
};

// The step of one named filter; rawFlate reads FlateDecode as raw DEFLATE
// only (the second attempt of the filter).
std::unique_ptr<DecodeStep> MakeFilterStep(std::string_view name, bool rawFlate = false);
// The step of a predictor above 1.
std::unique_ptr<DecodeStep> MakePredictorStep(int64_t predictor, int64_t columns, int64_t colors,
                                              int64_t bits_per_component);

// The decoding of one stream: its filters in order, then its predictor when
// that is above 1.
struct DecodeChainSpec {
  std::vector<std::string> filters;
  int64_t predictor = 1, columns = 1, colors = 1, bitsPerComponent = 8;
};

// Takes the decoded bytes of a stream while it is decoded. A decoding that
// starts again from the stream's first byte (a FlateDecode filter read
// again as raw DEFLATE) or fails resets it first.
class DecodedSink {
 public:
  virtual ~DecodedSink() = default;
  virtual void Push(kit::ByteView piece) = 0;
  virtual void Reset() = 0;
};

// Where a chain failed: kBeforeSteps for the budget before the first step,
// i for filter i, filters.size() for the predictor.
struct ChainFailure {
  static constexpr int64_t kBeforeSteps = -1;
  int64_t step = kBeforeSteps;
  kit::Error error;
};

// Decodes raw through the chain within the budget, handing the decoded
// bytes to sink piece by piece. The answer is that of running each step
// over the whole output of the one before, the budget tested before each
// step (spent: it fails) and taken after it (what the step gave does not
// fit: it fails), the first failure in that order being the chain's. Every
// byte the steps make counts against the budget, also those of a step that
// fails; a chain past the budget leaves nothing of it. A cancelled call
// fails with "context canceled".
std::expected<void, ChainFailure> DecodeChain(kit::ByteView raw, const DecodeChainSpec& chain, DecodedSink& sink,
                                              DecodeBudget& budget);
// Test hook: the size of the pieces the stream's bytes are fed in; 0
// restores the default of 64 KiB.
void SetDecodePieceForTest(size_t bytes);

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
