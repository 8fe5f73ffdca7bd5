// Regular expressions with the RE2 syntax, matched the way this system reads
// document bytes.
//
// Text mode (the default) reads the subject as UTF-8, but unlike RE2 itself
// every byte that does not begin a well-formed sequence (a surrogate, an
// overlong form, a code point past U+10FFFF, a sequence cut short, a stray
// continuation byte) is one character, U+FFFD, one byte long: `a.b` matches
// 61 FF 62, and `[^x]` and `\x{FFFD}` match the FF. The subject is searched
// through a transcoded view in which each such byte reads EF BF BD; every
// offset handed back is an offset into the caller's bytes.
//
// Byte mode reads the subject as Latin-1, one byte per character, so a pattern
// can name every byte value from 00 to FF (a pattern holding such bytes is
// itself read as Latin-1).
//
// Matching is leftmost-first. Successive matches do not overlap: each search
// resumes at the end of the previous match, or one character further after
// an empty match, and an empty match that abuts the previous match is not
// reported. `^`, `\b` and `(?m)^` always see the real text before the search
// position.
//
// `\C` (any single byte) is refused at compile time. Nothing is ever written
// to standard error. Compiled expressions are immutable and may be shared
// between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace re2 {
class RE2;
}

namespace quillmora::regex {

using kit::ByteView;

enum class Mode : uint8_t {
  Text,  // UTF-8 with stray bytes as U+FFFD of length one
  Byte,  // Latin-1: one byte per character
};

// [begin, end) in the caller's bytes; a group that took no part in the match
// has begin == end == -1.
struct Span {
  int64_t begin = -1;
  int64_t end = -1;
  bool matched() const { return begin >= 0; }
  int64_t size() const { return end - begin; }
  friend bool operator==(const Span&, const Span&) = default;
};

// Where a walk over increasing view positions stands in a position map.
struct MapHint {
  size_t word = 0;
};

// The subject read one byte per character: the raw bytes with the trailing
// bytes of every well-formed sequence of two to four bytes dropped, so that
// each character outside ASCII (a well-formed one or a stray byte) is one
// byte of 80 or more. An expression that cannot tell such characters apart
// finds the same matches in it, read as Latin-1, as in the transcoded view.
class NarrowText {
 public:
  void Assign(ByteView raw);
  std::string_view view() const;
  bool narrowed() const { return dropped_ != 0; }
  using Hint = MapHint;
  // Position in the view (a character boundary) -> offset into raw; hint
  // makes a walk over increasing positions cheap and is right for any
  // position.
  int64_t ToRaw(int64_t pos, Hint& hint) const;
  int64_t ToView(int64_t raw_off) const;

 private:
  ByteView raw_;
  std::string buf_;              // holds the view, only when bytes were dropped
  size_t used_ = 0;              // bytes of buf_ in the view
  size_t dropped_ = 0;           // bytes of raw left out of the view
  std::vector<uint64_t> bits_;   // one bit per raw byte: set for a dropped byte
  std::vector<int64_t> before_;  // dropped bytes before each 64-byte word of bits_
};

// A subject prepared once for any number of searches in text mode: the
// transcoded view and its position map are built on construction (or by
// Assign, which keeps the buffers of the previous subject). The bytes must
// outlive the subject.
class Subject {
 public:
  Subject() = default;
  explicit Subject(ByteView raw) { Assign(raw); }
  void Assign(ByteView raw);

  ByteView raw() const { return raw_; }
  // The text RE2 searches in text mode (the raw bytes themselves when they
  // are well-formed UTF-8 throughout).
  std::string_view view() const;
  // View position -> offset into raw. Positions inside a replacement map to
  // the end of the stray byte. The hint makes a walk over increasing
  // positions cheap and is right for any position.
  int64_t ToRaw(int64_t view_pos) const;
  int64_t ToRaw(int64_t view_pos, MapHint& hint) const;
  // Offset into raw -> view position.
  int64_t ToView(int64_t raw_off) const;
  bool transcoded() const { return strays_ != 0; }

