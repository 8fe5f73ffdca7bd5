/*
 * Turns the signature rows kept by separate family functions into one ordered catalogue. A fixed
 * list of places names each row and its family; CatalogueRows resolves the places in order through
 * FindRow, and AllSignatures converts what was found with ToSignature, which gets the magic
 * patterns from a builder or from DecodeMagics. Rules about the list alone are enforced while
 * compiling, whereas agreement between list and families is reported at run time by
 * CatalogueProblems. Everything shared here is constant, so no function has to be called before
 * another.
 */
#include "quillmora/rodizova/magic.h"

#include <array>
#include <iterator>
#include <string>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

// ---- The catalogue, in order ----
//
// Every row's place: its name and the family file that holds it. This list
// alone gives the catalogue's order (of ListSignatures, of the short rows
// and of the pattern indices); the families hold their rows in any order.
// A row still to be written keeps its place here and is left out of the
// catalogue until its family holds it. CatalogueProblems (and the
// catalogue test) name a family row without a place.
constexpr CataloguePlace kCatalogue[] = {
    {"gzip", archiveSignatureRows},
    {"deb", archiveSignatureRows},
    {"7zip", archiveSignatureRows},
    {"xz", compressionSignatureRows},
    {"tarball", archiveSignatureRows},
    {"zip", archiveSignatureRows},
    {"cpio", archiveSignatureRows},
    {"iso9660", archiveSignatureRows},
    {"rar", archiveSignatureRows},
    {"cab", archiveSignatureRows},
    {"arj", archiveSignatureRows},
    {"dahua_zip", archiveSignatureRows},
    {"lzma", compressionSignatureRows},
    {"bzip2", compressionSignatureRows},
    {"zstd", compressionSignatureRows},
    {"lz4", compressionSignatureRows},
    {"lzop", compressionSignatureRows},
    {"lzfse", compressionSignatureRows},
    {"zlib", compressionSignatureRows},
    {"compressd", compressionSignatureRows},
    {"squashfs", filesystemSignatureRows},
    {"cramfs", filesystemSignatureRows},
    {"jffs2", flashSignatureRows},
    {"yaffs", flashSignatureRows},
    {"romfs", filesystemSignatureRows},
    {"ext", filesystemSignatureRows},
    {"fat", filesystemSignatureRows},
    {"ntfs", filesystemSignatureRows},
    {"apfs", filesystemSignatureRows},
    {"btrfs", filesystemSignatureRows},
    {"logfs", filesystemSignatureRows},
    {"ubi", flashSignatureRows},
    {"ubifs", flashSignatureRows},
    {"png", imageSignatureRows},
    {"jpeg", imageSignatureRows},
    {"bmp", imageSignatureRows},
    {"gif", imageSignatureRows},
    {"svg", imageSignatureRows},
    {"riff", imageSignatureRows},
    {"pdf", imageSignatureRows},
    {"elf", executableSignatureRows},
    {"pe", executableSignatureRows},
    {"uimage", bootloaderSignatureRows},
    {"packimg", bootloaderSignatureRows},
    {"uboot", bootloaderSignatureRows},
    {"trx", bootloaderSignatureRows},
    {"tplink", bootloaderSignatureRows},
    {"tplink_rtos", bootloaderSignatureRows},
    {"dlob", bootloaderSignatureRows},
    {"arcadyan", bootloaderSignatureRows},
    {"chk", bootloaderSignatureRows},
    {"seama", bootloaderSignatureRows},
    {"cfe", bootloaderSignatureRows},
    {"jboot_arm", bootloaderSignatureRows},
    {"jboot_stag", bootloaderSignatureRows},
    {"jboot_sch2", bootloaderSignatureRows},
    {"binhdr", bootloaderSignatureRows},
    {"autel", vendorSignatureRows},
    {"android_sparse", vendorSignatureRows},
    {"dtb", vendorSignatureRows},
    {"android_bootimg", vendorSignatureRows},
    {"dlink_tlv", vendorSignatureRows},
    {"dlke", vendorSignatureRows},
    {"shrs", vendorSignatureRows},
    {"dkbs", vendorSignatureRows},
    {"dms", vendorSignatureRows},
    {"encfw", vendorSignatureRows},
    {"encrpted_img", vendorSignatureRows},
    {"wince", vendorSignatureRows},
    {"mh01", vendorSignatureRows},
    {"csman", vendorSignatureRows},
    {"dxbc", vendorSignatureRows},
    {"matter_ota", vendorSignatureRows},
    {"rtk", vendorSignatureRows},
    {"dpapi", vendorSignatureRows},
    {"qcow", vendorSignatureRows},
    {"aes_sbox", cryptoSignatureRows},
    {"aes_forward_table", cryptoSignatureRows},
    {"aes_reverse_table", cryptoSignatureRows},
    {"aes_rcon", cryptoSignatureRows},
    {"aes_acceleration_table", cryptoSignatureRows},
    {"rsa", cryptoSignatureRows},
    {"openssl", cryptoSignatureRows},
    {"gpg_signed", cryptoSignatureRows},
    {"pem_certificate", cryptoSignatureRows},
    {"pem_public_key", cryptoSignatureRows},
    {"pem_private_key", cryptoSignatureRows},
    {"pkcs_der_hash", cryptoSignatureRows},
    {"luks", cryptoSignatureRows},
    {"crc32", cryptoSignatureRows},
    {"sha256", cryptoSignatureRows},
    {"md5", cryptoSignatureRows},
    {"copyright", kernelSignatureRows},
    {"wind_kernel", kernelSignatureRows},
    {"vxworks_symtab", kernelSignatureRows},
    {"ecos", kernelSignatureRows},
    {"linux_kernel", kernelSignatureRows},
    {"linux_boot_image", kernelSignatureRows},
    {"linux_arm_zimage", kernelSignatureRows},
    {"linux_arm64_boot_image", kernelSignatureRows},
    {"efigpt", bootSignatureRows},
    {"mbr", bootSignatureRows},
    {"uefi_pi_volume", bootSignatureRows},
    {"uefi_capsule", bootSignatureRows},
    {"pchrom", bootSignatureRows},
    {"pcapng", kernelSignatureRows},
    {"pjl", kernelSignatureRows},
    {"srecord", kernelSignatureRows},
    {"srecord_generic", kernelSignatureRows},
    {"dmg", bootSignatureRows},
    {"qnx_ifs", bootSignatureRows},
};

