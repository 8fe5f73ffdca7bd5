// The case archive: one ZIP bundling the working copy with its manifest,
// its overview and its patch list.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "api/export.h"
#include "api/wire/digests.h"
#include "api/wire/report.h"
#include "api/zip_writer.h"
#include "quillmora/analysis/hash.h"
#include "quillmora/analysis/overview.h"
#include "quillmora/kit/calendar.h"
#include "quillmora/kit/json_writer.h"
#include "quillmora/kit/text.h"

namespace quillmora::api {

namespace {

using kit::Fail;

// The local time now, with the zone's offset (Z for UTC).
std::string localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return kit::FormatUTCSeconds(now);
  return kit::FormatRFC3339Seconds(now, local.tm_gmtoff);
}

// Members in ascending order of their names: "exportedAt", "hashes",
// "name", "size".
void writeManifest(json::Writer& w, const document::Document& doc,
                   const kit::Result<analysis::Digests>& hashes) {
  w.BeginMap();
  w.Key("exportedAt");
  w.Text(localNow());
  w.Key("hashes");
  if (hashes) {
    wire::WriteDigests(w, *hashes);
  } else {
    w.Null();
  }
  w.Key("name");
  w.Text(doc.Name());
  w.Key("size");
  w.Int(doc.Size());
  w.EndMap();
}

// The patched offsets as decimal member names, in ascending order of those
// texts ("10" before "9"), each with its byte.
void writePatches(json::Writer& w, const std::map<int64_t, uint8_t>& patches) {
  std::vector<std::pair<std::string, uint8_t>> named;
  named.reserve(patches.size());
  for (const auto& [off, b] : patches) named.emplace_back(std::to_string(off), b);
  std::sort(named.begin(), named.end());
  w.BeginMap();
  for (const auto& [name, b] : named) {
    w.Key(name);
    w.Int(b);
  }
  w.EndMap();
}

// The indented JSON that write produces, or the encoder's error: an entry
// that cannot be encoded fails the export rather than being left empty.
template <class F>
Result<std::string> indented(F&& write) {
  std::string out;
  json::Writer w(out, true);
  write(w);
  if (!w.ok()) return Fail(w.error());
  return out;
}

Status addText(ZipWriter& z, std::string_view name, const std::string& text) {
  if (auto b = z.Begin(name, static_cast<int64_t>(text.size())); !b) return b;
  return z.Write(kit::AsBytes(text));
}

// The whole working copy, chunk by chunk as the document walks it.
Status addDocument(std::string_view name, const document::Document& doc, ZipWriter& z) {
  if (auto b = z.Begin(name, doc.Size()); !b) return b;
  return doc.ForEachChunk(0, doc.Size(), [&](int64_t, kit::ByteView chunk) { return z.Write(chunk); });
}

}  // namespace

std::string caseArchiveName(std::string_view doc_name) {
  const size_t dot = doc_name.rfind('.');
  if (dot != std::string_view::npos) doc_name = doc_name.substr(0, dot);
  return std::string(doc_name) + ".case.zip";
}

Result<json::Value> quillmoraExportCase(const Service& svc, const document::Document& doc) {
  if (!svc.context()) return Fail("application context not set");
  auto path = svc.context()->SaveFileDialog(caseArchiveName(doc.Name()), "Export Quillmora Case", {});
  if (!path) return Fail(path.error());
  if (path->empty()) return json::Value();
  if (auto c = checkDocumentFileUnchanged(doc); !c) return Fail(c.error());
  auto file = ExportFile::Open(*path, &doc);
  if (!file) return Fail(file.error());

  // Everything but the working copy is settled first, the patch list
  // included, so it is the one the working copy was written with even
  // while edits arrive.
  const auto hashes = analysis::Hashes(doc, 0, -1);
  const auto overview = analysis::Overview(doc);
  auto manifest = indented([&](json::Writer& w) { writeManifest(w, doc, hashes); });
  if (!manifest) return Fail(manifest.error());
  auto overview_text = indented([&](json::Writer& w) {
    if (overview) {
      wire::WriteOverview(w, *overview);
    } else {
      w.Null();
    }
  });
  if (!overview_text) return Fail(overview_text.error());
  auto patches = indented([&](json::Writer& w) { writePatches(w, doc.Patches()); });
  if (!patches) return Fail(patches.error());

  const uint64_t room = ZipWriter::MaxEntryBytes(13, manifest->size()) +
                        ZipWriter::MaxEntryBytes(11, static_cast<uint64_t>(doc.Size())) +
                        ZipWriter::MaxEntryBytes(13, overview_text->size()) +
                        ZipWriter::MaxEntryBytes(12, patches->size()) + ZipWriter::kMaxEndBytes;
  file->WillWrite(static_cast<int64_t>(std::min<uint64_t>(room, INT64_MAX)));
  ZipWriter zip([&](kit::ByteView b) { return file->Write(b); });
  if (auto s = addText(zip, "manifest.json", *manifest); !s) return Fail(s.error());
  if (auto s = addDocument("working.bin", doc, zip); !s) return Fail(s.error());
  if (auto s = addText(zip, "overview.json", *overview_text); !s) return Fail(s.error());
  if (auto s = addText(zip, "patches.json", *patches); !s) return Fail(s.error());
  if (auto s = zip.Finish(); !s) return Fail(s.error());
  if (auto s = file->Commit(); !s) return Fail(s.error());
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return Fail(kit::OsError("stat", *path, errno));
  json::Map out;
  out.emplace("bytes", json::Value(static_cast<int64_t>(st.st_size)));
  out.emplace("path", json::Value(*path));
  return json::Value(std::move(out));
}

}  // namespace quillmora::api
