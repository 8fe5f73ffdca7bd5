/*
 * Reads integers, byte runs and strings from a byte view through one moving position. Reads check
 * the requested length against what is left, mostly through Need, and the position moves only
 * after that check succeeds. The first failure is stored in error_ and kept, so later reads give
 * zero or empty results. Byte and text results point into the view and own no storage, so they are
 * valid only while its bytes are.
 */
#include "quillmora/binfmt/reader.h"

#include <cstring>

#include "quillmora/kit/text.h"

namespace quillmora::binfmt {

std::string ReadError::Text() const {
  const char* what = "unexpected end of data";
  if (kind == Kind::Negative) what = "negative length";
  if (kind == Kind::Unterminated) what = "unterminated string";
  return kit::Sprintf("%s at offset %lld", what, static_cast<long long>(offset));
}

bool Reader::Need(int64_t n) {
  if (error_) return false;
  if (n < 0) {
    error_ = ReadError{ReadError::Kind::Negative, offset(), 0};
    return false;
  }
  // Comparing with what is left avoids the sum pos_ + n, which could overflow: at position 4 of 10
  // bytes, a huge n is simply greater than 6.
  if (n > remaining()) {
    error_ = ReadError{ReadError::Kind::Short, offset(), n};
    return false;
  }
  return true;
}

uint8_t Reader::U8() {
  if (!Need(1)) return 0;
  return data_[static_cast<size_t>(pos_++)];
}

uint64_t Reader::Uint(int width, Endian order) {
  if (width < 1 || width > 8) {
    Fail(ReadError{ReadError::Kind::Negative, offset(), 0});
    return 0;
  }
  if (!Need(width)) return 0;
  const uint8_t* p = data_.data() + pos_;
  uint64_t v = 0;
  if (order == Endian::Big) {
    for (int k = 0; k < width; ++k) v = v << 8 | p[k];
  } else {
    // Walks from the last byte down so that the most significant comes first: bytes 34 12 give
    // 0x12, then 0x1234.
    for (int k = width; k-- > 0;) v = v << 8 | p[k];
  }
  pos_ += width;
  return v;
}

kit::ByteView Reader::Bytes(int64_t n) {
  if (!Need(n)) return {};
  kit::ByteView out = data_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(n));
  pos_ += n;
  return out;
}

// Consumes all n bytes wherever the NUL falls: an 8-byte field holding "ab" and a NUL returns "ab"
// but moves 8.
std::string_view Reader::FixedCString(int64_t n) {
  std::string_view field = Text(n);
  const size_t nul = field.find('\0');
  return nul == std::string_view::npos ? field : field.substr(0, nul);
}

std::string_view Reader::CString(int64_t max) {
  // A zero-length Need fails only when an error is already stored; without it a string could still
  // be returned after a failure.
  if (!Need(0)) return {};
  if (max < 0) {
    Fail(ReadError{ReadError::Kind::Negative, offset(), 0});
    return {};
  }
  const int64_t span = max < remaining() ? max : remaining();
  const uint8_t* p = data_.data() + pos_;
  const void* nul = span > 0 ? std::memchr(p, 0, static_cast<size_t>(span)) : nullptr;
  if (nul == nullptr) {
    // Wanted is one byte more than was searched: with max 64 and 10 bytes left, it is 11.
    Fail(ReadError{ReadError::Kind::Unterminated, offset(), kit::SatAdd(span, 1)});
    return {};
  }
  const int64_t len = static_cast<const uint8_t*>(nul) - p;
  std::string_view out(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
  pos_ += len + 1;
  return out;
}

bool Reader::Match(kit::ByteView magic) {
  if (error_) return false;
  const int64_t n = static_cast<int64_t>(magic.size());
  if (n > remaining()) return false;
  // An empty magic matches without memcmp, whose pointers must be valid even for length zero.
  if (n > 0 && std::memcmp(data_.data() + pos_, magic.data(), magic.size()) != 0) return false;
  pos_ += n;
  return true;
}

void Reader::Skip(int64_t n) {
  if (!Need(n)) return;
  pos_ += n;
}

void Reader::Seek(int64_t pos) {
  if (error_) return;
  if (pos < 0) {
    error_ = ReadError{ReadError::Kind::Negative, kit::SatAdd(base_, pos), 0};
    return;
  }
  if (pos > size()) {
    // Reported at the place asked for, so the message names the bad offset.
    error_ = ReadError{ReadError::Kind::Short, kit::SatAdd(base_, pos), 0};
    return;
  }
  pos_ = pos;
}

Reader Reader::Sub(int64_t n) {
  const int64_t at = offset();
  if (!Need(n)) {
    Reader failed(kit::ByteView(), order_, at);
    failed.error_ = error_;
    return failed;
  }
  Reader sub(data_.subspan(static_cast<size_t>(pos_), static_cast<size_t>(n)), order_, at);
  // The sub-reader views the same bytes, so it needs its own hold on the window to outlive this
  // reader.
  sub.keep_ = keep_;
  pos_ += n;
  return sub;
}

namespace {
template <class T>
std::optional<T> Load(kit::ByteView b, Endian order) {
  // Checked first because the 0 of a failed Uint could not be told from a stored zero.
  if (b.size() < sizeof(T)) return std::nullopt;
  Reader r(b, order);
  return static_cast<T>(r.Uint(static_cast<int>(sizeof(T)), order));
}
}  // namespace

std::optional<uint16_t> LE16(kit::ByteView b) { return Load<uint16_t>(b, Endian::Little); }
std::optional<uint32_t> LE32(kit::ByteView b) { return Load<uint32_t>(b, Endian::Little); }
std::optional<uint64_t> LE64(kit::ByteView b) { return Load<uint64_t>(b, Endian::Little); }
std::optional<uint16_t> BE16(kit::ByteView b) { return Load<uint16_t>(b, Endian::Big); }
std::optional<uint32_t> BE32(kit::ByteView b) { return Load<uint32_t>(b, Endian::Big); }
std::optional<uint64_t> BE64(kit::ByteView b) { return Load<uint64_t>(b, Endian::Big); }

}  // namespace quillmora::binfmt
