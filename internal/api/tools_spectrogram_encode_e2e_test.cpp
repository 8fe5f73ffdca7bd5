// "spectrogram-encode" and "spectrogram-insert" through the real server,
// which has no desktop shell to ask where to save: both answer "application
// context not set" before reading anything, and write no file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;

class SpectrogramSaveE2E : public testing::ServerTest {
 protected:
  SpectrogramSaveE2E() : ServerTest("quillmora-spectrosave-e2e") {}
};

TEST_F(SpectrogramSaveE2E, NoDialogInThisServer) {
  const std::string pic = tmp_.Path("pic.png");
  testkit::Shell("convert -size 16x16 xc:black '" + pic + "'");
  if (HasFatalFailure()) return;
  const std::string params = "{\"imagePath\":" + testkit::Q(pic) + "}";
  // A picture, a file that is neither picture nor audio, and an empty one:
  // the answer comes before the document is read.
  for (const std::string& doc : {pic, tmp_.Write("notes.txt", "text"), tmp_.Write("empty", "")}) {
    ASSERT_NE(srv_.LoadFile(doc).kind(), json::Value::Kind::Null) << doc;
    for (const char* tool : {"spectrogram-encode", "spectrogram-insert"}) {
      EXPECT_EQ(srv_.ToolError(tool, params), "application context not set") << tool << " " << doc;
      EXPECT_EQ(srv_.ToolError(tool, "{}"), "application context not set") << tool << " " << doc;
    }
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 3u);
}

}  // namespace
}  // namespace quillmora::api
