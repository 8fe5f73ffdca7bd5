#include "quillmora/kit/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmora/kit/text.h"

namespace quillmora::kit {
namespace {

std::vector<PemBlock> All(std::string_view data) {
  std::vector<PemBlock> out;
  PemReader r(data);
  while (auto b = r.Next()) out.push_back(std::move(*b));
  EXPECT_EQ(r.Position(), data.size());
  return out;
}

std::string Block(std::string_view type, std::string_view body, std::string_view eol = "\n") {
  std::string s = "-----BEGIN " + std::string(type) + "-----" + std::string(eol);
  s += body;
  s += "-----END " + std::string(type) + "-----" + std::string(eol);
  return s;
}

TEST(PemReader, FindsBlocksWithTheirOwnRangeAndRemainder) {
  const std::string a = Block("THING", "aGVsbG8=\n");
  const std::string b = Block("OTHER THING", "d29y\nbGQ=\n");
  const std::string data = "noise\n" + a + "between\n" + b + "tail";
  auto blocks = All(data);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].Type, "THING");
  EXPECT_EQ(ToString(blocks[0].Data), "hello");
  EXPECT_EQ(blocks[0].Begin, 6u);
  EXPECT_EQ(blocks[0].End, 6u + a.size());
  EXPECT_EQ(blocks[1].Type, "OTHER THING");
  EXPECT_EQ(ToString(blocks[1].Data), "world");
  EXPECT_EQ(blocks[1].Begin, data.find("-----BEGIN OTHER"));
  EXPECT_EQ(blocks[1].End, data.size() - 4);
}

TEST(PemReader, AcceptanceRules) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> decoded;  // the bodies of the blocks found
  };
  const Case cases[] = {
      {"block at the very start, no final line feed", "-----BEGIN A-----\naGk=\n-----END A-----", {"hi"}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\naGk=\n-----END A-----\n", {}},
      {"header lines are skipped", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\naGk=\n-----END A-----\n", {"hi"}},
      {"END right after BEGIN", "-----BEGIN A-----\n-----END A-----\n", {""}},
      {"carriage returns and trailing blanks", "-----BEGIN A----- \r\naG\r\nk=\r\n-----END A-----\t\r\n", {"hi"}},
      {"blanks and tabs inside the body", "-----BEGIN A-----\n a G\tk = \n-----END A-----\n", {"hi"}},
      {"END of another type", "-----BEGIN A-----\naGk=\n-----END B-----\n", {}},
      {"text after the END dashes", "-----BEGIN A-----\naGk=\n-----END A----- x\n", {}},
      {"BEGIN line without the final dashes", "-----BEGIN A----\naGk=\n-----END A----\n", {}},
      {"missing padding", "-----BEGIN A-----\naGk\n-----END A-----\n", {}},
      {"no END at all", "-----BEGIN A-----\naGk=\n", {}},
      {"BEGIN line at the end", "-----BEGIN A-----", {}},
      {"a broken block does not hide the next",
       "-----BEGIN A-----\nnot base64!\n-----BEGIN A-----\naGk=\n-----END A-----\n", {"hi"}},
      {"an unclosed block before another type",
       "-----BEGIN A-----\naGk=\n-----BEGIN B-----\nYm9v\n-----END B-----\n", {"boo"}},
      {"OpenPGP checksum line dropped",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\naGk=\n=AbCd\n-----END PGP PUBLIC KEY BLOCK-----\n", {"hi"}},
      {"checksum line outside OpenPGP armor", "-----BEGIN A-----\naGk=\n=AbCd\n-----END A-----\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const PemBlock& b : All(c.data)) got.push_back(ToString(b.Data));
    EXPECT_EQ(got, c.decoded) << c.name;
  }
}

TEST(PemReader, BlockOffsetIsItsOwnBegin) {
  // The first candidate is unclosed; the block found starts at its own BEGIN.
  const std::string data = "-----BEGIN A-----\nAAAA\n" + Block("A", "aGk=\n");
  auto blocks = All(data);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Begin, 23u);
  EXPECT_EQ(blocks[0].End, data.size());
}

TEST(PemReader, HostileInputsStayLinear) {
  // Each of these would cost a scan to the end of the input per BEGIN line
  // if the reader searched afresh for every candidate.
  std::string begins;
  for (int i = 0; i < 100000; ++i) begins += "-----BEGIN RSA PRIVATE KEY-----\n";
  EXPECT_TRUE(All(begins).empty());

  // The same, closed at the very end by a block of that type.
  const std::string closed = begins + Block("RSA PRIVATE KEY", "aGk=\n");
  auto blocks = All(closed);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].Begin, begins.size());

  // Every BEGIN reaches one END line whose type does not match, or whose
  // line goes on with a long run of text.
  EXPECT_TRUE(All(begins + "-----END OTHER-----\n").empty());
  EXPECT_TRUE(All(begins + "-----END RSA PRIVATE KEY-----" + std::string(1 << 20, ' ') + "x\n").empty());

  // Header lines, and bodies of valid symbols with bad padding.
  std::string headers;
  for (int i = 0; i < 50000; ++i) headers += "-----BEGIN A-----\nk: v\nAAA\n";
  EXPECT_TRUE(All(headers + "-----END A-----\n").empty());
}

}  // namespace
}  // namespace quillmora::kit
