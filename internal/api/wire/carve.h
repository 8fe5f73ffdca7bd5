// The wire form of a carve item: a map, its members in ascending order of
// their names.
#pragma once

#include "quillmora/analysis/carve.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

inline void WriteCarveItem(kit::json::Writer& w, const analysis::CarveItem& it) {
  w.BeginMap();
  w.Key("confidence");
  w.Real(it.Confidence);
  w.Key("extension");
  w.Text(it.Extension);
  w.Key("kind");
  w.Text(it.Kind);
  w.Key("length");
  w.Int(it.Length);
  w.Key("offset");
  w.Int(it.Offset);
  w.Key("sigIndex");
  w.Int(it.SigIndex);
  w.Key("status");
  w.Text(analysis::CarveStatusName(it.Status));
  w.EndMap();
}

}  // namespace quillmora::api::wire
