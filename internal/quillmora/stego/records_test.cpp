/*
 * Pins the exact JSON text of the metadata, hit and report records, so a changed member order or
 * an added member fails as surely as a wrong value. An empty keyword or value must stay present,
 * while an empty note must vanish.
 */
#include <gtest/gtest.h>

#include "quillmora/stego/stego.h"

namespace quillmora::stego {
namespace {

TEST(StegoRecords, MetaEntryAndEmbeddedHitLeaveOutEmptyNotes) {
  MetaEntry m{33, 25, "png", "tEXt", "", "", ""};
  EXPECT_EQ(*kit::json::Encode(m.ToJSON()),
            R"({"offset":33,"length":25,"container":"png","kind":"tEXt","keyword":"","value":""})");
  m.Note = "bad zlib";
  EXPECT_EQ(*kit::json::Encode(m.ToJSON()),
            R"({"offset":33,"length":25,"container":"png","kind":"tEXt","keyword":"","value":"","note":"bad zlib"})");
  EXPECT_EQ(*kit::json::Encode(EmbeddedHit{70, "zip", ""}.ToJSON()), R"({"offset":70,"kind":"zip"})");
}

TEST(StegoRecords, AppendedReportStartsWithNothingFound) {
  AppendedReport r;
  r.FileSize = 10;
  // Only FileSize was set, so the rest of this text comes from the defaults.
  EXPECT_EQ(*kit::json::Encode(kit::json::Value(r.ToMap())),
            R"({"container":"","declaredEnd":-1,"embedded":[],"fileSize":10,"note":"no recognised container","trailerSize":0})");
  r.Embedded.push_back(EmbeddedHit{5, "png", ""});
  EXPECT_EQ(r.ToMap().at("embedded").as_array().size(), 1u);
}

}  // namespace
}  // namespace quillmora::stego
