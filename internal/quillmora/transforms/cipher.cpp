// Classical ciphers over bytes: only ASCII letters move, in their own case.
#include "quillmora/kit/text.h"
#include "quillmora/transforms/transforms.h"

namespace quillmora::transforms {

using kit::Fail;

namespace {

// Moves a letter `shift` places on (0..25) within its own case; every other
// byte stays.
uint8_t shiftLetter(uint8_t c, int shift) {
  if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>('A' + (c - 'A' + shift) % 26);
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>('a' + (c - 'a' + shift) % 26);
  return c;
}

bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

Bytes shiftAll(ByteView data, int shift) {
  Bytes out(data.begin(), data.end());
  for (auto& c : out) c = shiftLetter(c, shift);
  return out;
}

}  // namespace

Result<Bytes> parseKey(std::string_view text) {
  Bytes key;
  if (text.size() > 4 && text.starts_with("hex:")) {
    auto decoded = kit::HexDecode(text.substr(4));
    if (!decoded) return Fail(decoded.error());
    key = std::move(*decoded);
  } else {
    key = kit::ToBytes(text);
  }
  if (key.empty()) return Fail("empty key");
  return key;
}

Result<Bytes> XOR(ByteView data, std::string_view keyText) {
  auto key = parseKey(keyText);
  if (!key) return Fail(key.error());
  Bytes out(data.begin(), data.end());
  const size_t n = key->size();
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= (*key)[i % n];
  return out;
}

Bytes Rot13(ByteView data) { return shiftAll(data, 13); }

Bytes Atbash(ByteView data) {
  Bytes out(data.begin(), data.end());
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<uint8_t>('Z' - (c - 'A'));
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<uint8_t>('z' - (c - 'a'));
    }
  }
  return out;
}

Bytes Caesar(ByteView data, std::string_view arg) {
  if (arg.empty()) return shiftAll(data, 13);
  // The digits form one signed 64-bit number; a longer run wraps around as
  // two's complement (done unsigned, so it is well defined), and the shift is
  // that number modulo 26 taken as 0..25.
  uint64_t acc = 0;
  for (char ch : arg) {
    if (ch >= '0' && ch <= '9') acc = acc * 10 + static_cast<uint64_t>(ch - '0');
  }
  const int64_t n = static_cast<int64_t>(acc);
  const int shift = static_cast<int>(((n % 26) + 26) % 26);
  return shiftAll(data, shift);
}

Bytes Vigenere(ByteView data, std::string_view key, bool encrypt) {
  std::vector<int> shifts;
  for (char ch : key) {
    const auto c = static_cast<uint8_t>(ch);
    if (c >= 'A' && c <= 'Z') shifts.push_back(c - 'A');
    if (c >= 'a' && c <= 'z') shifts.push_back(c - 'a');
  }
  Bytes out(data.begin(), data.end());
  if (shifts.empty()) return out;
  size_t pos = 0;
  for (auto& c : out) {
    if (!isLetter(c)) continue;
    const int s = shifts[pos % shifts.size()];
    c = shiftLetter(c, encrypt ? s : (26 - s) % 26);
    ++pos;
  }
  return out;
}

}  // namespace quillmora::transforms
