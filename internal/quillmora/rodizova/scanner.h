// The signature scanner: built once from the catalogue (and any extra rows),
// then asked to scan byte buffers. A scan finds candidate positions (the
// multi-pattern matcher for ordinary signatures, one comparison at a fixed
// position for short ones), lets each candidate's parser accept or reject
// it, and resolves the accepted results: sorted by offset, results inside
// stronger ones dropped, missing sizes filled in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/rodizova/match.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

class Scanner {
 public:
  Scanner() = default;
  Scanner(Scanner&&) = default;
  Scanner& operator=(Scanner&&) = default;

  // The accepted results of one buffer, sorted by offset; offsets are
  // positions in `data`. Never fails; the scanner is not changed, so
  // several tasks may scan with one scanner at once.
  std::vector<SignatureResult> Scan(kit::ByteView data) const;

  int64_t PatternCount() const { return patternCount_; }
  int64_t SignatureCount() const { return signatureCount_; }

 private:
  friend kit::Result<Scanner> NewWithOptions(ScanOptions options);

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

}  // namespace quillmora::rodizova
