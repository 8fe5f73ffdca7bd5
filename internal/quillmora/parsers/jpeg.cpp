// JPEG: the marker segments in file order. Only markers and length fields
// are read; after a start of scan the entropy-coded data is skipped to the
// next marker that is not a stuffed zero or a restart.
#include <cstring>
#include <string>

#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

std::string jpegMarkerName(uint8_t m) {
  if (m >= 0xC0 && m <= 0xCF && m != 0xC4) return "SOF" + std::to_string(m - 0xC0);
  if (m >= 0xE0 && m <= 0xEF) return "APP" + std::to_string(m - 0xE0);
  switch (m) {
    case 0xC4: return "DHT";
    case 0xD8: return "SOI";
    case 0xD9: return "EOI";
    case 0xDA: return "SOS";
    case 0xDB: return "DQT";
    case 0xFE: return "COM";
    default: return kit::Sprintf("MRK%02x", m);
  }
}

namespace {

constexpr int64_t kScanWindow = 64 * 1024;

bool Standalone(uint8_t m) { return m == 0x00 || (m >= 0xD0 && m <= 0xD9); }
bool ScanContinues(uint8_t m) { return m == 0x00 || (m >= 0xD0 && m <= 0xD7); }

// The position of the first FF at or after i that is followed by a byte
// other than 00 or D0 to D7. Where no such pair is left, the last byte of
// the document: a byte-by-byte skip stops there, as no two bytes can be
// read at it. Searches 64 KiB windows with memchr.
Result<int64_t> SkipEntropyData(document::DocCursor& cur, int64_t i) {
  while (i < cur.Size()) {
    auto w = cur.Peek(i, kScanWindow);
    if (!w) return kit::Fail(w.error());
    if (w->empty()) break;
    const void* ff = std::memchr(w->data(), 0xFF, w->size());
    if (ff == nullptr) {
      i += static_cast<int64_t>(w->size());
      if (i >= cur.Size()) return cur.Size() - 1;
      continue;
    }
    const auto k = static_cast<size_t>(static_cast<const uint8_t*>(ff) - w->data());
    const int64_t at = i + static_cast<int64_t>(k);
    uint8_t next = 0;
    if (k + 1 < w->size()) {
      next = (*w)[k + 1];
    } else {
      auto b = cur.Peek(at + 1, 1);
      if (!b) return kit::Fail(b.error());
      if (b->empty()) return at;
      next = (*b)[0];
    }
    if (!ScanContinues(next)) return at;
    i = at + 1;
  }
  return i;
}

}  // namespace

Result<Field> ParseJPEG(const document::Document& doc, NodeBudget& budget) {
  document::DocCursor cur(doc);
  Field root("JPEG", "container", 0, 0);
  const int64_t size = cur.Size();
  int64_t i = 0;
  while (i < size) {
    auto w = cur.Peek(i, 4);
    if (!w) return kit::Fail(w.error());
    if (w->size() < 2) break;
    if ((*w)[0] != 0xFF) return kit::Fail("lost sync");
    const uint8_t m = (*w)[1];
    if (Standalone(m)) {
      if (!budget.Take(1)) break;
      root.Children.emplace_back(jpegMarkerName(m), "marker", i, 2, kit::Sprintf("0x%02x", m));
      i += 2;
      if (m == 0xD9) break;
      continue;
    }
    if (w->size() < 4) {
      // The length field is cut off by the end: the marker is left out.
      i += 2;
      break;
    }
    if (!budget.Take(3)) break;
    const int64_t len = (int64_t{(*w)[2]} << 8) | (*w)[3];
    Field seg(jpegMarkerName(m), "marker", i, len + 2, kit::Sprintf("0x%02x", m));
    seg.Children.reserve(2);
    seg.Children.emplace_back("length", "u16be", i + 2, 2, std::to_string(len));
    seg.Children.emplace_back("data", "bytes", i + 4, len - 2, std::to_string(len - 2) + " bytes");
    root.Children.push_back(std::move(seg));
    i += len + 2;
    if (m == 0xDA) {
      auto next = SkipEntropyData(cur, i);
      if (!next) return kit::Fail(next.error());
      i = *next;
    }
  }
  root.Length = i;
  budget.Mark(root);
  return root;
}

Result<Field> ParseJPEG(const document::Document& doc) {
  NodeBudget budget;
  return ParseJPEG(doc, budget);
}

}  // namespace quillmora::parsers
