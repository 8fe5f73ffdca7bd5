// The DER reader shared by the ASN.1 tree and the certificate listing: one
// tag-length-value element at the start of a byte view, and the text of an
// object identifier. Nothing here recurses or allocates by a length read
// from the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::parsers::der {

enum Class : uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

struct TLV {
  uint8_t Class = kUniversal;
  bool Constructed = false;
  // High tag numbers are read seven bits a byte into 64 bits, however many
  // bytes there are (a longer number keeps its low 64 bits).
  uint64_t Tag = 0;
  size_t HeaderLength = 0;
  kit::ByteView Content;  // a view into the bytes given to ReadTLV
  size_t Total() const { return HeaderLength + Content.size(); }
};

// The element at the start of b. Errors: "short TLV" (fewer than two
// bytes), "truncated length" (no byte left for the length), "bad length"
// (the indefinite form, more than eight length bytes, or fewer bytes left
// than the length form counts), "length exceeds buffer".
kit::Result<TLV> ReadTLV(kit::ByteView b);

// The arcs of an object identifier's content joined by ".", under the
// strict rules (minimal base-128 sub-identifiers of at most 2^31 - 1, none
// cut off, content not empty); nullopt when the content breaks one.
std::optional<std::string> DecodeOID(kit::ByteView content);
// The lenient reading of content the strict one refuses: the first byte
// gives two arcs (byte / 40 and byte % 40), every later run of base-128
// bytes one arc, a final run that is not ended is dropped.
std::string ManualOID(kit::ByteView content);
// DecodeOID, or ManualOID where that fails: never fails.
std::string OIDText(kit::ByteView content);
// The name of a well-known identifier, with one blank before it, to be
// appended to its dotted text (" commonName"); empty when it has none.
std::string_view OIDNote(std::string_view dotted);

}  // namespace quillmora::parsers::der
