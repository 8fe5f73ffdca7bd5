// The "rodizova" engine called directly: a client that leaves (the call's
// context cancelled) ends the scan at the next window, or within a few
// thousand candidates inside one (the scanner's stop test, tested with the
// scanner), with "context canceled" and no report; and hits past the reply
// ceiling end it as the reply would.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/tools.h"
#include "quillmora/analysis/context.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/limits.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

TEST(RodizovaCancel, CancelledContextEndsTheScan) {
  testkit::TempDir tmp("quillmora-rodizova-cancel");
  // 8 GiB of zeros, sparse: 256 windows, seconds of scanning.
  const std::string path = tmp.Write("sparse", "");
  ASSERT_EQ(::truncate(path.c_str(), int64_t{8} << 30), 0);
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc.has_value());
  {
    analysis::Context ctx;
    ctx.Cancel();
    analysis::Context::Scope scope(ctx);
    auto r = quillmoraRodizovaDocument(**doc, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context canceled");
  }
  analysis::Context ctx;
  analysis::Context::Scope scope(ctx);
  std::thread cancel([&ctx] { ctx.Cancel(); });
  auto r = quillmoraRodizovaDocument(**doc, 0);
  cancel.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

// A report whose hits alone pass the reply ceiling is refused as its reply
// would be, without holding them all: gzip headers whose names run to the
// end keep 4,096 bytes of name each.
TEST(RodizovaCeiling, HitsPastTheReplyCeilingFailAsTheReplyWould) {
  testkit::TempDir tmp("quillmora-rodizova-ceiling");
  kit::Bytes d;
  const kit::Bytes h = {0x1F, 0x8B, 0x08, 0x08, 0x01, 0x01, 0x01, 0x01, 0x02, 0x03};
  for (int i = 0; i < 2000; ++i) d.insert(d.end(), h.begin(), h.end());
  d.resize(1 << 20, 'n');
  d.back() = 0;
  auto doc = document::Document::Open(tmp.Write("names", d));
  ASSERT_TRUE(doc.has_value());
  kit::SetMaxReplyBytesForTest(1 << 20);
  auto over = quillmoraRodizovaDocument(**doc, 0);
  auto under = quillmoraRodizovaDocument(**doc, 100);
  const std::string refused = kit::ReplyTooLarge().message();
  kit::SetMaxReplyBytesForTest(0);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), refused);
  ASSERT_TRUE(under.has_value());
  EXPECT_EQ(under->Results.size(), 100u);
}

}  // namespace
}  // namespace quillmora::api
