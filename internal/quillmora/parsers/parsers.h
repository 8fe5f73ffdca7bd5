// The structure parsers the "parse" tool reaches: automatic detection and
// the entry operations it can name by kind. Each reads the document only
// through its read operations and returns a new tree, or an error in the
// parser's own words (and then no tree).
#pragma once

#include <cstdint>
#include <string>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"
#include "quillmora/parsers/field.h"

namespace quillmora::parsers {

using kit::Result;

// Detection reads at most this many bytes from the start of the document.
inline constexpr int64_t kDetectHeadBytes = 265;

struct Detected {
  // "png", "jpeg", "gif", "bmp", "zip", "elf", "pe", "riff", "sqlite", "cfb",
  // "gzip", "pcapng", "pcap", "tiff", "tar" or "macho".
  std::string Name;
  Field Root;
};

// Picks one parser by the document's first bytes (the first row of the
// registry whose test accepts them) and runs it. Fails with "no parser
// matched", the document's read error, or the parser's error.
Result<Detected> DetectAndParse(const document::Document& doc);

// The whole document as that format; ParseCerts lists the certificates the
// document holds.
Result<Field> ParsePE(const document::Document& doc);
Result<Field> ParsePNG(const document::Document& doc);
Result<Field> ParseJPEG(const document::Document& doc);
Result<Field> ParseGIF(const document::Document& doc);
Result<Field> ParseBMP(const document::Document& doc);
Result<Field> ParseZIP(const document::Document& doc);
Result<Field> ParseELF(const document::Document& doc);
Result<Field> ParseRIFF(const document::Document& doc);
Result<Field> ParseMachO(const document::Document& doc);
Result<Field> ParseCerts(const document::Document& doc);
// Reached only through detection.
Result<Field> ParseGZIP(const document::Document& doc);
Result<Field> ParseTAR(const document::Document& doc);
Result<Field> ParseSQLite(const document::Document& doc);
Result<Field> ParseCFB(const document::Document& doc);
Result<Field> ParseTIFF(const document::Document& doc);
Result<Field> ParsePCAP(const document::Document& doc);
Result<Field> ParsePCAPNG(const document::Document& doc);
// The DER tree of a range of the document.
Result<Field> ParseASN1(const document::Document& doc, int64_t offset, int64_t length);

}  // namespace quillmora::parsers
