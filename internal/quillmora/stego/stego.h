// The "stego" and "metadata" tools' engines: data appended after a
// container's declared end, the signatures found in it, and the text-bearing
// metadata of PNG, JPEG and GIF pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"
#include "quillmora/kit/json.h"

namespace quillmora::stego {

using kit::Result;

// One metadata item of a picture.
struct MetaEntry {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Container;  // "png", "jpeg" or "gif"
  std::string Kind;
  std::string Keyword;    // always sent, may be empty
  std::string Value;      // always sent, may be empty
  std::string Note;       // left out when empty

  kit::json::Value ToJSON() const {
    kit::json::Record r;
    r.Add("offset", Offset);
    r.Add("length", Length);
    r.Add("container", Container);
    r.Add("kind", Kind);
    r.Add("keyword", Keyword);
    r.Add("value", Value);
    if (!Note.empty()) r.Add("note", Note);
    return kit::json::Value(std::move(r));
  }
};

// A signature found after a container's end.
struct EmbeddedHit {
  int64_t Offset = 0;
  std::string Kind;
  std::string Note;  // left out when empty

  kit::json::Value ToJSON() const {
    kit::json::Record r;
    r.Add("offset", Offset);
    r.Add("kind", Kind);
    if (!Note.empty()) r.Add("note", Note);
    return kit::json::Value(std::move(r));
  }
};

// What follows a container's declared end.
struct AppendedReport {
  int64_t FileSize = 0;
  int64_t DeclaredEnd = -1;  // -1 while no end is known
  int64_t TrailerSize = 0;
  std::string Container;
  std::string Note = "no recognised container";
  std::vector<EmbeddedHit> Embedded;

  // The result map: "container", "declaredEnd", "embedded" (always a list),
  // "fileSize", "note", "trailerSize". The service adds "metadata".
  kit::json::Map ToMap() const {
    kit::json::Array hits;
    hits.reserve(Embedded.size());
    for (const EmbeddedHit& h : Embedded) hits.push_back(h.ToJSON());
    kit::json::Map m;
    m.emplace("fileSize", FileSize);
    m.emplace("declaredEnd", DeclaredEnd);
    m.emplace("trailerSize", TrailerSize);
    m.emplace("container", Container);
    m.emplace("note", Note);
    m.emplace("embedded", std::move(hits));
    return m;
  }
};

// The metadata items of a PNG, JPEG or GIF picture in file order, the
// scanner chosen by the first bytes. Fails with "file too small" (under 8
// bytes), "unsupported container (PNG, JPEG and GIF handled)" or the
// document's read error.
Result<std::vector<MetaEntry>> ScanMetadata(const document::Document& doc);

// Never fails.
AppendedReport AnalyseAppended(const document::Document& doc);

}  // namespace quillmora::stego
