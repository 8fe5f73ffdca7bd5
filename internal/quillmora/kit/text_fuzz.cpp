// The text parsers and forms accept any bytes without crashing, and the
// codecs round-trip what they accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmora/kit/text.h"

using namespace quillmora::kit;

// Feeds one arbitrary byte string to the parsers and forms, then checks that whatever the hex and
// Base64 decoders accept survives an encode and second decode. Results of the plain calls are
// dropped, EqualFold's included, because lower-casing İ gives i, which does not fold equal to it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)Quote(in);
  (void)TrimSpace(in);
  (void)Fields(in);
  (void)EqualFold(in, ToLower(in));
  (void)ParseIntPrefixed(in);
  (void)ParseBool(in);
  if (auto d = ParseReal(in)) (void)FormatRealV(*d);
  if (auto h = HexDecode(in)) {
    if (HexDecode(HexEncode(*h)).value() != *h) abort();
  }
  for (auto a : {Base64Alphabet::Standard, Base64Alphabet::URL}) {
    for (bool pad : {true, false}) {
      if (auto b = Base64Decode(in, a, pad)) {
        if (Base64Decode(Base64Encode(*b, a, pad), a, pad).value() != *b) abort();
      }
    }
  }
  ByteView bytes(data, size);
  if (Base64Decode(Base64Encode(bytes)).value() != Bytes(bytes.begin(), bytes.end())) abort();
  return 0;
}
