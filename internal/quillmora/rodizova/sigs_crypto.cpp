// The cryptographic family of the catalogue: "aes_sbox",
// "aes_forward_table", "aes_reverse_table", "aes_rcon",
// "aes_acceleration_table", "rsa", "openssl", "gpg_signed",
// "pem_certificate", "pem_public_key", "pem_private_key", "pkcs_der_hash",
// "luks", "crc32", "sha256", "md5".
//
// Algorithm tables are reported where they stand, never rejected; key and
// session-key material and encrypted containers are checked and sized.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/text.h"
#include "quillmora/rodizova/common.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/parse.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/walks.h"

namespace quillmora::rodizova {

namespace {

using kit::ByteView;
using kit::Bytes;

bool BytesAt(ByteView data, int64_t offset, ByteView want) {
  if (offset < 0 || Remaining(data, offset) < static_cast<int64_t>(want.size())) return false;
  return std::equal(want.begin(), want.end(), data.begin() + offset);
}

// ---- AES tables ----

// Products in GF(2^8) with the AES polynomial.
constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if ((b & 1) != 0) p ^= a;
    const bool hi = (a & 0x80) != 0;
    a = static_cast<uint8_t>(a << 1);
    if (hi) a ^= 0x1B;
    b >>= 1;
  }
  return p;
}

constexpr uint8_t kSBoxStart[16] = {0x63, 0x7C, 0x77, 0x7B, 0xF2, 0x6B, 0x6F, 0xC5,
                                    0x30, 0x01, 0x67, 0x2B, 0xFE, 0xD7, 0xAB, 0x76};

std::vector<Bytes> aesAccelerationTableMagic() {
  std::vector<Bytes> out;
  for (uint8_t factor : {uint8_t{3}, uint8_t{2}}) {
    Bytes m;
    for (uint8_t s : kSBoxStart) m.push_back(GfMul(s, factor));
    out.push_back(std::move(m));
  }
  for (uint8_t factor : {2, 3, 9, 11, 13, 14}) {
    Bytes m;
    for (int v = 0; v < 24; ++v) m.push_back(GfMul(static_cast<uint8_t>(v), factor));
    out.push_back(std::move(m));
  }
  return out;
}

template <const char* kText>
ParseOutcome aesTableParser(ByteView, int64_t offset, ScanContext&) {
  return Accepted(offset, 0, ConfidenceLow, kText);
}
constexpr char kAesSBox[] = "AES S-Box";
constexpr char kAesForward[] = "AES Forward Table";
constexpr char kAesReverse[] = "AES Reverse Table";
constexpr char kAesRcon[] = "AES RCON";
constexpr char kAesAcceleration[] = "AES Acceleration Table";

// ---- RSA session keys ----
//
struct rsaKeyDefinition {
  std::array<uint8_t, 4> magic;
  size_t magic_len;
  int64_t keySize;
  int64_t usageOffset;
  int64_t keyIDOffset;
  int64_t checkOffset;
  int64_t terminatorOffset;
  ByteView Magic() const { return ByteView(magic.data(), magic_len); }
};

constexpr rsaKeyDefinition kRsaKeys[] = {
    {{0x84, 0x8C, 0x03, 0x00}, 3, 1024, 11, 3, 12, 142},
    {{0x85, 0x01, 0x0C, 0x03}, 4, 2048, 12, 4, 13, 271},
    {{0x85, 0x01, 0x8C, 0x03}, 4, 3072, 12, 4, 13, 399},
    {{0x85, 0x02, 0x0C, 0x03}, 4, 4096, 12, 4, 13, 527},
    {{0x85, 0x04, 0x0C, 0x03}, 4, 8192, 12, 4, 13, 1039},
};

std::vector<Bytes> rsaMagic() {
  std::vector<Bytes> out;
  for (const rsaKeyDefinition& d : kRsaKeys) out.emplace_back(d.Magic().begin(), d.Magic().end());
  return out;
}

struct rsaKeyInfo {
  int64_t bits = 0;
  bool canSign = false;
  bool canEncrypt = false;
  uint64_t keyID = 0;
  int64_t dataSize = 0;
};

