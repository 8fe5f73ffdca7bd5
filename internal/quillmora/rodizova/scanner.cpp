#include "quillmora/rodizova/scanner.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <random>

#include "quillmora/kit/text.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/magic.h"
#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

__extension__ typedef __int128 i128;

// Offset + Size of a result, clamped to the signed 64-bit range: an extent
// that overflows lies beyond every buffer.
int64_t ExtentEnd(int64_t offset, int64_t size) { return kit::SatAdd(offset, size); }

bool bytesEqual(kit::ByteView a, kit::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void autoPopulate(SignatureResult& r, const Signature& sig) {
  r.Name = sig.Name;
  r.AlwaysDisplay = sig.AlwaysDisplay;
}

// Fills `out` from the secure random source; falls back to the kernel's
// source, and only if both fail to the standard library's device.
void SecureRandom(uint8_t* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min<size_t>(n - done, 1 << 20);
    if (RAND_bytes(out + done, static_cast<int>(chunk)) == 1) {
      done += chunk;
      continue;
    }
    ssize_t got = getrandom(out + done, chunk, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    std::random_device dev;
    for (; done < n; ++done) out[done] = static_cast<uint8_t>(dev());
  }
}

std::string FormatUUID(uint8_t b[16]) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

}  // namespace

std::string UUIDSource::Next() {
  if (pos_ + 16 > buf_.size()) {
    buf_.resize(16 * batch_);
    SecureRandom(buf_.data(), buf_.size());
    pos_ = 0;
    batch_ = std::min<size_t>(batch_ * 2, 4096);
  }
  uint8_t b[16];
  std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(pos_), 16, b);
  pos_ += 16;
  return FormatUUID(b);
}

std::string newUUID() {
  uint8_t b[16];
  SecureRandom(b, sizeof b);
  return FormatUUID(b);
}

bool includeSig(const Signature& sig, const std::vector<std::string>& include,
                const std::vector<std::string>& exclude) {
  auto listed = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return kit::EqualFold(n, sig.Name); });
  };
  if (!include.empty()) return listed(include);
  if (!exclude.empty()) return !listed(exclude);
  return true;
}

kit::Result<Scanner> NewWithOptions(ScanOptions options) {
  Scanner s;
  std::vector<Signature> all = AllSignatures();
  for (Signature& extra : options.ExtraSignatures) all.push_back(std::move(extra));
  for (Signature& sig : all) {
    if (!includeSig(sig, options.Include, options.Exclude)) continue;
    s.signatureCount_ += 1;
    s.patternCount_ += static_cast<int64_t>(sig.Magic.size());
    if (sig.Short && !options.ShortAnywhere) {
      if (!sig.Magic.empty()) s.shortSignatures_.push_back(std::move(sig));
      continue;
    }
    const uint32_t owner = static_cast<uint32_t>(s.matched_.size());
    for (const kit::Bytes& m : sig.Magic) {
      s.patternSigTable_.push_back(owner);
      s.patterns_.push_back(m);
    }
    s.matched_.push_back(std::move(sig));
  }
  if (!s.patterns_.empty()) s.ac_ = std::make_unique<ahoCorasick>(s.patterns_);
  return s;
}

Scanner New() { return std::move(*NewWithOptions(ScanOptions{})); }

std::vector<std::string> ListSignatures() {
  // Straight from the rows: nothing is decoded for a list of names.
  std::vector<std::string> names;
  for (const SignatureRow* row : CatalogueRows()) names.emplace_back(row->name);
  return names;
}

// ---- Resolution ----
//
// One algorithm over the full results (postProcess) and the compact
// candidates of a scan: both have Offset, Size and Confidence, reached
// through these accessors.

