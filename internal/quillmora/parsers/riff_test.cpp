/*
 * Builds small RIFF files in memory and compares the field tree the parser returns with expected
 * node lines. The builders nest: a chunk goes into a list or a form, and lengths are computed from
 * the content unless a test declares a different one, which is how chunks cut short or too long
 * are made. Name and label functions are tested on their own, without a document. The last test
 * takes its input from sox instead, uses sox's own report as the reference, and is skipped where
 * sox is not installed.
 */
#include "quillmora/parsers/riff.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/parsers_testing.h"
#include "quillmora/testkit/builders.h"

namespace quillmora::parsers {
namespace {

using kit::Bytes;
using testkit::B;
using testkit::Cat;
using testkit::PutLE;

Bytes U32(uint32_t v) {
  Bytes b;
  PutLE(b, 0, v, 4);
  return b;
}
// A negative declared length means the real size of data; from 0 up it is written as given, so a
// chunk can claim more bytes than follow it. No pad byte is added after data of odd size: the
// caller appends Bytes{0} itself.
Bytes Chunk(std::string_view code, const Bytes& data, int64_t declared = -1) {
  return Cat({B(code), U32(static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(data.size()) : declared)), data});
}
// The type code belongs to the chunk's data, so the length counts it: a list with an empty body
// declares 4. Passing "RIFF" as the code makes a nested RIFF.
Bytes List(std::string_view type, const Bytes& body, std::string_view code = "LIST") {
  return Chunk(code, Cat({B(type), body}));
}
// The size field counts the form code and the body but not the 8 bytes before them, hence the + 4.
// The 40 body bytes of CanonicalWave declare 44 and make a file of 52.
Bytes Riff(std::string_view form, const Bytes& body, int64_t declared = -1) {
  return Cat({B("RIFF"), U32(static_cast<uint32_t>(declared < 0 ? static_cast<int64_t>(body.size()) + 4 : declared)),
              B(form), body});
}
// Byte rate and block size are derived, so they agree with the other arguments: 2 channels of 16
// bits give a block of 4, and 44100 * 4 gives 176400.
Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  Bytes b(16, 0);
  PutLE(b, 0, tag, 2);
  PutLE(b, 2, channels, 2);
  PutLE(b, 4, rate, 4);
  const uint32_t block = uint32_t{channels} * bits / 8;
  PutLE(b, 8, rate * block, 4);
  PutLE(b, 12, block, 2);
  PutLE(b, 14, bits, 2);
  return b;
}

class RiffTest : public ParserDocTest {
 protected:
  Field Parse(const Bytes& data) { return ParseOk(ParseRIFF, data); }
};

TEST(RiffValues, NamesAndLabels) {
  EXPECT_EQ(riffFormName("WAVE"), "audio/wav");
  EXPECT_EQ(riffFormName("AVI "), "video/avi");
  EXPECT_EQ(riffFormName("movi"), "movie data");
  // The blank is part of the four-byte code, so the three letters alone do not match.
  EXPECT_EQ(riffFormName("AVI"), "?");
  // Codes are compared with their case.
  EXPECT_EQ(riffFormName("wave"), "?");
  EXPECT_EQ(riffChunkLabel("fmt "), "fmt");
  // Blanks inside a code stay; just the trailing ones go.
  EXPECT_EQ(riffChunkLabel("a  b"), "a  b");
  EXPECT_EQ(riffChunkLabel("    "), "");
  EXPECT_EQ(wavFormat(1), "1 (PCM)");
  EXPECT_EQ(wavFormat(0xFFFE), "65534 (extensible)");
  EXPECT_EQ(wavFormat(85), "85");
}

TEST_F(RiffTest, CanonicalWave) {
  const Field root = Parse(Riff("WAVE", Cat({Chunk("fmt ", Fmt(1, 2, 44100, 16)), Chunk("data", Bytes(8, 0))})));
  EXPECT_EQ(NodeLine(root), "RIFF|container|0|52|form=WAVE (audio/wav)");
  ASSERT_EQ(root.Children.size(), 2u);
  // The node spans the 8-byte chunk header as well, 8 + 16 = 24, while its value gives the
  // declared data length. The field offsets below count from the start of the document, so the
  // data begins at 12 + 8 = 20.
  EXPECT_EQ(NodeLine(root.Children[0]), "fmt|chunk|12|24|length=16");
  EXPECT_EQ(ChildLines(root.Children[0]), (std::vector<std::string>{
                                              "audio_format|u16le|20|2|1 (PCM)",
                                              "channels|u16le|22|2|2",
                                              "sample_rate|u32le|24|4|44100 Hz",
                                              "byte_rate|u32le|28|4|176400",
                                              "block_align|u16le|32|2|4",
                                              "bits_per_sample|u16le|34|2|16",
                                          }));
  EXPECT_EQ(NodeLine(root.Children[1]), "data|chunk|36|16|length=8");
}

