#include "quillmora/pdf/filters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <optional>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/kit/text.h"
#include "quillmora/transforms/transforms.h"

namespace quillmora::pdf {

namespace {

using kit::Bytes;
using kit::ByteView;
using kit::Result;

// Before every growth of a decoder's output.
kit::Status ensureDecodedSize(size_t current, int64_t add) {
  if (add < 0 || static_cast<int64_t>(current) > kMaxDecodedBytes - add) {
    return kit::Fail(kit::Sprintf("decoded stream exceeds %d byte limit",
                                  static_cast<int>(kMaxDecodedBytes)));
  }
  return kit::Ok();
}

// Output on its way to the next step: handed on in pieces of about 64 KiB.
class Pending {
 public:
  static constexpr size_t kPiece = size_t{64} << 10;
  explicit Pending(const DecodedPieces& out) : out_(out) {}
  kit::Status Put(uint8_t b) {
    buf_.push_back(b);
    return buf_.size() >= kPiece ? Flush() : kit::Ok();
  }
  kit::Status Put(const uint8_t* p, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, kPiece - std::min(kPiece, buf_.size()));
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      n -= take;
      if (buf_.size() >= kPiece) {
        if (auto s = Flush(); !s) return s;
      }
    }
    return kit::Ok();
  }
  kit::Status Repeat(uint8_t b, size_t n) {
    while (n > 0) {
      const size_t take = std::min(n, kPiece - std::min(kPiece, buf_.size()));
      buf_.insert(buf_.end(), take, b);
      n -= take;
      if (buf_.size() >= kPiece) {
        if (auto s = Flush(); !s) return s;
      }
    }
    return kit::Ok();
  }
  kit::Status Flush() {
    if (buf_.empty()) return kit::Ok();
    auto s = out_(ByteView(buf_));
    buf_.clear();
    return s;
  }

 private:
  const DecodedPieces& out_;
  Bytes buf_;
};

// A decoder's own failure: kept, so that the step is fed no more.
class StepBase : public DecodeStep {
 protected:
  kit::Status fail(kit::Error e) {
    failed_ = true;
    return std::unexpected(std::move(e));
  }
  bool failed_ = false;
};

class ASCIIHexStep final : public StepBase {
 public:
  kit::Status Push(ByteView in, const DecodedPieces& out) override {
    Pending p(out);
    for (uint8_t c : in) {
      if (ended_) break;
      if (c == '>') {
        ended_ = true;
        break;
      }
      const int d = kit::HexDigitValue(c);
      if (d < 0) continue;
      if (high_ < 0) {
        high_ = d;
      } else {
        if (auto s = p.Put(static_cast<uint8_t>(high_ << 4 | d)); !s) return s;
        high_ = -1;
      }
    }
    return p.Flush();
  }
  kit::Status Finish(const DecodedPieces& out) override {
    if (high_ < 0) return kit::Ok();
    const uint8_t b = static_cast<uint8_t>(high_ << 4);
    high_ = -1;
    return out(ByteView(&b, 1));
  }

 private:
  int high_ = -1;
  bool ended_ = false;
};

class ASCII85Step final : public StepBase {
 public:
  kit::Status Push(ByteView in, const DecodedPieces& out) override {
    Pending p(out);
    for (uint8_t c : in) {
      if (ended_) break;
      if (lead_ == Lead::Start) {
        // "<~" before the data is skipped; a "<" alone is a digit.
        if (c == '<') {
          lead_ = Lead::SawLess;
          continue;
        }
        lead_ = Lead::Done;
      } else if (lead_ == Lead::SawLess) {
        lead_ = Lead::Done;
        if (c == '~') continue;
        if (auto s = byte('<', p); !s) return s;
        if (ended_) break;
      }
      if (auto s = byte(c, p); !s) return s;
    }
    return p.Flush();
  }
  kit::Status Finish(const DecodedPieces& out) override {
    Pending p(out);
    if (lead_ == Lead::SawLess) {
      lead_ = Lead::Done;
      if (auto s = byte('<', p); !s) return s;
    }
    if (n_ >= 2) {
      for (int k = n_; k < 5; ++k) group_[static_cast<size_t>(k)] = 84;
      if (auto s = emit(n_ - 1, p); !s) return s;
    }
    return p.Flush();
  }

