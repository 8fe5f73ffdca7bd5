#include "quillmora/document/cursor.h"

#include <algorithm>

namespace quillmora::document {

DocCursor::DocCursor(const Document& doc, int64_t window)
    : doc_(doc), size_(doc.Size()), window_(std::clamp(window, kMinWindow, kMaxWindow)) {}

Bytes& DocCursor::Writable(std::shared_ptr<Bytes>& buf) {
#ifdef NDEBUG
  const bool reuse = buf != nullptr && buf.use_count() == 1;
#else
  // Never reused: a ByteView kept past its window then reads freed memory,
  // which the sanitizer builds report, rather than bytes of a later read.
  const bool reuse = false;
#endif
  if (!reuse) buf = std::make_shared<Bytes>();
  return *buf;
}

Result<kit::ByteView> DocCursor::Locate(int64_t off, int64_t n, const std::shared_ptr<Bytes>** holder) {
  *holder = nullptr;
  if (off < 0) return kit::Fail("range start out of bounds");
  if (n < 0) return kit::Fail("negative range");
  if (off >= size_ || n == 0) return kit::ByteView();
  n = std::min(n, size_ - off);
  if (n > window_) {
    // Larger than a window: read it straight, leaving the window alone.
    Bytes& out = Writable(big_);
    if (auto r = doc_.RangeInto(off, n, out); !r) return kit::Fail(r.error());
    *holder = &big_;
    return kit::ByteView(out.data(), out.size());
  }
  const int64_t win_end = win_off_ + (win_ ? static_cast<int64_t>(win_->size()) : 0);
  if (!valid_ || off < win_off_ || off + n > win_end) {
    // Forward reads start the window at off. A read before the current
    // window (a backward walk, such as a search for a trailer) ends the new
    // window at off + n instead, and a window never runs past the end of the
    // document when it could start earlier. Either way [off, off + n) lies
    // inside it, since n <= window_.
    int64_t start = off;
    if (valid_ && off < win_off_) start = off + n - window_;
    start = std::max<int64_t>(0, std::min(start, size_ - window_));
    valid_ = false;
    Bytes& out = Writable(win_);
    if (auto r = doc_.RangeInto(start, window_, out); !r) return kit::Fail(r.error());
    ++fills_;
    win_off_ = start;
    valid_ = true;
  }
  *holder = &win_;
  return kit::ByteView(win_->data() + (off - win_off_), static_cast<size_t>(n));
}

Result<Window> DocCursor::Peek(int64_t off, int64_t n) {
  const std::shared_ptr<Bytes>* holder = nullptr;
  auto v = Locate(off, n, &holder);
  if (!v) return kit::Fail(v.error());
  if (holder == nullptr) return Window();
  return Window(*holder, v->data(), v->size(), off);
}

Result<kit::ByteView> DocCursor::PeekView(int64_t off, int64_t n) {
  const std::shared_ptr<Bytes>* holder = nullptr;
  return Locate(off, n, &holder);
}

Result<Window> DocCursor::Read(int64_t off, int64_t n) {
  auto v = Peek(off, n);
  if (!v) return v;
  if (static_cast<int64_t>(v->size()) < n) return kit::Fail("unexpected end of data");
  return v;
}

Result<Window> DocCursor::ReadExact(int64_t off, int64_t n) {
  if (off < 0) return kit::Fail("range start out of bounds");
  if (n < 0) return kit::Fail("negative range");
  const int64_t win_end = win_off_ + (win_ ? static_cast<int64_t>(win_->size()) : 0);
  if (n == 0 || (valid_ && off >= win_off_ && off < win_end && n <= win_end - off)) return Read(off, n);
  if (off >= size_ || n > size_ - off) return kit::Fail("unexpected end of data");
  Bytes& out = Writable(big_);
  if (auto r = doc_.RangeInto(off, n, out); !r) return kit::Fail(r.error());
  return Window(big_, out.data(), out.size(), off);
}

Result<uint8_t> DocCursor::Byte(int64_t off) {
  if (off >= 0 && valid_ && off >= win_off_ && off < win_off_ + static_cast<int64_t>(win_->size())) {
    return (*win_)[static_cast<size_t>(off - win_off_)];
  }
  auto v = Read(off, 1);
  if (!v) return kit::Fail(v.error());
  return (*v)[0];
}

}  // namespace quillmora::document
