// Text forms and parsers shared by every subsystem: %q quoting, the %v form of
// a real, Unicode white-space trimming and splitting, lower-casing, hex and
// Base64 codecs, number and boolean parsing, path names, OS error texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::kit {

// ---- Formatting ----

// %q: a double-quoted text with backslash escapes. Printable code points
// (Unicode graphic characters and U+0020) stay as they are; \a \b \f \n \r \t
// \v \\ \" use short escapes; other code points below U+10000 as \uXXXX,
// above as \UXXXXXXXX, bytes that begin no valid UTF-8 sequence as \xXX.
std::string Quote(std::string_view s);
// %q of a single code point: a single-quoted character literal ('A',
// '\x01', '\u0080', '\''); an invalid code point reads as U+FFFD.
std::string QuoteRune(char32_t r);

// %v of a real: shortest round-trip digits; exponent form ("1e+06",
// "1.5e-05", at least two exponent digits) when the decimal exponent is below
// -4 or 6 or more, plain decimal otherwise; "NaN", "+Inf", "-Inf".
std::string FormatRealV(double d);

// The JSON layout of a real (shortest round-trip, plain decimal for
// 1e-6 <= |x| < 1e21, otherwise exponent form like "1e-7" or "1e+21").
// Only for finite values.
std::string FormatRealJSON(double d);

// %v of a boolean.
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }

// "%x" of an integer: lowercase hex digits without leading zeros, a
// negative value with its minus sign before them ("-7e", never the two's
// complement); with alt, "%#x": "0x" before the digits ("0x7e", "-0x7e",
// "0x0"). C's printf differs on both counts.
std::string FormatHexInt(int64_t v, bool alt = false);
std::string FormatHexUint(uint64_t v, bool alt = false);
// FormatHexUint's text written at the end of buf, without a string of its
// own (for texts built many times per call); the view is of buf.
std::string_view FormatHexUintInto(char (&buf)[18], uint64_t v, bool alt = false);

// One integer conversion of a format, "%[flags][width][.precision]verb":
// flags '-' (pad on the right), '+', ' ', '#' and '0'; verbs d, x, X, o, b
// and c (the code point, as UTF-8).
struct IntConversion {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  int width = -1;      // none
  int precision = -1;  // none
  char verb = 'd';
};

// Reads a conversion from the text after a '%' (spec "#018X" or "d"); the
// number of characters it took, 0 when they are not an integer conversion.
// Usable in constant expressions, so that formats can be checked when
// compiled.
constexpr size_t ParseIntConversion(std::string_view spec, IntConversion* out) {
  IntConversion c;
  size_t i = 0;
  for (; i < spec.size(); ++i) {
    const char f = spec[i];
    if (f == '-') {
      c.minus = true;
    } else if (f == '+') {
      c.plus = true;
    } else if (f == ' ') {
      c.space = true;
    } else if (f == '#') {
      c.alt = true;
    } else if (f == '0') {
      c.zero = true;
    } else {
      break;
    }
  }
  auto number = [&](int* to) {
    if (i >= spec.size() || spec[i] < '0' || spec[i] > '9') return;
    int v = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9') {
      if (v < 100000) v = v * 10 + (spec[i] - '0');
      ++i;
    }
    *to = v;
  };
  number(&c.width);
  if (i < spec.size() && spec[i] == '.') {
    ++i;
    c.precision = 0;
    number(&c.precision);
  }
  if (i >= spec.size()) return 0;
  const char v = spec[i];
  if (v != 'd' && v != 'x' && v != 'X' && v != 'o' && v != 'b' && v != 'c') return 0;
  c.verb = v;
  if (out != nullptr) *out = c;
  return i + 1;
}

// The integer forms of the system's descriptions. Unlike C's printf:
//   a negative value is its sign and its magnitude, never the two's
//   complement: "%x" of -126 is "-7e", so "0x%x" reads "0x-7e";
//   '#' puts its prefix before every value, zero too: "%#X" of 0 is "0X0",
//   "%#x" of 0 "0x0", "%#o" of 8 "010", "%#b" of 5 "0b101";
//   '0' pads the digits alone to the width, the sign counting in it and the
//   prefix not: "%#018X" of 0x1234 is "0X" and 18 digits, "%06d" of -12 is
//   "-00012";
//   a precision asks for that many digits at least and turns '0' off, and
//   precision 0 of the value 0 prints no digit: "%.0d" of 0 is "";
//   '-' pads with blanks on the right and turns '0' off.
std::string FormatIntConversion(int64_t v, const IntConversion& c);
// The same from the text of one conversion ("%#018X"); a text that is not
// one gives "%!(<text>)".
std::string FormatInt(std::string_view conversion, int64_t v);
// The same forms for unsigned values, all 64 bits of them (key IDs, salts).
std::string FormatUintConversion(uint64_t v, const IntConversion& c);
std::string FormatUint(std::string_view conversion, uint64_t v);

