// The pieces of the certificate listing, for its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/parsers/field.h"

namespace quillmora::parsers::cert {

// Documents above this size are not scanned (they are read whole).
inline constexpr int64_t kMaxBytes = int64_t{32} << 20;
// The raw-byte pass tries at most this many candidates.
inline constexpr int64_t kMaxDERAttempts = 65536;
// A raw candidate's outer SEQUENCE declares at least this many content bytes.
inline constexpr uint16_t kMinDERLength = 100;

// What the listing shows of one certificate.
struct Certificate {
  std::string Subject;  // one line, most specific name first
  std::string Issuer;
  std::string Serial;  // lowercase hex without leading zeros; "-" before a negative one
  std::string ValidFrom;
  std::string ValidUntil;
  std::string PubkeyAlg;  // "RSA", "DSA", "ECDSA", "Ed25519" or "0"
  std::string SigAlg;     // "SHA256-RSA", ... or "0"
  std::vector<std::string> DNSNames;
  std::vector<std::string> IPAddresses;
  std::vector<std::string> Emails;
  bool CA = false;
  uint32_t KeyUsage = 0;  // bit n for bit n of the extension's BIT STRING
  std::vector<std::string> ExtKeyUsages;
  std::string Fingerprint;  // SHA-256 of the certificate's DER bytes, lowercase hex
  size_t Length = 0;        // the DER bytes the certificate took
};

// The certificate at the start of der (bytes after its outer element are
// not looked at). Fails with the X.509 parser's own message.
kit::Result<Certificate> ReadCertificate(kit::ByteView der);

// The certificate's Value and its children, as the listing shows them.
void PopulateCert(Field& f, const Certificate& c);

// The name of an extended key usage by its number (0 any, 1 serverAuth,
// ...); the number itself for those without a short name.
std::string ExtKeyUsageName(int usage);
std::string Sha256Hex(kit::ByteView b);

}  // namespace quillmora::parsers::cert
