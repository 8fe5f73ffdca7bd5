// Decoding arbitrary bytes never crashes; whatever decodes encodes, and the
// encoding decodes back to a value that encodes identically.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmora/kit/json.h"

using namespace quillmora::kit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = json::DecodeFirst(in);
  if (!d) return 0;
  if (d->end > size) abort();
  auto first = json::Encode(d->value);
  if (!first) abort();  // decoded numbers are valid literals and texts are UTF-8
  auto again = json::DecodeFirst(*first);
  if (!again || again->end != first->size()) abort();
  auto second = json::Encode(again->value);
  if (!second || *second != *first) abort();
  (void)json::EncodeIndent(d->value);
  (void)json::DecodeAny(d->value);
  (void)json::DecodeInt64(d->value);
  return 0;
}
