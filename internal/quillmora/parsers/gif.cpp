// GIF: the header, the logical screen and its colour table, then every
// extension and image in file order up to the trailer. Only headers, block
// introducers and sub-block lengths are read: colour tables and LZW data
// are stepped over.
#include <string>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// Kept outside the unnamed namespace because the unit test declares and calls it. A label without
// a name gives two lowercase hex digits, so 0x42 becomes extension42.
std::string gifExtensionName(uint8_t label) {
  switch (label) {
    case 0x01: return "plainTextExtension";
    case 0xF9: return "graphicControlExtension";
    case 0xFE: return "commentExtension";
    case 0xFF: return "applicationExtension";
    default: return kit::Sprintf("extension%02x", label);
  }
}

namespace {

// Six bytes of signature and seven of logical screen: two 16-bit sizes and three single bytes.
constexpr int64_t kHeader = 13;
// The 0x2C introducer, four 16-bit numbers and the packed byte.
constexpr int64_t kDescriptor = 10;
// A step of the chain covers at most 256 bytes, so one full window serves at least 256 steps
// before the next read.
constexpr int64_t kChainWindow = 64 * 1024;

// Entries of a colour table whose flag is bit 7 of the packed byte.
int64_t TableEntries(uint8_t packed) { return (packed & 0x80) != 0 ? int64_t{1} << ((packed & 7) + 1) : 0; }

// With an empty error, end is the byte after the zero terminator. With an error it is just where
// the walk stopped.
struct Chain {
  int64_t end = 0;
  int64_t count = 0;  // complete data sub-blocks
  std::string error;
};

// The sub-block chain from p: length bytes read from 64 KiB windows, each
// step at least one byte forward, to the zero terminator or the end.
Chain SkipSubBlocks(document::DocCursor& cur, int64_t p, int64_t end) {
  Chain c;
  document::Window w;
  while (p < end) {
    // An empty window fails this check whatever its offset, so the first pass fetches one. Later
    // passes read again when a step has left the window.
    if (p < w.offset() || p - w.offset() >= static_cast<int64_t>(w.size())) {
      auto got = cur.Peek(p, kChainWindow);
      if (!got || got->empty()) return {p, c.count, "short gif sub-block"};
      w = std::move(*got);
    }
    const uint8_t b = w[static_cast<size_t>(p - w.offset())];
    if (b == 0) return {p + 1, c.count, ""};
    // A sub-block may end exactly at the end of the file. With 18 bytes and p at 15, a length of 2
    // gives 18 and is counted, after which the loop ends as unterminated; a length of 5 gives 21
    // and fails here.
    if (p + b + 1 > end) return {p + 1, c.count, "gif sub-block exceeds file"};
    ++c.count;
    p += b + 1;
  }
  // Also reached with a count of zero when the chain would start at the end of the file.
  return {p, c.count, "unterminated gif sub-block chain"};
}

// Shared result of the two block parsers. The caller looks at error first and uses node and end
// when it is empty.
struct Block {
  Field node;
  int64_t end = 0;
  std::string error;
};

// The caller has already seen the 0x21 at a. The label picks a name but no special layout: the
// fixed fields of a graphic control extension count as one ordinary sub-block.
Block ParseExtension(document::DocCursor& cur, int64_t a) {
  auto w = cur.Peek(a, 2);
  if (!w || w->size() < 2) return {Field("extension", "block", a, 0), a, "short gif extension"};
  const uint8_t label = (*w)[1];
  Chain chain = SkipSubBlocks(cur, a + 2, cur.Size());
  Field node(gifExtensionName(label), "extension", a, chain.end - a,
             kit::Sprintf("label=0x%02x subBlocks=%lld", label, static_cast<long long>(chain.count)));
  node.Children.reserve(2);
  node.Children.emplace_back("introducer", "u8", a, 1, "0x21");
  node.Children.emplace_back("label", "u8", a + 1, 1, kit::Sprintf("0x%02x", label));
  return {std::move(node), chain.end, std::move(chain.error)};
}

// Finds the compressed data by adding the local table's size to the fixed descriptor, then follows
// the sub-block chain for the end of the image.
Block ParseImage(document::DocCursor& cur, int64_t a) {
  auto w = cur.Peek(a, kDescriptor);
  if (!w || static_cast<int64_t>(w->size()) < kDescriptor) {
    return {Field("image", "image", a, 0), a, "short gif image descriptor"};
  }
  binfmt::Reader r(*w, binfmt::Endian::Little);
  r.Skip(1);
  const uint16_t left = r.U16();
  const uint16_t top = r.U16();
  const uint16_t width = r.U16();
  const uint16_t height = r.U16();
  const uint8_t packed = r.U8();
  const int64_t l = TableEntries(packed);
  // With a at 21 and a table of four entries this is 21 + 10 + 12 = 43.
  const int64_t at = a + kDescriptor + 3 * l;  // the LZW minimum code size
  // A local table that runs past the file, or ends right at its end, is caught here too; it has no
  // message of its own.
  if (at >= cur.Size()) return {{}, at, "gif image data missing"};
  auto code = cur.Byte(at);
  if (!code) return {{}, at, "gif lzw minimum code size missing"};
  Chain chain = SkipSubBlocks(cur, at + 1, cur.Size());
  Field node(kit::Sprintf("image@0x%llx", static_cast<long long>(a)), "image", a, chain.end - a,
             kit::Sprintf("%ux%u at %u,%u subBlocks=%lld", width, height, left, top,
                          static_cast<long long>(chain.count)));
  // Seven fixed children and the optional colour table. With the image node itself that is the
  // nine the caller takes from the budget, so a new child means raising that number too.
  node.Children.reserve(8);
  node.Children.emplace_back("left", "u16le", a + 1, 2, std::to_string(left));
  node.Children.emplace_back("top", "u16le", a + 3, 2, std::to_string(top));
  node.Children.emplace_back("width", "u16le", a + 5, 2, std::to_string(width));
  node.Children.emplace_back("height", "u16le", a + 7, 2, std::to_string(height));
  node.Children.emplace_back("packed", "u8", a + 9, 1,
                             kit::Sprintf("lctEntries=%lld interlace=%s", static_cast<long long>(l),
                                          (packed & 0x40) != 0 ? "true" : "false"));
  node.Children.emplace_back("lzwMinimumCodeSize", "u8", at, 1, std::to_string(*code));
  // The length takes in the length bytes and the zero terminator, not just the data.
  node.Children.emplace_back("imageData", "subblocks", at + 1, chain.end - (at + 1),
                             std::to_string(chain.count) + " sub-blocks");
  // Listed last although it comes before the code size in the file.
  if (l > 0) {
    node.Children.emplace_back("localColorTable", "palette", a + kDescriptor, 3 * l,
                               std::to_string(l) + " RGB entries");
  }
  return {std::move(node), chain.end, std::move(chain.error)};
}

}  // namespace

