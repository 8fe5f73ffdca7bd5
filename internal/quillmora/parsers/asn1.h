// The pieces of the ASN.1 tree, for its tests and for the walk itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/field.h"

namespace quillmora::parsers::asn1 {

// Constructed elements open their content down to this many levels; one
// deeper keeps its name, type, offset and length, gets no children and the
// note "depth limit reached".
inline constexpr int kMaxDepth = 64;
// The largest range the tree reads (it holds the range whole).
inline constexpr int64_t kMaxBytes = int64_t{64} << 20;

struct TagName {
  std::string name;       // "SEQUENCE", "tag 9", "APP 3", "[0]", "PRIV 1"
  std::string_view type;  // "sequence", ..., or "tag"
};
TagName NameOfTag(uint8_t cls, uint64_t tag);

// TAB, LF, CR and 0x20 to 0x7E only.
bool IsPrintable(kit::ByteView b);
// Up to eight bytes as a signed decimal number, more as 0x and every byte.
std::string BigIntString(kit::ByteView content);
// The Value of a primitive element, chosen by its tag number alone.
std::string RenderPrimitive(uint64_t tag, kit::ByteView content);

// The elements laid back to back in list, base the document offset of its
// first byte: the single element itself, or a container "ASN.1" of them.
// Fails when the first element is broken or there is none.
kit::Result<Field> Decode(kit::ByteView list, int64_t base, NodeBudget& budget);

}  // namespace quillmora::parsers::asn1