// This counts places, not written rows, so it must change together with the list when a place is
// added or removed. CatalogueRows may still return fewer entries than this.
constexpr size_t kCatalogueRows = 111;
static_assert(std::size(kCatalogue) == kCatalogueRows, "the catalogue has 111 places");
// Compares each pair of places once, 111 * 110 / 2 = 6105 comparisons, all at compile time.
// CatalogueProblems relies on the result: with one place at most per name, its search for a place
// has a single possible answer.
consteval bool NamesUnique() {
  for (size_t i = 0; i < std::size(kCatalogue); ++i) {
    for (size_t j = i + 1; j < std::size(kCatalogue); ++j) {
      if (kCatalogue[i].name == kCatalogue[j].name) return false;
    }
  }
  return true;
}
static_assert(NamesUnique(), "a name has one place in the catalogue");

// The families, each once, for the checks.
constexpr SignatureFamily kFamilies[] = {
    archiveSignatureRows,    compressionSignatureRows, filesystemSignatureRows, flashSignatureRows,
    bootSignatureRows,       kernelSignatureRows,      bootloaderSignatureRows, vendorSignatureRows,
    executableSignatureRows, imageSignatureRows,       cryptoSignatureRows,
};

// Linear search in one family only; a row held by a different family is not found. If a family
// held a name twice, the first would win. The pointer refers to the family's own row, not to a
// copy.
const SignatureRow* FindRow(SignatureFamily family, std::string_view name) {
  for (const SignatureRow& r : family()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace

// Walk delivers the bytes one at a time and signals the end of each pattern, at which point the
// bytes gathered so far become one entry.
std::vector<kit::Bytes> DecodeMagics(std::string_view text) {
  std::vector<kit::Bytes> out;
  kit::Bytes cur;
  const bool ok = magic_notation::Walk(
      text, [&](uint8_t b) { cur.push_back(b); },
      [&] {
        out.push_back(std::move(cur));
        // A moved-from container has no guaranteed content, so it is emptied explicitly before the
        // next pattern starts filling it.
        cur.clear();
      });
  // A failed walk also discards the patterns completed before the failure, so callers get the full
  // list or an empty one, never a part of it.
  if (!ok) out.clear();
  return out;
}

// Copies the row's texts into owned strings, so the result can be changed or kept without touching
// the constant row.
Signature ToSignature(const SignatureRow& row) {
  Signature s;
  s.Name = std::string(row.name);
  s.Short = HasFlag(row.flags, kShort);
  s.AlwaysDisplay = HasFlag(row.flags, kAlways);
  s.MagicOffset = row.magic_offset;
  s.Description = std::string(row.description);
  // A builder takes precedence: when a row has one, its text notation is not consulted.
  s.Magic = row.magics.builder() != nullptr ? row.magics.builder()() : DecodeMagics(row.magics.text());
  s.Parser = row.parser;
  // Rows without an extractor leave ExtractorInfo as a new Signature has it.
  if (row.extractor != nullptr) {
    Extractor e;
    e.Command = std::string(row.extractor->command);
    e.Extension = std::string(row.extractor->extension);
    for (std::string_view a : row.extractor->arguments) e.Arguments.emplace_back(a);
    e.ExitCodes.assign(row.extractor->exit_codes.begin(), row.extractor->exit_codes.end());
    s.ExtractorInfo = std::move(e);
  }
  return s;
}

// Lists places whether or not their row exists, so an index here need not match an index into
// CatalogueRows.
std::span<const CataloguePlace> CatalogueOrder() { return kCatalogue; }

std::vector<const SignatureRow*> CatalogueRows() {
  std::vector<const SignatureRow*> rows;
  rows.reserve(std::size(kCatalogue));
  for (const CataloguePlace& place : kCatalogue) {
    // A place without a row leaves no gap, and later rows move up. Were the third place unfilled,
    // "xz" would have index 2 instead of 3.
    if (const SignatureRow* r = FindRow(place.family, place.name)) rows.push_back(r);
  }
  return rows;
}

// Checks from the families towards the list only; a place whose row is not yet written is no
// problem. An empty result means that every family row is reachable through its place.
std::vector<std::string> CatalogueProblems() {
  std::vector<std::string> problems;
  for (size_t f = 0; f < std::size(kFamilies); ++f) {
    const std::span<const SignatureRow> rows = kFamilies[f]();
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::string name(rows[i].name);
      // Looking only at earlier rows reports each equal pair once: a name held twice gives one
      // message, held three times 1 + 2 = 3.
      for (size_t j = 0; j < i; ++j) {
        if (rows[j].name == rows[i].name) problems.push_back("row " + name + " twice in its family");
      }
      const CataloguePlace* place = nullptr;
      for (const CataloguePlace& p : kCatalogue) {
        if (p.name == rows[i].name) place = &p;
      }
      if (place == nullptr) {
        problems.push_back("row " + name + " has no place in the catalogue");
      } else if (place->family != kFamilies[f]) {
        problems.push_back("row " + name + " is placed under another family");
      }
    }
  }
  return problems;
}

// Converts every row anew on each call. Entry i corresponds to entry i of CatalogueRows.
std::vector<Signature> AllSignatures() {
  std::vector<Signature> rows;
  for (const SignatureRow* r : CatalogueRows()) rows.push_back(ToSignature(*r));
  return rows;
}

}  // namespace quillmora::rodizova
