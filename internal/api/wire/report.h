// The wire forms of the indicator report: maps, their members in ascending
// order of their names.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "quillmora/analysis/ioc.h"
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

// {category: count} for every category.
inline void WriteIndicatorTotals(kit::json::Writer& w, const analysis::IndicatorReport& r) {
  static const auto order = IndicatorKeyOrder();
  const auto names = analysis::IndicatorCategoryNames();
  w.BeginMap();
  for (size_t c : order) {
    w.Key(names[c]);
    w.Int(static_cast<int64_t>(r.ByCategory[c].size()));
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
  WriteIndicatorTotals(w, r);
  w.EndMap();
}

}  // namespace quillmora::api::wire