 private:
  enum class Lead : uint8_t { Start, SawLess, Done };
  kit::Status emit(int count, Pending& p) {
    if (auto s = ensureDecodedSize(total_, count); !s) return fail(s.error());
    uint32_t v = 0;
    for (uint32_t d : group_) v = v * 85u + d;  // wraps modulo 2^32
    total_ += static_cast<size_t>(count);
    for (int k = 0; k < count; ++k) {
      if (auto s = p.Put(static_cast<uint8_t>(v >> (24 - 8 * k))); !s) return s;
    }
    return kit::Ok();
  }
  kit::Status byte(uint8_t c, Pending& p) {
    if (c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') return kit::Ok();
    if (c == '~') {
      ended_ = true;
      return kit::Ok();
    }
    if (c == 'z' && n_ == 0) {
      if (auto s = ensureDecodedSize(total_, 4); !s) return fail(s.error());
      total_ += 4;
      return p.Repeat(0, 4);
    }
    if (c < '!' || c > 'u') return fail(kit::Error(kit::Sprintf("ASCII85: invalid byte 0x%02x", c)));
    group_[static_cast<size_t>(n_++)] = c - 33u;
    if (n_ == 5) {
      n_ = 0;
      return emit(4, p);
    }
    return kit::Ok();
  }
  std::array<uint32_t, 5> group_{};
  int n_ = 0;
  size_t total_ = 0;
  Lead lead_ = Lead::Start;
  bool ended_ = false;
};

class RunLengthStep final : public StepBase {
 public:
  kit::Status Push(ByteView in, const DecodedPieces& out) override {
    Pending p(out);
    size_t i = 0;
    while (i < in.size() && !ended_) {
      if (state_ == State::Length) {
        const uint8_t len = in[i++];
        if (len == 128) {
          ended_ = true;
        } else if (len < 128) {
          // A literal too large for the limit fails as too large only once
          // it turns out whole; cut short, it is a truncated literal.
          left_ = size_t{len} + 1;
          over_ = !ensureDecodedSize(total_, static_cast<int64_t>(left_));
          if (!over_) total_ += left_;
          state_ = State::Literal;
        } else {
          left_ = 257u - len;
          state_ = State::Run;
        }
        continue;
      }
      if (state_ == State::Literal) {
        const size_t take = std::min(left_, in.size() - i);
        if (!over_) {
          if (auto s = p.Put(in.data() + i, take); !s) return s;
        }
        i += take;
        left_ -= take;
        if (left_ == 0) {
          if (over_) return fail(sizeError());
          state_ = State::Length;
        }
        continue;
      }
      // A run: its byte.
      if (auto s = ensureDecodedSize(total_, static_cast<int64_t>(left_)); !s) return fail(s.error());
      total_ += left_;
      if (auto s = p.Repeat(in[i++], left_); !s) return s;
      state_ = State::Length;
    }
    return p.Flush();
  }
  kit::Status Finish(const DecodedPieces&) override {
    if (state_ == State::Literal) return fail(kit::Error("RunLength: truncated literal"));
    if (state_ == State::Run) return fail(kit::Error("RunLength: truncated run"));
    return kit::Ok();
  }

 private:
  enum class State : uint8_t { Length, Literal, Run };
  static kit::Error sizeError() { return ensureDecodedSize(0, -1).error(); }
  State state_ = State::Length;
  size_t left_ = 0;
  size_t total_ = 0;
  bool over_ = false;
  bool ended_ = false;
};

// An LZW table entry is its prefix code and its last byte, so an entry costs
// a few bytes whatever the length of its string.
struct LZWEntry {
  int32_t prefix;  // -1 for the single bytes
  uint8_t last;
  uint8_t first;
  uint32_t length;
};

class LZWStep final : public StepBase {
 public:
  LZWStep() {
    table_.reserve(4096);
    reset();
  }
  kit::Status Push(ByteView in, const DecodedPieces& out) override {
    Pending p(out);
    for (uint8_t b : in) {
      if (ended_) break;
      bits_ = (bits_ << 8) | b;
      nbits_ += 8;
      while (nbits_ >= width_ && !ended_) {
        nbits_ -= width_;
        const auto code = static_cast<int32_t>((bits_ >> nbits_) & ((1u << width_) - 1));
        bits_ &= (uint64_t{1} << nbits_) - 1;
        if (auto s = step(code, p); !s) return s;
      }
    }
    return p.Flush();
  }
  // Bits too few for a code end the data.
  kit::Status Finish(const DecodedPieces&) override { return kit::Ok(); }

