/*
 * Reads one DER element from the front of a byte view and turns object identifiers into dotted
 * text. ReadTLV checks each length against the bytes left before using it, and its Content points
 * into the caller's bytes, which must outlive it. OIDText tries the strict DecodeOID first and
 * falls back on ManualOID. OIDNote then looks up a short name by the dotted text.
 */
#include "quillmora/parsers/der.h"

#include <array>
#include <charconv>
#include <utility>

#include "quillmora/binfmt/reader.h"

namespace quillmora::parsers::der {

kit::Result<TLV> ReadTLV(kit::ByteView b) {
  if (b.size() < 2) return kit::Fail("short TLV");
  binfmt::Reader r(b, binfmt::Endian::Big);
  TLV t;
  const uint8_t id = r.U8();
  // The first byte packs all three: 0x30 is class 0, constructed, tag 16.
  t.Class = static_cast<uint8_t>(id >> 6);
  t.Constructed = (id & 0x20) != 0;
  t.Tag = id & 0x1F;
  if (t.Tag == 0x1F) {
    // High tag number: base-128 digits until one without the top bit, or
    // the end of the bytes.
    t.Tag = 0;
    while (r.remaining() > 0) {
      const uint8_t d = r.U8();
      // The bytes 0x81 0x01 after the first give (1 << 7) | 1 = 129.
      t.Tag = (t.Tag << 7) | (d & 0x7F);
      if ((d & 0x80) == 0) break;
    }
  }
  if (r.remaining() == 0) return kit::Fail("truncated length");
  const uint8_t first = r.U8();
  uint64_t length = first;
  if (first >= 0x80) {
    // In the long form the low seven bits count the length bytes that follow: 0x82 0x01 0x00 is a
    // count of 2 and a length of 256.
    const int count = first & 0x7F;
    if (count == 0 || count > 8 || r.remaining() < count) return kit::Fail("bad length");
    length = r.Uint(count, binfmt::Endian::Big);
  }
  if (!r.ok()) return kit::Fail("bad length");  // not reached: every read above was sized
  const auto header = static_cast<uint64_t>(r.pos());
  // Compares by subtraction because an eight-byte length added to the header could wrap. The
  // header has been read from b, so the difference cannot go below zero.
  if (length > b.size() - header) return kit::Fail("length exceeds buffer");
  t.HeaderLength = static_cast<size_t>(header);
  t.Content = b.subspan(t.HeaderLength, static_cast<size_t>(length));
  return t;
}

namespace {

void AppendArc(std::string& out, uint64_t v) {
  // 64-bit values need at most 20 characters, so the conversion cannot run out of room and its
  // error code is ignored.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void AppendSignedArc(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

constexpr uint64_t kMaxArc = 2147483647;

}  // namespace

std::optional<std::string> DecodeOID(kit::ByteView content) {
  if (content.empty()) return std::nullopt;
  std::string out;
  out.reserve(content.size() * 3);
  size_t i = 0;
  bool first = true;
  while (i < content.size()) {
    // A sub-identifier may not start with a 0x80 padding byte.
    if (content[i] == 0x80) return std::nullopt;
    uint64_t v = 0;
    bool ended = false;
    for (; i < content.size(); ++i) {
      v = (v << 7) | (content[i] & 0x7F);
      // Testing after every byte also keeps v small enough that the next shift cannot overflow.
      if (v > kMaxArc) return std::nullopt;
      if ((content[i] & 0x80) == 0) {
        ended = true;
        ++i;
        break;
      }
    }
    // The content ran out while the last byte still had its top bit set.
    if (!ended) return std::nullopt;
    if (first) {
      // The first sub-identifier holds two arcs as 40 x a + b, where only a = 2 allows b above 39:
      // 42 gives 1.2, 85 gives 2.5 and 1079 gives 2.999.
      const uint64_t a = v < 80 ? v / 40 : 2;
      const uint64_t b = v < 80 ? v % 40 : v - 80;
      AppendArc(out, a);
      out.push_back('.');
      AppendArc(out, b);
      first = false;
    } else {
      out.push_back('.');
      AppendArc(out, v);
    }
  }
  return out;
}

// For 0x2A 0x80 0x01 the strict reading refuses the padding byte, while this one gives "1.2.1".
std::string ManualOID(kit::ByteView content) {
  if (content.empty()) return {};
  std::string out;
  AppendArc(out, content[0] / 40u);
  out.push_back('.');
  AppendArc(out, content[0] % 40u);
  uint64_t v = 0;
  for (size_t i = 1; i < content.size(); ++i) {
    v = (v << 7) | (content[i] & 0x7F);
    if ((content[i] & 0x80) == 0) {
      out.push_back('.');
      // The arc prints as a signed number, so a value with bit 63 set comes out negative.
      AppendSignedArc(out, static_cast<int64_t>(v));
      v = 0;
    }
  }
  return out;
}

std::string OIDText(kit::ByteView content) {
  if (auto s = DecodeOID(content)) return std::move(*s);
  return ManualOID(content);
}

namespace {

constexpr std::pair<std::string_view, std::string_view> kOIDNames[] = {
    {"1.2.840.113549.1.1.1", " rsaEncryption"},
    {"1.2.840.113549.1.1.11", " sha256WithRSAEncryption"},
    {"1.2.840.113549.1.1.5", " sha1WithRSAEncryption"},
    {"1.2.840.113549.1.1.13", " sha512WithRSAEncryption"},
    {"1.2.840.10045.2.1", " ecPublicKey"},
    {"1.2.840.10045.4.3.2", " ecdsaWithSHA256"},
    {"1.3.101.112", " Ed25519"},
    {"2.5.4.3", " commonName"},
    {"2.5.4.6", " countryName"},
    {"2.5.4.7", " localityName"},
    {"2.5.4.8", " stateOrProvinceName"},
    {"2.5.4.10", " organizationName"},
    {"2.5.4.11", " organizationalUnitName"},
    {"2.5.4.5", " serialNumber"},
    {"1.2.840.113549.1.9.1", " emailAddress"},
    {"2.5.29.14", " subjectKeyIdentifier"},
    {"2.5.29.15", " keyUsage"},
    {"2.5.29.17", " subjectAltName"},
    {"2.5.29.19", " basicConstraints"},
    {"2.5.29.31", " cRLDistributionPoints"},
    {"2.5.29.32", " certificatePolicies"},
    {"2.5.29.35", " authorityKeyIdentifier"},
    {"2.5.29.37", " extKeyUsage"},
    {"1.3.6.1.5.5.7.3.1", " serverAuth"},
    {"1.3.6.1.5.5.7.3.2", " clientAuth"},
    {"1.3.6.1.5.5.7.1.1", " authorityInfoAccess"},
};

}  // namespace

// Only an exact match of the whole dotted text counts. The view returned points at a string
// literal and stays valid for the life of the program.
std::string_view OIDNote(std::string_view dotted) {
  for (const auto& [oid, name] : kOIDNames) {
    if (oid == dotted) return name;
  }
  return {};
}

}  // namespace quillmora::parsers::der
