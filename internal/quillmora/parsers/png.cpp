// PNG: the signature and the chunk list, as each chunk header declares it.
// Only chunk headers are read; data and CRCs are neither read nor checked.
#include <string>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

namespace {
constexpr int64_t kSignatureSize = 8;
constexpr int64_t kChunkHeader = 8;
constexpr int64_t kNodesPerChunk = 5;
}  // namespace

Result<Field> ParsePNG(const document::Document& doc, NodeBudget& budget) {
  document::DocCursor cur(doc);
  auto sig = cur.Peek(0, kSignatureSize);
  if (!sig) return kit::Fail(sig.error());
  Field root("PNG", "container", 0, 0);
  // The signature is shown as read, not compared: the tool may name this
  // parser for any file.
  root.Children.emplace_back("signature", "bytes", 0, kSignatureSize, kit::SpacedHex(sig->view()));

  const int64_t size = cur.Size();
  int64_t p = kSignatureSize;
  bool after_large = false;
  while (p <= size - kChunkHeader) {
    // The header after a chunk of a window's size or more is read on its
    // own: a window filled there would be mostly chunk data, never read
    // (2,048 chunks of 1 MiB read 2 GiB for 16 KiB of headers). After a
    // small chunk the next headers are near, and a window serves them.
    auto head = after_large ? cur.ReadExact(p, kChunkHeader) : cur.Read(p, kChunkHeader);
    if (!head) return kit::Fail(head.error());
    if (!budget.Take(kNodesPerChunk)) break;
    binfmt::Reader r(*head, binfmt::Endian::Big);
    const int64_t n = r.U32();
    const std::string type(r.Text(4));
    Field chunk(type + "@" + kit::FormatHexInt(p, true), "chunk", p, n + 12, "length=" + std::to_string(n));
    chunk.Children.reserve(4);
    chunk.Children.emplace_back("length", "u32be", p, 4, std::to_string(n));
    chunk.Children.emplace_back("type", "ascii", p + 4, 4, type);
    chunk.Children.emplace_back("data", "bytes", p + 8, n, std::to_string(n) + " bytes");
    chunk.Children.emplace_back("crc", "u32be", p + 8 + n, 4, "crc32");
    root.Children.push_back(std::move(chunk));
    // A length past the end moves p past it too, and the loop test ends the
    // walk there; p cannot overflow (n is below 2^32).
    p += n + 12;
    after_large = n >= document::DocCursor::kMinWindow;
    if (type == "IEND") break;
  }
  root.Length = p;
  budget.Mark(root);
  return root;
}

Result<Field> ParsePNG(const document::Document& doc) {
  NodeBudget budget;
  return ParsePNG(doc, budget);
}

}  // namespace quillmora::parsers