 private:
  void reset() {
    table_.clear();
    for (uint32_t b = 0; b < 256; ++b) table_.push_back({-1, static_cast<uint8_t>(b), static_cast<uint8_t>(b), 1});
    table_.push_back({-1, 0, 0, 0});  // clear
    table_.push_back({-1, 0, 0, 0});  // end
    width_ = 9;
    prev_ = -1;
  }
  kit::Status append(int32_t code, int extra, uint8_t extra_byte, Pending& p) {
    const LZWEntry& e = table_[static_cast<size_t>(code)];
    const int64_t len = int64_t{e.length} + extra;
    if (auto s = ensureDecodedSize(total_, len); !s) return fail(s.error());
    total_ += static_cast<size_t>(len);
    str_.resize(static_cast<size_t>(len));
    if (extra) str_[e.length] = extra_byte;
    size_t pos = e.length;
    for (int32_t c = code; c >= 0; c = table_[static_cast<size_t>(c)].prefix)
      str_[--pos] = table_[static_cast<size_t>(c)].last;
    return p.Put(str_.data(), str_.size());
  }
  kit::Status step(int32_t code, Pending& p) {
    if (code == 257) {
      ended_ = true;
      return kit::Ok();
    }
    if (code == 256) {
      reset();
      return kit::Ok();
    }
    const auto size = static_cast<int32_t>(table_.size());
    uint8_t first;
    if (code < size) {
      first = table_[static_cast<size_t>(code)].first;
      if (auto s = append(code, 0, 0, p); !s) return s;
    } else if (code == size && prev_ >= 0) {
      first = table_[static_cast<size_t>(prev_)].first;
      if (auto s = append(prev_, 1, first, p); !s) return s;
    } else {
      return fail(kit::Error("LZW: invalid code"));
    }
    if (failed_) return kit::Ok();
    if (prev_ < 0) {
      prev_ = code;
      return kit::Ok();
    }
    const LZWEntry& pe = table_[static_cast<size_t>(prev_)];
    table_.push_back({prev_, first, pe.first, pe.length + 1});
    prev_ = code;
    const size_t len = table_.size();
    if (len == 511 || len == 1023 || len == 2047) {
      ++width_;
    } else if (len == 4096) {
      reset();
    }
    return kit::Ok();
  }
  std::vector<LZWEntry> table_;
  Bytes str_;
  uint64_t bits_ = 0;
  int nbits_ = 0;
  int width_ = 9;
  int32_t prev_ = -1;
  size_t total_ = 0;
  bool ended_ = false;
};

// FlateDecode: a zlib stream, or, when that fails, the same input read again
// as raw DEFLATE (the caller feeds it again to a step made with raw).
class FlateStep final : public StepBase {
 public:
  explicit FlateStep(bool raw)
      : raw_(raw), z_(raw ? transforms::StreamInflater::Kind::Raw : transforms::StreamInflater::Kind::Zlib) {}
  kit::Status Push(ByteView in, const DecodedPieces& out) override {
    auto s = z_.Feed(in, out);
    if (!s) failed_ = true;
    return s;
  }
  kit::Status Finish(const DecodedPieces&) override {
    auto s = z_.Finish();
    if (!s) failed_ = true;
    return s;
  }
  bool ReadAsRaw() const override { return failed_ && !raw_; }

