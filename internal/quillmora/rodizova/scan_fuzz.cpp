// Fuzzes the scan of one buffer with synthetic signatures whose parsers take
// hostile offsets, sizes and confidences from the data, search for end
// markers and walk record chains through the scan context: walks of 24
// kinds, walks whose steps run walks of their own, walks of one kind under
// several keys and walks with history, and the largest values over runs of
// array slots. Checks the
// context against plain searches, walks and CRCs, and the results against
// the resolution's promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/scanner.h"
#include "quillmora/testkit/fuzzing.h"

namespace {

using namespace quillmora;
using namespace quillmora::rodizova;

using quillmora::testkit::Check;

constexpr Layout kHeader{Field("confidence", "u8"), Field("size", "u64"), Field("shift", "u16"),
                         Field("tag", "u24")};
constexpr uint8_t kConfidences[] = {0, 127, 128, 250, 251};

ParseOutcome HostileHeader(kit::ByteView data, int64_t offset, ScanContext&) {
  auto h = ParseAt<kHeader>(data, kit::SatAdd(offset, 2), (offset & 1) ? Endian::Big : Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("hostile"));
  if (h->get<"tag">() % 7 == 0) return std::unexpected(Reject("hostile: tag %d", h->get<"tag">()));
  SignatureResult r;
  r.Offset = kit::SatSub(offset, h->get<"shift">() % 600);
  r.Size = h->get<"size">();
  r.Confidence = kConfidences[static_cast<uint64_t>(h->get<"confidence">()) % 5];
  r.Description = "hostile";
  return r;
}

ParseOutcome EndMarker(kit::ByteView data, int64_t offset, ScanContext& ctx) {
  static const uint8_t kEnd[] = {'E', 'N', 'D', '!'};
  const int64_t at = ctx.NextOccurrence(kEnd, offset);
  const void* plain = offset < static_cast<int64_t>(data.size())
                          ? memmem(data.data() + offset, data.size() - static_cast<size_t>(offset), kEnd, 4)
                          : nullptr;
  Check(at == (plain ? static_cast<const uint8_t*>(plain) - data.data() : -1), "memoised search");
  const int64_t nul = ctx.NextNul(offset);
  const void* plain_nul = offset < static_cast<int64_t>(data.size())
                              ? std::memchr(data.data() + offset, 0, data.size() - static_cast<size_t>(offset))
                              : nullptr;
  Check(nul == (plain_nul ? static_cast<const uint8_t*>(plain_nul) - data.data() : -1), "memoised NUL");
  if (at < 0) return std::unexpected(Reject("end: no marker"));
  // The CRC of the span, as a 7-zip start header asks it of its next header.
  const kit::ByteView span = data.subspan(static_cast<size_t>(offset), static_cast<size_t>(at - offset + 4));
  Check(ctx.RangeCRC32(offset, at - offset + 4) == CRC32(span), "remembered range CRC");
  SignatureResult r;
  r.Offset = offset;
  r.Size = at - offset + 4;
  r.Confidence = (at - offset) % 2 ? ConfidenceMedium : ConfidenceHigh;
  r.Description = "end marker";
  return r;
}

ScanContext::WalkEnd PlainWalk(int64_t n, int64_t p, const auto& step) {
  ScanContext::WalkEnd w{};
  for (;;) {
    auto next = step(p);
    if (!next) return {p, w.steps};
    w.steps++;
    if (!(*next < n && *next > p)) return {*next, w.steps};
    p = *next;
  }
}

// A record: a 16-bit big-endian length that must be at least 1; a length of
// 0xFFFF points backwards. Kind k reads the length k bytes into the record
// and adds k to it, so the kinds walk the same bytes differently.
std::optional<int64_t> RecordStep(kit::ByteView data, int64_t p, int k) {
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t at = p + k % 3;
  if (at + 2 > n) return std::nullopt;
  const int64_t len = data[static_cast<size_t>(at)] << 8 | data[static_cast<size_t>(at) + 1];
  if (len == 0) return std::nullopt;
  if (len == 0xFFFF) return p - 1;
  return p + len + k / 3;
}

// A record of the nested walk is acceptable only when the inner chain (of
// kind `Inner`) from the record's third byte runs for at least two steps.
template <int Inner>
std::optional<int64_t> NestedStep(kit::ByteView data, ScanContext* ctx, int64_t p) {
  const int64_t n = static_cast<int64_t>(data.size());
  auto inner = [data](int64_t q) { return RecordStep(data, q, Inner); };
  if (p + 2 >= n) return std::nullopt;
  const ScanContext::WalkEnd w =
      ctx ? ctx->Walk<Inner>(p + 2, inner) : PlainWalk(n, p + 2, inner);
  if (w.steps < 2) return std::nullopt;
  return RecordStep(data, p, 0);
}

constexpr int kWalkKinds = 24;  // well past the old limit of 16

// The walk of kind k (picked at run time) through the context, checked
// against the same walk without the memo.
template <int... K>
ScanContext::WalkEnd KindWalk(kit::ByteView data, ScanContext& ctx, int64_t first, int k,
                              std::integer_sequence<int, K...>) {
  ScanContext::WalkEnd got{};
  const int64_t n = static_cast<int64_t>(data.size());
  (
      [&] {
        if (K != k) return;
        auto step = [data](int64_t p) { return RecordStep(data, p, K); };
        got = ctx.Walk<K>(first, step);
        const ScanContext::WalkEnd plain = PlainWalk(n, first, step);
        Check(got.end == plain.end && got.steps == plain.steps, "memoised walk");
      }(),
      ...);
  return got;
}

ParseOutcome Chain(kit::ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t first = offset + 4;
  if (first >= n) return std::unexpected(Reject("chain: too short"));
  // The kind comes from the magic's neighbourhood, so one scan mixes them.
  const int k = data[static_cast<size_t>(first)] % kWalkKinds;
  ScanContext::WalkEnd w = KindWalk(data, ctx, first, k, std::make_integer_sequence<int, kWalkKinds>{});
  if (w.steps == 0) return std::unexpected(Reject("chain: empty"));
  SignatureResult r;
  r.Offset = offset;
  r.Size = w.end - offset;
  r.Confidence = w.steps >= 3 ? ConfidenceHigh : ConfidenceLow;
  r.Description = "chain";
  return r;
}

enum class FuzzWalk { kNested = 1000, kKeyed, kHistory };

// One kind, six keys: the key picks how RecordStep reads the records, so
// walks of one kind and different keys must never share answers. Then a
// walk with history: its key, a small state that each record changes, moves
// the next position too.
ParseOutcome Keyed(kit::ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t first = offset + 2;
  if (first >= n) return std::unexpected(Reject("keyed: too short"));
  const uint64_t key = data[static_cast<size_t>(first)] % 6;
  auto step = [data, key](int64_t p) { return RecordStep(data, p, static_cast<int>(key)); };
  const ScanContext::WalkEnd w = ctx.Walk<FuzzWalk::kKeyed>(key, first, step);
  const ScanContext::WalkEnd plain = PlainWalk(n, first, step);
  Check(w.end == plain.end && w.steps == plain.steps, "memoised keyed walk");

  auto history = [data](int64_t p, uint64_t state) -> std::optional<ScanContext::WalkStep> {
    const std::optional<int64_t> next = RecordStep(data, p, 0);
    if (!next) return std::nullopt;
    const uint64_t s = (state + data[static_cast<size_t>(p)]) % 4;
    return ScanContext::WalkStep{*next + static_cast<int64_t>(s), s};
  };
  const uint64_t start = key % 4;
  const ScanContext::WalkEnd h = ctx.Walk<FuzzWalk::kHistory>(start, first, history);
  ScanContext::WalkEnd hp{};
  int64_t at = first;
  uint64_t state = start;
  for (;;) {
    const std::optional<ScanContext::WalkStep> next = history(at, state);
    if (!next) {
      hp.end = at;
      break;
    }
    ++hp.steps;
    if (!(next->next < n && next->next > at)) {
      hp.end = next->next;
      break;
    }
    at = next->next;
    state = next->key;
  }
  Check(h.end == hp.end && h.steps == hp.steps, "memoised walk with history");
  if (w.steps == 0) return std::unexpected(Reject("keyed: empty"));
  SignatureResult r;
  r.Offset = offset;
  r.Size = w.end - offset;
  r.Confidence = h.steps % 2 == 0 ? ConfidenceMedium : ConfidenceLow;
  r.Description = "keyed";
  return r;
}

ParseOutcome Nested(kit::ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t n = static_cast<int64_t>(data.size());
  const int64_t first = offset + 2;
  if (first >= n) return std::unexpected(Reject("nested: too short"));
  // The inner kind is one the plain chains use too: the nested walks share
  // its memo with them, as parsers of one format would.
  auto step = [data, &ctx](int64_t p) { return NestedStep<5>(data, &ctx, p); };
  auto plain_step = [data](int64_t p) { return NestedStep<5>(data, nullptr, p); };
  const ScanContext::WalkEnd w = ctx.Walk<FuzzWalk::kNested>(first, step);
  const ScanContext::WalkEnd plain = PlainWalk(n, first, plain_step);
  Check(w.end == plain.end && w.steps == plain.steps, "memoised nested walk");
  if (w.steps == 0) return std::unexpected(Reject("nested: empty"));
  SignatureResult r;
  r.Offset = offset;
  r.Size = w.end - offset;
  r.Confidence = ConfidenceMedium;
  r.Description = "nested";
  return r;
}

enum class FuzzRun { kWord = 2000, kByte };

// The largest value over the slots of an array whose start, entry size and
// count come from the data (as a GPT header names its entry array), the
// slots read through the context under two rules, checked against plain
// loops over the same slots.
ParseOutcome Runs(kit::ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t n = static_cast<int64_t>(data.size());
  auto h = ParseAt<kHeader>(data, kit::SatAdd(offset, 2), Endian::Little);
  if (!h) return std::unexpected(h.error().Wrap("runs"));
  const int64_t tag = h->get<"tag">();
  const int64_t stride = tag % 3 == 0 ? 1 + tag % 7 : 1 + tag % 300;
  const int64_t start = std::min(n - 1, offset + h->get<"shift">() % 4096);
  const int64_t count = std::min((n - 1 - start) / stride + 1, static_cast<int64_t>(h->get<"size">() % 100000));
  auto word = [data, n](int64_t q) -> int64_t {
    if (q + 2 > n) return -1;
    return data[static_cast<size_t>(q)] << 8 | data[static_cast<size_t>(q) + 1];
  };
  auto byte = [data](int64_t q) -> int64_t { return 255 - data[static_cast<size_t>(q)]; };
  const int64_t w = ctx.RunMax<FuzzRun::kWord>(start, stride, count, word);
  const int64_t b = ctx.RunMax<FuzzRun::kByte>(start, stride, count, byte);
  int64_t pw = std::numeric_limits<int64_t>::min(), pb = pw;
  for (int64_t k = 0; k < count; ++k) {
    pw = std::max(pw, word(start + k * stride));
    pb = std::max(pb, byte(start + k * stride));
  }
  Check(w == pw && b == pb, "remembered run maxima");
  if (count == 0) return std::unexpected(Reject("runs: empty"));
  SignatureResult r;
  r.Offset = offset;
  r.Size = (count - 1) * stride + 1 + start - offset;
  r.Confidence = w % 2 ? ConfidenceLow : ConfidenceMedium;
  r.Description = "runs";
  return r;
}

std::vector<Signature> Synthetic() {
  auto sig = [](std::string name, std::vector<kit::Bytes> magic, SignatureParser p, bool is_short = false,
                int64_t at = 0) {
    Signature s;
    s.Name = std::move(name);
    s.Magic = std::move(magic);
    s.Parser = std::move(p);
    s.Short = is_short;
    s.MagicOffset = at;
    return s;
  };
  return {
      sig("f_short0", {{0x78, 0x9C}, {0x78, 0xDA}}, HostileHeader, true, 0),
      sig("f_short510", {{0x55, 0xAA}}, HostileHeader, true, 510),
      sig("f_header", {{'H', 'D'}, {0x00, 0x00, 0x00, 0x00}, {'H', 'D', 'R', '0'}}, HostileHeader),
      sig("f_end", {{'B', 'E', 'G'}, {0x1F, 0x8B}}, EndMarker),
      sig("f_chain", {{'C', 'H', 'N', 'K'}, {0x00, 0x01}}, Chain),
      sig("f_dup", {{'H', 'D'}}, EndMarker),
      sig("f_nested", {{'N', 'S'}, {0x00, 0x02}}, Nested),
      sig("f_keyed", {{'K', 'Y'}, {0x00, 0x03}}, Keyed),
      sig("f_runs", {{'R', 'U'}, {0x00, 0x04}}, Runs),
  };
}

Scanner MakeScanner(bool anywhere) {
  ScanOptions o;
  for (const auto& s : Synthetic()) o.Include.push_back(s.Name);
  o.ExtraSignatures = Synthetic();
  o.ShortAnywhere = anywhere;
  return std::move(*NewWithOptions(std::move(o)));
}

void CheckResults(const std::vector<SignatureResult>& rs, int64_t n) {
  for (size_t i = 0; i < rs.size(); ++i) {
    const SignatureResult& r = rs[i];
    Check(r.Offset >= 0 && r.Offset <= n, "offset inside the buffer");
    Check(r.Size >= 0, "no negative size");
    Check(i == 0 || rs[i - 1].Offset < r.Offset, "sorted, one result per offset");
    Check(r.ID.size() == 36 && r.ID[14] == '4', "version-4 identifier");
    Check(r.Name.rfind("f_", 0) == 0, "catalogue name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scanner fixed = MakeScanner(false);
  static const Scanner anywhere = MakeScanner(true);
  kit::ByteView buf(data, size);
  const std::vector<SignatureResult> all = fixed.Scan(buf);
  CheckResults(all, static_cast<int64_t>(size));
  CheckResults(anywhere.Scan(buf), static_cast<int64_t>(size));
  // A scan that may hold only a few candidates: never more, and the whole
  // scan's answer, descriptions made again included, when it held them all.
  const size_t cap = 1 + (size > 0 ? data[size - 1] % 24 : 0);
  BufferScan capped = fixed.ScanBuffer(buf, cap);
  Check(capped.PeakCandidates() <= cap && capped.size() <= cap, "candidates held within the cap");
  if (!capped.truncated()) {
    Check(capped.size() == all.size(), "an uncapped scan's results");
    for (size_t i = 0; i < capped.size(); ++i) {
      const SignatureResult r = capped.Result(i);
      Check(r.Offset == all[i].Offset && r.Size == all[i].Size && r.Confidence == all[i].Confidence &&
                r.Name == all[i].Name && r.Description == all[i].Description,
            "a result made again equals the one of the whole scan");
    }
  }
  return 0;
}
