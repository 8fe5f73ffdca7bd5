// The writer against the value-tree encoding of the same values: escapes,
// invalid UTF-8, integer extremes, reals on both sides of the layout
// boundaries, empty containers, both forms, every sink.
#include "quillmora/kit/json_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::kit::json {
namespace {

// One generated record: the same data written directly and as a tree.
struct Gen {
  // Serves both as a value and as a member name of the outer map, where WriteGen writes it after
  // "text". It therefore has to sort after "text" in byte order, which is why the generated texts
  // start with 0xff.
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  Bytes bytes;
  std::vector<std::string> list;
};

// Has to write the same members as TreeGen, or the two encodings can't match. The keys of the map
// are called in ascending byte order by hand, since Key() asserts that order in debug builds; a
// new member has to go in at its sorted place here.
void WriteGen(Writer& w, const Gen& g) {
  w.BeginMap();
  w.Key("b");
  w.Bool(g.b);
  w.Key("bytes");
  w.Bytes(g.bytes);
  w.Key("d");
  w.Real(g.d);
  w.Key("empty");
  w.BeginArray();
  w.EndArray();
  w.Key("i");
  w.Int(g.i);
  w.Key("list");
  w.BeginArray();
  for (const auto& s : g.list) w.Text(s);
  w.EndArray();
  w.Key("none");
  w.BeginMap();
  w.EndMap();
  w.Key("null");
  w.Null();
  w.Key("rec");
  // A record keeps the order of its calls, so "z" before "a" is deliberate: sorting the members by
  // mistake would show up as a difference.
  w.BeginRecord();
  w.Key("z");
  w.Text(g.text);
  w.Key("a");
  w.Uint(g.u);
  w.EndRecord();
  w.Key("text");
  w.Text(g.text);
  w.Key(g.text);  // names are escaped like texts ("\xff" sorts last)
  w.Int(1);
  w.EndMap();
}

// The tree form of what WriteGen writes directly; a member added to one has to be added to the
// other with the same name and value.
Value TreeGen(const Gen& g) {
  Map m;
  m.emplace("b", g.b);
  m.emplace("bytes", Value::FromBytes(g.bytes));
  m.emplace("d", g.d);
  m.emplace("empty", Array{});
  m.emplace("i", g.i);
  Array list;
  for (const auto& s : g.list) list.emplace_back(s);
  m.emplace("list", std::move(list));
  m.emplace("none", Map{});
  m.emplace("null", nullptr);
  Record rec;
  rec.Add("z", g.text).Add("a", g.u);
  m.emplace("rec", std::move(rec));
  m.emplace("text", g.text);
  m.emplace(g.text, 1);
  return Value(std::move(m));
}

// Builds one Gen for each text and cycles through the shorter lists by index modulo their size.
// The 5 signed, 3 unsigned and 17 real values have pairwise coprime counts, so their combination
// would repeat only after 255 records, more than the 142 texts give.
std::vector<Gen> Generated() {
  std::vector<std::string> texts = {
      "\xff",  // after every other name below
      "\xff\xfe",
  };
  // Every ASCII byte, alone.
  for (int c = 0; c < 0x80; c++) texts.push_back("\xff" + std::string(1, static_cast<char>(c)));
  // In the first entry the literal is split after "\xff" because a hex escape takes as many hex
  // digits as follow, and the "a" would be read as one of them.
  for (const char* s : {
           "\xff" "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",  // valid 2-, 3- and 4-byte forms
           "\xff\xe2\x80\xa8\xe2\x80\xa9",                  // U+2028, U+2029
           "\xff\x80\xbf",                                  // stray continuation bytes
           "\xff\xc3",                                      // cut short
           "\xff\xe2\x82",                                  // cut short
           "\xff\xc0\x80\xc1\xbf",                          // overlong
           "\xff\xe0\x80\x80",                              // overlong
           "\xff\xed\xa0\x80\xed\xbf\xbf",                  // surrogates
           "\xff\xf4\x90\x80\x80\xf5\x80",                  // past U+10FFFF
           "\xff\xef\xbf\xbd",                              // a real U+FFFD
           "\xff<script>&amp;</script>\"\\/",
       }) {
    texts.emplace_back(s);
  }
  // The length is given because the text holds a NUL byte; built from the pointer alone, the
  // string would end after 0xff.
  texts.emplace_back(std::string("\xff\0\x01\x1f\x7f", 5));
  const std::vector<int64_t> ints = {0, -1, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  const std::vector<uint64_t> uints = {0, std::numeric_limits<uint64_t>::max(), uint64_t{1} << 63};
  // Neighbours on both sides of 1e-6 and 1e21, where the layout changes between plain decimal and
  // exponent, along with the smallest subnormal, the smallest normal and the largest double.
  // 9007199254740993 is 2^53 + 1, which a double can't hold, so it is stored as 9007199254740992.
  const std::vector<double> reals = {0.0,
                                     -0.0,
                                     1e-6,
                                     9.999999999999999e-7,
                                     -1e-6,
                                     1e21,
                                     9.999999999999999e20,
                                     -1e21,
                                     1e20,
                                     0.1,
                                     1.0 / 3,
                                     5e-324,
                                     2.2250738585072014e-308,
                                     1.7976931348623157e308,
                                     123456789.125,
                                     9007199254740993.0,
                                     1e-7};
  std::vector<Gen> out;
  for (size_t k = 0; k < texts.size(); k++) {
    Gen g;
    g.text = texts[k];
    g.i = ints[k % ints.size()];
    g.u = uints[k % uints.size()];
    g.d = reals[k % reals.size()];
    g.b = k % 2 == 0;
    // Lengths run from 0 to 4, which covers the three Base64 endings: no padding, one "=" and two.
    // The cast keeps the low 8 bits: for k = 7 the two bytes are 259 and 260 modulo 256, so 3 and
    // 4.
    for (size_t n = 0; n < k % 5; n++) g.bytes.push_back(static_cast<uint8_t>(k * 37 + n));
    for (size_t n = 0; n < k % 3; n++) g.list.push_back(texts[(k + n) % texts.size()]);
    out.push_back(std::move(g));
  }
  return out;
}

TEST(JsonWriter, DirectBytesEqualTheValueTreeEncoding) {
  const auto gens = Generated();
  for (bool indent : {false, true}) {
    std::string direct;
    {
      Writer w(direct, indent);
      w.BeginArray();
      for (const auto& g : gens) WriteGen(w, g);
      w.EndArray();
      ASSERT_TRUE(w.ok()) << w.error().message();
    }
    Array trees;
    for (const auto& g : gens) trees.push_back(TreeGen(g));
    // Only the chosen arm is evaluated, so trees is moved from once.
    auto encoded = indent ? EncodeIndent(Value(std::move(trees))) : Encode(Value(std::move(trees)));
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(direct, *encoded) << "indent " << indent;
    // The texts round-trip through the decoder.
    ASSERT_TRUE(DecodeFirst(direct).has_value());
  }
  // Each one alone too, so a difference points at its record.
  for (const auto& g : gens) {
    std::string direct;
    Writer w(direct);
    WriteGen(w, g);
    EXPECT_EQ(direct, *Encode(TreeGen(g))) << Quote(g.text);
  }
}

// The expected text is spelled out here instead of taken from Encode, so a layout change that
// affects the writer and the tree encoder alike is still noticed. For the Base64 case, fb ff
// splits into the 6-bit groups 62, 63 and 60, which gives "+/8" and one "=".
TEST(JsonWriter, KnownLayouts) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(-0.0), "-0"},
      {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Value(std::string("<\xe2\x80\xa8\xff\x01")), "\"\\u003c\\u2028\\ufffd\\u0001\""},
      {Value::FromBytes({0xfb, 0xff}), "\"+/8=\""},
      {Value(Number{""}), "0"},
      {Value(Number{"-1.5e+3"}), "-1.5e+3"},
      {Value(Array{}), "[]"},
      {Value(Map{}), "{}"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    w.Write(c.v);
    EXPECT_EQ(out, c.want);
  }
  // Covers the indented form: two spaces per level, and empty containers closed on the same line,
  // because Close() starts a new line only when the frame has had a member.
  std::string ind;
  Writer w(ind, true);
  w.Write(Value(Map{{"a", Array{1, Array{}, Map{}}}, {"b", Record().Add("x", nullptr)}}));
  EXPECT_EQ(ind, "{\n  \"a\": [\n    1,\n    [],\n    {}\n  ],\n  \"b\": {\n    \"x\": null\n  }\n}");
}

