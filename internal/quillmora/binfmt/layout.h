// The field-layout reader. A fixed header is described as compile-time
// data, an ordered list of (field name, type name) pairs laid end to end
// with no gaps; reading it gives one signed 64-bit value per field, looked up
// by a name that is checked at compile time:
//
//   static constexpr binfmt::Layout kHeader{binfmt::LayoutField("magic", "u16"),
//                                           binfmt::LayoutField("flags", "u8")};
//   auto h = binfmt::ParseLayoutAt<kHeader>(data, offset, binfmt::Endian::Little);
//   if (!h) ...;                       // too short: h.error() says where
//   int64_t flags = h->get<"flags">();
//
// Types: "u8", "u16", "u24", "u32", "u64", all unsigned; a "u64" whose top
// bit is set reads as a negative number. A layout naming any other type, or
// a field asked for by a name the layout lacks, does not compile. Reading
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "quillmora/binfmt/reader.h"
#include "quillmora/kit/bytes.h"

namespace quillmora::binfmt {

// "big" (exactly) selects big-endian; any other text little-endian.
constexpr Endian EndianFromText(std::string_view order) {
  return order == "big" ? Endian::Big : Endian::Little;
}

// Width of a type name in bytes, 0 for a name that is none of the five.
constexpr int64_t TypeWidth(std::string_view type) {
  if (type == "u8") return 1;
  if (type == "u16") return 2;
  if (type == "u24") return 3;
  if (type == "u32") return 4;
  if (type == "u64") return 8;
  return 0;
}

// One field of a layout. Names are at most 47 characters. A type name that
// TypeWidth does not know leaves the width 0, which every use of the layout
// rejects at compile time.
struct LayoutField {
  static constexpr size_t kMaxName = 48;
  char name[kMaxName] = {};
  size_t name_len = 0;
  int64_t width = 0;

  consteval LayoutField(std::string_view n, std::string_view type) : name_len(n.size()), width(TypeWidth(type)) {
    if (n.size() >= kMaxName) throw "field name too long";
    for (size_t i = 0; i < n.size(); ++i) name[i] = n[i];
  }
  constexpr std::string_view Name() const { return std::string_view(name, name_len); }
};

template <size_t N>
struct Layout {
  LayoutField fields[N];

  static constexpr size_t size() { return N; }
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Index of the last field with this name (a repeated name keeps the value
  // of its later field), or npos.
  constexpr size_t IndexOf(std::string_view n) const {
    size_t found = npos;
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].Name() == n) found = i;
    }
    return found;
  }
  constexpr bool AllTypesKnown() const {
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].width == 0) return false;
    }
    return true;
  }
};
template <class... F>
Layout(F...) -> Layout<sizeof...(F)>;

// Total width in bytes.
template <size_t N>
constexpr int64_t StructSize(const Layout<N>& layout) {
  int64_t total = 0;
  for (size_t i = 0; i < N; ++i) total += layout.fields[i].width;
  return total;
}

// A compile-time field name.
template <size_t M>
struct FieldName {
  char s[M] = {};
  consteval FieldName(const char (&text)[M]) {
    for (size_t i = 0; i < M; ++i) s[i] = text[i];
  }
  constexpr std::string_view view() const { return std::string_view(s, M - 1); }
};

// The values read for a layout.
template <auto L>
class Parsed {
  static_assert(L.AllTypesKnown(), "a layout field names a type other than u8, u16, u24, u32 and u64");

 public:
  template <FieldName Name>
  int64_t get() const {
    constexpr size_t i = L.IndexOf(Name.view());
    static_assert(i != decltype(L)::npos, "the layout has no field of this name");
    return values_[i];
  }
  // By position in the layout.
  int64_t at(size_t i) const { return values_[i]; }

 private:
  friend class Reader;
  template <auto L2>
  friend Parsed<L2> ReadLayout(Reader& r);
  int64_t values_[decltype(L)::size()] = {};
};

// Reads the layout at the reader's position in its byte order. A layout
// wider than what is left fails the reader (and reads nothing).
template <auto L>
Parsed<L> ReadLayout(Reader& r) {
  static_assert(L.AllTypesKnown(), "a layout field names a type other than u8, u16, u24, u32 and u64");
  constexpr int64_t width = StructSize(L);
  Parsed<L> out;
  if (width > r.remaining()) {
    r.Skip(width);  // records the short read at the header's start
    return out;
  }
  for (size_t i = 0; i < decltype(L)::size(); ++i) {
    out.values_[i] = static_cast<int64_t>(r.Uint(static_cast<int>(L.fields[i].width), r.order()));
  }
  return out;
}

// Reads the layout from the first bytes of `data`; bytes after its end are
// ignored.
template <auto L>
std::expected<Parsed<L>, ReadError> ParseLayout(kit::ByteView data, Endian order) {
  Reader r(data, order);
  Parsed<L> out = ReadLayout<L>(r);
  if (!r.ok()) return std::unexpected(*r.error());
  return out;
}

// Reads the layout at `offset` of `data`; an offset outside the data, or a
// layout running past its end, fails like a short read.
template <auto L>
std::expected<Parsed<L>, ReadError> ParseLayoutAt(kit::ByteView data, int64_t offset, Endian order) {
  Reader r(data, order);
  r.Seek(offset);
  Parsed<L> out = ReadLayout<L>(r);
  if (!r.ok()) return std::unexpected(*r.error());
  return out;
}

}  // namespace quillmora::binfmt
