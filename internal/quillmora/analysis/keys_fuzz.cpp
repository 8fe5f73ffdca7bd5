// Key scan over fuzzed bytes: as they are, wrapped in a PEM block of a
// listed type (so the decoders see arbitrary DER through the PEM path), and
// behind a SEQUENCE header that makes them a loose-DER candidate. Every find
// must lie inside the input; PEM blocks come in order, inside the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "quillmora/analysis/keys.h"
#include "quillmora/kit/pem.h"
#include "quillmora/kit/text.h"

namespace {

using quillmora::kit::ByteView;

constexpr std::string_view kTypes[] = {
    "RSA PRIVATE KEY", "RSA PUBLIC KEY", "EC PRIVATE KEY",      "PRIVATE KEY",
    "PUBLIC KEY",      "CERTIFICATE",    "OPENSSH PRIVATE KEY", "PGP PUBLIC KEY BLOCK",
};

std::string Pem(std::string_view type, ByteView body, bool checksum) {
  const std::string b64 = quillmora::kit::Base64Encode(body);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  if (checksum) out += "=AAAA\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

void Check(std::string_view doc) {
  const ByteView b = quillmora::kit::AsBytes(doc);
  for (const auto& a : quillmora::analysis::scanKeyBytes(b)) {
    if (a.Offset < 0 || a.Length <= 0 || a.Length > static_cast<int64_t>(doc.size()) - a.Offset) {
      __builtin_trap();
    }
  }
  quillmora::kit::PemReader reader(doc);
  size_t last_end = 0;
  while (auto block = reader.Next()) {
    if (block->Begin < last_end || block->End <= block->Begin || block->End > doc.size()) __builtin_trap();
    last_end = block->End;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const std::string_view type = kTypes[data[1] % std::size(kTypes)];
  const ByteView rest(data + 2, size - 2);
  const std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (mode % 4) {
    case 0:
      Check(raw);
      break;
    case 1:
      Check(Pem(type, rest, type.starts_with("PGP ")));
      break;
    case 2: {
      // A candidate header: a SEQUENCE of the input's length, whose first
      // element is a SEQUENCE or an INTEGER.
      std::string der;
      const size_t n = std::min<size_t>(rest.size() + 1, 0xFFFF);
      der.push_back('\x30');
      der.push_back('\x82');
      der.push_back(static_cast<char>(n >> 8));
      der.push_back(static_cast<char>(n & 0xFF));
      der.push_back((mode & 0x10) != 0 ? '\x30' : '\x02');
      der.append(raw.substr(0, n - 1));
      Check(der);
      Check(Pem(type, quillmora::kit::AsBytes(der), false));
      break;
    }
    default:
      // Raw bytes behind PEM text, so blocks and noise interleave.
      Check(Pem(type, rest, false) + std::string(raw) + Pem(type, rest, false));
      break;
  }
  return 0;
}
