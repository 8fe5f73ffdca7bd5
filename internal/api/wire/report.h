// The wire forms of the report family's answers (the indicator report and
// the overview): maps, their members in ascending
// order of their names.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "api/wire/digests.h"
#include "quillmora/analysis/ioc.h"
#include "quillmora/analysis/overview.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

inline void WriteIndicatorHit(kit::json::Writer& w, const analysis::IndicatorHit& h) {
  w.BeginMap();
  w.Key("category");
  w.Text(h.Category);
  w.Key("length");
  w.Int(h.Length);
  w.Key("offset");
  w.Int(h.Offset);
  w.Key("value");
  w.Text(h.Value);
  w.EndMap();
}

// The category positions in ascending order of their names, for the maps
// keyed by category.
inline std::array<size_t, analysis::kIndicatorCategories> IndicatorKeyOrder() {
  std::array<size_t, analysis::kIndicatorCategories> order;
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto names = analysis::IndicatorCategoryNames();
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  return order;
}

// {category: count} for every category; counts in table order.
inline void WriteIndicatorTotals(kit::json::Writer& w,
                                 const std::array<int64_t, analysis::kIndicatorCategories>& counts) {
  static const auto order = IndicatorKeyOrder();
  const auto names = analysis::IndicatorCategoryNames();
  w.BeginMap();
  for (size_t c : order) {
    w.Key(names[c]);
    w.Int(counts[c]);
  }
  w.EndMap();
}

// "all" lists the categories one after another in table order.
inline void WriteIndicatorReport(kit::json::Writer& w, const analysis::IndicatorReport& r) {
  static const auto order = IndicatorKeyOrder();
  const auto names = analysis::IndicatorCategoryNames();
  w.BeginMap();
  w.Key("all");
  w.BeginArray();
  for (const auto& list : r.ByCategory) {
    for (const auto& h : list) WriteIndicatorHit(w, h);
  }
  w.EndArray();
  w.Key("byCategory");
  w.BeginMap();
  for (size_t c : order) {
    w.Key(names[c]);
    w.BeginArray();
    for (const auto& h : r.ByCategory[c]) WriteIndicatorHit(w, h);
    w.EndArray();
  }
  w.EndMap();
  w.Key("totalStrings");
  w.Int(r.TotalStrings);
  w.Key("totals");
  std::array<int64_t, analysis::kIndicatorCategories> counts;
  for (size_t c = 0; c < counts.size(); ++c) counts[c] = static_cast<int64_t>(r.ByCategory[c].size());
  WriteIndicatorTotals(w, counts);
  w.EndMap();
}

// {name: count} in the order of the list (ascending names).
inline void WriteNameCounts(kit::json::Writer& w, const analysis::NameCounts& counts) {
  w.BeginMap();
  for (const auto& [name, n] : counts) {
    w.Key(name);
    w.Int(n);
  }
  w.EndMap();
}

// {"carve", "entropy", "hashes", "iocs", "limits", "name", "size",
// "strings"}; "iocs" holds every category's count.
inline void WriteOverview(kit::json::Writer& w, const analysis::OverviewReport& r) {
  w.BeginMap();
  w.Key("carve");
  w.BeginMap();
  w.Key("byKind");
  WriteNameCounts(w, r.CarveByKind);
  w.Key("total");
  w.Int(r.CarveTotal);
  w.Key("valid");
  w.Int(r.CarveValid);
  w.EndMap();
  w.Key("entropy");
  w.BeginMap();
  w.Key("highCount");
  w.Int(r.Entropy.HighCount);
  w.Key("max");
  w.Real(r.Entropy.Max);
  w.Key("mean");
  w.Real(r.Entropy.Mean);
  w.Key("min");
  w.Real(r.Entropy.Min);
  w.Key("step");
  w.Int(r.Entropy.Step);
  w.Key("windowSize");
  w.Int(r.Entropy.WindowSize);
  w.EndMap();
  w.Key("hashes");
  WriteDigests(w, r.Hashes);
  w.Key("iocs");
  WriteIndicatorTotals(w, r.IndicatorTotals);
  w.Key("limits");
  w.BeginMap();
  w.Key("carveBytes");
  w.Int(r.CarveBytes);
  w.Key("entropyBytes");
  w.Int(r.EntropyBytes);
  w.Key("iocBytes");
  w.Int(r.StringsBytes);
  w.Key("stringsBytes");
  w.Int(r.StringsBytes);
  w.EndMap();
  w.Key("name");
  w.Text(r.Name);
  w.Key("size");
  w.Int(r.Size);
  w.Key("strings");
  w.BeginMap();
  w.Key("byEncoding");
  WriteNameCounts(w, r.StringsByEncoding);
  w.Key("total");
  w.Int(r.StringsTotal);
  w.EndMap();
  w.EndMap();
}

}  // namespace quillmora::api::wire
