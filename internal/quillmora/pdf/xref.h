// The cross-reference chain of a PDF file, object-stream contents, and the
// small dictionary readers both use. Everything reads raw text; nothing is
// resolved through indirect references.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/pdf/filters.h"
#include "quillmora/pdf/pdf.h"
#include "quillmora/regex/regex.h"

namespace quillmora::pdf {

// A longer filter chain fails its stream ("too many filters (33)").
inline constexpr size_t kMaxFilters = 32;

// The expressions shared by the reader, compiled once.
struct Patterns {
  regex::Regex filter, type, subtype, uri, embeddedName, launchTarget, subsection, entry, prev,
      decodeParms, header;
};
const Patterns& SharedPatterns();

// The object headers of data (the shared header expression's successive
// matches, at most limit), found window by window so that a cancelled call
// stops between windows: each window ends where no header can run across
// its end (between two bytes that no header holds side by side), about
// `window` bytes on, so the matches are those of one pass over all of data.
// A run of digits and white space with no such place is one window.
inline constexpr size_t kHeaderWindow = size_t{1} << 20;
std::vector<std::vector<regex::Span>> FindObjectHeaders(std::string_view data, int64_t limit,
                                                        size_t window = kHeaderWindow);

// The walk from the last "startxref" back through /Prev. Error is empty when
// the walk succeeded; the entries stored before an error stay.
struct XRefWalk {
  std::vector<XRefEntry> Entries;  // ascending object number
  std::string Mode;                // "table", "stream", "hybrid" or empty
  std::string Error;
};
// The walk stores at most kMaxObjects entries and reads at most 16 times as
// many; past either it ends with "xref: more than %d entries" or "xref: more
// than %d entries read". Its cross-reference streams are decoded within
// budget (a fresh one for the first form).
XRefWalk ParseXRef(std::string_view data);
XRefWalk ParseXRef(std::string_view data, DecodeBudget& budget);

// Object number -> object text of a decoded object stream. Texts are kept in
// ascending object number while their sizes add up to at most maxTextBytes
// (hostile offsets can make every text the whole stream).
kit::Result<std::map<int64_t, std::string>> DecodeObjStm(kit::ByteView stream, std::string_view dict,
                                                        int64_t maxTextBytes = kMaxDictBytes);
kit::Result<std::map<int64_t, std::string>> DecodeObjStm(kit::ByteView stream, std::string_view dict,
                                                        DecodeBudget& budget, int64_t maxTextBytes = kMaxDictBytes);

// Dictionary readers over raw text (the first match of the key).
int64_t ParseDictInt(std::string_view dict, std::string_view key);
std::vector<int64_t> ParseDictIntArray(std::string_view dict, std::string_view key);
std::vector<std::string> ParseDictNameList(std::string_view dict, std::string_view key);

// A run of decimal digits; past the signed 64-bit range it reads as the
// largest value.
int64_t ParseDigitsSaturated(std::string_view digits);

}  // namespace quillmora::pdf
