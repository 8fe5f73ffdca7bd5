// Byte builders for hand-made headers in tests: texts as bytes, integers
// of either byte order written at an offset, parts joined.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "quillmora/kit/bytes.h"

namespace quillmora::testkit {

// The bytes of a text.
inline kit::Bytes B(std::string_view s) { return kit::Bytes(s.begin(), s.end()); }

// Writes `what` at `at`, growing the buffer with zeros as needed.
inline void Put(kit::Bytes& d, size_t at, const kit::Bytes& what) {
  if (d.size() < at + what.size()) d.resize(at + what.size(), 0);
  std::copy(what.begin(), what.end(), d.begin() + static_cast<ptrdiff_t>(at));
}
// The low `n` bytes of `v`, least significant first, at `at`.
inline void PutLE(kit::Bytes& d, size_t at, uint64_t v, int n) {
  kit::Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  Put(d, at, b);
}
// The same, most significant first.
inline void PutBE(kit::Bytes& d, size_t at, uint64_t v, int n) {
  kit::Bytes b;
  for (int i = n; i-- > 0;) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  Put(d, at, b);
}
// The low `n` bytes of `v` as bytes of their own, in either order: for
// headers built as a Cat of their fields.
inline kit::Bytes LEBytes(uint64_t v, int n) {
  kit::Bytes b;
  PutLE(b, 0, v, n);
  return b;
}
inline kit::Bytes BEBytes(uint64_t v, int n) {
  kit::Bytes b;
  PutBE(b, 0, v, n);
  return b;
}
// The same over a text, for tests that build files as strings.
inline void PutLE(std::string& d, size_t at, uint64_t v, int n) {
  if (d.size() < at + static_cast<size_t>(n)) d.resize(at + static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) d[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Integers appended in one byte order, the file's: for formats that
// declare their order (TIFF, captures) and are tested in both.
struct ByteWriter {
  bool big = false;
  std::string b;

  ByteWriter& U16(uint16_t v) {
    const char lo = static_cast<char>(v), hi = static_cast<char>(v >> 8);
    b += big ? std::string{hi, lo} : std::string{lo, hi};
    return *this;
  }
  ByteWriter& U32(uint32_t v) {
    return big ? U16(static_cast<uint16_t>(v >> 16)).U16(static_cast<uint16_t>(v))
               : U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16));
  }
  ByteWriter& Raw(std::string_view s) {
    b += s;
    return *this;
  }
};

// The parts one after the other.
inline kit::Bytes Cat(std::initializer_list<kit::Bytes> parts) {
  kit::Bytes out;
  for (const kit::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quillmora::testkit
