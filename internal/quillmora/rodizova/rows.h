// Catalogue rows as compile-time data. Each family of signature parsers
// keeps its rows, and its parsers, in a file of its own,
// rodizova/sigs_<family>.cpp, exposed through one function declared below:
//
//     ParseOutcome gzipParser(kit::ByteView data, int64_t offset, ScanContext& ctx);
//     constexpr SignatureRow kArchiveRows[] = {
//         {.name = "gzip", .description = "gzip compressed data", .magics = "1F 8B 08", .parser = gzipParser},
//         {.name = "fat", .flags = kShort, .magic_offset = 510, .description = "FAT file system",
//          .magics = "55 AA", .parser = fatParser},
//         {.name = "lzma", .description = "LZMA compressed data", .magics = BuiltBy(lzmaMagics),
//          .parser = lzmaParser},
//     };
//     std::span<const SignatureRow> archiveSignatureRows() { return kArchiveRows; }
//
// The order of the catalogue is not the order of a family's rows: it is the
// one list of names in magic.cpp, which places every row of every family.
//
// Magics are written in the catalogue's notation: bytes as pairs of hex
// digits, a text in double quotes for its ASCII bytes, blanks between the
// pieces and a semicolon between two magics. A text that is not in this
// notation does not compile. A row whose magics follow a rule instead of a
// list names its builder instead (BuiltBy); a row always has exactly one of
// the two: a row with neither, or with an empty text, does not compile.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/text.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

// Row flags, combined with |. A type of their own, so that a flag is never
// taken for an offset or the other way round.
enum class RowFlags : uint8_t {};
constexpr RowFlags operator|(RowFlags a, RowFlags b) {
  return static_cast<RowFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr bool HasFlag(RowFlags flags, RowFlags f) {
  return (static_cast<uint8_t>(flags) & static_cast<uint8_t>(f)) != 0;
}
inline constexpr RowFlags kNoFlags{0};
inline constexpr RowFlags kShort{1};   // compared only at the row's magic offset
inline constexpr RowFlags kAlways{2};  // results carry AlwaysDisplay

// A parser of a catalogue row: a plain function (see SignatureParser for
// its contract).
using ParserFn = ParseOutcome (*)(kit::ByteView data, int64_t offset, ScanContext& ctx);
// The magics of a row that generates them, in order.
using MagicBuilder = std::vector<kit::Bytes> (*)();

namespace magic_notation {

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Walks the notation, calling byte(b) for each byte and end() after each
// magic; false when the text is not in the notation (an empty magic, a
// lone hex digit, an unclosed quote, anything else).
template <class Byte, class End>
constexpr bool Walk(std::string_view text, Byte&& byte, End&& end) {
  size_t i = 0;
  const size_t n = text.size();
  size_t in_magic = 0;
  auto skip_blanks = [&] {
    while (i < n && IsBlank(text[i])) ++i;
  };
  skip_blanks();
  if (i == n) return true;  // no magics at all
  for (;;) {
    skip_blanks();
    if (i == n || text[i] == ';') {
      if (in_magic == 0) return false;
      end();
      in_magic = 0;
      if (i == n) return true;
      ++i;
      continue;
    }
    if (text[i] == '"') {
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos || close == i + 1) return false;
      for (size_t k = i + 1; k < close; ++k) byte(static_cast<uint8_t>(text[k]));
      in_magic += close - i - 1;
      i = close + 1;
    } else {
      if (i + 1 >= n) return false;
      const int hi = kit::HexDigitValue(text[i]);
      const int lo = kit::HexDigitValue(text[i + 1]);
      if (hi < 0 || lo < 0) return false;
      byte(static_cast<uint8_t>(hi * 16 + lo));
      ++in_magic;
      i += 2;
    }
    // Pieces stand apart: a blank, a semicolon or the end follows each.
    if (i < n && !IsBlank(text[i]) && text[i] != ';') return false;
  }
}

constexpr bool Valid(std::string_view text) {
  return Walk(text, [](uint8_t) {}, [] {});
}

}  // namespace magic_notation