// A literal name takes its own short path: names that need escapes, hold a
// NUL or sort after others come out as the same name given as a view does,
// in both layouts; a text room holds exactly what is written into it.
TEST(JsonWriter, LiteralNamesAndTextRoomsMatchTheGeneralForms) {
  const auto write = [](bool literal, bool indent) {
    std::string out;
    Writer w(out, indent);
    w.BeginRecord();
    if (literal) {
      w.Key("plain");
      w.Int(1);
      w.Key("a\"<b>&");
      w.Int(2);
      w.Key("nul\0cut");
      w.Int(3);
      w.Key("");
      w.Int(4);
      w.Key("room");
      std::memcpy(w.TextRoom(5), "12:34", 5);
      w.Key("empty");
      w.TextRoom(0);
    } else {
      w.Key(std::string_view("plain"));
      w.Int(1);
      w.Key(std::string_view("a\"<b>&"));
      w.Int(2);
      w.Key(std::string_view("nul"));
      w.Int(3);
      w.Key(std::string_view());
      w.Int(4);
      w.Key(std::string_view("room"));
      w.Text("12:34");
      w.Key(std::string_view("empty"));
      w.Text("");
    }
    w.EndRecord();
    return out;
  };
  for (const bool indent : {false, true}) EXPECT_EQ(write(true, indent), write(false, indent)) << indent;
  EXPECT_EQ(write(true, false), R"({"plain":1,"a\"\u003cb\u003e\u0026":2,"nul":3,"":4,"room":"12:34","empty":""})");
  // A failed writer still hands out room, and drops it.
  std::string out;
  Writer w(out);
  w.Real(std::nan(""));
  std::memcpy(w.TextRoom(3), "abc", 3);
  w.Key("k");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(w.ok());
}

