// The record writers of the "rules" answer: one map per rule with its hits,
// written straight into the reply.
#pragma once

#include "quillmora/analysis/rules.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

namespace json = kit::json;

// {"id", "length", "offset", "sample"}
inline void WriteRuleHit(json::Writer& w, const analysis::RuleHit& h) {
  w.BeginMap();
  w.Key("id");
  w.Text(h.ID);
  w.Key("length");
  w.Int(h.Hit.Length);
  w.Key("offset");
  w.Int(h.Hit.Offset);
  w.Key("sample");
  w.Text(h.Hit.Sample);
  w.EndMap();
}

// {"hits": null when the rule found nothing, "matched", "name", "tags": a
// list, empty when the rule has none}
inline void WriteRuleResult(json::Writer& w, const analysis::RuleResult& r) {
  w.BeginMap();
  w.Key("hits");
  if (r.Hits.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& h : r.Hits) WriteRuleHit(w, h);
    w.EndArray();
  }
  w.Key("matched");
  w.Bool(r.Matched);
  w.Key("name");
  w.Text(r.Name);
  w.Key("tags");
  w.BeginArray();
  for (const auto& t : r.Tags) w.Text(t);
  w.EndArray();
  w.EndMap();
}

}  // namespace quillmora::api::wire
