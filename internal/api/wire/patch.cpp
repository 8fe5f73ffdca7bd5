/*
 * Writes one plan record as a map whose optional members depend on the op, each tested at its
 * alphabetical place so that the keys stay in ascending order for each op.
 */
#include "api/wire/patch.h"

namespace quillmora::api::wire {

void WritePlanRecord(kit::json::Writer& w, const patch::PlanRecord& r) {
  const bool copy = r.Op == "copy";
  w.BeginMap();
  if (r.Op == "fill") {
    w.Key("byte");
    w.Int(r.Byte);
  }
  if (copy) {
    w.Key("dst");
    w.Int(r.Dst);
  }
  if (r.Op == "xor") {
    w.Key("keyLen");
    w.Int(r.KeyLen);
  }
  w.Key("length");
  w.Int(r.Length);
  w.Key("line");
  w.Int(r.Line);
  if (!copy) {
    w.Key("offset");
    w.Int(r.Offset);
  }
  w.Key("op");
  w.Text(r.Op);
  if (copy) {
    w.Key("src");
    w.Int(r.Src);
  }
  w.EndMap();
}

}  // namespace quillmora::api::wire