std::expected<rsaKeyInfo, Reject> rsaKeyParse(ByteView b, const rsaKeyDefinition& d) {
  if (static_cast<int64_t>(b.size()) < d.terminatorOffset + 1) return Fail("insufficient RSA key data");
  if (b[static_cast<size_t>(d.terminatorOffset)] != 0xD2) return Fail("invalid RSA terminator byte");
  rsaKeyInfo info;
  info.keyID = *binfmt::BE64(b.subspan(static_cast<size_t>(d.keyIDOffset), 8));
  const uint8_t usage = b[static_cast<size_t>(d.usageOffset)];
  if (usage == 1) {
    info.canSign = info.canEncrypt = true;
  } else if (usage == 2) {
    info.canEncrypt = true;
  } else {
    return Fail("RSA key cannot sign or encrypt");
  }
  const int64_t check = *binfmt::BE16(b.subspan(static_cast<size_t>(d.checkOffset), 2));
  if (check > d.keySize || check < d.keySize - 7) return Fail("RSA key validation bytes mismatch");
  info.bits = d.keySize;
  info.dataSize = d.terminatorOffset + 1;
  return info;
}

ParseOutcome rsaParser(ByteView data, int64_t offset, ScanContext&) {
  for (const rsaKeyDefinition& d : kRsaKeys) {
    if (!BytesAt(data, offset, d.Magic())) continue;
    auto info = rsaKeyParse(data.subspan(static_cast<size_t>(offset)), d);
    if (!info) return Fail("invalid RSA signature");
    return Accepted(offset, info->dataSize, ConfidenceMedium,
                  Describe("%s, %d bits, can sign: %t, can encrypt: %t, key ID: %s", "RSA encrypted session key",
                           info->bits, info->canSign, info->canEncrypt,
                           kit::FormatUint("%#018X", info->keyID)));
  }
  return Fail("invalid RSA signature");
}

// ---- OpenSSL salted data ----

constexpr Layout kOpensslHeader{Field("magic", "u64"), Field("salt", "u64")};

bool isSaltInvalid(uint64_t salt) {
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<uint8_t>(salt >> (8 * i));
    if (b != 0 && !IsPrintableASCII(b)) return false;
  }
  return true;
}

ParseOutcome opensslParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 16) return Fail("insufficient OpenSSL data");
  auto h = ParseAt<kOpensslHeader>(data, offset, Endian::Big);
  if (!h) return Fail("insufficient OpenSSL data");
  const auto salt = static_cast<uint64_t>(h->get<"salt">());
  if (salt == 0) return Fail("OpenSSL salt is zero");
  if (isSaltInvalid(salt)) return Fail("OpenSSL salt is invalid");
  return Accepted(offset, 0, offset == 0 ? ConfidenceMedium : ConfidenceLow,
                Describe("%s, salt: %s", "OpenSSL encryption", kit::FormatUint("%#X", salt)));
}

// ---- GPG compressed data ----

ParseOutcome gpgSignedParser(ByteView data, int64_t offset, ScanContext&) {
  if (Remaining(data, offset) < 4) return Fail("insufficient GPG data");
  if ((data[static_cast<size_t>(offset + 2)] & 0x0F) != 8) {
    return Fail("GPG: invalid deflate method in underlying zlib stream");
  }
  return Accepted(offset, 0, ConfidenceHigh, Describe("%s, compressed data at offset %d", "GPG signed file", offset));
}

// ---- PEM blocks ----

struct PemGroup {
  std::string_view description;
  std::span<const std::string_view> labels;
};
constexpr std::string_view kPemPublic[] = {"PUBLIC KEY", "RSA PUBLIC KEY", "DSA PUBLIC KEY", "ECDSA PUBLIC KEY"};
constexpr std::string_view kPemPrivate[] = {"PRIVATE KEY",         "EC PRIVATE KEY",  "RSA PRIVATE KEY",
                                            "DSA PRIVATE KEY",     "OPENSSH PRIVATE KEY", "ANY PRIVATE KEY",
                                            "ENCRYPTED PRIVATE KEY", "TSS2 PRIVATE KEY"};
constexpr std::string_view kPemCertificate[] = {"CERTIFICATE"};
constexpr PemGroup kPemGroups[] = {
    {"PEM public key", kPemPublic}, {"PEM private key", kPemPrivate}, {"PEM certificate", kPemCertificate}};

constexpr size_t kPemCompared = 26;

bool PemBeginMatches(std::string_view at, std::string_view label) {
  std::string line = "-----BEGIN ";
  line += label;
  line += "-----";
  return line.size() >= kPemCompared && at == std::string_view(line).substr(0, kPemCompared);
}

constexpr uint8_t kPemEndNeedle[] = {'-', '-', '-', '-', '-', 'E', 'N', 'D', ' '};
constexpr uint8_t kLineFeed[] = {'\n'};

// The position of the first line feed at or after `from`, or the buffer's
// length.
int64_t LineFeedAt(ByteView data, int64_t from) {
  const int64_t len = static_cast<int64_t>(data.size());
  const void* lf = std::memchr(data.data() + from, '\n', static_cast<size_t>(len - from));
  return lf == nullptr ? len : static_cast<const uint8_t*>(lf) - data.data();
}