// A malformed block fails the whole parse, while a missing trailer or a spent budget still returns
// the tree built so far.
Result<Field> ParseGIF(const document::Document& doc, NodeBudget& budget) {
  document::DocCursor cur(doc);
  const int64_t size = cur.Size();
  if (size < kHeader) return kit::Fail("gif too short");
  auto head = cur.Read(0, kHeader);
  if (!head) return kit::Fail(head.error());
  binfmt::Reader r(*head, binfmt::Endian::Little);
  const std::string sig(r.Text(6));
  if (sig != "GIF87a" && sig != "GIF89a") return kit::Fail("bad gif signature");
  const uint16_t width = r.U16();
  const uint16_t height = r.U16();
  const uint8_t packed = r.U8();
  const uint8_t background = r.U8();
  const uint8_t aspect = r.U8();
  const int64_t g = TableEntries(packed);

  Field root("GIF", "container", 0, 0, sig + " " + std::to_string(width) + "x" + std::to_string(height));
  root.Children.emplace_back("signature", "ascii", 0, 6, sig);
  root.Children.emplace_back("width", "u16le", 6, 2, std::to_string(width));
  root.Children.emplace_back("height", "u16le", 8, 2, std::to_string(height));
  root.Children.emplace_back("packed", "u8", 10, 1,
                             kit::Sprintf("gct=%s colorRes=%d sort=%s entries=%lld",
                                          (packed & 0x80) != 0 ? "true" : "false", ((packed >> 4) & 7) + 1,
                                          (packed & 0x08) != 0 ? "true" : "false", static_cast<long long>(g)));
  root.Children.emplace_back("backgroundColorIndex", "u8", 11, 1, std::to_string(background));
  root.Children.emplace_back("pixelAspectRatio", "u8", 12, 1, std::to_string(aspect));
  int64_t p = kHeader;
  if (g > 0) {
    // A packed byte of 0xF7 gives 256 entries, so the blocks start at 13 + 768 = 781. A file that
    // ends right there is accepted.
    p = kHeader + 3 * g;
    if (size < p) return kit::Fail("gif global colour table exceeds file");
    root.Children.emplace_back("globalColorTable", "palette", kHeader, 3 * g, std::to_string(g) + " RGB entries");
  }

  while (p < size) {
    auto b = cur.Peek(p, 1);
    if (!b || b->empty()) break;
    const uint8_t kind = (*b)[0];
    if (kind == 0x3B) {
      if (!budget.Take(1)) break;
      root.Children.emplace_back("trailer", "byte", p, 1, "0x3b");
      p += 1;
      break;
    }
    // Zero bytes between blocks are not skipped as padding; they fail here like other unknown
    // kinds.
    if (kind != 0x21 && kind != 0x2C) {
      return kit::Fail(kit::Sprintf("unknown gif block 0x%02x at 0x%llx", kind, static_cast<long long>(p)));
    }
    // An extension is three nodes, an image at most nine.
    if (!budget.Take(kind == 0x21 ? 3 : 9)) break;
    Block blk = kind == 0x21 ? ParseExtension(cur, p) : ParseImage(cur, p);
    // A block's error drops the tree: the partial tree never reaches the
    // client.
    if (!blk.error.empty()) return kit::Fail(blk.error);
    root.Children.push_back(std::move(blk.node));
    // The walk moves forward each time: a block without an error is at least 3 bytes for an
    // extension and 12 for an image.
    p = blk.end;
  }
  // The length is where the walk stopped, so bytes after the trailer are left out of it.
  root.Length = p;
  budget.Mark(root);
  return root;
}

Result<Field> ParseGIF(const document::Document& doc) {
  NodeBudget budget;
  return ParseGIF(doc, budget);
}

}  // namespace quillmora::parsers