// A magic list in the notation, checked when the row is compiled.
struct MagicText {
  std::string_view text;
  consteval MagicText(const char* t) : text(t) {
    if (!magic_notation::Valid(text)) throw "magics not in the catalogue's notation";
  }
};

// The magics of a row: a text in the notation (never empty) or a builder,
// exactly one of them. There is no empty value, so a row cannot leave its
// magics out.
class Magics {
 public:
  consteval Magics(const char* t) : text_(MagicText(t).text) {
    if (Count(text_) == 0) throw "a row without magics";
  }
  struct Builder {
    MagicBuilder build;
  };
  consteval Magics(Builder b) : build_(b.build) {
    if (build_ == nullptr) throw "a magic builder that is no function";
  }
  std::string_view text() const { return text_; }
  MagicBuilder builder() const { return build_; }

 private:
  static consteval size_t Count(std::string_view t) {
    size_t n = 0;
    magic_notation::Walk(t, [](uint8_t) {}, [&] { ++n; });
    return n;
  }
  std::string_view text_;
  MagicBuilder build_ = nullptr;
};
// .magics = BuiltBy(lzmaMagics): the row's magics come from a function.
consteval Magics::Builder BuiltBy(MagicBuilder b) { return {b}; }

// Metadata on an outside program that could unpack an object; never run.
struct ExtractorRow {
  std::string_view command;
  std::string_view extension;
  std::span<const std::string_view> arguments;
  std::span<const int> exit_codes;
};

// A catalogue row, written with designated initializers; .name,
// .description, .magics and .parser are always given, .flags,
// .magic_offset and .extractor when they are not the default.
struct SignatureRow {
  std::string_view name;
  RowFlags flags = kNoFlags;
  int64_t magic_offset = 0;
  std::string_view description;
  Magics magics;
  ParserFn parser = nullptr;
  const ExtractorRow* extractor = nullptr;
};

// The magics of a text in the notation (empty for an empty text or one not
// in the notation, which the rows cannot hold).
std::vector<kit::Bytes> DecodeMagics(std::string_view text);

// The scanner's record of a row: magics decoded (or built), the parser
// wrapped, the extractor copied.
Signature ToSignature(const SignatureRow& row);

// ---- Families (one per sigs_<family>.cpp) ----
// A family's rows in any order: the catalogue's order is the list of names
// in magic.cpp. A family whose rows are still to be written returns none.
std::span<const SignatureRow> archiveSignatureRows();      // sigs_archives.cpp
std::span<const SignatureRow> compressionSignatureRows();  // sigs_compression.cpp
std::span<const SignatureRow> filesystemSignatureRows();   // sigs_filesystems.cpp
std::span<const SignatureRow> flashSignatureRows();        // sigs_flash.cpp
std::span<const SignatureRow> bootSignatureRows();         // sigs_boot.cpp: boot, partition, firmware volume
std::span<const SignatureRow> kernelSignatureRows();       // sigs_kernel.cpp: kernel, text, capture
std::span<const SignatureRow> bootloaderSignatureRows();   // sigs_bootloaders.cpp: bootloader, router firmware
std::span<const SignatureRow> vendorSignatureRows();       // sigs_vendor.cpp: vendor firmware, device images
std::span<const SignatureRow> executableSignatureRows();   // sigs_executables.cpp
std::span<const SignatureRow> imageSignatureRows();        // sigs_images.cpp: images, documents
std::span<const SignatureRow> cryptoSignatureRows();       // sigs_crypto.cpp

// One place of the catalogue: a row's name and the family that holds it.
using SignatureFamily = std::span<const SignatureRow> (*)();
struct CataloguePlace {
  std::string_view name;
  SignatureFamily family;
};
// Every place of the catalogue, in order, rows built or not.
std::span<const CataloguePlace> CatalogueOrder();

// Every built row, in catalogue order: the places whose family holds a row
// of that name (a place whose row is still to come is left out).
std::vector<const SignatureRow*> CatalogueRows();

// What is wrong with the families against the order: a row that no place
// names, a row named twice in a family, a place under the wrong family.
// Empty when every built row has its place.
std::vector<std::string> CatalogueProblems();

}  // namespace quillmora::rodizova
