// Where a picture or RIFF file says it ends, and the signatures of other
// files hidden after that end. Every read is bounded: a 16-byte head, 8
// bytes per PNG chunk, one tail window, a small header, and at most 16 MiB
// of trailing bytes.
#include <algorithm>
#include <array>
#include <cstring>

#include "quillmora/binfmt/reader.h"
#include "quillmora/document/cursor.h"
#include "quillmora/stego/stego.h"

namespace quillmora::stego {

namespace {

constexpr int64_t kTrailingCap = 16 * 1024 * 1024;
constexpr size_t kHitCap = 256;  // the search stops once the list holds more
constexpr int64_t kJPEGTail = 128 * 1024;
constexpr int64_t kGIFTail = 32 * 1024;

struct Signature {
  std::string_view Bytes;
  std::string_view Kind;
};

using namespace std::string_view_literals;

// Searched in this order; the hit list is grouped by row.
constexpr Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n"sv, "png"},
    {"\xff\xd8\xff"sv, "jpeg"},
    {"GIF87a"sv, "gif"},
    {"GIF89a"sv, "gif"},
    {"PK\x03\x04"sv, "zip"},
    {"PK\x05\x06"sv, "zip-eocd"},
    {"Rar!\x1a\x07\x00"sv, "rar"},
    {"Rar!\x1a\x07\x01\x00"sv, "rar5"},
    {"7z\xbc\xaf\x27\x1c"sv, "7z"},
    {"%PDF-"sv, "pdf"},
    {"\x1f\x8b\x08"sv, "gzip"},
    {"\xfd" "7zXZ\x00"sv, "xz"},
    {"BZh"sv, "bzip2"},
    {"\x28\xb5\x2f\xfd"sv, "zstd"},
    {"\x7f" "ELF"sv, "elf"},
    {"MZ"sv, "mz/pe"},
    {"ustar"sv, "tar"},
    {"OggS"sv, "ogg"},
    {"ID3"sv, "id3/mp3"},
    {"fLaC"sv, "flac"},
    {"\x1a\x45\xdf\xa3"sv, "matroska/webm"},
    {"RIFF"sv, "riff"},
};

bool HasPrefix(document::ByteView data, std::string_view magic) {
  return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
}

// Chunk lengths are at most 2^32 - 1 and positions stay within the size,
// so p + length + 12 cannot overflow a signed 64-bit offset.
int64_t FindPNGEnd(document::DocCursor& cur) {
  const int64_t size = cur.Size();
  int64_t p = 8;
  while (p + 12 <= size) {
    auto w = cur.Read(p, 8);
    if (!w) return -1;
    const int64_t next = p + int64_t{binfmt::BE32(w->view()).value_or(0)} + 12;
    if (next > size) return -1;
    if (std::memcmp(w->data() + 4, "IEND", 4) == 0) return next;
    p = next;
  }
  return -1;
}

int64_t FindJPEGEnd(document::DocCursor& cur) {
  const int64_t size = cur.Size();
  const int64_t n = std::min(size, kJPEGTail);
  auto w = cur.Read(size - n, n);
  if (!w || w->size() < 2) return -1;
  for (size_t i = w->size() - 1; i-- > 0;) {
    if ((*w)[i] == 0xFF && (*w)[i + 1] == 0xD9) return w->offset() + static_cast<int64_t>(i) + 2;
  }
  return -1;
}

int64_t FindGIFEnd(document::DocCursor& cur) {
  const int64_t size = cur.Size();
  const int64_t n = std::min(size, kGIFTail);
  auto w = cur.Read(size - n, n);
  if (!w) return -1;
  for (size_t i = w->size(); i-- > 0;) {
    if ((*w)[i] == 0x3B) return w->offset() + static_cast<int64_t>(i) + 1;
  }
  return -1;
}

int64_t FindBMPEnd(document::DocCursor& cur) {
  auto w = cur.Peek(0, 14);
  if (!w || w->size() < 6) return -1;
  const int64_t end = binfmt::LE32(w->view().subspan(2)).value_or(0);
  return end != 0 && end <= cur.Size() ? end : -1;
}

int64_t FindRIFFEnd(document::DocCursor& cur) {
  auto w = cur.Read(0, 8);
  if (!w) return -1;
  const int64_t n = binfmt::LE32(w->view().subspan(4)).value_or(0);
  const int64_t size = cur.Size();
  if (n + 8 > size) return -1;
  // An odd-sized body is followed by a pad byte that belongs to the file.
  if ((n & 1) != 0 && n + 9 <= size) return n + 9;
  return n + 8;
}

}  // namespace

std::vector<EmbeddedHit> ScanEmbedded(document::ByteView bytes, int64_t base) {
  std::vector<EmbeddedHit> hits;
  const std::string_view hay(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const Signature& s : kSignatures) {
    // Occurrences of one signature never overlap.
    for (size_t q = hay.find(s.Bytes); q != std::string_view::npos; q = hay.find(s.Bytes, q + s.Bytes.size())) {
      hits.push_back(EmbeddedHit{base + static_cast<int64_t>(q), std::string(s.Kind), {}});
      if (hits.size() > kHitCap) return hits;
    }
  }
  return hits;
}

AppendedReport AnalyseAppended(const document::Document& doc) {
  document::DocCursor cur(doc, document::DocCursor::kMinWindow);
  AppendedReport r;
  r.FileSize = cur.Size();
  auto head_w = cur.Peek(0, 16);
  const document::ByteView head = head_w ? head_w->view() : document::ByteView();

  int64_t end = -1;
  if (HasPrefix(head, "\x89PNG\r\n\x1a\n"sv)) {
    r.Container = "png";
    end = FindPNGEnd(cur);
  } else if (HasPrefix(head, "\xff\xd8\xff"sv)) {
    r.Container = "jpeg";
    end = FindJPEGEnd(cur);
  } else if (HasPrefix(head, "GIF87a"sv) || HasPrefix(head, "GIF89a"sv)) {
    r.Container = "gif";
    end = FindGIFEnd(cur);
  } else if (HasPrefix(head, "BM"sv)) {
    r.Container = "bmp";
    end = FindBMPEnd(cur);
  } else if (head.size() >= 12 && HasPrefix(head, "RIFF"sv)) {
    const document::ByteView form = head.subspan(8, 4);
    r.Container = HasPrefix(form, "WAVE"sv) ? "wav" : HasPrefix(form, "WEBP"sv) ? "webp" : "riff";
    end = FindRIFFEnd(cur);
  } else {
    return r;
  }

  if (end <= 0 || end > r.FileSize) return r;
  r.DeclaredEnd = end;
  if (end == r.FileSize) {
    r.Note = "no trailing bytes";
    return r;
  }
  r.TrailerSize = r.FileSize - end;
  r.Note = "bytes after " + r.Container + " declared end";
  auto trailing = cur.Peek(end, std::min(r.TrailerSize, kTrailingCap));
  if (trailing) r.Embedded = ScanEmbedded(trailing->view(), end);
  return r;
}

}  // namespace quillmora::stego
