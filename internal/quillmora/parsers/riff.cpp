// RIFF (WAVE, AVI, WebP, animated cursors, MIDI and any other form): the
// outer header and the chunk tree, with LIST and nested RIFF chunks opened
// to a depth of 16 and the WAVE format and AVI main headers decoded. Only
// chunk headers, list types and those two headers are read.
#include "quillmora/parsers/riff.h"

#include <algorithm>
#include <string>
#include <vector>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

// Codes are compared with their padding, so "AVI " matches and "AVI" does not. Anything else, an
// empty code included, gives "?".
std::string_view riffFormName(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kForms[] = {
      {"WAVE", "audio/wav"},       {"AVI ", "video/avi"},   {"WEBP", "image/webp"},
      {"ANI ", "animated cursor"}, {"RMID", "MIDI"},        {"INFO", "metadata"},
      {"hdrl", "header list"},     {"strl", "stream list"}, {"movi", "movie data"}};
  for (const auto& [form, meaning] : kForms) {
    if (code == form) return meaning;
  }
  return "?";
}

// Drops the padding for display only: "fmt " is shown as "fmt", while the walker compares the full
// four characters.
std::string riffChunkLabel(std::string_view code) {
  while (!code.empty() && code.back() == ' ') code.remove_suffix(1);
  return std::string(code);
}

// Known tags keep their number beside the name, as in "1 (PCM)"; others give the number alone, as
// in "85".
std::string wavFormat(uint16_t tag) {
  const char* name = nullptr;
  switch (tag) {
    case 1: name = "PCM"; break;
    case 2: name = "ADPCM"; break;
    case 3: name = "IEEE float"; break;
    case 6: name = "A-law"; break;
    case 7: name = "mu-law"; break;
    case 0xFFFE: name = "extensible"; break;
    default: return std::to_string(tag);
  }
  return std::to_string(tag) + " (" + name + ")";
}

namespace {

using binfmt::Endian;

constexpr int64_t kHeader = 12;
constexpr int64_t kChunkHeader = 8;
constexpr int kMaxDepth = 16;
// The sum of the six fields Format reads: 2 + 2 + 4 + 4 + 2 + 2.
constexpr int64_t kFormatBytes = 16;
constexpr int64_t kAviWindow = 40;
// Enough to reach the end of the frame count: 4 + 4 + 8 skipped + 4.
constexpr int64_t kAviNeeded = 20;

// Walks sibling chunks and calls itself for lists. One cursor, one budget and one after_large_
// flag serve all levels, so a budget spent deep in the tree ends the outer levels too. It keeps
// references, so the cursor and budget must outlive it.
class Walker {
 public:
  Walker(document::DocCursor& cur, NodeBudget& budget) : cur_(cur), budget_(budget) {}

  // Lists nest at most 16 deep, so the recursion is bounded.
  std::vector<Field> Chunks(int64_t a, int64_t end, int depth) {
    std::vector<Field> out;
    // The saturating sum keeps a position near the top of the range from wrapping round and
    // passing the test.
    while (depth < kMaxDepth && kit::SatAdd(a, kChunkHeader) <= end) {
      auto w = after_large_ ? cur_.ReadExact(a, kChunkHeader) : cur_.Read(a, kChunkHeader);
      if (!w) break;
      binfmt::Reader r(*w, Endian::Little);
      const std::string code(r.Text(4));
      const int64_t n = r.U32();
      if (!r.ok()) break;
      if (budget_.spent() || !budget_.Take(1)) break;
      Field chunk(riffChunkLabel(code), "chunk", a, n + kChunkHeader, "length=" + std::to_string(n));
      // The field keeps its declared length, but the walk is held within the enclosing list, so a
      // child cannot lead it past its parent's end.
      const int64_t stop = std::min(end, a + n + kChunkHeader);
      after_large_ = n >= document::DocCursor::kMinWindow;
      if (code == "fmt ") {
        Format(chunk, a, n);
      } else if (code == "avih") {
        // A list needs 4 bytes for its type; a shorter one stays a plain chunk without children.
        AviHeader(chunk, a, n);
      } else if ((code == "LIST" || code == "RIFF") && n >= 4) {
        std::string type;
        if (auto t = cur_.Peek(a + kChunkHeader, 4)) type = std::string(kit::AsText(t->view()));
        chunk.Type = "list";
        chunk.Value = "type=" + type + " (" + std::string(riffFormName(type)) + ")";
        // The first child's header comes right after the list type, however large the list is, so
        // a window is worth filling again. On return the flag reflects the last child read, which
        // is what lies before the next sibling.
        after_large_ = false;
        chunk.Children = Chunks(a + kChunkHeader + 4, stop, depth + 1);
      }
      out.push_back(std::move(chunk));
      // Tested after the push, so a list cut short by the budget still appears with the children
      // it has.
      if (budget_.spent()) break;
      // With n = 5 the next header is at a + 14: 8 of header, 5 of data and 1 of padding.
      a = stop + (n & 1);  // a chunk of odd size is followed by a pad byte
    }
    return out;
  }