// Plain text is taken 16 bytes at a time: a byte that needs escaping, or a
// character outside ASCII, at every place of a long text, and runs of them.
TEST(JsonWriter, EscapesAtEveryPlaceOfALongText) {
  const std::pair<std::string, std::string> pieces[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {" ", " "},
      {"\xff", "\\ufffd"}, {"\xe2\x80\xa8", "\\u2028"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"}, {"\xe2\x82", "\\ufffd\\ufffd"},
      // Valid and invalid sequences of every length and lead byte class.
      {"\xdf\xbf", "\xdf\xbf"}, {"\xc0\x80", "\\ufffd\\ufffd"}, {"\xc2", "\\ufffd"},
      {"\xe1\x80\x80", "\xe1\x80\x80"}, {"\xef\xbf\xbf", "\xef\xbf\xbf"}, {"\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"\xe0\x80\x80", "\\ufffd\\ufffd\\ufffd"}, {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"}, {"\xe2\x80\xa9", "\\u2029"}, {"\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"\xe1\x80", "\\ufffd\\ufffd"}, {"\xe1\x80" "a", "\\ufffd\\ufffd" "a"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"}, {"\x80", "\\ufffd"},
  };
  for (const auto& [piece, escaped] : pieces) {
    for (size_t at = 0; at <= 40; ++at) {
      for (size_t copies : {1, 2, 17}) {
        std::string text(at, 'a'), want = "\"" + std::string(at, 'a');
        for (size_t k = 0; k < copies; ++k) {
          text += piece;
          want += escaped;
        }
        text += std::string(45 - at, 'b');
        want += std::string(45 - at, 'b') + "\"";
        std::string out;
        Writer w(out);
        w.Text(text);
        ASSERT_EQ(out, want) << HexEncode(AsBytes(piece)) << " at " << at << " x" << copies;
        ASSERT_EQ(out, Encode(Value(text)).value());
        ASSERT_EQ(QuotedSize(text), out.size()) << HexEncode(AsBytes(piece)) << " at " << at << " x" << copies;
      }
    }
    // Shorter than the 16 bytes taken at once, alone and between others.
    for (const std::string& text : {piece, "a" + piece, piece + piece + "z"}) {
      std::string out;
      AppendQuoted(out, text);
      ASSERT_EQ(QuotedSize(text), out.size()) << HexEncode(AsBytes(text));
    }
  }
  EXPECT_EQ(QuotedSize(""), 2u);
}

TEST(JsonWriter, DecimalSizeIsTheLengthOfTheWrittenNumber) {
  std::vector<int64_t> values = {0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::min() + 1};
  for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10) {
    for (int64_t v : {p - 1, p, p + 1, 10 * p - 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (int64_t v : values) {
    std::string out;
    Writer w(out);
    w.Int(v);
    EXPECT_EQ(DecimalSize(v), out.size()) << v;
  }
}

TEST(JsonWriter, FirstFailureSticksAndDropsTheRest) {
  const std::vector<std::pair<double, const char*>> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& [d, msg] : cases) {
    std::string out;
    Writer w(out);
    w.BeginArray();
    w.Int(1);
    w.Real(d);
    w.Text("after");
    w.NumberLiteral("1x");  // would fail too, but the first failure is kept
    w.EndArray();
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(), msg);
    // Real() checks the value before BeginValue() runs, so not even the comma is written, and the
    // failed writer then ignores EndArray(), which leaves the array open.
    EXPECT_EQ(out, "[1");
    auto tree = Encode(Value(Array{Value(1), Value(Map{{"x", Value(d)}})}));
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().message(), msg);
  }
  std::string out;
  Writer w(out);
  w.NumberLiteral(" 1");
  EXPECT_EQ(w.error().message(), "json: invalid number literal \" 1\"");
}

