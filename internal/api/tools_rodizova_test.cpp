// The "rodizova" engine called directly: a client that leaves (the call's
// context cancelled) ends the scan at the next window, or within a few
// thousand candidates inside one (the scanner's stop test, tested with the
// scanner), with "context canceled" and no report.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/tools.h"
#include "quillmora/analysis/context.h"
#include "quillmora/document/document.h"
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

}  // namespace
}  // namespace quillmora::api
