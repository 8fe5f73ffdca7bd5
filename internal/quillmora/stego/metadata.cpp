// The text-bearing metadata of pictures: the entry point, the display form
// of raw bytes, PNG text chunks and GIF extensions. Reads go through the
// document cursor and keep only what an entry shows: a chunk or a sub-block
// chain is walked in windows, never read whole, and an inflated text is
// counted to its cap but only its first bytes are kept.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "quillmora/binfmt/reader.h"
#include "quillmora/kit/text.h"
#include "quillmora/stego/meta.h"

namespace quillmora::stego {

namespace meta {

std::string SafeText(kit::ByteView b) {
  const size_t n = std::min(b.size(), kTextCap);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = b[i];
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c != 0x7F)) out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string RawText(kit::ByteView b) { return std::string(kit::AsText(b.first(std::min(b.size(), kTextCap)))); }

}  // namespace meta

namespace {

using document::DocCursor;
using meta::EntryList;
using meta::kTextCap;
using namespace std::string_view_literals;

constexpr int64_t kInflateCap = 2 * 1024 * 1024;
// The inflated text bytes of one scan, over all its chunks: many small
// chunks that each inflate to the 2 MiB cap would otherwise cost seconds
// per thousand. A chunk inflated once it is spent fails to inflate.
constexpr int64_t kInflateBudget = 64 * 1024 * 1024;

struct InflateBudget {
  int64_t left = kInflateBudget;
};
constexpr int64_t kGIFDataCap = 16 * 1024 * 1024;
constexpr int64_t kScanStep = DocCursor::kMinWindow;  // bytes read at a time from a long chunk

// The position of the first zero byte in [from, end), or -1.
Result<int64_t> FindZero(DocCursor& cur, int64_t from, int64_t end) {
  for (int64_t p = from; p < end;) {
    auto w = cur.Read(p, std::min(end - p, kScanStep));
    if (!w) return kit::Fail(w.error());
    const void* z = std::memchr(w->data(), 0, w->size());
    if (z != nullptr) return p + (static_cast<const uint8_t*>(z) - w->data());
    p += static_cast<int64_t>(w->size());
  }
  return -1;
}

// The first kTextCap bytes of [from, end), shown or raw.
Result<std::string> TextAt(DocCursor& cur, int64_t from, int64_t end, bool safe) {
  auto w = cur.Read(from, std::min<int64_t>(std::max<int64_t>(end - from, 0), kTextCap));
  if (!w) return kit::Fail(w.error());
  return safe ? meta::SafeText(w->view()) : meta::RawText(w->view());
}

// What a zlib stream in [from, end) inflates to: its first kTextCap bytes
// (the rest of the first 2 MiB is inflated and checked, then dropped). The
// outer result fails on a read error, the inner one on an inflater error.
struct Inflated {
  bool ok = false;
  std::string head;   // the first kTextCap bytes of the output
  std::string error;  // the inflater's complaint when !ok
};

Result<Inflated> InflateAt(DocCursor& cur, int64_t from, int64_t end, InflateBudget& budget) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Inflated{false, {}, "zlib: out of memory"};
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&zs};

  Inflated r;
  // The output that stays within the scan's budget; a stream still going
  // when it is spent (short of the cap) fails.
  const int64_t limit = std::min(kInflateCap, budget.left);
  struct Charge {
    InflateBudget& b;
    const int64_t& n;
    ~Charge() { b.left -= n; }
  };
  std::vector<uint8_t> scratch(64 * 1024);
  document::Window in;  // keeps the bytes zlib reads alive
  int64_t p = from;
  int64_t produced = 0;
  const Charge charge{budget, produced};
  for (;;) {
    if (zs.avail_in == 0 && p < end) {
      auto w = cur.Read(p, std::min(end - p, kScanStep));
      if (!w) return kit::Fail(w.error());
      in = std::move(*w);
      zs.next_in = const_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(in.size());
      p += static_cast<int64_t>(in.size());
    }
    const int64_t room = std::min<int64_t>(static_cast<int64_t>(scratch.size()), limit - produced);
    zs.next_out = scratch.data();
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const int64_t got = room - static_cast<int64_t>(zs.avail_out);
    if (r.head.size() < kTextCap) {
      r.head.append(reinterpret_cast<const char*>(scratch.data()),
                    static_cast<size_t>(std::min<int64_t>(got, static_cast<int64_t>(kTextCap - r.head.size()))));
    }
    produced += got;
    // Output past the cap is cut off; the checksum is then never read.
    if (rc == Z_STREAM_END || produced >= kInflateCap) {
      r.ok = true;
      return r;
    }
    if (produced >= limit) {
      r.error = kit::Sprintf("inflated text of this file exceeds %d MiB", static_cast<int>(kInflateBudget >> 20));
      return r;
    }
    if (rc == Z_OK) continue;
    // No progress: more input helps, unless the data has run out.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      if (p < end) continue;
      r.error = "unexpected EOF";
      return r;
    }
    r.error = rc == Z_NEED_DICT ? "zlib: stream needs a preset dictionary"
                                : std::string("zlib: ") + (zs.msg != nullptr ? zs.msg : "corrupt input");
    return r;
  }
}

