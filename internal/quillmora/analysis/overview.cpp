// The overview report.
#include "quillmora/analysis/overview.h"

#include <algorithm>
#include <future>
#include <map>
#include <system_error>

#include "quillmora/analysis/carve.h"
#include "quillmora/analysis/context.h"
#include "quillmora/analysis/entropy.h"
#include "quillmora/analysis/strings.h"

namespace quillmora::analysis {

namespace {

int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

template <class Key>
NameCounts tally(const std::map<Key, int64_t>& counts) {
  NameCounts out;
  for (const auto& [name, n] : counts) out.emplace_back(std::string(name), n);
  return out;
}

OverviewEntropy overviewEntropy(const EntropyProfile& p) {
  return {p.WindowSize, p.Step, p.Mean, p.Min, p.Max, p.HighCount};
}

void overviewStrings(const std::vector<StringItem>& items, OverviewReport& r) {
  std::map<std::string_view, int64_t> by;
  for (const StringItem& s : items) ++by[s.Encoding];
  r.StringsTotal = static_cast<int64_t>(items.size());
  r.StringsByEncoding = tally(by);
}

void overviewCarve(const std::vector<CarveItem>& items, OverviewReport& r) {
  std::map<std::string_view, int64_t> by;
  for (const CarveItem& it : items) {
    ++by[it.Kind];
    if (it.Status == CarveStatus::Valid) ++r.CarveValid;
  }
  r.CarveTotal = static_cast<int64_t>(items.size());
  r.CarveByKind = tally(by);
}

// Everything but the digests, in its order; the first failure ends it.
kit::Status leadingSlices(const document::Document& doc, OverviewReport& r) {
  auto entropy = Entropy(doc, 0, r.EntropyBytes, kDefaultEntropyWindow, 0);
  if (!entropy) return kit::Fail(entropy.error());
  r.Entropy = overviewEntropy(*entropy);
  auto strings = ExtractStrings(doc, 0, r.StringsBytes, kOverviewStringMin, {"ascii", "utf16le", "utf16be"},
                                kOverviewStringCap);
  if (!strings) return kit::Fail(strings.error());
  overviewStrings(*strings, r);
  auto iocs = ExtractIOCs(doc, 0, r.StringsBytes, kDefaultIndicatorMin);
  if (!iocs) return kit::Fail(iocs.error());
  for (size_t c = 0; c < kIndicatorCategories; ++c) {
    r.IndicatorTotals[c] = static_cast<int64_t>(iocs->ByCategory[c].size());
  }
  auto carve = Carve(doc, 0, r.CarveBytes, kOverviewCarveCap);
  if (!carve) return kit::Fail(carve.error());
  overviewCarve(*carve, r);
  return kit::Ok();
}

}  // namespace

kit::Result<OverviewReport> Overview(const document::Document& doc) {
  OverviewReport r;
  r.Name = doc.Name();
  r.Size = doc.Size();
  r.EntropyBytes = min64(r.Size, kOverviewEntropyBytes);
  r.StringsBytes = min64(r.Size, kOverviewStringsBytes);
  r.CarveBytes = min64(r.Size, kOverviewCarveBytes);
  // The slices run on a thread of their own under the caller's context, so
  // a cancelled request stops them too; their failure counts only after
  // the digests', which come first in order.
  const Context& ctx = Context::Background();
  std::future<kit::Status> rest;
  try {
    rest = std::async(std::launch::async, [&doc, &ctx, &r] {
      Context::Scope scope(ctx);
      return leadingSlices(doc, r);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the same work, one analysis after the other.
  }
  auto hashes = Hashes(doc, 0, -1);
  kit::Status slices = rest.valid() ? rest.get() : (hashes ? leadingSlices(doc, r) : kit::Ok());
  if (!hashes) return kit::Fail(hashes.error());
  if (!slices) return kit::Fail(slices.error());
  r.Hashes = std::move(*hashes);
  return r;
}

}  // namespace quillmora::analysis
