// The wire form of the "transform" tool: the parsed pipeline steps and a
// length and preview for the input and each step's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/kit/json_writer.h"
#include "quillmora/transforms/transforms.h"

namespace quillmora::api::wire {

// Output index (0 is the input), its length and its preview text.
struct TransformOutput {
  int64_t Step = 0;
  int64_t Length = 0;
  std::string Preview;
};

struct TransformReport {
  std::vector<transforms::Step> Steps;
  std::vector<TransformOutput> Results;
};

// {"Op": ..., "Arg": ...}, in this order.
inline void WriteTransformStep(kit::json::Writer& w, const transforms::Step& s) {
  w.BeginRecord();
  w.Key("Op");
  w.Text(s.Op);
  w.Key("Arg");
  w.Text(s.Arg);
  w.EndRecord();
}

// {"results": [{"length", "preview", "step"}...], "steps": [...]}.
inline void WriteTransformReport(kit::json::Writer& w, const TransformReport& r) {
  w.BeginMap();
  w.Key("results");
  w.BeginArray();
  for (const TransformOutput& o : r.Results) {
    w.BeginMap();
    w.Key("length");
    w.Int(o.Length);
    w.Key("preview");
    w.Text(o.Preview);
    w.Key("step");
    w.Int(o.Step);
    w.EndMap();
  }
  w.EndArray();
  w.Key("steps");
  w.BeginArray();
  for (const transforms::Step& s : r.Steps) WriteTransformStep(w, s);
  w.EndArray();
  w.EndMap();
}

}  // namespace quillmora::api::wire