 private:
  void Format(Field& chunk, int64_t a, int64_t n) {
    // Too short for the six fields: the chunk stays listed, just without children.
    if (n < kFormatBytes) return;
    auto w = cur_.Read(a + kChunkHeader, kFormatBytes);
    if (!w || !budget_.Take(6)) return;
    binfmt::Reader r(*w, Endian::Little);
    const uint16_t format = r.U16();
    const uint16_t channels = r.U16();
    const uint32_t rate = r.U32();
    const uint32_t byte_rate = r.U32();
    const uint16_t align = r.U16();
    const uint16_t bits = r.U16();
    if (!r.ok()) return;
    auto& c = chunk.Children;
    c.emplace_back("audio_format", "u16le", a + 8, 2, wavFormat(format));
    c.emplace_back("channels", "u16le", a + 10, 2, std::to_string(channels));
    c.emplace_back("sample_rate", "u32le", a + 12, 4, std::to_string(rate) + " Hz");
    c.emplace_back("byte_rate", "u32le", a + 16, 4, std::to_string(byte_rate));
    c.emplace_back("block_align", "u16le", a + 20, 2, std::to_string(align));
    c.emplace_back("bits_per_sample", "u16le", a + 22, 2, std::to_string(bits));
  }

  void AviHeader(Field& chunk, int64_t a, int64_t n) {
    // Peek may return fewer bytes than asked for, so the size is checked before any field is read.
    auto w = cur_.Peek(a + kChunkHeader, std::min(n, kAviWindow));
    if (!w || static_cast<int64_t>(w->size()) < kAviNeeded || !budget_.Take(3)) return;
    binfmt::Reader r(*w, Endian::Little);
    const uint32_t usec = r.U32();
    const uint32_t max_rate = r.U32();
    r.Skip(8);  // padding granularity and flags
    const uint32_t frames = r.U32();
    if (!r.ok()) return;
    auto& c = chunk.Children;
    c.emplace_back("microsec_per_frame", "u32le", a + 8, 4, std::to_string(usec));
    c.emplace_back("max_bytes_per_sec", "u32le", a + 12, 4, std::to_string(max_rate));
    // 8 of chunk header and 16 bytes of earlier fields put the count at a + 24.
    c.emplace_back("total_frames", "u32le", a + 24, 4, std::to_string(frames));
  }

  document::DocCursor& cur_;
  NodeBudget& budget_;
  // Whether the chunk just passed was at least a window long, in which case the next header is
  // read alone and not with a window of data.
  bool after_large_ = false;
};

}  // namespace

// Each call starts with a fresh cursor and budget. A depth of 16 or more gives an empty list.
std::vector<Field> riffChunks(const document::Document& doc, int64_t start, int64_t end, int depth) {
  document::DocCursor cur(doc);
  NodeBudget budget;
  return Walker(cur, budget).Chunks(start, end, depth);
}

Result<Field> ParseRIFF(const document::Document& doc, NodeBudget& budget) {
  document::DocCursor cur(doc);
  if (cur.Size() < kHeader) return kit::Fail("too short");
  auto w = cur.Read(0, kHeader);
  if (!w) return kit::Fail(w.error());
  binfmt::Reader r(*w, Endian::Little);
  r.Skip(4);  // not compared: the parse tool may name this parser for any file
  // Held in 64 bits, so adding 8 cannot wrap even for the largest 32-bit size.
  const int64_t declared = r.U32();
  const std::string form(r.Text(4));
  if (!r.ok()) return kit::Fail(r.error()->ToError());
  Field root("RIFF", "container", 0, declared + 8,
             "form=" + form + " (" + std::string(riffFormName(form)) + ")");
  budget.Take(1);
  // The root shows the declared size, while the walk stops at the real end of the document if that
  // comes first.
  root.Children = Walker(cur, budget).Chunks(kHeader, std::min(cur.Size(), declared + 8), 0);
  budget.Mark(root);
  return root;
}

Result<Field> ParseRIFF(const document::Document& doc) {
  NodeBudget budget;
  return ParseRIFF(doc, budget);
}

}  // namespace quillmora::parsers
