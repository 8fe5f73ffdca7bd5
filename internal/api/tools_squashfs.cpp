// The squashfs family: "squashfs" lists the file tree of the squashfs image
// at the start of the document, with its superblock and compressor name.
#include <string>
#include <utility>
#include <vector>

#include "api/reply.h"
#include "api/tools.h"
#include "api/wire/engines.h"
#include "quillmora/squashfs/squashfs.h"

namespace quillmora::api {

namespace {

struct SquashfsListing {
  squashfs::Superblock superblock;
  std::string compression;
  std::vector<squashfs::Entry> entries;
};

void writeSquashfsListing(json::Writer& w, const SquashfsListing& l) {
  w.BeginMap();
  w.Key("compression");
  w.Text(l.compression);
  w.Key("entries");
  w.BeginArray();
  for (const squashfs::Entry& e : l.entries) {
    wire::WriteSquashfsEntry(w, e);
    if (!w.ok()) return;
  }
  w.EndArray();
  w.Key("superblock");
  wire::WriteSuperblock(w, l.superblock);
  w.EndMap();
}

// The image is always read from offset 0: "start" and "length" play no part.
ToolResult runSquashfs(const ToolCall& c) {
  auto fs = squashfs::Open(*c.doc);
  if (!fs) return kit::Fail(fs.error());
  auto entries = fs->Walk();
  if (!entries) return kit::Fail(entries.error());
  return Reply(std::make_shared<const RecordBody<SquashfsListing, writeSquashfsListing>>(
      SquashfsListing{fs->Superblock(), fs->CompressionName(), std::move(*entries)}));
}

constexpr ToolRow kSquashfsRows[] = {
    {"squashfs", runSquashfs},
};

}  // namespace

std::span<const ToolRow> squashfsToolRows() { return kSquashfsRows; }

}  // namespace quillmora::api
