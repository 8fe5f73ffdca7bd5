// The wire form of the signature scan: each hit a record in its field
// order, the report a map, its members in ascending order of their names.
#pragma once

#include <string>
#include <vector>

#include "quillmora/kit/json_writer.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::api::wire {

inline void WriteSignatureResult(kit::json::Writer& w, const rodizova::SignatureResult& r) {
  w.BeginRecord();
  w.Key("offset");
  w.Int(r.Offset);
  w.Key("id");
  w.Text(r.ID);
  w.Key("size");
  w.Int(r.Size);
  w.Key("name");
  w.Text(r.Name);
  w.Key("confidence");
  w.Int(r.Confidence);
  w.Key("description");
  w.Text(r.Description);
  w.Key("always_display");
  w.Bool(r.AlwaysDisplay);
  w.Key("extraction_declined");
  w.Bool(r.ExtractionDeclined);
  w.EndRecord();
}

}  // namespace quillmora::api::wire