// The value of a hex digit in either case, -1 for any other character
// (a char or a byte: both promote to int without a sign surprise).
constexpr int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "% x": bytes as lowercase hex pairs separated by single spaces.
std::string SpacedHex(ByteView b);

// printf-style formatting into a std::string (use "%.*s" or std::string
// concatenation for byte texts that may hold NUL).
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Unicode white space, case ----

bool IsUnicodeSpace(char32_t c);
// Printable in the %q sense: a graphic character (categories L, M, N, P, S)
// or U+0020.
bool IsPrintable(char32_t c);
// Unicode simple lowercase mapping of one code point (itself when none).
char32_t SimpleLower(char32_t c);
// Unicode simple case folding of one code point: two code points are equal
// under folding exactly when their folds are equal.
char32_t SimpleFold(char32_t c);
// Removes leading and trailing Unicode white space (invalid UTF-8 is not space).
std::string_view TrimSpace(std::string_view s);
// Splits around runs of Unicode white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// The first `max` fields of Fields(s), and in `count` the number of all of
// them (counted, not kept: a long text of short fields costs no memory).
std::vector<std::string_view> FieldsUpTo(std::string_view s, size_t max, size_t& count);
// Unicode simple lower-casing of every valid code point; invalid bytes kept.
std::string ToLower(std::string_view s);
// ASCII-only lower-casing.
std::string ToLowerASCII(std::string_view s);
// Equality under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// ---- UTF-8 ----

// Decodes one code point at s[i]. Returns the code point and its length; a
// byte that begins no valid sequence (surrogates, overlong forms and cut
// sequences included) yields U+FFFD with length 1.
struct Rune {
  char32_t cp;
  int len;
};
Rune DecodeRune(std::string_view s, size_t i);
bool ValidUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t cp);

// ---- Hex and Base64 ----

std::string HexEncode(ByteView b);
// Pairs of hex digits in either case. Errors:
//   "encoding/hex: invalid byte: U+007A 'z'"   (the first offending byte)
//   "encoding/hex: odd length hex string"
Result<Bytes> HexDecode(std::string_view s);

enum class Base64Alphabet { Standard, URL };
std::string Base64Encode(ByteView b, Base64Alphabet a = Base64Alphabet::Standard, bool pad = true);
// Strict decoding: with pad, the input must be padded to a multiple of four;
// without pad, '=' is rejected. "\r" and "\n" are skipped; unused low bits
// of the last symbol are ignored. Errors:
//   "illegal base64 data at input byte N"
Result<Bytes> Base64Decode(std::string_view s, Base64Alphabet a = Base64Alphabet::Standard,
                           bool pad = true);

// ---- Numbers and booleans ----

// Signed 64-bit integer with an optional sign and a base prefix: "0x"/"0X"
// hexadecimal, "0b"/"0B" binary, "0o"/"0O" or a bare leading "0" octal,
// decimal otherwise; single underscores allowed between digits and after a
// prefix. No white space. nullopt when it does not parse or is out of range.
std::optional<int64_t> ParseIntPrefixed(std::string_view s);
// Integer in a fixed base (2..36), optional sign, no prefix, no underscores.
std::optional<int64_t> ParseIntBase(std::string_view s, int base);
std::optional<uint64_t> ParseUintBase(std::string_view s, int base);
// Double-precision real: decimal or hexadecimal float syntax, "inf",
// "infinity" in any case with optional sign, "nan" in any case without one;
// underscores only between digits when a base prefix is present. Out-of-range
// values do not parse; values too small for a double become zero.
std::optional<double> ParseReal(std::string_view s);
// "1", "t", "T", "true", "True", "TRUE" / "0", "f", "F", "false", "False", "FALSE".
std::optional<bool> ParseBool(std::string_view s);

// Converts a real to a signed 64-bit integer, truncating toward zero; NaN
// and values outside the range give INT64_MIN (never undefined behaviour).
int64_t TruncReal(double d);

// ---- Paths ----

// The last element of a slash-separated path, trailing slashes removed;
// "." for an empty path, "/" for a path of slashes only.
std::string BaseName(std::string_view path);
// The extension: from the last "." of the last element, "" when none.
std::string Extension(std::string_view path);

// ---- Operating-system errors ----

// "op path: message" with the message in lower case, e.g.
// "stat /x: no such file or directory".
Error OsError(std::string_view op, std::string_view path, int errnum);
// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace quillmora::kit
