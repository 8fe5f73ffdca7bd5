// Records of the signature scanner: catalogue rows, accepted hits, scanner
// options, and the cheap rejection value that parsers return.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "quillmora/kit/bytes.h"

namespace quillmora::rodizova {

class ScanContext;

// The confidence scale of a hit. A result at or above ConfidenceMedium keeps
// later candidates that start inside it out of the scan; a short
// signature's result at or above ConfidenceHigh does the same. The DMG
// parser alone returns ConfidenceHigh + 1.
inline constexpr uint8_t ConfidenceLow = 0;
inline constexpr uint8_t ConfidenceMedium = 128;
inline constexpr uint8_t ConfidenceHigh = 250;

// Metadata on an outside program that could unpack an object; never run.
enum class ExtractorType : int { None = 0, External = 2 };
struct Extractor {
  ExtractorType Type = ExtractorType::External;
  std::string Command;
  std::string Extension;
  std::vector<std::string> Arguments;
  std::vector<int> ExitCodes;
  bool DoNotRecurse = false;
};

// One accepted hit.
struct SignatureResult {
  int64_t Offset = 0;
  std::string ID;
  int64_t Size = 0;
  std::string Name;
  uint8_t Confidence = 0;
  std::string Description;
  bool AlwaysDisplay = false;
  bool ExtractionDeclined = false;
};

// Why a parser turned a candidate down. Most candidates are rejected, so a
// rejection is a static format with up to two integer arguments (and
// optionally one text argument for %s / %q), behind up to three static
// prefixes; the text is only built when someone asks for it.
class Reject {
 public:
  constexpr explicit Reject(const char* format, int64_t a = 0, int64_t b = 0)
      : format_(format), args_{a, b} {}
  Reject(const char* format, std::string text_arg, int64_t a = 0, int64_t b = 0)
      : format_(format), args_{a, b}, text_(std::move(text_arg)) {}

  // "prefix: <this>"; prefixes must be static texts. At most three are kept
  // (the outermost ones win beyond that).
  Reject Wrap(const char* prefix) const;

  // The full text, e.g. "ZSTD: block header parse error: structure parse
  // error". Formats take printf conversions for integers (%d %x %X %o %c
  // with flags and widths; every argument is read as 64-bit) and %s or %q
  // for the text argument; %v and %w stand for the text argument too.
  std::string Text() const;

  const char* format() const { return format_; }

 private:
  const char* format_;
  int64_t args_[2];
  std::string text_;
  const char* prefixes_[3] = {nullptr, nullptr, nullptr};
  int n_prefixes_ = 0;
};

// A parser's answer: a new result, or why not.
using ParseOutcome = std::expected<SignatureResult, Reject>;

// A validating parser: the whole buffer being scanned, the position of the
// first byte of the magic that matched, and the scan's context (memoised
// searches and walks over this same buffer). It reads the buffer only and
// keeps no state of its own between calls: the scan asks it again at the
// same position for the description of a result it reports, and the two
// answers must agree.
using SignatureParser = std::function<ParseOutcome(kit::ByteView data, int64_t offset, ScanContext& ctx)>;

// One catalogue row.
struct Signature {
  std::string Name;
  bool Short = false;
  std::vector<kit::Bytes> Magic;
  int64_t MagicOffset = 0;
  std::string Description;
  bool AlwaysDisplay = false;
  SignatureParser Parser;
  std::optional<Extractor> ExtractorInfo;
};

struct ScanOptions {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  bool ShortAnywhere = false;
  std::vector<Signature> ExtraSignatures;
};

}  // namespace quillmora::rodizova
