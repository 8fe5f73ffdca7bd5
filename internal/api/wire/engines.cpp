/*
 * Turns the engines' result structs into JSON by driving a streaming writer, in two styles.
 * Records write their keys in the order of the struct's fields, while maps write theirs in
 * ascending order of name, which the code here keeps by hand except in the spectrogram summary,
 * where a sorted map does it. Small record writers are reused inside the larger reports, such as
 * the embedded hits and metadata of the appended-data report. Nothing is returned: a failed write
 * shows only in the writer's own state, which the caller has to check afterwards.
 */
#include "api/wire/engines.h"

#include <string>
#include <utility>

#include "quillmora/kit/json.h"

namespace quillmora::api::wire {

using kit::json::Writer;

void WriteSuperblock(Writer& w, const squashfs::Superblock& sb) {
  w.BeginRecord();
  // Widening each field to uint64_t lets one loop write them all, and the table's order is the
  // output order. An all-ones table offset comes out as 18446744073709551615, not as -1.
  const std::pair<const char*, uint64_t> fields[] = {
      {"Magic", sb.Magic},
      {"InodeCount", sb.InodeCount},
      {"ModTime", sb.ModTime},
      {"BlockSize", sb.BlockSize},
      {"FragCount", sb.FragCount},
      {"CompressionID", sb.CompressionID},
      {"BlockLog", sb.BlockLog},
      {"Flags", sb.Flags},
      {"IDCount", sb.IDCount},
      {"VersionMajor", sb.VersionMajor},
      {"VersionMinor", sb.VersionMinor},
      {"RootInodeRef", sb.RootInodeRef},
      {"BytesUsed", sb.BytesUsed},
      {"IDTableStart", sb.IDTableStart},
      {"XattrTableStart", sb.XattrTableStart},
      {"InodeTable", sb.InodeTable},
      {"DirTable", sb.DirTable},
      {"FragTable", sb.FragTable},
      {"ExportTable", sb.ExportTable},
  };
  for (const auto& [name, value] : fields) {
    w.Key(name);
    w.Uint(value);
  }
  w.EndRecord();
}

void WriteSquashfsEntry(Writer& w, const squashfs::Entry& e) {
  w.BeginRecord();
  w.Key("Path");
  w.Text(e.Path);
  w.Key("Type");
  w.Text(e.Type);
  w.Key("Size");
  w.Int(e.Size);
  w.Key("Mode");
  // The mode goes out as a plain decimal number, so octal 0777 is written as 511.
  w.Uint(e.Mode);
  w.Key("UID");
  w.Uint(e.UID);
  w.Key("GID");
  w.Uint(e.GID);
  w.Key("Mtime");
  w.Uint(e.Mtime);
  w.Key("InodeNumber");
  w.Uint(e.InodeNumber);
  w.Key("InodeRef");
  w.Uint(e.InodeRef);
  w.Key("LinkTarget");
  w.Text(e.LinkTarget);
  w.EndRecord();
}

void WriteMetaEntry(Writer& w, const stego::MetaEntry& m) {
  w.BeginRecord();
  w.Key("offset");
  w.Int(m.Offset);
  w.Key("length");
  w.Int(m.Length);
  w.Key("container");
  w.Text(m.Container);
  w.Key("kind");
  w.Text(m.Kind);
  w.Key("keyword");
  w.Text(m.Keyword);
  w.Key("value");
  w.Text(m.Value);
  // Only the note is optional; an empty keyword or value is still written, so readers can rely on
  // those keys.
  if (!m.Note.empty()) {
    w.Key("note");
    w.Text(m.Note);
  }
  w.EndRecord();
}

void WriteEmbeddedHit(Writer& w, const stego::EmbeddedHit& h) {
  w.BeginRecord();
  w.Key("offset");
  w.Int(h.Offset);
  w.Key("kind");
  w.Text(h.Kind);
  if (!h.Note.empty()) {
    w.Key("note");
    w.Text(h.Note);
  }
  w.EndRecord();
}

void WriteAppendedReport(Writer& w, const stego::AppendedReport& r, bool with_metadata,
                         const std::vector<stego::MetaEntry>* metadata) {
  // The keys below are in ascending order by hand, so a new one has to go in at its sorted place.
  // That is why the optional metadata sits between "fileSize" and "note".
  w.BeginMap();
  w.Key("container");
  w.Text(r.Container);
  w.Key("declaredEnd");
  w.Int(r.DeclaredEnd);
  w.Key("embedded");
  w.BeginArray();
  for (const auto& h : r.Embedded) WriteEmbeddedHit(w, h);
  w.EndArray();
  w.Key("fileSize");
  w.Int(r.FileSize);
  if (with_metadata) {
    w.Key("metadata");
    // There are three distinct outcomes: no key when with_metadata is false, null for a null
    // pointer, and an array, possibly empty, for a list. The pointer is ignored when the flag is
    // false.
    if (metadata == nullptr) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& m : *metadata) WriteMetaEntry(w, m);
      w.EndArray();
    }
  }
  w.Key("note");
  w.Text(r.Note);
  w.Key("trailerSize");
  w.Int(r.TrailerSize);
  w.EndMap();
}

