// Fuzzes the scan of one buffer with synthetic signatures whose parsers take
// hostile offsets, sizes and confidences from the data, search for end
// markers and walk record chains through the scan context. Checks the
// context against plain searches and walks, and the results against the
// resolution's promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/scanner.h"

namespace {

using namespace quillmora;
using namespace quillmora::rodizova;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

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
  SignatureResult r;
  r.Offset = offset;
  r.Size = at - offset + 4;
  r.Confidence = (at - offset) % 2 ? ConfidenceMedium : ConfidenceHigh;
  r.Description = "end marker";
  return r;
}

ParseOutcome Chain(kit::ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t n = static_cast<int64_t>(data.size());
  // A record: a 16-bit big-endian length that must be at least 1; a length
  // of 0xFFFF points backwards.
  auto step = [&](int64_t p) -> std::optional<int64_t> {
    if (p + 2 > n) return std::nullopt;
    const int64_t len = data[static_cast<size_t>(p)] << 8 | data[static_cast<size_t>(p) + 1];
    if (len == 0) return std::nullopt;
    if (len == 0xFFFF) return p - 1;
    return p + len;
  };
  const int64_t first = offset + 4;
  if (first >= n) return std::unexpected(Reject("chain: too short"));
  ScanContext::WalkEnd w = ctx.Walk<3>(first, step);
  // The same walk without the memo.
  ScanContext::WalkEnd plain{};
  for (int64_t p = first;;) {
    auto next = step(p);
    if (!next) {
      plain.end = p;
      break;
    }
    plain.steps++;
    if (!(*next < n && *next > p)) {
      plain.end = *next;
      break;
    }
    p = *next;
  }
  Check(w.end == plain.end && w.steps == plain.steps, "memoised walk");
  if (w.steps == 0) return std::unexpected(Reject("chain: empty"));
  SignatureResult r;
  r.Offset = offset;
  r.Size = w.end - offset;
  r.Confidence = w.steps >= 3 ? ConfidenceHigh : ConfidenceLow;
  r.Description = "chain";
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
  CheckResults(fixed.Scan(buf), static_cast<int64_t>(size));
  CheckResults(anywhere.Scan(buf), static_cast<int64_t>(size));
  return 0;
}
