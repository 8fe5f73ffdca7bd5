/*
 * Exercises the byte transforms through three entry levels: the codec functions called directly,
 * Apply, which picks an operation by its text name, and ApplyPipeline, which chains steps and
 * reports the data to a callback. Expected values come from fixed tables, from the command-line
 * tools xxd, base64 and gzip, or from streams compressed by the test kit, so the decoders are not
 * judged by the encoders alone. Small helpers turn a result into plain text to keep the table
 * tests short. The later tests probe the size and step limits right at their edges and allocate
 * buffers of well over a hundred mebibytes.
 */
#include "quillmora/transforms/transforms.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/testkit/deflate.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::transforms {
namespace {

using kit::AsBytes;
using kit::ToBytes;
using testkit::Deflate;

// Built from iterators rather than a C string, so zero bytes inside the data survive the
// conversion.
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs a shell command and returns its standard output.
Bytes Shell(const std::string& cmd) { return ToBytes(testkit::RunOk(cmd)); }

// One file holding data, gone with the object.
class TempFile {
 public:
  explicit TempFile(const Bytes& data) : path_(dir_.Write("data.bin", data)) {}
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and the
  // constructor calls dir_.Write to obtain the path.
  testkit::TempDir dir_{"quillmora-transforms"};
  std::string path_;
};

Result<Bytes> Run(const std::string& data, std::string_view op, std::string_view arg = "") {
  return Apply(AsBytes(data), op, arg);
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. On failure the
// placeholder text comes back, so the caller's comparison fails too instead of reading a missing
// value.
std::string Ok(const std::string& data, std::string_view op, std::string_view arg = "") {
  auto r = Run(data, op, arg);
  EXPECT_TRUE(r.has_value()) << op << " " << arg << ": " << (r ? "" : r.error().message());
  return r ? Str(*r) : std::string("<error>");
}

// The mirror of Ok: an unexpected success is recorded here and returns a marker that matches no
// expected message.
std::string Err(const std::string& data, std::string_view op, std::string_view arg = "") {
  auto r = Run(data, op, arg);
  EXPECT_FALSE(r.has_value()) << op << " " << arg;
  return r ? std::string("<no error>") : r.error().message();
}

// Some rows pin rules that are easy to miss. An empty caesar argument means 13, while one without
// digits means 0. Vigenere advances its key only on letters: in "attack at 1 dawn" the key letter
// after "attack" is e, so the next a becomes e. The xor key repeats: 61 62 63 with 0a ff gives 6b
// 9d 69. Values holding zero bytes pass an explicit length, since a bare literal would stop at the
// first zero.
TEST(Apply, OperationTable) {
  struct Case {
    std::string in, op, arg, want;
  } cases[] = {
      {"Hello, World!", "rot13", "", "Uryyb, Jbeyq!"},
      {"Uryyb, Jbeyq!", "rot13", "ignored", "Hello, World!"},
      {"abcXYZ 09", "atbash", "", "zyxCBA 09"},
      {"abc", "caesar", "", "nop"},
      {"abc XYZ", "caesar", "3", "def ABC"},
      {"abc", "caesar", "-3", "def"},  // the minus sign is ignored
      {"abc", "caesar", "29", "def"},
      {"abc", "caesar", "abc", "abc"},  // no digits: shift 0
      {"abc", "caesar", "1x2", "mno"},  // digits 1 and 2: 12
      {"abc", "caesar", "26", "abc"},
      {"ATTACKATDAWN", "vigenere.enc", "LEMON", "LXFOPVEFRNHR"},
      {"LXFOPVEFRNHR", "vigenere.dec", "LEMON", "ATTACKATDAWN"},
      {"attack at 1 dawn", "vigenere.enc", "lemon", "lxfopv ef 1 rnhr"},
      {"Attack", "vigenere.enc", "L-e M", "Lxflgw"},  // non-letters of the key skipped
      {"ATTACK", "vigenere.enc", "123 !", "ATTACK"},  // no letters: unchanged
      {std::string("\x01\x02\xff", 3), "hex.encode", "", "0102ff"},
      {"01 02,ff:\r\n\t0A", "hex.decode", "", std::string("\x01\x02\xff\x0a", 4)},
      {"0001", "hex.decode", "", std::string("\x00\x01", 2)},
      {"", "hex.decode", "", ""},
      {"any carnal pleas", "base64.encode", "", "YW55IGNhcm5hbCBwbGVhcw=="},
      {"", "base64.encode", "", ""},
      {"a b&c/d~e-f_g.h", "url.encode", "", "a+b%26c%2Fd~e-f_g.h"},
      {std::string("\x00\xff", 2), "url.encode", "", "%00%FF"},
      {"a+b%26c%2fd%2F", "url.decode", "", "a b&c/d/"},
      {"abc", "xor", "hex:0aff", std::string("\x6b\x9d\x69", 3)},
      {"hex:hex:", "xor", "hex:", std::string(8, '\0')},  // the four-byte key "hex:"
      {"abc", "xor", "k", std::string("\x0a\x09\x08", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(Ok(c.in, c.op, c.arg), c.want) << c.op << " " << c.arg;
}

// Messages are compared in full, so their wording is part of the contract. URL errors quote from
// the percent sign onward: "ab%4" reports only "%4". Operation names are case-sensitive.
TEST(Apply, Errors) {
  EXPECT_EQ(Err("x", "Rot13"), "unknown op: Rot13");
  EXPECT_EQ(Err("x", "b64"), "unknown op: b64");  // aliases are the pipeline parser's
  EXPECT_EQ(Err("x", ""), "unknown op: ");
  EXPECT_EQ(Err("abc", "xor"), "empty key");
  EXPECT_EQ(Err("abc", "xor", "hex:0"), "encoding/hex: odd length hex string");
  EXPECT_EQ(Err("abc", "xor", "hex:zz"), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(Err("abc", "hex.decode"), "encoding/hex: odd length hex string");
  EXPECT_EQ(Err("0g", "hex.decode"), "encoding/hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(Err("%zz", "url.decode"), "invalid URL escape \"%zz\"");
  EXPECT_EQ(Err("ab%4", "url.decode"), "invalid URL escape \"%4\"");
  EXPECT_EQ(Err("%", "url.decode"), "invalid URL escape \"%\"");
  EXPECT_EQ(Err("not deflate at all", "inflate"), "no decompression succeeded");
}

// One argument serves the whole list: "key" is a usable key for vigenere.enc and xor, and for
// caesar it has no digits, so the shift is 0 and the call still succeeds.
TEST(Apply, InputIsNeverChanged) {
  const Bytes in = ToBytes("Attack at dawn");
  const Bytes copy = in;
  for (const char* op : {"rot13", "atbash", "caesar", "vigenere.enc", "xor", "hex.encode", "url.encode"}) {
    auto r = Apply(in, op, "key");
    ASSERT_TRUE(r.has_value()) << op;
    EXPECT_EQ(in, copy) << op;
  }
}

// Signed overflow is undefined in C++, so a shift summed up directly in a signed integer could not
// be relied on here. In the second case 2^63 leaves 8 modulo 26, so the negated value leaves -8,
// which must be brought up to 18 before it moves a to s.
TEST(Caesar, HugeDigitRunsStayDefined) {
  // 2^64 + 3 wraps to 3 in 64 bits.
  EXPECT_EQ(Ok("abc", "caesar", "18446744073709551619"), "def");
  // 2^63 reads as -2^63, which is 18 modulo 26 taken as 0..25.
  EXPECT_EQ(Ok("a", "caesar", "9223372036854775808"), "s");
}

// Both alphabets decode to the same bytes: - or + is 62, _ or / is 63 and 8 is 60, which gives fb
// ff plus two spare bits. "YR==" leaves the spare bits 0001 after the byte for a, and they are
// dropped.
TEST(Base64Decode, PaddingAndAlphabets) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"aGk=", "hi"},              // standard, padded
      {"aGk", "hi"},               // standard, unpadded
      {"  aGk=\n", "hi"},          // trimmed
      {"YW55\r\nIGNhcm5h\nbCBwbGVhcw==", "any carnal pleas"},  // inner line breaks skipped
      {"-_8=", "\xfb\xff"},         // URL-safe, padded
      {"-_8", "\xfb\xff"},          // URL-safe, unpadded
      {"+/8=", "\xfb\xff"},         // standard
      {"", ""},
      {"aGk\n=", "hi"},           // a line break before the padding
      {"\taGk=\t", "hi"},          // tabs trimmed as white space
      {"YQ", "a"},
      {"YQ==", "a"},
      {"YR==", "a"},              // stray low bits are not checked
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(AsBytes(c.in));
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(Str(*r), c.want) << c.in;
  }
  // Leniency has limits: a space inside the data, mixed alphabets, wrong padding counts and data
  // after padding are refused. A lone character carries just six bits, too few for a byte. The
  // last literal is split in two because a hex escape would otherwise swallow the following a as
  // another digit.
  for (std::string bad : {"aG k=", "aGk=x", "a", "aGk==", "+_8=", "aGk*", "aGk=aGk=", "YQ=", "====", "-_8==", "\x80" "aGk="}) {
    auto r = Base64Decode(AsBytes(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "not valid base64") << bad;
  }
}

TEST(Encodings, AgreeWithDebianTools) {
  Bytes data;
  // A repeatable pattern; the i / 7 term keeps it from simply recurring every 256 bytes. As 3000
  // is divisible by 3, its base64 form is 4000 characters with no padding.
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<uint8_t>((i * 37 + i / 7) & 0xff));
  TempFile f(data);
  // xxd -p writes 60 digits a line; the decoder drops the line feeds.
  const Bytes xxd = Shell("xxd -p " + f.path());
  auto fromXxd = HexDecode(xxd);
  ASSERT_TRUE(fromXxd.has_value());
  EXPECT_EQ(*fromXxd, data);
  Bytes plainHex;
  // HexEncode emits one unbroken run of digits, so the tool's line feeds must go before the two
  // can be compared.
  for (uint8_t c : xxd) {
    if (c != '\n') plainHex.push_back(c);
  }
  EXPECT_EQ(HexEncode(data), plainHex);

  // With -w0 the tool neither wraps nor ends with a line feed, so its output can be compared byte
  // for byte.
  Bytes b64 = Shell("base64 -w0 " + f.path());
  EXPECT_EQ(Base64Encode(data), b64);
  const Bytes wrapped = Shell("base64 " + f.path());  // 76 a line
  auto back = Base64Decode(wrapped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
}

TEST(Inflate, GzipFromTheGzipTool) {
  const Bytes text = ToBytes(std::string(5000, 'a') + "tail of the text");
  TempFile f(text);
  const Bytes one = Shell("gzip -c " + f.path());
  auto r = InflateGzip(one);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, text);

  // Two members read as one stream, like gzip -d does.
  Bytes two = one;
  // Concatenated members are valid gzip, so decoding must carry on after the first trailer;
  // stopping there would return 5016 bytes instead of 10032.
  two.insert(two.end(), one.begin(), one.end());
  TempFile f2(two);
  const Bytes tool = Shell("gzip -dc " + f2.path());
  auto both = InflateGzip(two);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(*both, tool);
  EXPECT_EQ(both->size(), 2 * text.size());

  // Trailing bytes that are no member, a cut stream, a broken checksum.
  Bytes junk = one;
  junk.insert(junk.end(), {'x', 'y', 'z', 'w'});
  EXPECT_FALSE(InflateGzip(junk).has_value());
  Bytes zeros = one;
  // Zero padding after the last member counts as trailing junk here and is refused just like the
  // letters above.
  zeros.insert(zeros.end(), 8, 0);
  EXPECT_FALSE(InflateGzip(zeros).has_value());
  // A gzip trailer is eight bytes, checksum then length. Dropping six leaves the compressed data
  // whole, so this checks that a short trailer alone is an error.
  Bytes cut(one.begin(), one.end() - 6);
  EXPECT_FALSE(InflateGzip(cut).has_value());
  Bytes badCrc = one;
  // Eight bytes from the end is the first byte of the stored CRC-32.
  badCrc[badCrc.size() - 8] ^= 1;
  EXPECT_FALSE(InflateGzip(badCrc).has_value());
  Bytes badHeader = one;
  badHeader[0] = 0x1e;
  EXPECT_FALSE(InflateGzip(badHeader).has_value());
  // Empty input is an error, not an empty result.
  EXPECT_FALSE(InflateGzip({}).has_value());
}

TEST(Inflate, ZlibAndRaw) {
  const Bytes text = ToBytes("the quick brown fox jumps over the lazy dog, twice: the quick brown fox");
  // The number follows zlib's window-bits convention: 15 gives a zlib wrapper, -15 a bare deflate
  // stream, and 31, used further down, a gzip wrapper.
  const Bytes z = Deflate(text, 15);
  const Bytes raw = Deflate(text, -15);

  auto a = InflateZlib(z);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, text);
  Bytes zTrail = z;
  zTrail.insert(zTrail.end(), {1, 2, 3});  // bytes after the stream are ignored
  EXPECT_TRUE(InflateZlib(zTrail).has_value());
  Bytes zBad = z;
  zBad.back() ^= 1;  // Adler-32
  EXPECT_FALSE(InflateZlib(zBad).has_value());
  // Five bytes are the four of the checksum plus one of the deflate data, so the compressed stream
  // itself is incomplete.
  EXPECT_FALSE(InflateZlib(Bytes(z.begin(), z.end() - 5)).has_value());
  EXPECT_FALSE(InflateZlib(raw).has_value());

  // A stream made with a preset dictionary cannot be decoded without it, and InflateZlib takes
  // none, so it has to report an error rather than partial output.
  const Bytes dict = ToBytes("quick brown fox");
  auto needsDict = InflateZlib(Deflate(text, 15, &dict));
  ASSERT_FALSE(needsDict.has_value());

  auto b = InflateRaw(raw);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, text);
  Bytes rawTrail = raw;
  rawTrail.insert(rawTrail.end(), {9, 9});
  EXPECT_TRUE(InflateRaw(rawTrail).has_value());
  // Raw deflate has no checksum; the cut shows only because the input runs out before the final
  // block ends.
  EXPECT_FALSE(InflateRaw(Bytes(raw.begin(), raw.end() - 3)).has_value());
}

// Each stream is decoded three ways: by detection, which also reports the method found, by the
// operation with no argument, and by the exact method name. An unrecognised word such as "GZIP"
// falls back to detection, so it succeeds even for zlib and raw data.
TEST(Inflate, TryInflateOrderAndTheOperation) {
  const Bytes text = ToBytes("payload payload payload");
  struct Case {
    Bytes data;
    std::string method;
  } cases[] = {{Deflate(text, 31), "gzip"}, {Deflate(text, 15), "zlib"}, {Deflate(text, -15), "raw"}};
  for (const auto& c : cases) {
    auto r = TryInflate(c.data);
    ASSERT_TRUE(r.has_value()) << c.method;
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->data, text);
    auto op = Apply(c.data, "inflate", "");
    ASSERT_TRUE(op.has_value());
    EXPECT_EQ(*op, text);
    auto named = Apply(c.data, "inflate", c.method);
    ASSERT_TRUE(named.has_value()) << c.method;
    EXPECT_EQ(*named, text);
    auto other = Apply(c.data, "inflate", "GZIP");  // not an exact word: TryInflate
    ASSERT_TRUE(other.has_value());
  }
  // An exact method name switches detection off, so zlib data labelled gzip fails.
  auto wrong = Apply(Deflate(text, 15), "inflate", "gzip");
  EXPECT_FALSE(wrong.has_value());
}

