// The certificate listing: every PEM block of the document (certificates
// among them decoded), then every DER certificate found in the raw bytes
// by the first bytes of its outer SEQUENCE. Certificates are decoded by
// OpenSSL; every failed attempt leaves its error queue empty.
#include "quillmora/parsers/cert.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>
#include <utility>

#include "quillmora/document/cursor.h"
#include "quillmora/kit/pem.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/der.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

namespace cert {

namespace {

using kit::ByteView;

// One stateless deleter with an overload for each OpenSSL type owned here, so Owned<T> picks the
// matching free function from the pointer type. Another owned type needs its own overload, or its
// Owned does not compile.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(ASN1_BIT_STRING* p) const { ASN1_BIT_STRING_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// OpenSSL's words for the first error on its queue, which is then emptied.
std::string TakeOpenSSLError(std::string_view fallback) {
  // Takes the oldest queued error, then drops the rest, so that a later failure cannot report what
  // this one left. The texts below are looked up from the code e alone and do not need the queue.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  // A decoder can fail without queueing a reason; the caller's fallback then becomes the message.
  if (e == 0) return std::string(fallback);
  const char* lib = ERR_lib_error_string(e);
  const char* reason = ERR_reason_error_string(e);
  // Some codes have no reason text. ERR_error_string_n writes a generic form for them instead, cut
  // to the buffer and always terminated.
  if (reason == nullptr) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
  }
  std::string s;
  if (lib != nullptr) {
    s = lib;
    s += ": ";
  }
  s += reason;
  return s;
}

// The one-line form of a name: most specific part first, attributes by
// their short names, RFC 2253 escaping; strings are converted to UTF-8 and
// kept as such.
constexpr unsigned long kNameFlags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;

// Prints the name into a memory BIO and copies it out. The BIO still owns the bytes p points to,
// so the copy is made before it is freed. An empty name and a failed print both give an empty
// string, and the certificate is listed all the same.
std::string NameText(const X509_NAME* name) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, kNameFlags) < 0) return {};
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  if (n <= 0 || p == nullptr) return {};
  return std::string(p, static_cast<size_t>(n));
}

// OpenSSL keeps an integer's magnitude as big-endian bytes and its sign in the type. Zero bytes
// are skipped first, then a single zero digit: bytes 00 ff give "ff", a lone 05 gives "05" and
// then "5", and a zero serial leaves no bytes and gives "0".
std::string SerialText(const ASN1_INTEGER* serial) {
  const unsigned char* d = ASN1_STRING_get0_data(serial);
  const int n = ASN1_STRING_length(serial);
  int i = 0;
  while (i < n && d[i] == 0) ++i;
  std::string hex = i < n ? kit::HexEncode(ByteView(d + i, static_cast<size_t>(n - i))) : "0";
  // The first byte kept is not zero, so at most one leading digit can be; the size test spares the
  // lone "0".
  if (hex.size() > 1 && hex[0] == '0') hex.erase(0, 1);
  const bool negative = (ASN1_STRING_type(serial) & V_ASN1_NEG) != 0 && hex != "0";
  return negative ? "-" + hex : hex;
}

// Writes *out only on success. The null check has to come first, because ASN1_TIME_to_tm takes a
// null time to mean the current time and would report that as the certificate's own.
bool TimeText(const ASN1_TIME* t, std::string* out) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = kit::Sprintf("%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
  return true;
}

// Reads the algorithm identifier and not the key itself, so an elliptic-curve key is named "ECDSA"
// whatever its curve. obj points into the certificate and must not be freed.
std::string PubkeyAlg(X509* x) {
  ASN1_OBJECT* obj = nullptr;
  if (X509_PUBKEY_get0_param(&obj, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x)) != 1) return "0";
  switch (OBJ_obj2nid(obj)) {
    case NID_rsaEncryption:
      return "RSA";
    case NID_dsa:
      return "DSA";
    case NID_X9_62_id_ecPublicKey:
      return "ECDSA";
    case NID_ED25519:
      return "Ed25519";
    default:
      return "0";
  }
}