TEST_F(RiffTest, Chunks) {
  struct Case {
    const char* name;
    // The expected children are the direct ones of the root. Deeper levels are checked after the
    // loop, which picks its cases by index, so a new case belongs at the end of the table.
    Bytes data;
    std::string root;
    std::vector<std::string> children;
  };
  Bytes avih56(56, 0);
  PutLE(avih56, 0, 33366, 4);
  PutLE(avih56, 4, 1000, 4);
  PutLE(avih56, 16, 250, 4);
  // Root lengths are the declared size plus 8, even past the end: 1000 gives 1008. The odd chunk
  // ends at 12 + 13 = 25 and its pad byte moves the next one to 26. In the last case the magic is
  // not tested: EFGH read as a little-endian size is 1212630597, and 8 more is the length shown.
  const Case cases[] = {
      {"declared past the end", Riff("WAVE", Chunk("data", Bytes(4, 0)), 1000),
       "RIFF|container|0|1008|form=WAVE (audio/wav)", {"data|chunk|12|12|length=4"}},
      {"odd chunk padded", Riff("ABCD", Cat({Chunk("odd ", Bytes(5, 1)), Bytes{0}, Chunk("next", {})})),
       "RIFF|container|0|34|form=ABCD (?)", {"odd|chunk|12|13|length=5", "next|chunk|26|8|length=0"}},
      {"info list", Riff("WAVE", List("INFO", Chunk("INAM", B("song")))),
       "RIFF|container|0|36|form=WAVE (audio/wav)", {"LIST|list|12|24|type=INFO (metadata)"}},
      {"short list is a chunk", Riff("WAVE", Chunk("LIST", B("ab"))), "RIFF|container|0|22|form=WAVE (audio/wav)",
       {"LIST|chunk|12|10|length=2"}},
      {"nested riff", Riff("AVI ", List("WEBP", {}, "RIFF")), "RIFF|container|0|24|form=AVI  (video/avi)",
       {"RIFF|list|12|12|type=WEBP (image/webp)"}},
      {"fmt too short", Riff("WAVE", Chunk("fmt ", Bytes(14, 0))), "RIFF|container|0|34|form=WAVE (audio/wav)",
       {"fmt|chunk|12|22|length=14"}},
      {"fmt cut by the end", Cat({B("RIFF"), U32(100), B("WAVE"), Chunk("fmt ", Bytes(10, 0), 16)}),
       "RIFF|container|0|108|form=WAVE (audio/wav)", {"fmt|chunk|12|24|length=16"}},
      {"avih of 18 bytes", Riff("AVI ", Chunk("avih", Bytes(18, 0))), "RIFF|container|0|38|form=AVI  (video/avi)",
       {"avih|chunk|12|26|length=18"}},
      {"avih of 56 bytes", Riff("AVI ", Chunk("avih", avih56)), "RIFF|container|0|76|form=AVI  (video/avi)",
       {"avih|chunk|12|64|length=56"}},
      {"chunk longer than its list", Riff("WAVE", Cat({List("INFO", Chunk("big ", B("ab"), 100)), Chunk("tail", {})})),
       "RIFF|container|0|42|form=WAVE (audio/wav)", {"LIST|list|12|22|type=INFO (metadata)", "tail|chunk|34|8|length=0"}},
      {"not riff", B("ABCDEFGHIJKL"), "RIFF|container|0|1212630605|form=IJKL (?)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Field root = Parse(c.data);
    EXPECT_EQ(NodeLine(root), c.root);
    EXPECT_EQ(ChildLines(root), c.children);
  }
  // The three non-zero numbers lie at 0, 4 and 16 of the data, which starts at 20, hence the
  // offsets 20, 24 and 36.
  const Field avi = Parse(cases[8].data);
  EXPECT_EQ(ChildLines(avi.Children[0]), (std::vector<std::string>{"microsec_per_frame|u32le|20|4|33366",
                                                                    "max_bytes_per_sec|u32le|24|4|1000",
                                                                    "total_frames|u32le|36|4|250"}));
  const Field info = Parse(cases[2].data);
  EXPECT_EQ(ChildLines(info.Children[0]), (std::vector<std::string>{"INAM|chunk|24|12|length=4"}));
  // The inner chunk keeps its declared length; the walk resumes at the
  // list's end.
  const Field over = Parse(cases[9].data);
  // The length is 8 + 100 = 108 although the list around it ends at 34, where the tail chunk is
  // found.
  EXPECT_EQ(ChildLines(over.Children[0]), (std::vector<std::string>{"big|chunk|24|108|length=100"}));
}

TEST_F(RiffTest, ListsOpenToSixteenLevels) {
  Bytes body = Chunk("leaf", {});
  // Wraps from the inside out, so the leaf ends up below 17 lists, one more than are opened.
  for (int i = 0; i < 17; ++i) body = List("INFO", body);
  Field root = Parse(Riff("WAVE", body));
  const Field* f = &root;
  for (int level = 1; level <= 16; ++level) {
    ASSERT_EQ(f->Children.size(), 1u) << level;
    f = &f->Children[0];
    EXPECT_EQ(f->Type, "list") << level;
  }
  // The sixteenth list is a node like the others but has no children, although its data holds the
  // seventeenth.
  EXPECT_TRUE(f->Children.empty());
}

// Both inputs end before the form code is complete, so the parser returns an error and no partial
// root.
TEST_F(RiffTest, ShortDocuments) {
  EXPECT_EQ(ParseRIFF(*Doc(B("RIFF\x04\0\0\0WAV"))).error().message(), "too short");
  EXPECT_EQ(ParseRIFF(*Doc(Bytes{})).error().message(), "too short");
}

TEST_F(RiffTest, TheNodeBudgetEndsTheWalk) {
  Bytes body;
  for (int i = 0; i < 100; ++i) body = Cat({body, Chunk("tiny", {})});
  // Enough for the root and 20 of the 100 chunks. Running out is not an error: the result holds
  // what was read and a note says why it stops.
  NodeBudget budget(21);
  auto root = ParseRIFF(*Doc(Riff("WAVE", body)), budget);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->Children.size(), 20u);
  EXPECT_EQ(root->Note, "node limit reached");
}