TEST(Inflate, CapIsExactlySixtyFourMiB) {
  const Bytes atCap(kInflateCap, 0);
  Bytes over(kInflateCap + 1, 0);
  const Bytes zAt = Deflate(atCap, 15);
  const Bytes zOver = Deflate(over, 15);
  // Lets go of the large input once it is compressed, before the inflations below allocate their
  // own output.
  over = Bytes();

  auto ok = InflateZlib(zAt);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), kInflateCap);

  auto bad = InflateZlib(zOver);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "decompressed output exceeds 64 MiB limit");
  // Detection replaces the specific cap error with its general message; naming the method, as
  // below, keeps the precise one.
  auto tried = Apply(zOver, "inflate", "");
  ASSERT_FALSE(tried.has_value());
  EXPECT_EQ(tried.error().message(), "no decompression succeeded");
  auto named = Apply(zOver, "inflate", "zlib");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().message(), "decompressed output exceeds 64 MiB limit");

  // The cap is per inflation of the whole stream: two gzip members of
  // 32 MiB + 1 each exceed it together.
  const Bytes half(kInflateCap / 2 + 1, 0);
  Bytes members = Deflate(half, 31);
  const Bytes m2 = members;
  members.insert(members.end(), m2.begin(), m2.end());
  auto g = InflateGzip(members);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "decompressed output exceeds 64 MiB limit");
}