namespace {

struct FullAccess {
  static int64_t& Offset(SignatureResult& r) { return r.Offset; }
  static int64_t& Size(SignatureResult& r) { return r.Size; }
  static uint8_t Confidence(const SignatureResult& r) { return r.Confidence; }
};

// Resolution in place, of results already sorted by offset (ties in scan
// order) and without negative sizes: keep the stronger of two results at
// one offset, drop results that start inside a kept one of confidence 128
// or more or that do not fit the buffer, and give results without a size
// the distance to the next kept result of confidence 128 or more (or to
// the end).
template <class A, class R>
void ResolveSorted(int64_t length, std::vector<R>& results) {
  size_t kept = 0;
  int64_t reach = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    R& r = results[i];
    if (kept > 0 && A::Offset(r) == A::Offset(results[kept - 1])) {
      // The stronger of two results at one offset stays, in place.
      if (A::Confidence(results[kept - 1]) < A::Confidence(r)) {
        if (A::Confidence(r) >= ConfidenceMedium) reach = ExtentEnd(A::Offset(r), A::Size(r));
        if (kept - 1 != i) results[kept - 1] = std::move(r);
      }
      continue;
    }
    const int64_t off = A::Offset(r);
    const int64_t size = A::Size(r);
    const i128 end = static_cast<i128>(off) + static_cast<i128>(size);
    if (reach > off || static_cast<i128>(size) > static_cast<i128>(length) - off || end < 0) continue;
    if (A::Confidence(r) >= ConfidenceMedium) reach = static_cast<int64_t>(end);
    if (kept != i) results[kept] = std::move(r);
    ++kept;
  }
  results.resize(kept);
  // Sizes for results without one: up to the next kept result of
  // confidence 128 or more, or the end of the buffer.
  int64_t limit = length;
  for (size_t i = results.size(); i-- > 0;) {
    R& r = results[i];
    if (A::Size(r) == 0) A::Size(r) = kit::SatSub(limit, A::Offset(r));
    if (A::Confidence(r) >= ConfidenceMedium) limit = A::Offset(r);
  }
}

constexpr uint32_t kShortBit = uint32_t{1} << 23;
constexpr uint32_t kRowMask = kShortBit - 1;

}  // namespace

std::vector<SignatureResult> postProcess(int64_t length, std::vector<SignatureResult> results) {
  // A negative length describes no object; without this a result at a
  // valid offset with a negative size would pass every test below.
  std::erase_if(results, [](const SignatureResult& r) { return r.Size < 0; });
  if (results.empty()) return results;
  std::stable_sort(results.begin(), results.end(),
                   [](const SignatureResult& a, const SignatureResult& b) { return a.Offset < b.Offset; });
  ResolveSorted<FullAccess>(length, results);
  return results;
}

// ---- The scan ----

BufferScan::BufferScan(const Scanner& scanner, kit::ByteView data)
    : scanner_(&scanner), data_(data), ctx_(std::make_unique<ScanContext>(data)) {}
BufferScan::BufferScan(BufferScan&&) noexcept = default;
BufferScan& BufferScan::operator=(BufferScan&&) noexcept = default;
BufferScan::~BufferScan() = default;

const Signature& BufferScan::SignatureOf(const Candidate& c) const {
  const uint32_t row = c.packed & kRowMask;
  return (c.packed & kShortBit) != 0 ? scanner_->shortSignatures_[row] : scanner_->matched_[row];
}

uint8_t BufferScan::Confidence(size_t i) const { return static_cast<uint8_t>(candidates_[i].packed >> 24); }

const std::string& BufferScan::Name(size_t i) const { return SignatureOf(candidates_[i]).Name; }

SignatureResult BufferScan::Result(size_t i) {
  const Candidate& c = candidates_[i];
  const Signature& sig = SignatureOf(c);
  ctx_->SetDescribing(true);
  ParseOutcome again = sig.Parser(data_, c.at, *ctx_);
  ctx_->SetDescribing(false);
  SignatureResult r;
  if (again) r = std::move(*again);
  // A description built by concatenation may hold twice its length; a
  // report keeps thousands of them.
  r.Description.shrink_to_fit();
  // Offset, size (filled in by resolution) and confidence as resolved.
  r.Offset = c.offset;
  r.Size = c.size;
  r.Confidence = Confidence(i);
  autoPopulate(r, sig);
  // Identifiers in batches that grow as results are asked for: a report
  // may ask for a few of many.
  if (!ids_) ids_ = std::make_unique<UUIDSource>(std::min<size_t>(size(), 256));
  r.ID = ids_->Next();
  return r;
}