// The distance from `offset` to just past the line feed after the first
// END delimiter at or after it (or to the buffer's end when no line feed
// follows); nullopt when there is no END delimiter.
std::optional<int64_t> pemFindEnd(ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t end = ctx.NextOccurrence(ByteView(kPemEndNeedle, sizeof kPemEndNeedle), offset);
  if (end < 0) return std::nullopt;
  // Candidates that share an END line share its line feed: found once per
  // scan, apart from the remembered line-feed search the begin lines use.
  const int64_t stop = ctx.Once<WalkKind::kPemEndLine>(0, end, [&] { return std::min(LineFeedAt(data, end) + 1, static_cast<int64_t>(data.size())); });
  return stop - offset;
}

// Checks the Base64 body of the block [offset, offset + size). Lines are
// split at line feeds (a carriage return before one is dropped); the
// begin line is skipped and the next line that begins with "--" (the end
// line) ends the body. Header lines of an encrypted legacy block
// ("Proc-Type: 4,ENCRYPTED", "DEK-Info: ...") stand between the begin line
// and the first empty line and are not part of the body. The answer is the
// decoded length, or a failure.
//
// The body depends only on where it starts (just after the begin line)
// and on the block's end, and candidates on one line all share it: it is
// checked once per scan for each such pair.
constexpr int64_t kPemEmpty = -1;
constexpr int64_t kPemIllegalBase = -2;  // -2 - N: illegal Base64 at byte N

int64_t CheckPemBody(ByteView data, int64_t from, int64_t stop) {
  std::string body;
  bool headers = false;
  bool first = true;
  for (int64_t p = from; p < stop;) {
    const int64_t line_end = std::min(LineFeedAt(data, p), stop);
    std::string_view line(reinterpret_cast<const char*>(data.data()) + p, static_cast<size_t>(line_end - p));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    p = line_end + 1;
    if (line.starts_with("--")) break;
    if (first) {
      first = false;
      headers = line.find(':') != std::string_view::npos;
    }
    if (headers) {
      if (line.empty()) headers = false;
      continue;
    }
    body.append(line);
  }
  if (body.empty()) return kPemEmpty;
  auto decoded = kit::Base64Decode(body);
  if (decoded) return static_cast<int64_t>(decoded->size());
  // The decoder names the first byte it refuses: "illegal base64 data at
  // input byte N".
  const std::string& m = decoded.error().message();
  const size_t digits = m.find_last_not_of("0123456789") + 1;
  return kPemIllegalBase - static_cast<int64_t>(std::stoll("0" + m.substr(digits)));
}

std::expected<int64_t, Reject> decodePEMData(ByteView data, int64_t offset, int64_t size, ScanContext& ctx) {
  const int64_t stop = offset + size;
  const int64_t lf = ctx.NextOccurrence(ByteView(kLineFeed, 1), offset);
  const int64_t from = lf < 0 || lf >= stop ? stop : lf + 1;
  const int64_t v = ctx.Once<WalkKind::kPemBody>(static_cast<uint64_t>(stop), from,
                                                 [&] { return CheckPemBody(data, from, stop); });
  if (v == kPemEmpty) return Fail("no PEM base64 data found");
  if (v <= kPemIllegalBase) {
    return Fail("PEM base64 decode failed: illegal base64 data at input byte %d", kPemIllegalBase - v);
  }
  return v;
}

ParseOutcome pemParser(ByteView data, int64_t offset, ScanContext& ctx) {
  if (Remaining(data, offset) < static_cast<int64_t>(kPemCompared)) return Fail("insufficient PEM data");
  const std::string_view at(reinterpret_cast<const char*>(data.data()) + offset, kPemCompared);
  std::string_view description;
  for (const PemGroup& g : kPemGroups) {
    for (std::string_view label : g.labels) {
      if (PemBeginMatches(at, label)) {
        description = g.description;
        break;
      }
    }
    if (!description.empty()) break;
  }
  if (description.empty()) return Fail("PEM magic not recognised");
  const std::optional<int64_t> size = pemFindEnd(data, offset, ctx);
  if (!size) return Fail("PEM end delimiter not found");
  auto decoded = decodePEMData(data, offset, *size, ctx);
  if (!decoded) return std::unexpected(decoded.error().Wrap("PEM validation failed"));
  SignatureResult res = Accepted(offset, *size, ConfidenceHigh, std::string(description));
  res.ExtractionDeclined = offset == 0 && offset + *size == static_cast<int64_t>(data.size());
  return res;
}