TEST(Pipeline, OutputsStepsAndCaps) {
  std::vector<Step> steps = {{"hex.encode", ""}, {"base64.encode", ""}, {"base64.decode", ""}, {"hex.decode", ""}};
  std::vector<std::string> seen;
  auto st = ApplyPipeline(AsBytes(std::string_view("\x00\x01z", 3)), steps, [&](size_t i, ByteView out) {
    EXPECT_EQ(i, seen.size());
    // Stores an owned string, so the checks after the run do not depend on how long the view stays
    // valid.
    seen.emplace_back(kit::AsText(out));
  });
  ASSERT_TRUE(st.has_value());
  // Index 0 is the untouched input and index i the output of step i, so four steps give five
  // visits: the raw bytes, 00017a, its base64 form, 00017a again, and the raw bytes.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], seen[3]);
  EXPECT_EQ(seen[0], std::string("\x00\x01z", 3));
  EXPECT_EQ(seen[1], "00017a");
  EXPECT_EQ(seen[4], seen[0]);

  // The first failing step ends the run after the earlier outputs.
  seen.clear();
  std::vector<Step> failing = {{"rot13", ""}, {"nope", ""}, {"rot13", ""}};
  auto bad = ApplyPipeline(AsBytes("abc"), failing, [&](size_t, ByteView out) { seen.emplace_back(kit::AsText(out)); });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown op: nope");
  // The input and the first rot13 output were reported; the step after the failing one never ran.
  EXPECT_EQ(seen.size(), 2u);

  std::vector<Step> many(kMaxSteps, Step{"rot13", ""});
  size_t visits = 0;
  EXPECT_TRUE(ApplyPipeline(AsBytes("abc"), many, [&](size_t, ByteView) { ++visits; }).has_value());
  // The limit is inclusive: 256 steps are accepted and give 257 visits, counting the input.
  EXPECT_EQ(visits, kMaxSteps + 1);
  many.push_back(Step{"rot13", ""});
  visits = 0;
  auto tooMany = ApplyPipeline(AsBytes("abc"), many, [&](size_t, ByteView) { ++visits; });
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().message(), "transform pipeline exceeds 256 steps");
  // The step count is checked before anything is reported, so not even the input reaches the
  // callback.
  EXPECT_EQ(visits, 0u);
}

TEST(Pipeline, GrowingOutputIsCapped) {
  // Checked before the output is made.
  const Bytes big(kStepOutputCap / 2 + 1, '/');
  for (const char* op : {"hex.encode", "url.encode"}) {
    auto r = Apply(big, op, "");
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().message(), "transform output exceeds 256 MiB limit");
  }
  // The tighter case for url.encode: a third of the cap, rounded down, plus one gives 89478486
  // slashes and 268435458 output bytes, two over. A real space would become a single plus and stay
  // well below the cap.
  const Bytes spaces(kStepOutputCap / 3 + 1, '/');  // three bytes each once escaped
  auto u = Apply(spaces, "url.encode", "");
  ASSERT_FALSE(u.has_value());
  // Dividing before multiplying makes the length a multiple of 3, so no padding is added:
  // 201326592 bytes become 268435456 characters. Output equal to the cap is allowed.
  const Bytes fits(kStepOutputCap / 4 * 3, 'a');  // base64 of exactly 256 MiB
  auto b = Apply(fits, "base64.encode", "");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), kStepOutputCap);
}

}  // namespace
}  // namespace quillmora::transforms
