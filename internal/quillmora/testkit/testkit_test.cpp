// The shared test helpers themselves: the temporary directory goes with its
// contents, files come back as written, shell output and status are kept
// apart.
#include "quillmora/testkit/testkit.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quillmora/testkit/json.h"

namespace quillmora::testkit {
namespace {

TEST(TempDir, FilesRoundTripAndTheDirectoryIsRemoved) {
  std::string dir;
  {
    TempDir t("testkit");
    ASSERT_TRUE(t.ok());
    dir = t.dir();
    // TempDir treats an empty TMPDIR like an unset one, so the expected parent is chosen the same
    // way. Comparing with equivalent ignores spelling, such as a trailing slash.
    const char* base = std::getenv("TMPDIR");
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(dir).parent_path(),
                                            base != nullptr && *base != '\0' ? base : "/tmp"));
    EXPECT_EQ(std::filesystem::path(dir).filename().string().rfind("testkit-", 0), 0u);
    // The explicit length keeps the NUL and what follows it; a plain literal would end at "x".
    const std::string text = t.Write("a.bin", std::string_view("x\0y", 3));
    EXPECT_EQ(text, t.Path("a.bin"));
    EXPECT_EQ(ReadFile(text), std::string("x\0y", 3));
    // Step 7 shares no factor with 256, so 300 bytes cover every byte value, NUL and newline
    // included.
    const std::string bytes = t.WriteMode("b.bin", Seq(300, 5, 7), 0600);
    EXPECT_EQ(ReadBytes(bytes), Seq(300, 5, 7));
    EXPECT_EQ(ModeOf(bytes), 0600u);
    // Writing again truncates.
    t.Write("b.bin", std::string_view("z"));
    EXPECT_EQ(ReadFile(bytes), "z");
    EXPECT_EQ(std::filesystem::file_size(t.WriteZeros("z.bin", 1 << 20)), 1u << 20);
    // A file in a subdirectory means the clean-up has to be recursive.
    std::filesystem::create_directory(t.Path("sub"));
    t.Write("sub/c", std::string_view("c"));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

class TempDirFixture : public TempDirTest {
 protected:
  TempDirFixture() : TempDirTest("testkit-fixture") {}
};

TEST_F(TempDirFixture, SetUpNamesTheDirectory) {
  EXPECT_EQ(dir_, tmp_.dir());
  EXPECT_TRUE(std::filesystem::is_directory(dir_));
  EXPECT_EQ(std::filesystem::path(dir_).filename().string().rfind("testkit-fixture-", 0), 0u);
}

TEST(Seq, WrapsModulo256) {
  // The third byte is 250 + 2*3 = 256, which wraps to 0.
  const Bytes b = Seq(258, 250, 3);
  EXPECT_EQ(b[0], 250);
  EXPECT_EQ(b[1], 253);
  EXPECT_EQ(b[2], 0);
  EXPECT_EQ(Seq(257)[256], 0);
}

TEST(Shell, OutputWithAndWithoutStatusCheck) {
  // Run ignores the exit status 3, and the NUL that printf writes must not cut the captured output
  // short.
  EXPECT_EQ(testkit::Run("printf 'a\\0b'; exit 3"), std::string("a\0b", 3));
  EXPECT_EQ(RunOk("echo hi"), "hi\n");
  EXPECT_TRUE(HaveTool("sh"));
  EXPECT_FALSE(HaveTool("no-such-tool-quillmora"));
}

TEST(Json, ParamsEncodeAndLookups) {
  // Parameter maps hold every number as a real.
  EXPECT_EQ(Enc(Params(R"({"n":5})")), R"({"n":5})");
  auto d = json::DecodeFirst(R"({"n":5,"s":"x","l":[1]})");
  ASSERT_TRUE(d.has_value());
  // p and the look-ups below refer into d, so d has to outlive them.
  const json::Value& p = d->value;
  EXPECT_EQ(Int(Get(p, "n")), 5);
  EXPECT_EQ(Text(Get(p, "s")), "x");
  EXPECT_EQ(List(Get(p, "l")).size(), 1u);
  EXPECT_EQ(Q("a\"b"), R"("a\"b")");
}

}  // namespace
}  // namespace quillmora::testkit