 private:
  ByteView raw_;
  std::string buf_;              // holds the transcoded view, only when needed
  size_t used_ = 0;              // bytes of buf_ in the view
  size_t strays_ = 0;            // stray bytes of raw
  std::vector<uint64_t> bits_;   // one bit per raw byte: set for a stray byte
  std::vector<int64_t> before_;  // stray bytes before each 64-byte word of bits_
  friend class Regex;
  NarrowText narrow_;            // scratch of the searches given plain bytes
};

struct RunShape;

class Regex {
 public:
  // Compiles pattern (which may hold NUL bytes). A pattern that does not
  // compile fails with the compiler's message (for example
  // "missing ]: [").
  static kit::Result<Regex> Compile(std::string_view pattern, Mode mode = Mode::Text);

  const std::string& pattern() const { return pattern_; }
  Mode mode() const { return mode_; }
  // Number of capturing groups.
  int Groups() const;

  // The successive non-overlapping matches, at most limit of them (a
  // negative limit means no limit).
  std::vector<Span> FindAll(ByteView text, int64_t limit = -1) const;
  std::vector<Span> FindAll(const Subject& text, int64_t limit = -1) const;
  // The same, with text prepared in scratch (whose buffers are reused from
  // call to call).
  std::vector<Span> FindAll(ByteView text, int64_t limit, Subject& scratch) const;

  // The same, each match with its groups: element 0 is the whole match,
  // element i group i.
  std::vector<std::vector<Span>> FindAllGroups(ByteView text, int64_t limit = -1) const;
  std::vector<std::vector<Span>> FindAllGroups(const Subject& text, int64_t limit = -1) const;

  // The leftmost match with its groups (element 0 the whole match), or an
  // empty list when there is none.
  std::vector<Span> FindGroups(ByteView text) const;
  std::vector<Span> FindGroups(const Subject& text) const;

  // True when the expression matches anywhere in text.
  bool Matches(ByteView text) const;
  bool Matches(const Subject& text) const;

  // True when, in text mode, the matches over the raw bytes are those over
  // the transcoded view: the expression consumes ASCII characters only and
  // never matches the empty text. The searches given plain bytes then skip
  // the transcoding; those given a Subject always search its view.
  bool rawSafe() const { return raw_safe_; }
  // In text mode, an ASCII text that every match begins with (empty when
  // there is none or the expression reads raw bytes): the searches given
  // plain bytes transcode only from its first occurrence on.
  const std::string& lead() const { return lead_; }
  // True when, in text mode, the expression cannot tell characters outside
  // ASCII apart (none of them appears in it, and it has no \p class and no
  // case folding), never matches the empty text and does not read raw
  // bytes: the searches given plain bytes then search the
  // one-byte-per-character NarrowText, which is shorter than the
  // transcoded view.
  bool narrow() const { return narrow_ != nullptr; }
  // True when the expression is one character class repeated, as in
  // [^\s]{20,}, \S+ or [ -~]{4,64}, and the searches given plain bytes read
  // one byte per character (byte mode, raw bytes, or the narrow text): those
  // searches then find the runs of the class's bytes themselves.
  bool runs() const { return run_ != nullptr; }

 private:
  Regex(std::shared_ptr<const re2::RE2> re, std::shared_ptr<const re2::RE2> narrow,
        std::shared_ptr<const RunShape> run, std::string pattern, Mode mode, bool raw_safe, std::string lead)
      : re_(std::move(re)),
        narrow_(std::move(narrow)),
        run_(std::move(run)),
        pattern_(std::move(pattern)),
        mode_(mode),
        raw_safe_(raw_safe),
        lead_(std::move(lead)) {}
  // Byte mode, or text mode over bytes that need no view.
  bool rawTarget() const { return mode_ == Mode::Byte || raw_safe_; }

  std::shared_ptr<const re2::RE2> re_;
  std::shared_ptr<const re2::RE2> narrow_;  // the same expression read as Latin-1, or null
  std::shared_ptr<const RunShape> run_;     // the class and counts of a repeated class, or null
  std::string pattern_;
  Mode mode_;
  bool raw_safe_ = false;
  std::string lead_;
};

// The pattern that matches text literally (every metacharacter escaped, NUL
// written as \x00).
std::string QuoteMeta(std::string_view text);

}  // namespace quillmora::regex
