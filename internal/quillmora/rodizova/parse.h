// The field-layout reader as the signature parsers use it: binfmt's layouts
// with their failures as rejections ("structure parse error"):
//
//   static constexpr Layout kHeader{Field("magic", "u16"), Field("flags", "u8")};
//   auto h = ParseAt<kHeader>(data, offset, Endian::Little);
//   if (!h) return std::unexpected(h.error().Wrap("gzip"));
//   int64_t flags = h->get<"flags">();
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "quillmora/binfmt/layout.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

using binfmt::Endian;
using binfmt::EndianFromText;
using binfmt::FieldName;
using binfmt::Layout;
using binfmt::Parsed;
using binfmt::StructSize;
using binfmt::TypeWidth;
using Field = binfmt::LayoutField;

// Width of a type name, or the error "unknown type: <name>".
std::expected<int64_t, Reject> typeSize(std::string_view type);

inline const Reject kStructureParseError{"structure parse error"};

// Reads the layout from the first bytes of `data`; bytes after its end are
// ignored.
template <auto L>
std::expected<Parsed<L>, Reject> Parse(kit::ByteView data, Endian order) {
  auto r = binfmt::ParseLayout<L>(data, order);
  if (!r) return std::unexpected(kStructureParseError);
  return *r;
}

// Reads the layout at `offset` of `data`; an offset outside the data, or a
// layout running past its end, fails like a short read.
template <auto L>
std::expected<Parsed<L>, Reject> ParseAt(kit::ByteView data, int64_t offset, Endian order) {
  auto r = binfmt::ParseLayoutAt<L>(data, offset, order);
  if (!r) return std::unexpected(kStructureParseError);
  return *r;
}

}  // namespace quillmora::rodizova