// One tEXt, zTXt or iTXt chunk whose data is [from, end).
Result<MetaEntry> DecodePNGTextChunk(DocCursor& cur, std::string_view type, int64_t from, int64_t end,
                                     InflateBudget& budget) {
  MetaEntry e;
  e.Kind = std::string(type);
  auto z = FindZero(cur, from, end);
  if (!z) return kit::Fail(z.error());
  if (*z < 0) {
    auto v = TextAt(cur, from, end, true);
    if (!v) return kit::Fail(v.error());
    e.Value = std::move(*v);
    e.Note = "no keyword separator";
    return e;
  }
  auto kw = TextAt(cur, from, *z, false);
  if (!kw) return kit::Fail(kw.error());
  e.Keyword = std::move(*kw);
  const int64_t rest = *z + 1;

  if (type == "tEXt") {
    auto v = TextAt(cur, rest, end, true);
    if (!v) return kit::Fail(v.error());
    e.Value = std::move(*v);
    return e;
  }

  if (type == "zTXt") {
    if (rest >= end) {
      e.Note = "truncated";
      return e;
    }
    auto method = cur.Byte(rest);
    if (!method) return kit::Fail(method.error());
    auto inf = InflateAt(cur, rest + 1, end, budget);
    if (!inf) return kit::Fail(inf.error());
    if (inf->ok) {
      e.Value = meta::SafeText(kit::AsBytes(inf->head));
    } else {
      e.Note = kit::Sprintf("zlib fail (method=%d): ", static_cast<int>(*method)) + inf->error;
    }
    return e;
  }

  // iTXt: compression flag and method, language tag, translated keyword,
  // text.
  if (end - rest < 2) {
    e.Note = "truncated";
    return e;
  }
  auto flag = cur.Byte(rest);
  if (!flag) return kit::Fail(flag.error());
  const int64_t lang_at = rest + 2;
  auto lang_end = FindZero(cur, lang_at, end);
  if (!lang_end) return kit::Fail(lang_end.error());
  const int64_t tkw_at = *lang_end + 1;
  auto tkw_end = *lang_end < 0 ? Result<int64_t>(-1) : FindZero(cur, tkw_at, end);
  if (!tkw_end) return kit::Fail(tkw_end.error());
  if (*lang_end < 0 || *tkw_end < 0) {
    auto v = TextAt(cur, *lang_end < 0 ? lang_at : tkw_at, end, true);
    if (!v) return kit::Fail(v.error());
    e.Value = std::move(*v);
    return e;
  }
  const int64_t text_at = *tkw_end + 1;
  std::string shown;
  bool shown_set = false;
  if (*flag == 1) {
    auto inf = InflateAt(cur, text_at, end, budget);
    if (!inf) return kit::Fail(inf.error());
    if (inf->ok) {
      shown = meta::SafeText(kit::AsBytes(inf->head));
      shown_set = true;
    } else {
      e.Note = "zlib fail: " + inf->error;
    }
  }
  if (!shown_set) {
    auto v = TextAt(cur, text_at, end, true);
    if (!v) return kit::Fail(v.error());
    shown = std::move(*v);
  }
  auto lang = TextAt(cur, lang_at, *lang_end, false);
  auto tkw = TextAt(cur, tkw_at, *tkw_end, false);
  if (!lang) return kit::Fail(lang.error());
  if (!tkw) return kit::Fail(tkw.error());
  e.Value = lang->empty() && tkw->empty() ? std::move(shown) : "[" + *lang + "/" + *tkw + "] " + shown;
  return e;
}

void ScanPNG(DocCursor& cur, EntryList& out) {
  const int64_t size = cur.Size();
  InflateBudget budget;
  // Chunk lengths are below 2^32 and positions stay within the size, so no
  // sum below can overflow.
  for (int64_t p = 8; size - p >= 12 && !out.Full();) {
    auto h = cur.Read(p, 8);
    if (!h) return;
    const int64_t len = binfmt::BE32(h->view()).value_or(0);
    const std::string type(kit::AsText(h->view().subspan(4, 4)));
    if (len + 12 > size - p) return;
    if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
      auto e = DecodePNGTextChunk(cur, type, p + 8, p + 8 + len, budget);
      if (e) {
        e->Offset = p;
        e->Length = len + 12;
        e->Container = "png";
        out.Add(std::move(*e));
      }
    }
    if (type == "IEND") return;
    p += len + 12;
  }
}

