// The wire form of a carve item: a map, its members in ascending order of
// their names.
#pragma once

#include <cstring>
#include <string_view>

#include "quillmora/analysis/carve.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

// A name of the carve table (a kind, an extension or a status): plain
// ASCII, written as it is.
inline void WriteCarveName(kit::json::Writer& w, std::string_view name) {
  std::memcpy(w.TextRoom(name.size()), name.data(), name.size());
}

inline void WriteCarveItem(kit::json::Writer& w, const analysis::CarveItem& it) {
  w.BeginMap();
  w.Key("confidence");
  w.Real(it.Confidence);
  w.Key("extension");
  WriteCarveName(w, it.Extension);
  w.Key("kind");
  WriteCarveName(w, it.Kind);
  w.Key("length");
  w.Int(it.Length);
  w.Key("offset");
  w.Int(it.Offset);
  w.Key("sigIndex");
  w.Int(it.SigIndex);
  w.Key("status");
  WriteCarveName(w, analysis::CarveStatusName(it.Status));
  w.EndMap();
}

}  // namespace quillmora::api::wire