 private:
  bool raw_;
  transforms::StreamInflater z_;
};

// Image filters whose output would only be pixels pass their input on.
class PassStep final : public StepBase {
 public:
  kit::Status Push(ByteView in, const DecodedPieces& out) override {
    for (size_t i = 0; i < in.size(); i += Pending::kPiece) {
      if (auto s = out(in.subspan(i, std::min(Pending::kPiece, in.size() - i))); !s) return s;
    }
    return kit::Ok();
  }
  kit::Status Finish(const DecodedPieces&) override { return kit::Ok(); }
};

// A filter that is not decoded fails whatever its input.
class FailStep final : public StepBase {
 public:
  explicit FailStep(std::string message) : error_(std::move(message)) {}
  kit::Status Push(ByteView, const DecodedPieces&) override { return fail(error_); }
  kit::Status Finish(const DecodedPieces&) override { return fail(error_); }

 private:
  kit::Error error_;
};

// The predictor, row by row. Its input is first of all tested against the
// limit, so a geometry, a predictor or a row tag that fails only counts
// the input from then on and fails at the end unless the input is too long.
class PredictorStep final : public StepBase {
 public:
  PredictorStep(int64_t predictor, int64_t columns, int64_t colors, int64_t bpc) : predictor_(predictor) {
    if (columns <= 0 || colors <= 0) {
      late_ = kit::Error("predictor columns and colors must be positive");
      return;
    }
    if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) {
      late_ = kit::Error(kit::Sprintf("predictor bits per component %lld is invalid", static_cast<long long>(bpc)));
      return;
    }
    const int64_t row_bits = kit::SatMul(kit::SatMul(columns, colors), bpc);
    if (row_bits < 1 || row_bits > 536870912) {
      late_ = kit::Error("predictor dimensions exceed resource limits");
      return;
    }
    bpp_ = static_cast<size_t>((colors * bpc + 7) / 8);
    row_ = static_cast<size_t>((row_bits + 7) / 8);
    if (predictor != 2 && (predictor < 10 || predictor > 15)) {
      late_ = kit::Error(kit::Sprintf("predictor %lld not supported", static_cast<long long>(predictor)));
    }
  }
  kit::Status Push(ByteView in, const DecodedPieces& out) override {
    if (in.size() > static_cast<uint64_t>(kMaxDecodedBytes) - seen_) {
      return fail(kit::Error(kit::Sprintf("predictor input exceeds %d byte limit", static_cast<int>(kMaxDecodedBytes))));
    }
    seen_ += in.size();
    if (late_) return kit::Ok();
    return predictor_ == 2 ? tiff(in, out) : png(in, out);
  }
  kit::Status Finish(const DecodedPieces&) override {
    if (late_) return fail(*late_);
    return kit::Ok();  // a last PNG row cut short is dropped
  }

 private:
  // Each byte from bytes-per-pixel on within its row adds the byte that
  // many positions before it; cur_ holds the row's output so far.
  kit::Status tiff(ByteView in, const DecodedPieces& out) {
    Pending p(out);
    for (uint8_t b : in) {
      const size_t pos = cur_.size();
      const uint8_t v = pos >= bpp_ ? static_cast<uint8_t>(b + cur_[pos - bpp_]) : b;
      cur_.push_back(v);
      if (cur_.size() == row_) cur_.clear();
      if (auto s = p.Put(v); !s) return s;
    }
    return p.Flush();
  }
  // Rows of one tag byte and row_ bytes; prev_ is the row decoded before.
  kit::Status png(ByteView in, const DecodedPieces& out) {
    size_t i = 0;
    while (i < in.size()) {
      const size_t take = std::min(row_ + 1 - in_.size(), in.size() - i);
      in_.insert(in_.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                 in.begin() + static_cast<std::ptrdiff_t>(i + take));
      i += take;
      if (in_.size() < row_ + 1) break;
      const uint8_t tag = in_[0];
      if (tag > 4) {
        late_ = kit::Error(kit::Sprintf("PNG predictor: invalid filter type %d", tag));
        return kit::Ok();
      }
      cur_.resize(row_);
      const bool first = prev_.empty();
      for (size_t k = 0; k < row_; ++k) {
        const int a = k >= bpp_ ? cur_[k - bpp_] : 0;
        const int b = first ? 0 : prev_[k];
        const int c = (!first && k >= bpp_) ? prev_[k - bpp_] : 0;
        int add = 0;
        switch (tag) {
          case 0: break;
          case 1: add = a; break;
          case 2: add = b; break;
          case 3: add = (a + b) / 2; break;
          default: {
            const int pr = a + b - c;
            const int pa = std::abs(pr - a), pb = std::abs(pr - b), pc = std::abs(pr - c);
            add = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            break;
          }
        }
        cur_[k] = static_cast<uint8_t>(in_[k + 1] + add);
      }
      in_.clear();
      for (size_t k = 0; k < row_; k += Pending::kPiece) {
        if (auto s = out(ByteView(cur_).subspan(k, std::min(Pending::kPiece, row_ - k))); !s) return s;
      }
      prev_.swap(cur_);
    }
    return kit::Ok();
  }
  int64_t predictor_;
  size_t bpp_ = 1, row_ = 1;
  uint64_t seen_ = 0;
  std::optional<kit::Error> late_;
  Bytes in_, cur_, prev_;
};

