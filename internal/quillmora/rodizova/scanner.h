// The signature scanner: built once from the catalogue (and any extra rows),
// then asked to scan byte buffers. A scan finds candidate positions (the
// multi-pattern matcher for ordinary signatures, one comparison at a fixed
// position for short ones), lets each candidate's parser accept or reject
// it, and resolves the accepted results: sorted by offset, results inside
// stronger ones dropped, missing sizes filled in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/match.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

// Identifiers drawn from the platform's secure random source in batches.
class UUIDSource {
 public:
  // `expected`: how many identifiers the first batch should cover.
  explicit UUIDSource(size_t expected = 16) : batch_(expected == 0 ? 1 : expected) {}
  std::string Next();

 private:
  size_t batch_;
  kit::Bytes buf_;
  size_t pos_ = 0;
};

class Scanner;

// The most accepted candidates one scan holds before it resolves them:
// 524,288, one for every 66 bytes of a full window of 33 MiB. A candidate
// is held as 32 bytes (offset, size, the position its parser was called at,
// row and confidence; its description is made again only if it is
// reported), so a window's candidates take at most 16 MiB, half the window
// itself, and resolving them in place needs nothing more. Real files hold
// far fewer hits than that (firmware images a few thousand); only a buffer
// packed with planted magics reaches it, and the first results of such a
// buffer, those a capped report shows, are the same as without the cap.
inline constexpr size_t kMaxCandidatesInFlight = size_t{1} << 19;

// One scan of one buffer: its results after resolution, sorted by offset,
// each held compactly until it is asked for in full. Keeps a view of the
// buffer, which must outlive it.
class BufferScan {
 public:
  BufferScan(BufferScan&&) noexcept;
  BufferScan& operator=(BufferScan&&) noexcept;
  ~BufferScan();

  size_t size() const { return candidates_.size(); }
  // More candidates were accepted than one scan holds: the scan stopped
  // there, the rest of the buffer was not looked at, and the results are
  // those resolved from the candidates held.
  bool truncated() const { return truncated_; }
  // The caller's stop test answered true: the scan ended there and holds
  // no results.
  bool stopped() const { return stopped_; }

  int64_t Offset(size_t i) const { return candidates_[i].offset; }
  int64_t Size(size_t i) const { return candidates_[i].size; }
  uint8_t Confidence(size_t i) const;
  const std::string& Name(size_t i) const;

  // Result i in full: its parser is asked again for the description (a
  // parser answers the same for the same buffer and position), and it gets
  // a fresh identifier.
  SignatureResult Result(size_t i);

  // The most candidates the scan held at once (for tests of its memory).
  size_t PeakCandidates() const { return peak_; }

 private:
  friend class Scanner;
  BufferScan(const Scanner& scanner, kit::ByteView data);

  // What resolution needs of an accepted candidate, and what its result is
  // made again from: the position its parser was called at and its row.
  // `packed`: the row's index in its list (low 23 bits), bit 23 set for a
  // short row, the confidence in the top byte.
  struct Candidate {
    int64_t offset;
    int64_t size;
    int64_t at;
    uint32_t packed;
    uint32_t seq;  // scan order, for ties of offset
  };
  const Signature& SignatureOf(const Candidate& c) const;

  const Scanner* scanner_;
  kit::ByteView data_;
  std::unique_ptr<ScanContext> ctx_;
  std::vector<Candidate> candidates_;
  bool truncated_ = false;
  bool stopped_ = false;
  size_t peak_ = 0;
  std::unique_ptr<UUIDSource> ids_;
};

class Scanner {
 public:
  Scanner() = default;
  Scanner(Scanner&&) = default;
  Scanner& operator=(Scanner&&) = default;

  // The accepted results of one buffer, sorted by offset; offsets are
  // positions in `data`. Never fails; the scanner is not changed, so
  // several tasks may scan with one scanner at once. A buffer with more
  // than kMaxCandidatesInFlight accepted candidates gives the results of
  // those (ScanBuffer says when).
  std::vector<SignatureResult> Scan(kit::ByteView data) const;

  // Asked now and then during a scan (every kStopEvery parser calls and
  // every kStopEveryBytes of the buffer); true ends the scan.
  using StopTest = std::function<bool()>;
  static constexpr int64_t kStopEvery = 4096;
  static constexpr int64_t kStopEveryBytes = int64_t{1} << 20;

  // The same scan, its results held compactly and made in full only when
  // asked for: a caller that reports the first few of many results pays
  // for the descriptions and identifiers of those alone. `max_in_flight`:
  // the most accepted candidates held (at least 1); `stop`: the caller's
  // cancellation test, none when empty.
  BufferScan ScanBuffer(kit::ByteView data, size_t max_in_flight = kMaxCandidatesInFlight,
                        const StopTest& stop = {}) const;

  int64_t PatternCount() const { return patternCount_; }
  int64_t SignatureCount() const { return signatureCount_; }

 private:
  friend kit::Result<Scanner> NewWithOptions(ScanOptions options);
  friend class BufferScan;

  int64_t signatureCount_ = 0;
  int64_t patternCount_ = 0;
  std::vector<Signature> shortSignatures_;
  std::vector<kit::Bytes> patterns_;
  // The signature that owns each pattern, as an index into matched_.
  std::vector<uint32_t> patternSigTable_;
  std::vector<Signature> matched_;
  std::unique_ptr<ahoCorasick> ac_;
};

// A scanner over the whole catalogue, short signatures at their fixed
// positions, no extra rows.
Scanner New();
// A scanner from the catalogue and the options' extra rows, filtered by
// name. The error is always absent.
kit::Result<Scanner> NewWithOptions(ScanOptions options);

// The catalogue's names, in catalogue order.
std::vector<std::string> ListSignatures();

// Whether a signature passes the name filters (names compared under Unicode
// simple case folding): a non-empty include list alone decides; otherwise a
// non-empty exclude list drops the names it holds.
bool includeSig(const Signature& sig, const std::vector<std::string>& include,
                const std::vector<std::string>& exclude);

// Resolution of the results of one buffer of `length` bytes: drop results
// of negative size, sort by offset (ties keep scan order), keep the
// stronger of two results at one offset,
// drop results that start inside a kept one of confidence 128 or more or
// that do not fit the buffer, and give results without a size the distance
// to the next kept result of confidence 128 or more (or to the end).
std::vector<SignatureResult> postProcess(int64_t length, std::vector<SignatureResult> results);

// A fresh random version-4 identifier, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string newUUID();

}  // namespace quillmora::rodizova
