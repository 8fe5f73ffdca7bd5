/*
 * Turns the compile-time signature rows into Signature objects that own their strings and magics.
 * CatalogueRows flattens the family table into row pointers, and AllSignatures passes each through
 * ToSignature, which gets the magics from DecodeMagics or the row's builder. Nothing is cached
 * here, so each AllSignatures call rebuilds the list.
 */
#include "quillmora/rodizova/magic.h"

#include <array>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

namespace {

// ---- The table: one line per family, in catalogue order ----
using SignatureFamily = std::span<const SignatureRow> (*)();
template <class... F>
constexpr std::array<SignatureFamily, sizeof...(F)> Families(F... f) {
  return {f...};
}
// Argument order fixes catalogue indices: the head family holds three rows, so tarball, first of
// the tail, gets index 3.
constexpr auto kSignatureFamilies = Families(
    archiveSignatureRowsHead,  // gzip, deb, 7zip
    archiveSignatureRowsTail   // tarball, zip, cpio, iso9660, rar, cab, arj, dahua_zip
);

}  // namespace

std::vector<kit::Bytes> DecodeMagics(std::string_view text) {
  std::vector<kit::Bytes> out;
  kit::Bytes cur;
  const bool ok = magic_notation::Walk(
      text, [&](uint8_t b) { cur.push_back(b); },
      [&] {
        out.push_back(std::move(cur));
        // A moved-from buffer has no guaranteed contents, so it is emptied before the next magic's
        // bytes arrive.
        cur.clear();
      });
  // A failed walk discards the magics already decoded, so callers never get a partial list.
  if (!ok) out.clear();
  return out;
}

Signature ToSignature(const SignatureRow& row) {
  Signature s;
  s.Name = std::string(row.name);
  s.Short = (row.flags & kShort) != 0;
  s.AlwaysDisplay = (row.flags & kAlways) != 0;
  s.MagicOffset = row.magic_offset;
  s.Description = std::string(row.description);
  // Magic text wins over a builder, which runs only when the text is empty.
  s.Magic = row.magics.text.empty() && row.build != nullptr ? row.build() : DecodeMagics(row.magics.text);
  s.Parser = row.parser;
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

std::vector<const SignatureRow*> CatalogueRows() {
  std::vector<const SignatureRow*> rows;
  for (SignatureFamily f : kSignatureFamilies) {
    // The pointers outlast the span, which only views the rows, so a family must return rows with
    // static storage.
    for (const SignatureRow& r : f()) rows.push_back(&r);
  }
  return rows;
}

std::vector<Signature> AllSignatures() {
  std::vector<Signature> rows;
  for (const SignatureRow* r : CatalogueRows()) rows.push_back(ToSignature(*r));
  return rows;
}

}  // namespace quillmora::rodizova
