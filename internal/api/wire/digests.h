// The wire forms of the digest family's answers: the digest map, the
// entropy profile with its windows, and one key find. Maps write their
// members in ascending order of their names, the key find its fields in
// their declared order.
#pragma once

#include "quillmora/analysis/entropy.h"
#include "quillmora/analysis/hash.h"
#include "quillmora/analysis/keys.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

// {"crc32", "length", "md5", "sha1", "sha256", "sha512"}
inline void WriteDigests(kit::json::Writer& w, const analysis::Digests& d) {
  w.BeginMap();
  w.Key("crc32");
  w.Text(d.CRC32);
  w.Key("length");
  w.Int(d.Length);
  w.Key("md5");
  w.Text(d.MD5);
  w.Key("sha1");
  w.Text(d.SHA1);
  w.Key("sha256");
  w.Text(d.SHA256);
  w.Key("sha512");
  w.Text(d.SHA512);
  w.EndMap();
}

// {"highCount", "max", "mean", "min", "offsets", "samples", "step",
// "windowSize"}; both lists always written, empty or not.
inline void WriteEntropy(kit::json::Writer& w, const analysis::EntropyProfile& p) {
  w.BeginMap();
  w.Key("highCount");
  w.Int(p.HighCount);
  w.Key("max");
  w.Real(p.Max);
  w.Key("mean");
  w.Real(p.Mean);
  w.Key("min");
  w.Real(p.Min);
  w.Key("offsets");
  w.BeginArray();
  for (int64_t o : p.Offsets) w.Int(o);
  w.EndArray();
  w.Key("samples");
  w.BeginArray();
  for (double s : p.Samples) {
    if (!w.ok()) return;
    w.Real(s);
  }
  w.EndArray();
  w.Key("step");
  w.Int(p.Step);
  w.Key("windowSize");
  w.Int(p.WindowSize);
  w.EndMap();
}

// {"kind", "format", "offset", "length", "summary", "note"} in that order,
// "note" only when there is one.
inline void WriteKeyArtefact(kit::json::Writer& w, const analysis::KeyArtefact& a) {
  w.BeginRecord();
  w.Key("kind");
  w.Text(a.Kind);
  w.Key("format");
  w.Text(a.Format);
  w.Key("offset");
  w.Int(a.Offset);
  w.Key("length");
  w.Int(a.Length);
  w.Key("summary");
  w.Text(a.Summary);
  if (!a.Note.empty()) {
    w.Key("note");
    w.Text(a.Note);
  }
  w.EndRecord();
}

}  // namespace quillmora::api::wire