// One step over one whole string.
Result<Bytes> runWhole(DecodeStep& step, ByteView data) {
  Bytes out;
  const DecodedPieces keep = [&out](ByteView piece) -> kit::Status {
    out.insert(out.end(), piece.begin(), piece.end());
    return kit::Ok();
  };
  if (auto s = step.Push(data, keep); !s) return kit::Fail(s.error());
  if (auto s = step.Finish(keep); !s) return kit::Fail(s.error());
  return out;
}

Result<Bytes> applyFlate(ByteView data) {
  // Data that does not inflate as zlib gets a second try as bare deflate. If both fail, the caller
  // sees the second error.
  if (auto z = transforms::InflateZlib(data)) return std::move(*z);
  return transforms::InflateRaw(data);
}

}  // namespace

namespace {
std::atomic<int64_t> g_budgetForTest{0};
}  // namespace

void SetDecodeBudgetForTest(int64_t bytes) { g_budgetForTest.store(bytes, std::memory_order_relaxed); }

DecodeBudget::DecodeBudget() {
  const int64_t test = g_budgetForTest.load(std::memory_order_relaxed);
  left_ = limit_ = test > 0 ? test : kMaxDecodedPerParse;
}

kit::Error DecodeBudget::spent() const {
  return kit::Error(kit::Sprintf("decoded streams exceed %d MiB in one file", static_cast<int>(limit_ >> 20)));
}

kit::Status DecodeBudget::Check() const {
  if (auto e = analysis::Context::Background().Err(); !e) return e;
  if (left_ <= 0) return std::unexpected(spent());
  return kit::Ok();
}

kit::Status DecodeBudget::Take(size_t n) {
  if (n > static_cast<uint64_t>(std::max<int64_t>(left_, 0))) {
    left_ = 0;
    return std::unexpected(spent());
  }
  left_ -= static_cast<int64_t>(n);
  return kit::Ok();
}

Result<Bytes> DecodeASCIIHex(ByteView data) {
  ASCIIHexStep step;
  return runWhole(step, data);
}

Result<Bytes> DecodeASCII85(ByteView data) {
  ASCII85Step step;
  return runWhole(step, data);
}

Result<Bytes> DecodeRunLength(ByteView data) {
  RunLengthStep step;
  return runWhole(step, data);
}

Result<Bytes> DecodeLZW(ByteView data) {
  LZWStep step;
  return runWhole(step, data);
}

std::unique_ptr<DecodeStep> MakeFilterStep(std::string_view name, bool rawFlate) {
  if (name == "FlateDecode" || name == "Fl") return std::make_unique<FlateStep>(rawFlate);
  if (name == "ASCIIHexDecode" || name == "AHx") return std::make_unique<ASCIIHexStep>();
  if (name == "ASCII85Decode" || name == "A85") return std::make_unique<ASCII85Step>();
  if (name == "RunLengthDecode" || name == "RL") return std::make_unique<RunLengthStep>();
  if (name == "LZWDecode" || name == "LZW") return std::make_unique<LZWStep>();
  if (name == "DCTDecode" || name == "DCT" || name == "JPXDecode") return std::make_unique<PassStep>();
  if (name == "CCITTFaxDecode" || name == "CCF")
    return std::make_unique<FailStep>("CCITTFaxDecode not supported (returns raw bytes)");
  if (name == "JBIG2Decode") return std::make_unique<FailStep>("JBIG2Decode not supported");
  if (name == "Crypt") return std::make_unique<FailStep>("Crypt filter not supported");
  return std::make_unique<FailStep>("unknown filter " + kit::Quote(name));
}