BufferScan Scanner::ScanBuffer(kit::ByteView data, size_t max_in_flight, const StopTest& stop) const {
  const int64_t length = static_cast<int64_t>(data.size());
  if (max_in_flight == 0) max_in_flight = 1;
  BufferScan scan(*this, data);
  ScanContext& ctx = *scan.ctx_;
  std::vector<BufferScan::Candidate>& held = scan.candidates_;
  // Keeps an accepted candidate; false once the scan holds as many as it
  // may (the candidate is not kept and the scan ends).
  auto keep = [&](const ParseOutcome& r, int64_t at, uint32_t row) {
    if (held.size() >= max_in_flight) {
      scan.truncated_ = true;
      return false;
    }
    held.push_back({r->Offset, r->Size, at, row | (static_cast<uint32_t>(r->Confidence) << 24),
                    static_cast<uint32_t>(held.size())});
    return true;
  };
  // No candidate that starts before the skip point is validated.
  int64_t skip = 0;

  // Short signatures: their magics only at their fixed position.
  for (size_t i = 0; i < shortSignatures_.size() && !scan.truncated_; ++i) {
    const Signature& sig = shortSignatures_[i];
    for (const kit::Bytes& magic : sig.Magic) {
      const int64_t at = sig.MagicOffset;
      if (at < 0 || static_cast<i128>(at) + static_cast<i128>(magic.size()) > length) continue;
      if (!bytesEqual(data.subspan(static_cast<size_t>(at), magic.size()), magic)) continue;
      ParseOutcome r = sig.Parser(data, at, ctx);
      // A negative length describes no object: such a result counts as a
      // rejection, before it can move the skip point back.
      if (!r || r->Size < 0) continue;
      if (!keep(r, at, static_cast<uint32_t>(i) | kShortBit)) break;
      // A strong short result moves the skip point to its end, wherever
      // that is (a later one may move it back).
      if (r->Confidence >= ConfidenceHigh) skip = ExtentEnd(r->Offset, r->Size);
      break;
    }
  }

  if (ac_ && skip < length && !scan.truncated_) {
    MatchStream stream(*ac_, data, std::max<int64_t>(skip, 0));
    ahoMatch m;
    int64_t calls = 0;
    int64_t next_test_at = kStopEveryBytes;
    while (stream.Next(&m)) {
      if (stop && (m.Start >= next_test_at || ++calls % kStopEvery == 0)) {
        next_test_at = kit::SatAdd(m.Start, kStopEveryBytes);
        if (stop()) {
          scan.stopped_ = true;
          held.clear();
          return scan;
        }
      }
      if (m.Start < skip) continue;
      const uint32_t row = patternSigTable_[m.PatternIndex];
      ParseOutcome r = matched_[row].Parser(data, m.Start, ctx);
      if (!r || r->Size < 0) continue;
      if (static_cast<i128>(r->Offset) + static_cast<i128>(r->Size) > length) continue;
      if (!keep(r, m.Start, row)) break;
      if (r->Confidence >= ConfidenceMedium && r->Size > 0) skip = r->Offset + r->Size;
    }
  }
  scan.peak_ = held.size();

  // Sorted by offset, ties in scan order, then resolved in place.
  std::sort(held.begin(), held.end(), [](const BufferScan::Candidate& a, const BufferScan::Candidate& b) {
    return a.offset != b.offset ? a.offset < b.offset : a.seq < b.seq;
  });
  struct CompactAccess {
    static int64_t& Offset(BufferScan::Candidate& c) { return c.offset; }
    static int64_t& Size(BufferScan::Candidate& c) { return c.size; }
    static uint8_t Confidence(const BufferScan::Candidate& c) { return static_cast<uint8_t>(c.packed >> 24); }
  };
  ResolveSorted<CompactAccess>(length, held);
  return scan;
}

std::vector<SignatureResult> Scanner::Scan(kit::ByteView data) const {
  BufferScan scan = ScanBuffer(data);
  std::vector<SignatureResult> results;
  results.reserve(scan.size());
  for (size_t i = 0; i < scan.size(); ++i) results.push_back(scan.Result(i));
  return results;
}

}  // namespace quillmora::rodizova