// ---- WAVs of sox ----

TEST_F(RiffTest, WavsOfSoxAgreeWithSox) {
  if (!testkit::HaveTool("sox")) GTEST_SKIP() << "no sox";
  testkit::TempDir t("riffsox");
  // The A-law and mu-law rows pass no -b option; their 8 bits follow from the encoding.
  struct Made {
    const char* file;
    const char* args;
    std::string format;
    int channels, rate, bits;
  };
  const Made made[] = {
      {"pcm16.wav", "-r 44100 -c 2 -b 16 -e signed-integer", "1 (PCM)", 2, 44100, 16},
      {"pcm8.wav", "-r 8000 -c 1 -b 8 -e unsigned-integer", "1 (PCM)", 1, 8000, 8},
      {"float.wav", "-r 48000 -c 1 -b 32 -e floating-point", "3 (IEEE float)", 1, 48000, 32},
      {"alaw.wav", "-r 8000 -c 1 -e a-law", "6 (A-law)", 1, 8000, 8},
      {"ulaw.wav", "-r 8000 -c 1 -e u-law", "7 (mu-law)", 1, 8000, 8},
      {"six.wav", "-r 22050 -c 6 -b 24 -e signed-integer", "65534 (extensible)", 6, 22050, 24},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.file);
    const std::string path = t.Path(m.file);
    testkit::Shell(std::string("sox -n ") + m.args + " '" + path + "' synth 0.25 sine 440 2>/dev/null");
    const testkit::Bytes data = testkit::ReadBytes(path);
    // Goes through detection instead of calling ParseRIFF, so the format must be recognised as
    // well.
    auto got = DetectAndParse(*Doc(data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->Name, "riff");
    const Field& root = got->Root;
    EXPECT_EQ(root.Value, "form=WAVE (audio/wav)");
    EXPECT_EQ(root.Length, static_cast<int64_t>(data.size()));
    const Field* fmt = nullptr;
    const Field* pcm = nullptr;
    // The first chunk follows the 12 bytes of magic, size and form.
    int64_t end = 12;
    for (const Field& c : root.Children) {
      EXPECT_EQ(c.Offset, end);  // chunks follow each other to the end
      // A chunk of odd length is followed by a pad byte its length leaves out. The 8 header bytes
      // do not change whether the length is odd, so the test works on the whole node.
      end = c.Offset + c.Length + (c.Length & 1);
      if (c.Name == "fmt") fmt = &c;
      if (c.Name == "data") pcm = &c;
    }
    EXPECT_EQ(end, static_cast<int64_t>(data.size()));
    ASSERT_NE(fmt, nullptr);
    ASSERT_NE(pcm, nullptr);
    ASSERT_EQ(fmt->Children.size(), 6u);
    EXPECT_EQ(fmt->Children[0].Value, m.format);
    // Keeping one character drops the line end, which works for channel counts below ten.
    EXPECT_EQ(fmt->Children[1].Value, testkit::RunOk("sox --i -c '" + path + "'").substr(0, 1));
    EXPECT_EQ(fmt->Children[1].Value, std::to_string(m.channels));
    EXPECT_EQ(fmt->Children[2].Value, std::to_string(m.rate) + " Hz");
    EXPECT_EQ(fmt->Children[5].Value, std::to_string(m.bits));
    const int64_t block = m.channels * m.bits / 8;
    EXPECT_EQ(fmt->Children[4].Value, std::to_string(block));
    EXPECT_EQ(fmt->Children[3].Value, std::to_string(block * m.rate));
    // sox counts samples per channel: the data chunk holds that many blocks.
    const int64_t samples = std::stoll(testkit::RunOk("sox --i -s '" + path + "'"));
    // The node length includes the 8-byte chunk header. At 44100 Hz a quarter second is 11025
    // samples, which at 4 bytes a block makes 44100 bytes.
    EXPECT_EQ(pcm->Length - 8, samples * block);
  }
}

}  // namespace
}  // namespace quillmora::parsers