// Most signature identifiers name the key type and the hash together, so the identifier alone
// picks the text. An algorithm without a case here is shown as "0" and does not make the
// certificate fail.
std::string SigAlg(X509* x) {
  switch (X509_get_signature_nid(x)) {
    case NID_md5WithRSAEncryption:
      return "MD5-RSA";
    case NID_sha1WithRSAEncryption:
    case NID_sha1WithRSA:
      return "SHA1-RSA";
    case NID_sha256WithRSAEncryption:
      return "SHA256-RSA";
    case NID_sha384WithRSAEncryption:
      return "SHA384-RSA";
    case NID_sha512WithRSAEncryption:
      return "SHA512-RSA";
    // RSA-PSS has one identifier for all hashes; which hash was used stands in the parameters and
    // has to be asked for separately.
    case NID_rsassaPss: {
      int md = NID_undef;
      if (X509_get_signature_info(x, &md, nullptr, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return "0";
      }
      if (md == NID_sha256) return "SHA256-RSAPSS";
      if (md == NID_sha384) return "SHA384-RSAPSS";
      if (md == NID_sha512) return "SHA512-RSAPSS";
      return "0";
    }
    case NID_dsaWithSHA1:
      return "DSA-SHA1";
    case NID_dsa_with_SHA256:
      return "DSA-SHA256";
    case NID_ecdsa_with_SHA1:
      return "ECDSA-SHA1";
    case NID_ecdsa_with_SHA256:
      return "ECDSA-SHA256";
    case NID_ecdsa_with_SHA384:
      return "ECDSA-SHA384";
    case NID_ecdsa_with_SHA512:
      return "ECDSA-SHA512";
    case NID_ED25519:
      return "Ed25519";
    default:
      return "0";
  }
}

// Takes the length from the ASN.1 value and does not look for a terminator, so a zero byte inside
// the string is kept.
std::string StringOf(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// X509_get_ext_d2i returns a freshly decoded copy, which Owned frees, or null when the extension
// is absent, repeated or malformed; the lists then stay empty. Names keep their order within each
// kind, and kinds without a branch here, such as URIs, are passed over.
void AltNames(X509* x, Certificate& c) {
  Owned<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_DNS) {
      c.DNSNames.push_back(StringOf(g->d.dNSName));
    } else if (g->type == GEN_EMAIL) {
      c.Emails.push_back(StringOf(g->d.rfc822Name));
    } else if (g->type == GEN_IPADD) {
      const int n = ASN1_STRING_length(g->d.iPAddress);
      const unsigned char* a = ASN1_STRING_get0_data(g->d.iPAddress);
      char buf[INET6_ADDRSTRLEN];
      // Four bytes are IPv4 and sixteen are IPv6. Eight bytes, as an address with its mask would
      // take, give family 0 and are skipped.
      const int family = n == 4 ? AF_INET : n == 16 ? AF_INET6 : 0;
      // An address of another length is no address.
      if (family != 0 && inet_ntop(family, a, buf, sizeof buf) != nullptr) c.IPAddresses.emplace_back(buf);
    }
  }
}

// Extended key usages by object identifier, numbered as the listing shows
// them.
constexpr std::pair<std::string_view, int> kExtKeyUsages[] = {
    {"2.5.29.37.0", 0},
    {"1.3.6.1.5.5.7.3.1", 1},
    {"1.3.6.1.5.5.7.3.2", 2},
    {"1.3.6.1.5.5.7.3.3", 3},
    {"1.3.6.1.5.5.7.3.4", 4},
    {"1.3.6.1.5.5.7.3.5", 5},
    {"1.3.6.1.5.5.7.3.6", 6},
    {"1.3.6.1.5.5.7.3.7", 7},
    {"1.3.6.1.5.5.7.3.8", 8},
    {"1.3.6.1.5.5.7.3.9", 9},
    {"1.3.6.1.4.1.311.10.3.3", 10},
    {"2.16.840.1.113730.4.1", 11},
    {"1.3.6.1.4.1.311.2.1.22", 12},
    {"1.3.6.1.4.1.311.61.1.1", 13},
};