// A sink that takes what it is given, in pieces, and can refuse.
class PieceSink final : public Sink {
 public:
  bool Write(std::string_view piece) override {
    pieces.emplace_back(piece);
    // The piece is stored before the check, so the refused one is counted too: with refuse_after
    // at 2, the first is accepted and the second is kept but refused.
    return pieces.size() < refuse_after;
  }
  std::string failure() const override { return "refused"; }
  std::vector<std::string> pieces;
  size_t refuse_after = std::numeric_limits<size_t>::max();
};

// A sink that keeps the writer's buffers themselves, in pieces larger than
// the writer's own, the first one smaller.
class TakingSink final : public Sink {
 public:
  static constexpr size_t kPiece = 256 * 1024;
  bool Write(std::string_view piece) override {
    written.emplace_back(piece);
    return true;
  }
  size_t piece_bytes() const override { return taken.empty() ? 4096 : kPiece; }
  bool Take(std::string& buffer) override {
    taken.push_back(std::move(buffer));
    buffer = std::string();
    return true;
  }
  std::vector<std::string> taken;
  std::vector<std::string> written;
};

TEST(JsonWriter, SinksGetTheSameBytesInPieces) {
  // About 1.5 MiB of records.
  Array items;
  for (int i = 0; i < 20000; i++) {
    items.push_back(Value(Map{{"offset", i}, {"value", std::string(64, static_cast<char>('a' + i % 26))}}));
  }
  const Value v(Map{{"items", std::move(items)}});
  const std::string want = *Encode(v);

  PieceSink pieces;
  CountingSink counter;
  std::string via_string_sink;
  StringSink ss(via_string_sink);
  TakingSink taking;
  for (Sink* s : std::initializer_list<Sink*>{&pieces, &counter, &ss, &taking}) {
    Writer w(*s);
    w.Write(v);
    w.Flush();
    EXPECT_TRUE(w.ok());
  }
  std::string joined;
  for (const auto& p : pieces.pieces) {
    EXPECT_LE(p.size(), Writer::kFlushSize + 4096);
    joined += p;
  }
  EXPECT_GT(pieces.pieces.size(), 20u);
  EXPECT_EQ(joined, want);
  EXPECT_EQ(counter.count(), want.size());
  EXPECT_EQ(via_string_sink, want);

  // A taking sink gets whole buffers, of the size it asks for each time,
  // and nothing through Write.
  EXPECT_TRUE(taking.written.empty());
  ASSERT_GT(taking.taken.size(), 3u);
  std::string taken;
  for (size_t i = 0; i < taking.taken.size(); ++i) {
    const size_t n = taking.taken[i].size();
    if (i == 0) {
      EXPECT_TRUE(n >= 4096 && n < Writer::kFlushSize) << n;
    } else if (i + 1 < taking.taken.size()) {
      EXPECT_TRUE(n >= TakingSink::kPiece && n < TakingSink::kPiece + 4096) << n;
    }
    taken += taking.taken[i];
  }
  EXPECT_EQ(taken, want);

  // A sink that fails fails the writer, and nothing more is handed to it.
  PieceSink refusing;
  refusing.refuse_after = 2;
  Writer w(refusing);
  w.Write(v);
  w.Flush();
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "refused");
  EXPECT_EQ(refusing.pieces.size(), 2u);
}