// ---- DigestInfo prefixes ----

struct DerHash {
  std::string_view name;
  std::array<uint8_t, 19> prefix;
  size_t len;
  ByteView Prefix() const { return ByteView(prefix.data(), len); }
};
constexpr DerHash kDerHashes[] = {
    {"MD5", {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10},
     18},
    {"SHA1", {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}, 15},
    {"SHA256",
     {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20},
     19},
    {"SHA384",
     {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30},
     19},
    {"SHA512",
     {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40},
     19},
};

std::vector<Bytes> derHashMagic() {
  std::vector<Bytes> out;
  for (const DerHash& h : kDerHashes) out.emplace_back(h.Prefix().begin(), h.Prefix().end());
  return out;
}

ParseOutcome derHashParser(ByteView data, int64_t offset, ScanContext&) {
  for (const DerHash& h : kDerHashes) {
    if (BytesAt(data, offset, h.Prefix())) {
      return Accepted(offset, static_cast<int64_t>(h.len), ConfidenceMedium,
                    Describe("%s, %s", "PKCS DER hash", h.name));
    }
  }
  return Fail("DER hash validation failed");
}

// ---- LUKS ----

constexpr Layout kLuksHeader{Field("magic_1", "u32"), Field("magic_2", "u16"), Field("version", "u16"),
                             Field("header_size", "u64")};

ParseOutcome luksParser(ByteView data, int64_t offset, ScanContext& ctx) {
  const int64_t r = Remaining(data, offset);
  if (r < 16) return Fail("insufficient LUKS data");
  auto h = ParseAt<kLuksHeader>(data, offset, Endian::Big);
  if (!h) return Fail("insufficient LUKS data");
  if (r < 104) return Fail("LUKS hash function data out of bounds");
  const std::string hash = GetCString(data, offset + 72, ctx, 32);
  if (hash.empty()) return Fail("LUKS hash function string empty");
  const int64_t version = h->get<"version">();
  std::string description;
  if (version == 1) {
    const std::string cipher = GetCString(data, offset + 8, ctx, 32);
    const std::string mode = GetCString(data, offset + 40, ctx, 32);
    if (cipher.empty() || mode.empty()) return Fail("LUKS v1 cipher strings empty");
    description = Describe("%s, version: %d, cipher algorithm: %s, cipher mode: %s, hash fn: %s", "LUKS header",
                           version, cipher, mode, hash);
  } else if (version == 2) {
    const auto header_size = static_cast<uint64_t>(h->get<"header_size">());
    if (header_size <= 4032 || header_size >= static_cast<uint64_t>(r)) return Fail("LUKS v2 header size invalid");
    description = Describe("%s, version: %d, header size: %d bytes, hash fn: %s", "LUKS header", version,
                           static_cast<int64_t>(header_size), hash);
  } else {
    return Fail("unsupported LUKS version: %d", version);
  }
  return Accepted(offset, 0, ConfidenceMedium, std::move(description));
}

// ---- CRC-32, SHA-256 and MD5 tables ----

constexpr uint8_t kCrc32Big[16] = {0x00, 0x00, 0x00, 0x00, 0x77, 0x07, 0x30, 0x96,
                                   0xEE, 0x0E, 0x61, 0x2C, 0x99, 0x09, 0x51, 0xBA};
constexpr uint8_t kSha256Big[16] = {0x42, 0x8A, 0x2F, 0x98, 0x71, 0x37, 0x44, 0x91,
                                    0xB5, 0xC0, 0xFB, 0xCF, 0xE9, 0xB5, 0xDB, 0xA5};
constexpr uint8_t kMd5Big[16] = {0xD7, 0x6A, 0xA4, 0x78, 0xE8, 0xC7, 0xB7, 0x56,
                                 0x24, 0x20, 0x70, 0xDB, 0xC1, 0xBD, 0xCE, 0xEE};

// "big" when the table's big-endian form stands at the offset.
std::string_view hashEndianness(ByteView data, int64_t offset, const uint8_t (&big)[16]) {
  return BytesAt(data, offset, ByteView(big, 16)) ? "big" : "little";
}

template <const char* kText, const uint8_t (&kBig)[16]>
ParseOutcome tableParser(ByteView data, int64_t offset, ScanContext&) {
  return Accepted(offset, 16, ConfidenceLow, Describe("%s, %s endian", std::string_view(kText),
                                                   hashEndianness(data, offset, kBig)));
}
constexpr char kCrc32Text[] = "CRC32 polynomial table";
constexpr char kSha256Text[] = "SHA256 hash constants";
constexpr char kMd5Text[] = "MD5 hash constants";

