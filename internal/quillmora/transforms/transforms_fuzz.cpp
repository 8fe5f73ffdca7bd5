// Every transform takes any bytes and any argument without crashing, and
// the encodings give back what they were given.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <vector>

#include "quillmora/transforms/transforms.h"

using namespace quillmora::transforms;

namespace {

constexpr std::string_view kOps[] = {"xor",        "rot13",      "atbash",        "caesar",        "vigenere.enc",
                                     "vigenere.dec", "inflate",  "hex.encode",    "hex.decode",    "base64.encode",
                                     "base64.decode", "url.encode", "url.decode", "unknown"};

void must(bool ok) {
  if (!ok) abort();
}

}  // namespace

// Input: one byte choosing the operation, one byte giving the argument's
// length, the argument, then the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view op = kOps[data[0] % std::size(kOps)];
  const size_t argLen = std::min<size_t>(data[1], size - 2);
  const std::string_view arg(reinterpret_cast<const char*>(data + 2), argLen);
  const ByteView in(data + 2 + argLen, size - 2 - argLen);

  auto out = Apply(in, op, arg);
  const Bytes input(in.begin(), in.end());
  if (op == "rot13" || op == "atbash" || op == "caesar" || op == "vigenere.enc" || op == "vigenere.dec") {
    must(out.has_value() && out->size() == in.size());
  }
  if (op == "rot13") must(Rot13(*out) == input);
  if (op == "atbash") must(Atbash(*out) == input);
  if (op == "vigenere.enc") must(Vigenere(*out, arg, false) == input);
  if (op == "xor" && out) must(XOR(*out, arg).value() == input);
  if (op == "hex.encode") must(HexDecode(*out).value() == input);
  if (op == "base64.encode") must(Base64Decode(*out).value() == input);
  if (op == "url.encode") must(URLDecode(*out).value() == input);
  if (op == "inflate" && out) must(out->size() <= kInflateCap);
  if (op == "unknown") must(!out.has_value());

  // The pipeline visits every output in order.
  std::vector<Step> steps = {{std::string(op), std::string(arg)}, {"hex.encode", ""}, {"hex.decode", ""}};
  size_t next = 0;
  auto st = ApplyPipeline(in, steps, [&](size_t i, ByteView) { must(i == next++); });
  must(st.has_value() == out.has_value());
  must(next == (out ? 4u : 1u));
  return 0;
}
