// Key material lying in a document: PEM blocks of key-related types,
// OpenSSH public-key lines, the magic of decoded OpenSSH private-key blobs,
// the PKCS#12 encryption object identifier, and DER-encoded keys lying loose
// in the bytes. Each find carries its position and a description of the
// key (type, size, curve) where it parses; never key bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

struct KeyArtefact {
  std::string Kind;     // "rsa-private", "openssh-public", "pkcs12-oid", ...
  std::string Format;   // "pem", "ssh", "p12" or "der"
  int64_t Offset = 0;   // document offset of the find
  int64_t Length = 0;   // bytes it covers
  std::string Summary;  // what the key is
  std::string Note;     // extra remark; empty for none
  friend bool operator==(const KeyArtefact&, const KeyArtefact&) = default;

  // "<kind> <format> @0x<offset> <summary>", trimmed.
  std::string String() const;
};

inline constexpr int64_t kMaxKeyScan = int64_t{64} << 20;

// The whole document, at most 64 MiB ("keys.scan: file > 64 MiB; use
// selection" beyond). The finds of the five scans in this order, each in
// the order of discovery: PEM blocks, OpenSSH public keys, OpenSSH
// private-key magic, PKCS#12 identifiers, loose DER keys.
kit::Result<std::vector<KeyArtefact>> ScanKeys(const document::Document& doc);

// The same five scans over bytes held in memory.
std::vector<KeyArtefact> scanKeyBytes(kit::ByteView b);

std::vector<KeyArtefact> scanPEMKeys(kit::ByteView b);
std::vector<KeyArtefact> scanOpenSSHPubKeys(kit::ByteView b);
std::vector<KeyArtefact> scanOpenSSHPrivKeys(kit::ByteView b);
std::vector<KeyArtefact> scanPKCS12(kit::ByteView b);
// Candidates are SEQUENCEs with a two-byte length of at least 80 whose
// contents begin with a SEQUENCE or an INTEGER; at most 65,536 of them are
// examined. A certificate is stepped over whole.
std::vector<KeyArtefact> scanLooseDERKeys(kit::ByteView b);

// Letters, digits, "+", "/" and "=" only, at least 16 of them.
bool isBase64Like(std::string_view s);

// The summary of a PEM block of that type holding those decoded bytes.
std::string describePEMBlock(std::string_view type, kit::ByteView der);

// True when b is exactly one DER element: every length definite and in
// its shortest form, every constructed element's contents exactly a run of
// whole elements, nothing after the end.
bool isStrictDER(kit::ByteView b);

}  // namespace quillmora::analysis