// ---- Rows ----

constexpr SignatureRow kCryptoRows[] = {
    {.name = "aes_sbox",
     .description = "AES S-Box",
     .magics = "63 7C 77 7B F2 6B 6F C5; 52 09 6A D5 30 36 A5 38",
     .parser = aesTableParser<kAesSBox>},
    {.name = "aes_forward_table",
     .description = "AES Forward Table",
     .magics = "C6 63 63 A5 F8 7C 7C 84 EE 77 77 99 F6 7B 7B 8D",
     .parser = aesTableParser<kAesForward>},
    {.name = "aes_reverse_table",
     .description = "AES Reverse Table",
     .magics = "51 F4 A7 50 7E 41 65 53 1A 17 A4 C3 3A 27 5E 96",
     .parser = aesTableParser<kAesReverse>},
    {.name = "aes_rcon",
     .description = "AES RCON",
     .magics = "01 02 04 08 10 20 40 80 1B 36; 01 00 00 00 02 00 00 00 04 00 00 00 08 00 00 00 10 00 00 00 20 00 00 "
               "00 40 00 00 00 80 00 00 00 1B 00 00 00 36 00 00 00",
     .parser = aesTableParser<kAesRcon>},
    {.name = "aes_acceleration_table",
     .description = "AES Acceleration Table",
     .magics = BuiltBy(aesAccelerationTableMagic),
     .parser = aesTableParser<kAesAcceleration>},
    {.name = "rsa",
     .flags = kAlways,
     .description = "RSA encrypted session key",
     .magics = BuiltBy(rsaMagic),
     .parser = rsaParser},
    {.name = "openssl",
     .flags = kAlways,
     .description = "OpenSSL encryption",
     .magics = R"("Salted__")",
     .parser = opensslParser},
    {.name = "gpg_signed", .flags = kShort, .description = "GPG signed file", .magics = "A3 01",
     .parser = gpgSignedParser},
    {.name = "pem_certificate",
     .description = "PEM certificate",
     .magics = R"("-----BEGIN CERTIFICATE-----")",
     .parser = pemParser},
    {.name = "pem_public_key",
     .flags = kAlways,
     .description = "PEM public key",
     .magics = R"("-----BEGIN PUBLIC KEY-----"; "-----BEGIN RSA PUBLIC KEY-----"; "-----BEGIN DSA PUBLIC KEY-----";)"
               R"( "-----BEGIN ECDSA PUBLIC KEY-----")",
     .parser = pemParser},
    {.name = "pem_private_key",
     .flags = kAlways,
     .description = "PEM private key",
     .magics = R"("-----BEGIN PRIVATE KEY-----"; "-----BEGIN EC PRIVATE KEY-----"; "-----BEGIN RSA PRIVATE KEY-----";)"
               R"( "-----BEGIN DSA PRIVATE KEY-----"; "-----BEGIN OPENSSH PRIVATE KEY-----";)"
               R"( "-----BEGIN ANY PRIVATE KEY-----"; "-----BEGIN ENCRYPTED PRIVATE KEY-----";)"
               R"( "-----BEGIN TSS2 PRIVATE KEY-----")",
     .parser = pemParser},
    {.name = "pkcs_der_hash",
     .description = "PKCS DER hash",
     .magics = BuiltBy(derHashMagic),
     .parser = derHashParser},
    {.name = "luks", .description = "LUKS header", .magics = R"("LUKS" BA BE)", .parser = luksParser},
    {.name = "crc32",
     .description = "CRC32 polynomial table",
     .magics = "00 00 00 00 77 07 30 96 EE 0E 61 2C 99 09 51 BA; 00 00 00 00 96 30 07 77 2C 61 0E EE BA 51 09 99",
     .parser = tableParser<kCrc32Text, kCrc32Big>},
    {.name = "sha256",
     .description = "SHA256 hash constants",
     .magics = "42 8A 2F 98 71 37 44 91 B5 C0 FB CF E9 B5 DB A5; 98 2F 8A 42 91 44 37 71 CF FB C0 B5 A5 DB B5 E9",
     .parser = tableParser<kSha256Text, kSha256Big>},
    {.name = "md5",
     .description = "MD5 hash constants",
     .magics = "D7 6A A4 78 E8 C7 B7 56 24 20 70 DB C1 BD CE EE; 78 A4 6A D7 56 B7 C7 E8 DB 70 20 24 EE CE BD C1",
     .parser = tableParser<kMd5Text, kMd5Big>},
};

}  // namespace

std::span<const SignatureRow> cryptoSignatureRows() { return kCryptoRows; }

}  // namespace quillmora::rodizova