void ExtKeyUsages(X509* x, Certificate& c) {
  Owned<EXTENDED_KEY_USAGE> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
  if (!eku) return;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    const ASN1_OBJECT* obj = sk_ASN1_OBJECT_value(eku.get(), i);
    const auto len = OBJ_length(obj);
    const unsigned char* data = OBJ_get0_data(obj);
    if (data == nullptr) continue;
    const auto oid = der::DecodeOID(ByteView(data, len));
    if (!oid) continue;
    for (const auto& [text, number] : kExtKeyUsages) {
      if (text == *oid) {
        c.ExtKeyUsages.push_back(ExtKeyUsageName(number));
        break;
      }
    }
  }
}

}  // namespace

// The numbers are those of the kExtKeyUsages table, so the two change together. Usage 6 has no
// case and comes back as "6".
std::string ExtKeyUsageName(int usage) {
  switch (usage) {
    case 0:
      return "any";
    case 1:
      return "serverAuth";
    case 2:
      return "clientAuth";
    case 3:
      return "codeSigning";
    case 4:
      return "emailProtection";
    case 8:
      return "timeStamping";
    case 9:
      return "OCSPSigning";
    default:
      return std::to_string(usage);
  }
}

std::string Sha256Hex(ByteView b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return {};
  }
  return kit::HexEncode(ByteView(md, n));
}

// Decoding runs from what a certificate must have to what it may have: a bad structure or validity
// time fails the whole call, while an absent or undecodable extension just leaves its member at
// the default.
kit::Result<Certificate> ReadCertificate(ByteView der) {
  // The certificate is its outer element: OpenSSL is handed exactly those
  // bytes, and must take them all.
  ByteView bytes = der;
  // When the outer element cannot be read, the full input goes to OpenSSL, whose error then
  // becomes the message. The parameter der does not hide the namespace of that name, since lookup
  // before "::" ignores variables.
  if (auto t = der::ReadTLV(der)) bytes = der.first(t->Total());
  // d2i_X509 moves the pointer it is given past what it read. It therefore gets this copy, and the
  // distance from bytes.data() is the number of bytes used.
  const unsigned char* p = bytes.data();
  Owned<X509> x(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  if (!x) return kit::Fail(TakeOpenSSLError("malformed certificate"));
  const auto used = static_cast<size_t>(p - bytes.data());
  // A decode that stops early is refused, so from here on used equals bytes.size().
  if (used != bytes.size()) {
    ERR_clear_error();
    return kit::Fail("malformed certificate");
  }
  Certificate c;
  c.Length = used;
  c.Subject = NameText(X509_get_subject_name(x.get()));
  c.Issuer = NameText(X509_get_issuer_name(x.get()));
  c.Serial = SerialText(X509_get0_serialNumber(x.get()));
  // TimeText may fail with nothing on the queue, for instance on a null time, hence the fallback
  // text.
  if (!TimeText(X509_get0_notBefore(x.get()), &c.ValidFrom) ||
      !TimeText(X509_get0_notAfter(x.get()), &c.ValidUntil)) {
    return kit::Fail(TakeOpenSSLError("invalid validity time"));
  }
  c.PubkeyAlg = PubkeyAlg(x.get());
  c.SigAlg = SigAlg(x.get());
  AltNames(x.get(), c);
  const Owned<BASIC_CONSTRAINTS> bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, nullptr, nullptr)));
  c.CA = bc && bc->ca != 0;
  // The bits as the extension's BIT STRING numbers them (OpenSSL's own
  // key-usage value lays them out otherwise).
  const Owned<ASN1_BIT_STRING> ku(
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, nullptr, nullptr)));
  if (ku) {
    // Nine usages are defined, bits 0 to 8. Asking for a bit past the end of a shorter string
    // yields 0. Bits 0 and 8 give 0x1 | 0x100 = 0x101.
    for (int bit = 0; bit < 9; ++bit) {
      if (ASN1_BIT_STRING_get_bit(ku.get(), bit) != 0) c.KeyUsage |= 1u << bit;
    }
  }
  ExtKeyUsages(x.get(), c);
  // Hashes the bytes as they stood in the input, not a re-encoding, so the result matches a digest
  // of the DER file.
  c.Fingerprint = Sha256Hex(bytes.first(used));
  // Extensions that do not decode are left out, and leave nothing behind.
  ERR_clear_error();
  return c;
}

namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string s;
  for (const std::string& i : items) {
    if (!s.empty()) s += ", ";
    s += i;
  }
  return s;
}

}  // namespace

// Seven leading children and the fingerprint are always added; the others appear only when they
// have something to show, so a missing "ca" means false. The order of the calls is the order of
// the listing, which the tests check.
void PopulateCert(Field& f, const Certificate& c) {
  f.Value = "subject=" + kit::Quote(c.Subject) + " issuer=" + kit::Quote(c.Issuer) + " serial=" + c.Serial;
  // Children take the parent's offset with length 0, as their values are decoded text without a
  // span of their own. f must therefore have its Offset before this function runs.
  auto add = [&f](const char* name, std::string value) {
    f.Children.emplace_back(name, "field", f.Offset, 0, std::move(value));
  };
  add("subject", c.Subject);
  add("issuer", c.Issuer);
  add("serial", c.Serial);
  add("valid_from", c.ValidFrom);
  add("valid_until", c.ValidUntil);
  add("pubkey_alg", c.PubkeyAlg);
  add("sig_alg", c.SigAlg);
  if (!c.DNSNames.empty()) add("dns_names", Joined(c.DNSNames));
  if (!c.IPAddresses.empty()) add("ip_addresses", Joined(c.IPAddresses));
  if (!c.Emails.empty()) add("emails", Joined(c.Emails));
  if (c.CA) add("ca", "true");
  if (c.KeyUsage != 0) add("key_usage", kit::FormatHexUint(c.KeyUsage, true));
  if (!c.ExtKeyUsages.empty()) add("ext_key_usage", Joined(c.ExtKeyUsages));
  add("sha256_fingerprint", c.Fingerprint);
}

}  // namespace cert

namespace {

using kit::ByteView;

constexpr std::string_view kBeginMark = "-----BEGIN";

// Counts the field and its direct children. That is the whole tree here, because PopulateCert adds
// a single level.
int64_t CostOf(const Field& f) {
  int64_t n = NodeCost(f);
  for (const Field& c : f.Children) n += NodeCost(c);
  return n;
}

}  // namespace