void WritePDFReport(Writer& w, const pdf::PDFReport& r) {
  w.BeginMap();
  w.Key("encrypted");
  w.Bool(r.Encrypted);
  w.Key("linearised");
  w.Bool(r.Linearised);
  w.Key("objects");
  w.BeginArray();
  // The keys follow name order, not the field order of the object, so "container" comes first and
  // "streamLen" precedes "streamOff".
  for (const auto& o : r.Objects) {
    w.BeginMap();
    w.Key("container");
    w.Int(o.Container);
    w.Key("dict");
    w.Text(o.Dict);
    w.Key("filters");
    w.BeginArray();
    for (const auto& f : o.Filters) w.Text(f);
    w.EndArray();
    w.Key("gen");
    w.Int(o.Gen);
    w.Key("hasStream");
    w.Bool(o.HasStream);
    w.Key("num");
    w.Int(o.Num);
    w.Key("offset");
    w.Int(o.Offset);
    w.Key("source");
    w.Text(o.Source);
    w.Key("streamLen");
    w.Int(o.StreamLen);
    w.Key("streamOff");
    w.Int(o.StreamOff);
    w.Key("subtype");
    w.Text(o.Subtype);
    w.Key("type");
    w.Text(o.Type);
    w.EndMap();
    // The object list can be long, so the loop gives up once the writer has failed. The array and
    // the outer map then stay unclosed, and the output is not usable JSON.
    if (!w.ok()) return;
  }
  w.EndArray();
  w.Key("size");
  w.Int(r.Size);
  w.Key("suspicious");
  w.BeginArray();
  for (const auto& h : r.Suspicious) {
    w.BeginMap();
    w.Key("detail");
    w.Text(h.Detail);
    w.Key("gen");
    w.Int(h.Gen);
    w.Key("kind");
    w.Text(h.Kind);
    w.Key("num");
    w.Int(h.Num);
    w.Key("offset");
    w.Int(h.Offset);
    w.EndMap();
  }
  w.EndArray();
  w.Key("trailer");
  w.Text(r.Trailer);
  w.Key("version");
  w.Text(r.Version);
  w.Key("xref");
  w.BeginArray();
  for (const auto& e : r.XRef) {
    w.BeginMap();
    w.Key("gen");
    w.Int(e.Gen);
    w.Key("index");
    w.Int(e.Index);
    // Two keys here are shorter than their fields: "num" is ObjNum and "objStm" is ObjStmNum.
    w.Key("num");
    w.Int(e.ObjNum);
    w.Key("objStm");
    w.Int(e.ObjStmNum);
    w.Key("offset");
    w.Int(e.Offset);
    w.Key("type");
    w.Int(e.Type);
    w.EndMap();
  }
  w.EndArray();
  // "xref" sorts before "xrefMode" because a prefix comes before its extensions.
  w.Key("xrefMode");
  w.Text(r.XRefMode);
  w.Key("xrefNote");
  w.Text(r.XRefNote);
  w.EndMap();
}

void WriteSpectrogramSummary(Writer& w, const spectrogram::SpectrogramSummary& s) {
  // A dozen members that differ by mode: a small sorted map says it most
  // plainly.
  namespace json = kit::json;
  // The map sorts its keys, so the order of the insertions below doesn't affect the output.
  json::Map m;
  m.emplace("mode", s.Mode);
  if (s.Mode == "audio-to-spectrogram") {
    m.emplace("sampleRate", s.SampleRate);
    m.emplace("channels", s.Channels);
    m.emplace("durationSec", s.DurationSec);
    m.emplace("fftSize", s.FFTSize);
    m.emplace("width", s.Width);
    m.emplace("height", s.Height);
    m.emplace("aspectRatio", s.AspectRatio);
    m.emplace("dynamicRange", s.DynamicRange);
    m.emplace("minHz", s.MinHz);
    m.emplace("maxHz", s.MaxHz);
    m.emplace("pngBytes", s.PNGBytes);
  } else {
    m.emplace("imageFormat", s.ImageFormat);
    m.emplace("imageWidth", s.ImageWidth);
    m.emplace("imageHeight", s.ImageHeight);
    m.emplace("imageAspect", s.ImageAspect);
    m.emplace("durationSec", s.DurationSec);
    // Inserting into existing audio reports the carrier's rate and channels in place of
    // "sampleRate", with the start and mix level; other modes here report the plain rate.
    if (s.Mode == "insert-into-audio") {
      m.emplace("carrierSampleRate", s.CarrierSampleRate);
      m.emplace("carrierChannels", s.CarrierChannels);
      m.emplace("startSec", s.StartSec);
      m.emplace("mixLevel", s.MixLevel);
    } else {
      m.emplace("sampleRate", s.SampleRate);
    }
    m.emplace("minHz", s.MinHz);
    m.emplace("maxHz", s.MaxHz);
    m.emplace("bins", s.Bins);
    m.emplace("columns", s.Columns);
    m.emplace("preserveAR", s.PreserveAR);
    m.emplace("wavBytes", s.WAVBytes);
  }
  // The paths don't depend on the mode and are left out when empty.
  if (!s.Path.empty()) m.emplace("path", s.Path);
  if (!s.ImagePath.empty()) m.emplace("imagePath", s.ImagePath);
  w.Write(json::Value(std::move(m)));
}

}  // namespace quillmora::api::wire
