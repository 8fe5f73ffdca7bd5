// Decoding arbitrary bytes never crashes; whatever decodes encodes, and the
// encoding decodes back to a value that encodes identically. The writer
// gives the same bytes through a buffered sink, counts them exactly, and
// what it wrote reads back (DecodeWritten) as a value of the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillmora/kit/json.h"
#include "quillmora/kit/json_writer.h"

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
  std::string piecewise;
  json::StringSink ss(piecewise);
  json::CountingSink counter;
  for (json::Sink* s : {static_cast<json::Sink*>(&ss), static_cast<json::Sink*>(&counter)}) {
    json::Writer w(*s);
    w.Write(d->value);
    w.Flush();
    if (!w.ok()) abort();
  }
  if (piecewise != *first || counter.count() != first->size()) abort();
  auto written = json::DecodeWritten(*first);
  if (!written) abort();
  auto third = json::Encode(written->value);
  if (!third || *third != *first) abort();
  (void)json::EncodeIndent(d->value);
  (void)json::DecodeAny(d->value);
  (void)json::DecodeInt64(d->value);
  return 0;
}
