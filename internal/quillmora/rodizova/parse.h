// The field-layout reader of the signature parsers. A header is described
// as compile-time layout data, an ordered list of (field name, type name)
// pairs laid end to end with no gaps; reading it gives one signed 64-bit
// value per field, looked up by a name that is checked at compile time:
//
//   static constexpr Layout kHeader{Field("magic", "u16"), Field("flags", "u8")};
//   auto h = ParseAt<kHeader>(data, offset, Endian::Little);
//   if (!h) return std::unexpected(h.error().Wrap("gzip"));
//   int64_t flags = h->get<"flags">();
//
// Types: "u8", "u16", "u24", "u32", "u64", all unsigned; a "u64" whose top
// bit is set reads as a negative number. A layout wider than the data, or
// one that names another type, fails with "structure parse error". Reading
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

enum class Endian { Little, Big };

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

// Width of a type name, or the error "unknown type: <name>".
std::expected<int64_t, Reject> typeSize(std::string_view type);

// One field of a layout. Names are at most 47 characters.
struct Field {
  static constexpr size_t kMaxName = 48;
  char name[kMaxName] = {};
  size_t name_len = 0;
  int64_t width = 0;  // 0: a type name TypeWidth does not know

  consteval Field(std::string_view n, std::string_view type) : name_len(n.size()), width(TypeWidth(type)) {
    if (n.size() >= kMaxName) throw "field name too long";
    for (size_t i = 0; i < n.size(); ++i) name[i] = n[i];
  }
  constexpr std::string_view Name() const { return std::string_view(name, name_len); }
};

template <size_t N>
struct Layout {
  Field fields[N];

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

// Total width; a field of an unknown type counts 0.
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
  template <auto L2>
  friend std::expected<Parsed<L2>, Reject> Parse(kit::ByteView data, Endian order);
  int64_t values_[decltype(L)::size()] = {};
};

inline const Reject kStructureParseError{"structure parse error"};

// Reads the layout from the first bytes of `data`; bytes after its end are
// ignored.
template <auto L>
std::expected<Parsed<L>, Reject> Parse(kit::ByteView data, Endian order) {
  constexpr int64_t width = StructSize(L);
  if (!L.AllTypesKnown() || width > static_cast<int64_t>(data.size())) {
    return std::unexpected(kStructureParseError);
  }
  Parsed<L> out;
  size_t pos = 0;
  for (size_t i = 0; i < decltype(L)::size(); ++i) {
    const size_t w = static_cast<size_t>(L.fields[i].width);
    uint64_t v = 0;
    if (order == Endian::Big) {
      for (size_t k = 0; k < w; ++k) v = v << 8 | data[pos + k];
    } else {
      for (size_t k = w; k-- > 0;) v = v << 8 | data[pos + k];
    }
    out.values_[i] = static_cast<int64_t>(v);
    pos += w;
  }
  return out;
}

// Reads the layout at `offset` of `data`; an offset outside the data, or a
// layout running past its end, fails like a short read.
template <auto L>
std::expected<Parsed<L>, Reject> ParseAt(kit::ByteView data, int64_t offset, Endian order) {
  if (offset < 0 || offset > static_cast<int64_t>(data.size())) {
    return std::unexpected(kStructureParseError);
  }
  return Parse<L>(data.subspan(static_cast<size_t>(offset)), order);
}

}  // namespace quillmora::rodizova
