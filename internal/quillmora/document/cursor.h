// A read-only window over a document for parsers and validators that read
// many small pieces: one Range call fills a window of 64 KiB to 1 MiB, and
// small reads are served from it.
#pragma once

#include <cstdint>
#include <memory>

#include "quillmora/document/document.h"

namespace quillmora::document {

// Bytes read through a cursor. A window owns a share of the buffer it views,
// so its bytes stay as they were read until the window itself is dropped,
// however the cursor moves on meanwhile. Keep the window, not a ByteView of
// it: a view taken with view() is only good while its window lives (debug
// builds never reuse a buffer, so a view kept too long points at freed
// memory and the sanitizers report it).
class Window {
 public:
  Window() = default;

  ByteView view() const& { return ByteView(data_, size_); }
  // A view of a temporary window would dangle at once.
  ByteView view() const&& = delete;
  // Document offset of the first byte.
  int64_t offset() const { return offset_; }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  // Bytes [from, from + n) of this window, cut at its end, sharing its
  // buffer.
  Window Sub(size_t from, size_t n) const {
    from = from < size_ ? from : size_;
    n = n < size_ - from ? n : size_ - from;
    return Window(buf_, data_ + from, n, offset_ + static_cast<int64_t>(from));
  }

 private:
  friend class DocCursor;
  Window(std::shared_ptr<const Bytes> buf, const uint8_t* data, size_t size, int64_t offset)
      : buf_(std::move(buf)), data_(data), size_(size), offset_(offset) {}

  std::shared_ptr<const Bytes> buf_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int64_t offset_ = 0;
};

class DocCursor {
 public:
  static constexpr int64_t kMinWindow = 64 * 1024;
  static constexpr int64_t kMaxWindow = 1024 * 1024;

  // window is clamped to [kMinWindow, kMaxWindow].
  explicit DocCursor(const Document& doc, int64_t window = kMaxWindow);

  int64_t Size() const { return size_; }

  // Up to n bytes at off, cut at the end of the document (an empty window
  // at or past the end; off < 0 fails with "range start out of bounds"). A
  // request larger than the window is read directly. A window is placed so
  // that walks in either direction, and reads near the end, are served by
  // few fills. The result keeps its bytes however the cursor is used next.
  Result<Window> Peek(int64_t off, int64_t n);
  // The bytes of Peek without a Window of their own: a view into the
  // cursor's buffer, valid only until the cursor is next used. For walks of
  // many small records read and done with one at a time, which then take no
  // share of the buffer per read.
  Result<kit::ByteView> PeekView(int64_t off, int64_t n);
  // Exactly n bytes at off, or an error ("unexpected end of data") when the
  // document ends first.
  Result<Window> Read(int64_t off, int64_t n);
  // The same bytes as Read, served from the window when it holds them, but
  // otherwise read on their own, exactly n bytes, leaving the window where
  // it is: for small pieces far apart, such as the headers of large chunks
  // whose data is skipped, where a window filled at each would read mostly
  // bytes nobody looks at.
  Result<Window> ReadExact(int64_t off, int64_t n);
  Result<uint8_t> Byte(int64_t off);

  // Number of window fills so far (reads of the document made for the
  // window; direct reads of large requests are not counted).
  int64_t Fills() const { return fills_; }

 private:
  // Where Peek's bytes lie: their view and the buffer holding them (null
  // for an empty view).
  Result<kit::ByteView> Locate(int64_t off, int64_t n, const std::shared_ptr<Bytes>** holder);
  // A buffer to read into: the given one when no window shares it (and the
  // build reuses buffers), else a fresh one.
  static Bytes& Writable(std::shared_ptr<Bytes>& buf);

  const Document& doc_;
  int64_t size_;
  int64_t window_;
  int64_t win_off_ = 0;
  std::shared_ptr<Bytes> win_;
  std::shared_ptr<Bytes> big_;
  bool valid_ = false;
  int64_t fills_ = 0;
};

}  // namespace quillmora::document