// A chain of GIF sub-blocks. Only the first bytes of the data are kept,
// as many as an entry can show; the length counts them all.
struct SubBlocks {
  bool ok = false;
  int64_t next = 0;    // position after the chain (or after the block that passed the cap)
  int64_t length = 0;  // bytes of data in the chain
  std::string head;    // the first `keep` bytes of the data
};

constexpr size_t kGIFKeep = kTextCap + 12;  // a plain-text header and then a shown text

SubBlocks ReadGIFSubBlocks(DocCursor& cur, int64_t p, size_t keep) {
  SubBlocks r;
  const int64_t size = cur.Size();
  while (p < size) {
    auto n = cur.Byte(p);
    if (!n) return {};
    if (*n == 0) {
      r.ok = true;
      r.next = p + 1;
      return r;
    }
    if (size - p - 1 < *n) return {};
    if (r.head.size() < keep) {
      auto w = cur.Read(p + 1, std::min<int64_t>(*n, static_cast<int64_t>(keep - r.head.size())));
      if (!w) return {};
      r.head.append(kit::AsText(w->view()));
    }
    r.length += *n;
    p += 1 + int64_t{*n};
    if (r.length > kGIFDataCap) {
      r.ok = true;
      r.next = p;
      return r;
    }
  }
  return {};
}

int64_t ColourTableSize(uint8_t flags) { return (flags & 0x80) != 0 ? 3 * (int64_t{2} << (flags & 7)) : 0; }

// The position after the image whose separator is at p, or -1.
int64_t SkipGIFImage(DocCursor& cur, int64_t p) {
  const int64_t size = cur.Size();
  if (size - p < 10) return -1;
  auto flags = cur.Byte(p + 9);
  if (!flags) return -1;
  const int64_t data = p + 10 + ColourTableSize(*flags);  // the LZW code size byte
  if (data >= size) return -1;
  const SubBlocks b = ReadGIFSubBlocks(cur, data + 1, 0);
  return b.ok ? b.next : -1;
}

std::string_view TrimRight(std::string_view s, std::string_view cut) {
  const size_t n = s.find_last_not_of(cut);
  return n == std::string_view::npos ? std::string_view() : s.substr(0, n + 1);
}

void ScanGIF(DocCursor& cur, EntryList& out) {
  const int64_t size = cur.Size();
  // Files of 8 to 12 bytes hold no block at all.
  auto head = cur.Read(0, 13);
  if (!head) return;
  int64_t p = 13 + ColourTableSize((*head)[10]);
  while (p < size && !out.Full()) {
    auto b = cur.Byte(p);
    if (!b) return;
    if (*b == 0x2C) {
      p = SkipGIFImage(cur, p);
      if (p < 0) return;
      continue;
    }
    if (*b != 0x21 || size - p < 2) return;
    auto label = cur.Byte(p + 1);
    if (!label) return;
    const SubBlocks c = ReadGIFSubBlocks(cur, p + 2, kGIFKeep);
    if (!c.ok) return;
    MetaEntry e{p, c.next - p, "gif", {}, {}, {}, {}};
    const kit::ByteView data = kit::AsBytes(c.head);
    switch (*label) {
      case 0xFE:
        e.Kind = "Comment";
        e.Value = meta::SafeText(data);
        break;
      case 0x01:
        e.Kind = "PlainText";
        if (c.length > 12) e.Value = meta::SafeText(data.subspan(12));
        break;
      case 0xFF:
        e.Kind = "Application";
        if (c.length >= 11) {
          e.Keyword = std::string(TrimRight(std::string_view(c.head).substr(0, 11), "\0 "sv));
          e.Value = meta::SafeText(data.subspan(11));
        } else {
          e.Value = meta::SafeText(data);
        }
        break;
      default:
        break;
    }
    if (!e.Kind.empty()) out.Add(std::move(e));
    p = c.next;
  }
}

bool StartsWith(const document::Window& w, std::string_view magic) {
  return w.size() >= magic.size() && std::memcmp(w.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

Result<std::vector<MetaEntry>> ScanMetadata(const document::Document& doc) {
  DocCursor cur(doc, DocCursor::kMinWindow);
  if (cur.Size() < 8) return kit::Fail("file too small");
  auto head = cur.Read(0, std::min<int64_t>(cur.Size(), 16));
  if (!head) return kit::Fail(head.error());
  EntryList out;
  if (StartsWith(*head, "\x89PNG\r\n\x1a\n"sv)) {
    ScanPNG(cur, out);
  } else if (StartsWith(*head, "\xff\xd8\xff"sv)) {
    meta::ScanJPEG(cur, out);
  } else if (StartsWith(*head, "GIF87a"sv) || StartsWith(*head, "GIF89a"sv)) {
    ScanGIF(cur, out);
  } else {
    return kit::Fail("unsupported container (PNG, JPEG and GIF handled)");
  }
  return std::move(out).Take();
}

}  // namespace quillmora::stego