std::unique_ptr<DecodeStep> MakePredictorStep(int64_t predictor, int64_t columns, int64_t colors,
                                              int64_t bits_per_component) {
  return std::make_unique<PredictorStep>(predictor, columns, colors, bits_per_component);
}

Result<Bytes> ApplyFilter(std::string_view name, ByteView data) {
  if (name == "FlateDecode" || name == "Fl") return applyFlate(data);
  return runWhole(*MakeFilterStep(name), data);
}

Result<Bytes> ApplyPredictor(ByteView data, int64_t predictor, int64_t columns, int64_t colors,
                             int64_t bits_per_component) {
  if (predictor < 2) return Bytes(data.begin(), data.end());
  PredictorStep step(predictor, columns, colors, bits_per_component);
  return runWhole(step, data);
}

namespace {

std::atomic<size_t> g_pieceForTest{0};

// One pass of a chain over the stream's bytes. Each step's output goes on
// to the next while what the chain has made so far (the stream's bytes and
// every step's output up to that step) leaves the step after it something
// of the budget; the last step's goes to the sink while it fits. Past that
// point the step after is moot: the step, or one before it, fails. A step
// that fails stops handing anything on, and the steps before it go on to
// their end, since one of them may still fail first.
class ChainRun {
 public:
  ChainRun(const DecodeChainSpec& chain, const std::vector<bool>& raw, DecodedSink& sink, int64_t left)
      : sink_(sink), left_(left) {
    for (size_t i = 0; i < chain.filters.size(); ++i) steps_.push_back(MakeFilterStep(chain.filters[i], raw[i]));
    if (chain.predictor > 1) {
      steps_.push_back(MakePredictorStep(chain.predictor, chain.columns, chain.colors, chain.bitsPerComponent));
    }
    const size_t n = steps_.size();
    made_.assign(n + 1, 0);
    own_.resize(n + 1);
    stopped_.assign(n + 1, false);
    for (size_t k = 1; k <= n; ++k) {
      emit_.push_back([this, k](ByteView piece) { return forward(k, piece); });
    }
  }

  // Feeds the stream's bytes and finishes every step that matters.
  kit::Status Run(ByteView raw, size_t piece) {
    made_[0] = raw.size();
    for (size_t i = 0; i < raw.size(); i += piece) {
      if (auto s = forward(0, raw.subspan(i, std::min(piece, raw.size() - i))); !s) return s;
      if (moot(1)) break;
    }
    for (size_t k = 1; k <= steps_.size(); ++k) {
      if (stopped_[k] || moot(k)) continue;
      auto s = steps_[k - 1]->Finish(emit_[k - 1]);
      if (aborted_) return std::unexpected(*aborted_);
      if (!s) stop(k, s.error());
    }
    return kit::Ok();
  }

  // The first failure in the order of the whole-string chain; the step to
  // read again as raw DEFLATE when that failure is a zlib stream's.
  struct Outcome {
    std::optional<ChainFailure> failure;
    bool spent = false;                // the failure is the budget's
    std::optional<size_t> readAsRaw;  // the filter to read again as raw DEFLATE
  };
  Outcome Judge(const kit::Error& spent) const {
    const auto L = static_cast<uint64_t>(std::max<int64_t>(left_, 0));
    for (size_t k = 1; k <= steps_.size(); ++k) {
      const auto step = static_cast<int64_t>(k - 1);
      if (upTo(k - 1) >= L) return {ChainFailure{step, spent}, true, std::nullopt};
      if (own_[k]) {
        std::optional<size_t> again;
        if (steps_[k - 1]->ReadAsRaw()) again = k - 1;
        return {ChainFailure{step, *own_[k]}, false, again};
      }
      if (upTo(k) > L) return {ChainFailure{step, spent}, true, std::nullopt};
    }
    return {};
  }

  // Every byte this pass made.
  uint64_t Work() const { return upTo(steps_.size()); }

