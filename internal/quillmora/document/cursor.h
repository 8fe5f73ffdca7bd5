// A read-only window over a document for parsers and validators that read
// many small pieces: one Range call fills a window of 64 KiB to 1 MiB, and
// small reads are served from it.
#pragma once

#include <cstdint>

#include "quillmora/document/document.h"

namespace quillmora::document {

class DocCursor {
 public:
  static constexpr int64_t kMinWindow = 64 * 1024;
  static constexpr int64_t kMaxWindow = 1024 * 1024;

  // window is clamped to [kMinWindow, kMaxWindow].
  explicit DocCursor(const Document& doc, int64_t window = kMaxWindow);

  int64_t Size() const { return size_; }

  // Up to n bytes at off, cut at the end of the document (an empty view at
  // or past the end; off < 0 fails with "range start out of bounds"). A
  // request larger than the window is read directly. The view stays valid
  // until the next call on this cursor. A window is placed so that walks in
  // either direction, and reads near the end, are served by few fills.
  Result<ByteView> Peek(int64_t off, int64_t n);
  // Exactly n bytes at off, or an error ("unexpected end of data") when the
  // document ends first.
  Result<ByteView> Read(int64_t off, int64_t n);
  Result<uint8_t> Byte(int64_t off);

  // Number of window fills so far (reads of the document made for the
  // window; direct reads of large requests are not counted).
  int64_t Fills() const { return fills_; }

 private:
  const Document& doc_;
  int64_t size_;
  int64_t window_;
  int64_t win_off_ = 0;
  Bytes win_;
  Bytes big_;
  bool valid_ = false;
  int64_t fills_ = 0;
};

}  // namespace quillmora::document
