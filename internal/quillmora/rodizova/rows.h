// Catalogue rows as compile-time data. Each family of signature parsers
// keeps its rows, and its parsers, in a file of its own,
// rodizova/sigs_<family>.cpp, exposed through one function
//
//     std::span<const SignatureRow> <family>SignatureRows();
//
// declared here; the table in magic.cpp lists those functions, one line a
// family, in catalogue order. A row:
//
//     ParseOutcome gzipParser(kit::ByteView data, int64_t offset, ScanContext& ctx);
//     constexpr SignatureRow kArchiveRows[] = {
//         {"gzip", kNoFlags, 0, "gzip compressed data", "1F 8B 08", gzipParser},
//         {"tarball", kNoFlags, 0, "POSIX tar archive", R"("ustar" 00; "ustar" 20 20 00)", tarballParser},
//     };
//     std::span<const SignatureRow> archiveSignatureRows() { return kArchiveRows; }
//
// Magics are written in the catalogue's notation: bytes as pairs of hex
// digits, a text in double quotes for its ASCII bytes, blanks between the
// pieces and a semicolon between two magics. A text that is not in this
// notation does not compile. A row whose magics follow a rule instead of a
// list gives an empty text and a builder.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

// Row flags.
inline constexpr uint8_t kNoFlags = 0;
inline constexpr uint8_t kShort = 1;   // compared only at the row's magic offset
inline constexpr uint8_t kAlways = 2;  // results carry AlwaysDisplay

// A parser of a catalogue row: a plain function (see SignatureParser for
// its contract).
using ParserFn = ParseOutcome (*)(kit::ByteView data, int64_t offset, ScanContext& ctx);
// The magics of a row that generates them, in order.
using MagicBuilder = std::vector<kit::Bytes> (*)();

namespace magic_notation {

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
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
      const int hi = HexValue(text[i]);
      const int lo = HexValue(text[i + 1]);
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

// Metadata on an outside program that could unpack an object; never run.
struct ExtractorRow {
  std::string_view command;
  std::string_view extension;
  std::span<const std::string_view> arguments;
  std::span<const int> exit_codes;
};

struct SignatureRow {
  std::string_view name;
  uint8_t flags = kNoFlags;
  int64_t magic_offset = 0;
  std::string_view description;
  MagicText magics;
  ParserFn parser = nullptr;
  MagicBuilder build = nullptr;  // the magics, when the text is empty
  const ExtractorRow* extractor = nullptr;
};

// The magics of a text in the notation (empty for an empty text or one not
// in the notation, which the rows cannot hold).
std::vector<kit::Bytes> DecodeMagics(std::string_view text);

// The scanner's record of a row: magics decoded (or built), the parser
// wrapped, the extractor copied.
Signature ToSignature(const SignatureRow& row);

// ---- Families (one per sigs_<family>.cpp) ----
// A family whose rows are not contiguous in the catalogue gives one
// function per run of rows.
std::span<const SignatureRow> archiveSignatureRowsHead();  // sigs_archives.cpp: gzip .. 7zip
std::span<const SignatureRow> archiveSignatureRowsTail();  // sigs_archives.cpp: tarball .. dahua_zip

// Every row of every family, in catalogue order.
std::vector<const SignatureRow*> CatalogueRows();

}  // namespace quillmora::rodizova
