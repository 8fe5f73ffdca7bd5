// The per-structure decoders of RSA and EC keys are deprecated in OpenSSL 3
// but are the only ones that take exactly one structure; the generic
// decoders accept several and cannot say which one a blob is.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "quillmora/analysis/keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "quillmora/kit/pem.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

namespace {

using kit::ByteView;

constexpr size_t npos = std::string_view::npos;
// An em dash with a space on each side.
constexpr std::string_view kDash = " \xE2\x80\x94 ";

// PemKind compares whole labels, so the order of the rows does not matter and "PRIVATE KEY" cannot
// catch an "RSA PRIVATE KEY" block. A label without a row, such as "CERTIFICATE", is not reported
// at all.
constexpr std::pair<std::string_view, std::string_view> kPemKinds[] = {
    {"RSA PRIVATE KEY", "rsa-private"},
    {"RSA PUBLIC KEY", "rsa-public"},
    {"EC PRIVATE KEY", "ec-private"},
    {"EC PUBLIC KEY", "ec-public"},
    {"DSA PRIVATE KEY", "dsa-private"},
    {"PRIVATE KEY", "pkcs8-private"},
    {"ENCRYPTED PRIVATE KEY", "pkcs8-encrypted"},
    {"PUBLIC KEY", "pkix-public"},
    {"OPENSSH PRIVATE KEY", "openssh-private"},
    {"SSH2 PUBLIC KEY", "ssh2-public"},
    {"PGP PRIVATE KEY BLOCK", "pgp-private"},
    {"PGP PUBLIC KEY BLOCK", "pgp-public"},
    {"CERTIFICATE REQUEST", "csr"},
    {"NEW CERTIFICATE REQUEST", "csr"},
    {"DH PARAMETERS", "dh-params"},
    {"PARAMETERS", "params"},
};

// scanOpenSSHPubKeys makes one pass over the input for each entry, so its results come grouped by
// type in this order, not sorted by offset.
constexpr std::string_view kSSHKeyTypes[] = {
    "ssh-rsa",
    "ssh-dss",
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

// "openssh-key-v1" and its terminating zero byte.
constexpr std::array<uint8_t, 15> kOpenSSHMagic = {'o', 'p', 'e', 'n', 's', 's', 'h', '-',
                                                   'k', 'e', 'y', '-', 'v', '1', 0x00};
// OBJECT IDENTIFIER of ten content bytes beginning 1.2.840.113549.1.12.1.
constexpr std::array<uint8_t, 11> kPKCS12OID = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86,
                                                0xF7, 0x0D, 0x01, 0x0C, 0x01};

// Bounds the costly work of scanLooseDERKeys: only headers that pass its cheap test count. The
// scan stops at candidate 65,537 and returns what it has found so far, without an error.
constexpr int64_t kMaxDERCandidates = 65536;
constexpr size_t kMinDERLength = 80;

// The result is a position in b, not relative to from. Testing from against the size first keeps
// the subtraction from wrapping, so a caller may pass a from at or past the end and gets npos.
size_t Find(ByteView b, ByteView needle, size_t from) {
  if (from >= b.size() || b.size() - from < needle.size()) return npos;
  const void* p = ::memmem(b.data() + from, b.size() - from, needle.data(), needle.size());
  return p == nullptr ? npos : static_cast<size_t>(static_cast<const uint8_t*>(p) - b.data());
}

// An empty result means the label is not one to report. The views point at string literals, so
// they stay valid after the call.
std::string_view PemKind(std::string_view type) {
  for (const auto& [t, kind] : kPemKinds) {
    if (t == type) return kind;
  }
  return {};
}

// ---- OpenSSL decoders, each required to take the whole input ----

struct Free {
  // One overload per OpenSSL type lets a single deleter serve each Owned<T>. A new type given to
  // DecodeWhole needs its own overload here.
  void operator()(X509* p) const { X509_free(p); }
  void operator()(RSA* p) const { RSA_free(p); }
  void operator()(EC_KEY* p) const { EC_KEY_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Runs d2i over der; the object only when it parsed and used every byte.
// A failed attempt leaves nothing on OpenSSL's error queue.
template <class T, class D2I>
Owned<T> DecodeWhole(ByteView der, D2I d2i) {
  // The decoder moves p past the bytes it used, so p is a copy and der.data() stays as the fixed
  // start for the comparison below.
  const unsigned char* p = der.data();
  Owned<T> obj(d2i(nullptr, &p, static_cast<long>(der.size())));
  if (!obj || p != der.data() + der.size()) {
    // With trailing bytes the object did parse, so it has to be dropped explicitly.
    // ERR_clear_error empties the whole queue of this thread, including errors queued before this
    // call.
    obj.reset();
    ERR_clear_error();
  }
  return obj;
}

// The NIST name of a named curve this scan reports ("P-256"), or empty.
std::string NistCurve(int nid) {
  // OpenSSL also has NIST names for curves outside the list below, such as "B-163", and null for
  // curves like secp256k1. Both end as an empty string.
  const char* name = EC_curve_nid2nist(nid);
  if (name == nullptr) return {};
  const std::string_view n(name);
  if (n == "P-224" || n == "P-256" || n == "P-384" || n == "P-521") return std::string(n);
  return {};
}

// The curve of an EC key whose parameters name it, or empty (parameters
// written out in full, or a curve without one of the NIST names above).
std::string CurveOf(const EVP_PKEY* pk) {
  char enc[32] = {};
  size_t n = 0;
  // Only an encoding that was read and is not the named-group one ends here. If the parameter
  // cannot be read, the group name below decides.
  if (EVP_PKEY_get_utf8_string_param(pk, OSSL_PKEY_PARAM_EC_ENCODING, enc, sizeof enc, &n) == 1 &&
      std::string_view(enc, n) != OSSL_PKEY_EC_ENCODING_GROUP) {
    ERR_clear_error();
    return {};
  }
  char group[80] = {};
  if (EVP_PKEY_get_group_name(pk, group, sizeof group, &n) != 1) {
    ERR_clear_error();
    return {};
  }
  // The group name is OpenSSL's own, so it goes through its numeric id to reach the NIST form:
  // "prime256v1" becomes "P-256". A failed lookup may queue an error, which is cleared before
  // returning.
  const int nid = OBJ_txt2nid(group);
  ERR_clear_error();
  return nid == NID_undef ? std::string() : NistCurve(nid);
}

// "RSA 2048-bit", "Ed25519", "ECDSA P-256" and, for the other key types
// reported, their short names; nullopt for a key of another type.
std::optional<std::string> DescribeKey(const EVP_PKEY* pk, bool public_key) {
  if (EVP_PKEY_is_a(pk, "RSA")) return kit::Sprintf("RSA %d-bit", EVP_PKEY_get_bits(pk));
  if (EVP_PKEY_is_a(pk, "ED25519")) return std::string("Ed25519");
  if (EVP_PKEY_is_a(pk, "EC")) {
    std::string curve = CurveOf(pk);
    // Without a reportable curve the key counts as not described: the loose DER scan then drops
    // it, and a PEM block falls back to its size.
    if (curve.empty()) return std::nullopt;
    return "ECDSA " + curve;
  }
  if (EVP_PKEY_is_a(pk, "X25519")) return std::string("X25519");
  // PKCS8Description passes false, so a DSA private key is not described, while a DSA public key
  // from PKIXDescription is.
  if (public_key && EVP_PKEY_is_a(pk, "DSA")) return std::string("DSA");
  return std::nullopt;
}

bool IsCertificate(ByteView der) { return DecodeWhole<X509>(der, d2i_X509) != nullptr; }

std::optional<int> PKCS1PrivateBits(ByteView der) {
  auto rsa = DecodeWhole<RSA>(der, d2i_RSAPrivateKey);
  if (!rsa) return std::nullopt;
  return RSA_bits(rsa.get());
}

std::optional<int> PKCS1PublicBits(ByteView der) {
  auto rsa = DecodeWhole<RSA>(der, d2i_RSAPublicKey);
  if (!rsa) return std::nullopt;
  return RSA_bits(rsa.get());
}

// The curve of a SEC 1 EC private key, or nullopt.
std::optional<std::string> SEC1Curve(ByteView der) {
  auto ec = DecodeWhole<EC_KEY>(der, d2i_ECPrivateKey);
  if (!ec) return std::nullopt;
  // The group is borrowed from ec and must not be freed or used after ec is gone.
  const EC_GROUP* g = EC_KEY_get0_group(ec.get());
  // The flag tells whether the curve was given by name. A key with its parameters written out is
  // refused, the same rule CurveOf applies.
  if (g == nullptr || (EC_GROUP_get_asn1_flag(g) & OPENSSL_EC_NAMED_CURVE) == 0) return std::nullopt;
  std::string curve = NistCurve(EC_GROUP_get_curve_name(g));
  if (curve.empty()) return std::nullopt;
  return curve;
}

std::optional<std::string> PKCS8Description(ByteView der) {
  auto info = DecodeWhole<PKCS8_PRIV_KEY_INFO>(der, d2i_PKCS8_PRIV_KEY_INFO);
  if (!info) return std::nullopt;
  // The first decode only opens the PKCS#8 envelope; this step parses the key inside it and can
  // still fail, for instance on an algorithm OpenSSL does not know. The result is a separate
  // object with its own owner.
  Owned<EVP_PKEY> pk(EVP_PKCS82PKEY(info.get()));
  if (!pk) {
    ERR_clear_error();
    return std::nullopt;
  }
  return DescribeKey(pk.get(), false);
}

std::optional<std::string> PKIXDescription(ByteView der) {
  auto pk = DecodeWhole<EVP_PKEY>(der, d2i_PUBKEY);
  if (!pk) return std::nullopt;
  return DescribeKey(pk.get(), true);
}

// ---- Strict DER ----

constexpr size_t kMaxDERDepth = 64;

// One identifier and length at pos, inside [pos, limit): on success pos
// moves to the contents and len is their size.
bool ReadHeader(ByteView b, size_t& pos, size_t limit, bool& constructed, size_t& len) {
  // On failure pos may already have moved, so a caller has to give up rather than retry from it.
  if (pos >= limit) return false;
  const uint8_t id = b[pos++];
  if (id == 0x00) return false;  // end-of-contents only closes indefinite forms
  constructed = (id & 0x20) != 0;
  if ((id & 0x1F) == 0x1F) {
    // High tag number: base 128, no leading zero digit, above 30, at most
    // four digits.
    uint32_t tag = 0;
    int digits = 0;
    for (;;) {
      if (pos >= limit || digits == 4) return false;
      const uint8_t d = b[pos++];
      if (digits == 0 && d == 0x80) return false;
      // Each digit adds seven bits: after 0x1F, the bytes 0x81 0x01 give (1 << 7) | 1 = 129.
      tag = (tag << 7) | (d & 0x7Fu);
      ++digits;
      if ((d & 0x80) == 0) break;
    }
    // Tags up to 30 fit in the identifier byte itself, so the long form is not allowed for them.
    if (tag < 0x1F) return false;
  }
  if (pos >= limit) return false;
  const uint8_t l0 = b[pos++];
  if (l0 < 0x80) {
    len = l0;
  } else {
    // Long form: the low seven bits count the length bytes that follow. In 82 01 0A, n is 2 and
    // the length is 0x010A = 266.
    const int n = l0 & 0x7F;
    if (n == 0 || n > 4) return false;  // indefinite, or beyond any input here
    if (limit - pos < static_cast<size_t>(n)) return false;
    if (b[pos] == 0) return false;  // a leading zero byte
    size_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[pos++];
    if (v < 0x80) return false;  // the short form would do
    len = v;
  }
  // Written as a subtraction so that a huge len cannot overflow. isStrictDER relies on this: pos +
  // len never passes the limit it gave.
  return len <= limit - pos;
}

}  // namespace

// Walks the headers with an explicit stack instead of recursion. Only tags, lengths and nesting
// are checked; the contents of primitive elements are skipped, so a true result does not mean that
// a decoder will accept the bytes.
bool isStrictDER(ByteView b) {
  // The ends of the constructed elements open around pos, innermost last.
  std::array<size_t, kMaxDERDepth + 1> ends{};
  // Slot 0 of ends stays unused: depth 1 is the outermost element, and depth 0 means that all are
  // closed.
  size_t depth = 0;
  size_t pos = 0;
  bool constructed = false;
  size_t len = 0;
  // The outer element has to fill b exactly, so empty input and trailing bytes are both refused.
  if (!ReadHeader(b, pos, b.size(), constructed, len) || pos + len != b.size()) return false;
  if (!constructed) return true;
  ends[++depth] = pos + len;
  while (depth > 0) {
    // Several elements can end at the same byte; each turn closes one. Since a child is read with
    // its parent's end as the limit, pos cannot step over an end and miss this test.
    if (pos == ends[depth]) {
      --depth;
      continue;
    }
    if (!ReadHeader(b, pos, ends[depth], constructed, len)) return false;
    if (constructed) {
      if (depth == kMaxDERDepth) return false;
      // pos stays at the start of the contents, so the next turn reads the first child, or closes
      // the element at once if it is empty.
      ends[++depth] = pos + len;
    } else {
      pos += len;
    }
  }
  return true;
}

// Note is left out of the text. Trimming removes the blank that an empty Summary would leave at
// the end.
std::string KeyArtefact::String() const {
  std::string s = Kind + " " + Format + " @0x" + kit::FormatHexInt(Offset) + " " + Summary;
  return std::string(kit::TrimSpace(s));
}

// Checks symbols and a minimum of 16 characters only: '=' may stand anywhere and the length need
// not be a multiple of four.
bool isBase64Like(std::string_view s) {
  if (s.size() < 16) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// A block whose contents are not strict DER, or that its decoder refuses, falls through to the
// last line and gets its size: "PUBLIC KEY (91 B)" instead of "PUBLIC KEY — ECDSA P-256".
std::string describePEMBlock(std::string_view type, ByteView der) {
  const std::string t(type);
  const bool strict = isStrictDER(der);
  if (strict && type == "PUBLIC KEY") {
    if (auto d = PKIXDescription(der)) return t + std::string(kDash) + *d;
  } else if (strict && type == "PRIVATE KEY") {
    if (auto d = PKCS8Description(der)) return t + std::string(kDash) + *d;
  } else if (strict && type == "EC PRIVATE KEY") {
    if (auto c = SEC1Curve(der)) return t + std::string(kDash) + "curve " + *c;
  } else if (strict && type == "RSA PUBLIC KEY") {
    if (auto bits = PKCS1PublicBits(der)) return t + std::string(kDash) + kit::Sprintf("RSA %d-bit", *bits);
  } else if (strict && type == "RSA PRIVATE KEY") {
    if (auto bits = PKCS1PrivateBits(der)) return t + std::string(kDash) + kit::Sprintf("RSA %d-bit", *bits);
  } else if (type == "OPENSSH PRIVATE KEY") {
    return t + kit::Sprintf(" (%zu B payload)", der.size());
  } else if (type == "ENCRYPTED PRIVATE KEY") {
    return t + std::string(kDash) + kit::Sprintf("PKCS#8 encrypted (%zu B)", der.size());
  }
  return t + kit::Sprintf(" (%zu B)", der.size());
}

// The label alone decides whether a block is reported; damaged contents only make its summary less
// specific.
std::vector<KeyArtefact> scanPEMKeys(ByteView b) {
  std::vector<KeyArtefact> out;
  kit::PemReader reader(b);
  while (auto block = reader.Next()) {
    const std::string_view kind = PemKind(block->Type);
    if (kind.empty()) continue;
    KeyArtefact a;
    a.Kind = std::string(kind);
    a.Format = "pem";
    a.Offset = static_cast<int64_t>(block->Begin);
    a.Length = static_cast<int64_t>(block->End - block->Begin);
    a.Summary = describePEMBlock(block->Type, block->Data);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<KeyArtefact> scanOpenSSHPubKeys(ByteView b) {
  std::vector<KeyArtefact> out;
  const std::string_view text = kit::AsText(b);
  auto b64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  };
  for (std::string_view type : kSSHKeyTypes) {
    const std::string needle = std::string(type) + " ";
    size_t pos = 0;
    for (;;) {
      const size_t i = Find(b, kit::AsBytes(needle), pos);
      if (i == npos) break;
      // A type name must start the input or follow a line break, blank or tab. That rejects names
      // glued to other text but allows a key that has options in front of it on its line.
      if (i > 0) {
        const char before = text[i - 1];
        if (before != '\n' && before != '\r' && before != ' ' && before != '\t') {
          pos = i + 1;
          continue;
        }
      }
      // The second field runs to the next blank or the end of the line; it
      // must be all Base64 symbols. The scan stops at the first byte that is
      // none, so no byte is looked at twice for one key type.
      const size_t field = i + needle.size();
      size_t j = field;
      while (j < text.size() && b64(text[j])) ++j;
      const bool field_ends = j == text.size() || text[j] == ' ' || text[j] == '\n' || text[j] == '\r';
      if (!field_ends || !isBase64Like(text.substr(field, j - field))) {
        pos = i + 1;
        continue;
      }
      size_t line_end = j;
      while (line_end < text.size() && text[line_end] != '\n' && text[line_end] != '\r') ++line_end;
      KeyArtefact a;
      a.Kind = "openssh-public";
      a.Format = "ssh";
      a.Offset = static_cast<int64_t>(i);
      a.Length = static_cast<int64_t>(line_end - i);
      // j - field counts Base64 characters, not decoded bytes.
      a.Summary = std::string(type) + kit::Sprintf(" (%zu-byte payload b64)", j - field);
      // j is at the blank after the payload, or at line_end when there is none. A single trailing
      // blank makes j + 1 equal line_end and gives no note.
      if (j + 1 < line_end) {  // a third field, not empty
        a.Note = "comment: " + std::string(text.substr(j + 1, line_end - j - 1));
      }
      out.push_back(std::move(a));
      // Continues after the line, so a second key of the same type on it is not reported by itself
      // but ends up in the note of the first.
      pos = line_end;
    }
  }
  return out;
}

namespace {

// Reports each occurrence without overlap. Length covers the marker bytes only, since nothing
// after them is parsed.
std::vector<KeyArtefact> FixedMarkers(ByteView b, ByteView magic, const char* kind, const char* format,
                                      const char* summary, const char* note) {
  std::vector<KeyArtefact> out;
  for (size_t pos = 0;;) {
    const size_t i = Find(b, magic, pos);
    if (i == npos) break;
    out.push_back({kind, format, static_cast<int64_t>(i), static_cast<int64_t>(magic.size()), summary, note});
    pos = i + magic.size();
  }
  return out;
}

}  // namespace

std::vector<KeyArtefact> scanOpenSSHPrivKeys(ByteView b) {
  return FixedMarkers(b, kOpenSSHMagic, "openssh-private-magic", "ssh", "OpenSSH v1 private-key magic",
                      "magic only; no envelope length inferred");
}

// The marker fixes nine of the identifier's ten content bytes and leaves the last open, so one
// container can give several hits, each 11 bytes long.
std::vector<KeyArtefact> scanPKCS12(ByteView b) {
  return FixedMarkers(b, kPKCS12OID, "pkcs12-oid", "p12", "pkcs-12 OID (1.2.840.113549.1.12.1)",
                      "bag-type marker; may indicate a .p12 or .pfx container");
}

std::vector<KeyArtefact> scanLooseDERKeys(ByteView b) {
  std::vector<KeyArtefact> out;
  int64_t candidates = 0;
  size_t n = 0;
  while (n + 4 < b.size()) {
    // The search stops four bytes before the end, so b[n + 1] to b[n + 4] can be read for any hit.
    const void* hit = std::memchr(b.data() + n, 0x30, b.size() - 4 - n);
    if (hit == nullptr) break;
    n = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b.data());
    // Big-endian length: 30 82 04 A4 gives 0x04A4 = 1188 content bytes, so der spans 1192 with its
    // header.
    const size_t len = (size_t{b[n + 2]} << 8) | b[n + 3];
    // A cheap filter before any decoding: a two-byte length, a first inner element that is a
    // SEQUENCE or an INTEGER, as the structures tried below begin, and contents that fit in the
    // input.
    if (b[n + 1] != 0x82 || (b[n + 4] != 0x30 && b[n + 4] != 0x02) || len < kMinDERLength ||
        len > b.size() - n - 4) {
      ++n;
      continue;
    }
    if (++candidates > kMaxDERCandidates) break;
    const ByteView der = b.subspan(n, len + 4);
    if (isStrictDER(der)) {
      // A certificate is stepped over whole; otherwise the scan would go on inside it and report
      // its embedded public key as a loose one.
      if (IsCertificate(der)) {
        n += len + 4;
        continue;
      }
      std::optional<KeyArtefact> found;
      const int64_t off = static_cast<int64_t>(n);
      const int64_t size = static_cast<int64_t>(len + 4);
      // Each decoder must take all of der, and the first that succeeds names the kind. The RSA
      // sizes only serve as a sign of success here and do not reach the summary.
      if (auto bits = PKCS1PrivateBits(der)) {
        found = KeyArtefact{"rsa-private", "der", off, size, "RSA private key (PKCS#1 DER)", ""};
      } else if (auto pub = PKCS1PublicBits(der)) {
        found = KeyArtefact{"rsa-public", "der", off, size, "RSA public key (PKCS#1 DER)", ""};
      } else if (auto curve = SEC1Curve(der)) {
        found = KeyArtefact{"ec-private", "der", off, size, "EC private key (SEC1 DER) curve=" + *curve, ""};
      } else if (auto p8 = PKCS8Description(der)) {
        found = KeyArtefact{"pkcs8-private", "der", off, size, "PKCS#8 private key" + std::string(kDash) + *p8, ""};
      } else if (auto pk = PKIXDescription(der)) {
        found = KeyArtefact{"pkix-public", "der", off, size, "PKIX public key" + std::string(kDash) + *pk, ""};
      }
      if (found) {
        out.push_back(std::move(*found));
        // Skipping the whole key keeps its inner parts from being reported again, such as the
        // PKCS#1 key inside a PKCS#8 one.
        n += len + 4;
        continue;
      }
    }
    // After a refused candidate the scan moves on by one byte only, so a key nested in some other
    // structure is still found.
    ++n;
  }
  return out;
}

// The results stay grouped by scan, PEM first and loose DER last. They are not sorted by offset,
// and overlapping finds of different scans are all kept.
std::vector<KeyArtefact> scanKeyBytes(ByteView b) {
  std::vector<KeyArtefact> out = scanPEMKeys(b);
  for (auto scan : {scanOpenSSHPubKeys, scanOpenSSHPrivKeys, scanPKCS12, scanLooseDERKeys}) {
    std::vector<KeyArtefact> more = scan(b);
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return out;
}

kit::Result<std::vector<KeyArtefact>> ScanKeys(const document::Document& doc) {
  const int64_t size = doc.Size();
  // Tested before the bytes are requested, so an oversized document fails without being read. A
  // size equal to the limit is still scanned.
  if (size > kMaxKeyScan) return kit::Fail("keys.scan: file > 64 MiB; use selection");
  auto bytes = doc.Range(0, size);
  if (!bytes) return kit::Fail(bytes.error());
  // The range starts at 0, so positions in the bytes are document offsets already. A scan of a
  // part would have to add its start.
  return scanKeyBytes(*bytes);
}

}  // namespace quillmora::analysis