TEST(JsonWriter, RawValuesTakeTheirPlaceAmongTheOthers) {
  // A raw value after a key, first and later in an array, and at the top;
  // each gets the comma the general form would give it.
  std::string out;
  Writer w(out);
  w.BeginMap();
  w.Key("a");
  w.BeginArray();
  for (const char* v : {"{\"k\":1}", "[]", "2"}) {
    std::string* raw = w.BeginRaw();
    ASSERT_NE(raw, nullptr);
    *raw += v;
  }
  w.Int(3);
  w.EndArray();
  w.Key("b");
  *w.BeginRaw() += "null";
  w.EndMap();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, R"({"a":[{"k":1},[],2,3],"b":null})");

  // None on an indenting writer or a failed one.
  std::string indented;
  Writer wi(indented, true);
  EXPECT_EQ(wi.BeginRaw(), nullptr);
  Writer wf(out);
  wf.Real(std::nan(""));
  EXPECT_EQ(wf.BeginRaw(), nullptr);

  // Through a sink, RawFlush hands over full buffers, and a sink that
  // fails fails the writer.
  PieceSink refusing;
  refusing.refuse_after = 1;
  Writer ws(refusing);
  std::string* raw = ws.BeginRaw();
  ASSERT_NE(raw, nullptr);
  *raw += '"';
  for (int i = 0; i < 10 && ws.ok(); ++i) {
    raw->append(Writer::kFlushSize, 'x');
    ws.RawFlush();
  }
  EXPECT_FALSE(ws.ok());
  EXPECT_EQ(refusing.pieces.size(), 1u);
  EXPECT_EQ(refusing.pieces[0].size(), Writer::kFlushSize + 1);
}

TEST(JsonWriter, FdSinkWritesAFile) {
  testkit::TempDir dir("jsonwriter");
  const std::string path = dir.Path("out.json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The long text is buffered whole and sent as one piece of over 200000 bytes. What follows it is
  // far below the threshold and stays buffered until the writer is destroyed.
  const Value v(Array{Value(std::string(200000, 'x')), Value(1)});
  {
    // Declared before the writer so that it is destroyed after it: the writer's destructor still
    // calls the sink, and the descriptor has to be open until then.
    FdSink sink(fd);
    Writer w(sink, true);
    w.Write(v);
    w.LineEnd();
  }  // the destructor flushes
  ::close(fd);
  EXPECT_EQ(testkit::ReadFile(path), *EncodeIndent(v) + "\n");

  // Int() only fills the buffer, so the error from the invalid descriptor appears at Flush(). Just
  // the prefix is compared, since the rest is the system's error text.
  FdSink closed(-1);
  Writer w(closed);
  w.Int(1);
  w.Flush();
  EXPECT_FALSE(w.ok());
  EXPECT_TRUE(w.error().message().starts_with("write: ")) << w.error().message();
}

#ifndef NDEBUG
// Built only where assert is active. Key() compares "a" with the stored last name "b" and aborts;
// the comparison is strict, so a repeated name would abort as well.
TEST(JsonWriterDeathTest, MapNamesMustAscend) {
  EXPECT_DEATH(
      {
        std::string out;
        Writer w(out);
        w.BeginMap();
        w.Key("b");
        w.Int(1);
        w.Key("a");
      },
      "");
}
#endif

// Records skip the order check and don't merge names, so the repeated "a" comes out twice.
TEST(JsonWriter, RecordNamesKeepTheirOrder) {
  std::string out;
  Writer w(out);
  w.BeginRecord();
  w.Key("b");
  w.Int(1);
  w.Key("a");
  w.Int(2);
  w.Key("a");
  w.Int(3);
  w.EndRecord();
  EXPECT_EQ(out, R"({"b":1,"a":2,"a":3})");
}

}  // namespace
}  // namespace quillmora::kit::json