// Two passes over the same bytes fill one root and draw on one budget: PEM blocks first, then raw
// DER. PEM fields thus come first even when a DER certificate stands earlier in the document.
Result<Field> ParseCerts(const document::Document& doc, NodeBudget& budget) {
  const int64_t size = doc.Size();
  // Tested before Peek, which asks for the whole document in one piece. A size of exactly 33554432
  // bytes still passes.
  if (size > cert::kMaxBytes) return kit::Fail("certs scan skipped: file > 32 MiB");
  document::DocCursor cur(doc);
  // b and text are views obtained through w, so w has to stay in scope for both passes.
  auto w = cur.Peek(0, size);
  if (!w) return kit::Fail(w.error());
  const ByteView b = w->view();
  const std::string_view text = kit::AsText(b);

  Field root("Certificates", "container", 0, size);
  budget.Take(1);
  int pem_count = 0;
  int der_count = 0;

  // Every PEM block, whatever its type. A field starts at the first
  // "-----BEGIN" after the previous block, so a skipped malformed block
  // before it is counted into its span.
  kit::PemReader pem(b);
  // The reader passes over malformed blocks by itself, while this search starts again from the end
  // of the last listed block and so finds their BEGIN line.
  size_t from = 0;
  while (!budget.spent()) {
    auto block = pem.Next();
    if (!block) break;
    const size_t begin = text.find(kBeginMark, from);
    // The field may not start after its block. This also keeps the unsigned block->End - begin
    // below from wrapping.
    if (begin == std::string_view::npos || begin > block->Begin) break;
    ++pem_count;
    Field f("PEM " + block->Type + " #" + std::to_string(pem_count), "pem", static_cast<int64_t>(begin),
            static_cast<int64_t>(block->End - begin));
    // Blocks of other types, such as private keys, are listed by name and span with no value or
    // children. A CERTIFICATE block that fails to decode keeps its field and its number and gets a
    // Note.
    if (block->Type == "CERTIFICATE") {
      auto c = cert::ReadCertificate(block->Data);
      if (c) {
        cert::PopulateCert(f, *c);
      } else {
        f.Note = "x509 parse failed: " + c.error().message();
      }
    }
    from = block->End;
    // The cost of a field and its children is taken in one step, so a certificate is listed whole
    // or not at all.
    if (!budget.Take(CostOf(f))) break;
    root.Children.push_back(std::move(f));
  }

  // DER certificates in the raw bytes: 30 82 LL LL 30, at least 100 bytes
  // declared, all of them inside the document.
  const size_t n = b.size();
  int64_t attempts = 0;
  size_t t = 0;
  // Five bytes are needed to judge a candidate, t to t + 4. The search range ends at n - 5 for the
  // same reason, so each index below stays inside the document.
  while (!budget.spent() && t + 4 < n) {
    const void* hit = std::memchr(b.data() + t, 0x30, n - 4 - t);
    if (hit == nullptr) break;
    t = static_cast<size_t>(static_cast<const uint8_t*>(hit) - b.data());
    // The declared length is big-endian: 30 82 01 0a declares 266 content bytes, 270 with the
    // header.
    const size_t len = static_cast<size_t>(b[t + 2]) << 8 | b[t + 3];
    // The length is compared with n - t - 4, which cannot wrap because t + 4 < n. Positions
    // failing this cheap test do not count as attempts.
    if (b[t + 1] != 0x82 || b[t + 4] != 0x30 || len < cert::kMinDERLength || len > n - t - 4) {
      ++t;
      continue;
    }
    // Successful decodes count too. The 65536th candidate is still decoded; the next ends the scan
    // and keeps what was found.
    if (++attempts > cert::kMaxDERAttempts) break;
    auto c = cert::ReadCertificate(b.subspan(t, len + 4));
    if (!c) {
      // Moves one byte and not past the declared span, since a real certificate may begin inside a
      // false candidate.
      ++t;
      continue;
    }
    ++der_count;
    Field f("DER cert #" + std::to_string(der_count), "der", static_cast<int64_t>(t),
            static_cast<int64_t>(len + 4));
    cert::PopulateCert(f, *c);
    if (!budget.Take(CostOf(f))) break;
    root.Children.push_back(std::move(f));
    // Jumps over the whole certificate, so one embedded in its extensions is not listed again.
    t += len + 4;
  }

  // Tests for fields, not for decoded certificates: a document holding just a private key in PEM
  // succeeds.
  if (root.Children.empty()) return kit::Fail("no certificates found");
  root.Value = "PEM=" + std::to_string(pem_count) + " DER=" + std::to_string(der_count);
  budget.Mark(root);
  return root;
}

Result<Field> ParseCerts(const document::Document& doc) {
  NodeBudget budget;
  return ParseCerts(doc, budget);
}

}  // namespace quillmora::parsers