 private:
  uint64_t upTo(size_t k) const {
    uint64_t sum = 0;
    for (size_t i = 0; i <= k; ++i) sum += made_[i];
    return sum;
  }
  // True when what reaches step k cannot matter: a step before it failed,
  // or the budget leaves step k nothing (k == steps: the sink, when what
  // was made does not fit).
  bool moot(size_t k) const {
    const auto L = static_cast<uint64_t>(std::max<int64_t>(left_, 0));
    uint64_t sum = 0;
    for (size_t j = 0; j < k; ++j) {
      sum += made_[j];
      if (j > 0 && stopped_[j]) return true;
      if (j + 1 < made_.size() ? sum >= L : sum > L) return true;
    }
    return false;
  }
  void stop(size_t k, kit::Error e) {
    stopped_[k] = true;
    own_[k] = std::move(e);
  }
  // Output of step k (0: the stream's bytes) on its way to step k + 1.
  kit::Status forward(size_t k, ByteView piece) {
    if (k > 0) made_[k] += piece.size();
    if (aborted_) return std::unexpected(*aborted_);
    if (auto e = analysis::Context::Background().Err(); !e) {
      aborted_ = e.error();
      return e;
    }
    const size_t next = k + 1;
    if (moot(next) || (next <= steps_.size() && stopped_[next])) return kit::Ok();
    if (next > steps_.size()) {
      sink_.Push(piece);
      return kit::Ok();
    }
    auto s = steps_[k]->Push(piece, emit_[k]);
    if (aborted_) return std::unexpected(*aborted_);
    if (!s) stop(next, s.error());
    return kit::Ok();
  }

  DecodedSink& sink_;
  int64_t left_;
  std::vector<std::unique_ptr<DecodeStep>> steps_;
  std::vector<DecodedPieces> emit_;
  std::vector<uint64_t> made_;
  std::vector<std::optional<kit::Error>> own_;
  std::vector<bool> stopped_;
  std::optional<kit::Error> aborted_;
};

}  // namespace

void SetDecodePieceForTest(size_t bytes) { g_pieceForTest.store(bytes, std::memory_order_relaxed); }

std::expected<void, ChainFailure> DecodeChain(ByteView raw, const DecodeChainSpec& chain, DecodedSink& sink,
                                              DecodeBudget& budget) {
  const size_t test = g_pieceForTest.load(std::memory_order_relaxed);
  const size_t piece = test > 0 ? test : Pending::kPiece;
  auto failed = [&](ChainFailure f, bool spent) -> std::expected<void, ChainFailure> {
    if (spent) budget.Exhaust();
    sink.Reset();
    return std::unexpected(std::move(f));
  };
  // Each FlateDecode filter whose zlib stream fails is read again as raw
  // DEFLATE, from the stream's first byte: at most once per filter. Every
  // pass is judged by the budget the stream started with, so that its
  // answer is that of the whole-string chain, and all their work is
  // charged; a pass starts again only while that work leaves the budget
  // something.
  const int64_t left = budget.Left();
  if (auto e = analysis::Context::Background().Err(); !e) return failed({ChainFailure::kBeforeSteps, e.error()}, false);
  if (left <= 0 || raw.size() > static_cast<uint64_t>(left)) {
    return failed({ChainFailure::kBeforeSteps, budget.SpentError()}, true);
  }
  std::vector<bool> raw_flate(chain.filters.size(), false);
  uint64_t work = 0;
  for (;;) {
    ChainRun run(chain, raw_flate, sink, left);
    auto ran = run.Run(raw, piece);
    work += run.Work();
    budget.Charge(static_cast<int64_t>(std::min<uint64_t>(run.Work(), INT64_MAX)));
    if (!ran) return failed({static_cast<int64_t>(chain.filters.size()), ran.error()}, false);
    auto outcome = run.Judge(budget.SpentError());
    if (!outcome.failure) return {};
    if (outcome.readAsRaw && work < static_cast<uint64_t>(left)) {
      raw_flate[*outcome.readAsRaw] = true;
      sink.Reset();
      continue;
    }
    if (outcome.readAsRaw) return failed({ChainFailure::kBeforeSteps, budget.SpentError()}, true);
    return failed(std::move(*outcome.failure), outcome.spent);
  }
}

}  // namespace quillmora::pdf
