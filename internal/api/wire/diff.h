// The wire forms of the diff family's answers: the diff with its regions
// and blocks, and the timestamp scan with its hits and counts, written
// straight into the reply. Every map's members in ascending order of their
// names.
#pragma once

#include <array>
#include <cstring>
#include <string_view>

#include "quillmora/analysis/diff.h"
#include "quillmora/analysis/timestamps.h"
#include "quillmora/kit/calendar.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

namespace json = kit::json;

// {"kind", "length", "offset"}
inline void WriteDiffRegion(json::Writer& w, const analysis::DiffRegion& r) {
  w.BeginMap();
  w.Key("kind");
  w.Text(analysis::DiffKindName(r.Kind));
  w.Key("length");
  w.Int(r.Length);
  w.Key("offset");
  w.Int(r.Offset);
  w.EndMap();
}

// {"addBytes", "changedBytes", "editBytes", "length", "offset",
// "removeBytes", "similarity"}
inline void WriteDiffBlock(json::Writer& w, const analysis::DiffBlock& b) {
  w.BeginMap();
  w.Key("addBytes");
  w.Int(b.AddBytes);
  w.Key("changedBytes");
  w.Int(b.ChangedBytes);
  w.Key("editBytes");
  w.Int(b.EditBytes);
  w.Key("length");
  w.Int(b.Length);
  w.Key("offset");
  w.Int(b.Offset);
  w.Key("removeBytes");
  w.Int(b.RemoveBytes);
  w.Key("similarity");
  w.Real(b.Similarity);
  w.EndMap();
}

// {"aSize", "addBytes", "bSize", "blockCount", "blockSize", "blocks",
// "editBytes", "regionCount", "regions", "removeBytes"}
inline void WriteDiff(json::Writer& w, const analysis::DiffResult& d) {
  w.BeginMap();
  w.Key("aSize");
  w.Int(d.ASize);
  w.Key("addBytes");
  w.Int(d.AddBytes);
  w.Key("bSize");
  w.Int(d.BSize);
  w.Key("blockCount");
  w.Int(static_cast<int64_t>(d.Blocks.size()));
  w.Key("blockSize");
  w.Int(d.BlockSize);
  w.Key("blocks");
  w.BeginArray();
  for (const auto& b : d.Blocks) {
    if (!w.ok()) return;
    WriteDiffBlock(w, b);
  }
  w.EndArray();
  w.Key("editBytes");
  w.Int(d.EditBytes);
  w.Key("regionCount");
  w.Int(static_cast<int64_t>(d.Regions.size()));
  w.Key("regions");
  w.BeginArray();
  for (const auto& r : d.Regions) {
    if (!w.ok()) return;
    WriteDiffRegion(w, r);
  }
  w.EndArray();
  w.Key("removeBytes");
  w.Int(d.RemoveBytes);
  w.EndMap();
}

// {"iso", "kind", "length", "offset", "unix"}
inline void WriteTimestampHit(json::Writer& w, const analysis::TimestampHit& h) {
  w.BeginMap();
  w.Key("iso");
  // A hit's time lies in 1990-2050, so its date has the fixed width and
  // goes straight into the reply (a reply of every hit is mostly dates).
  if (h.Unix >= analysis::kTimestampEarliest && h.Unix <= analysis::kTimestampLatest) {
    kit::PutUTCSeconds(h.Unix, w.TextRoom(kit::kUTCSecondsWidth));
  } else {
    w.Text(analysis::TimestampISO(h.Unix));
  }
  w.Key("kind");
  const std::string_view kind = analysis::TimestampKindName(h.Kind);  // a plain name of the table
  std::memcpy(w.TextRoom(kind.size()), kind.data(), kind.size());
  w.Key("length");
  w.Int(h.Length);
  w.Key("offset");
  w.Int(h.Offset);
  w.Key("unix");
  w.Int(h.Unix);
  w.EndMap();
}

// The kinds in ascending order of their names, as "counts" lists them.
inline constexpr std::array<analysis::TimestampKind, analysis::kTimestampKinds> kTimestampKindsByName = {
    analysis::TimestampKind::FiletimeLE, analysis::TimestampKind::OleLE, analysis::TimestampKind::UnixBE,
    analysis::TimestampKind::UnixLE, analysis::TimestampKind::WebkitLE};

// {"counts": hits per kind, only the kinds that occurred; "hits"}
inline void WriteTimestamps(json::Writer& w, const analysis::TimestampScan& s) {
  w.BeginMap();
  w.Key("counts");
  w.BeginMap();
  for (analysis::TimestampKind k : kTimestampKindsByName) {
    const int64_t n = s.Counts[static_cast<size_t>(k)];
    if (n == 0) continue;
    w.Key(analysis::TimestampKindName(k));
    w.Int(n);
  }
  w.EndMap();
  w.Key("hits");
  w.BeginArray();
  for (const auto& h : s.Hits) {
    if (!w.ok()) return;
    WriteTimestampHit(w, h);
  }
  w.EndArray();
  w.EndMap();
}

}  // namespace quillmora::api::wire
