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

std::vector<SignatureResult> Scanner::Scan(kit::ByteView data) const {
  const int64_t length = static_cast<int64_t>(data.size());
  ScanContext ctx(data);
  std::vector<SignatureResult> results;
  // No candidate that starts before the skip point is validated.
  int64_t skip = 0;

  // Short signatures: their magics only at their fixed position.
  for (const Signature& sig : shortSignatures_) {
    for (const kit::Bytes& magic : sig.Magic) {
      const int64_t at = sig.MagicOffset;
      if (at < 0 || static_cast<i128>(at) + static_cast<i128>(magic.size()) > length) continue;
      if (!bytesEqual(data.subspan(static_cast<size_t>(at), magic.size()), magic)) continue;
      ParseOutcome r = sig.Parser(data, at, ctx);
      // A negative length describes no object: such a result counts as a
      // rejection, before it can move the skip point back.
      if (!r || r->Size < 0) continue;
      autoPopulate(*r, sig);
      // A strong short result moves the skip point to its end, wherever
      // that is (a later one may move it back).
      if (r->Confidence >= ConfidenceHigh) skip = ExtentEnd(r->Offset, r->Size);
      results.push_back(std::move(*r));
      break;
    }
  }

  if (ac_ && skip < length) {
    MatchStream stream(*ac_, data, std::max<int64_t>(skip, 0));
    ahoMatch m;
    while (stream.Next(&m)) {
      if (m.Start < skip) continue;
      const Signature& sig = matched_[patternSigTable_[m.PatternIndex]];
      ParseOutcome r = sig.Parser(data, m.Start, ctx);
      if (!r || r->Size < 0) continue;
      if (static_cast<i128>(r->Offset) + static_cast<i128>(r->Size) > length) continue;
      autoPopulate(*r, sig);
      if (r->Confidence >= ConfidenceMedium && r->Size > 0) skip = r->Offset + r->Size;
      results.push_back(std::move(*r));
    }
  }

  results = postProcess(length, std::move(results));
  // Identifiers only for the results that survived.
  UUIDSource ids(results.size());
  for (SignatureResult& r : results) r.ID = ids.Next();
  return results;
}

std::vector<SignatureResult> postProcess(int64_t length, std::vector<SignatureResult> results) {
  // A negative length describes no object; without this a result at a
  // valid offset with a negative size would pass every test below.
  std::erase_if(results, [](const SignatureResult& r) { return r.Size < 0; });
  if (results.empty()) return results;
  std::stable_sort(results.begin(), results.end(),
                   [](const SignatureResult& a, const SignatureResult& b) { return a.Offset < b.Offset; });
  std::vector<SignatureResult> kept;
  kept.reserve(results.size());
  int64_t reach = 0;
  for (SignatureResult& r : results) {
    if (!kept.empty() && r.Offset == kept.back().Offset) {
      // The stronger of two results at one offset stays, in place.
      if (kept.back().Confidence < r.Confidence) {
        if (r.Confidence >= ConfidenceMedium) reach = ExtentEnd(r.Offset, r.Size);
        kept.back() = std::move(r);
      }
      continue;
    }
    const i128 end = static_cast<i128>(r.Offset) + static_cast<i128>(r.Size);
    if (reach > r.Offset || static_cast<i128>(r.Size) > static_cast<i128>(length) - r.Offset || end < 0) {
      continue;
    }
    if (r.Confidence >= ConfidenceMedium) reach = static_cast<int64_t>(end);
    kept.push_back(std::move(r));
  }
  // Sizes for results without one: up to the next kept result of
  // confidence 128 or more, or the end of the buffer.
  int64_t limit = length;
  for (size_t i = kept.size(); i-- > 0;) {
    SignatureResult& r = kept[i];
    if (r.Size == 0) r.Size = kit::SatSub(limit, r.Offset);
    if (r.Confidence >= ConfidenceMedium) limit = r.Offset;
  }
  return kept;
}

}  // namespace quillmora::rodizova
