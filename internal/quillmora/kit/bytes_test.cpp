/*
 * Checks the saturating 64-bit add, subtract and multiply and the bounds test at the edges of
 * their ranges, against fixed results.
 */
#include "quillmora/kit/bytes.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmora::kit {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Saturating, AddSubMulClampInsteadOfWrapping) {
  // One operand pair with the results of all three operations. For kMin and -1 the true product is
  // kMax + 1, so it clamps to kMax.
  struct Case { int64_t a, b, add, sub, mul; };
  const Case cases[] = {
      {1, 2, 3, -1, 2},
      {kMax, 1, kMax, kMax - 1, kMax},
      {kMax, kMax, kMax, 0, kMax},
      {kMin, -1, kMin, kMin + 1, kMax},
      {kMin, 1, kMin + 1, kMin, kMin},
      {-5, kMax, kMax - 5, kMin, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SatAdd(c.a, c.b), c.add) << c.a << " + " << c.b;
    EXPECT_EQ(SatSub(c.a, c.b), c.sub) << c.a << " - " << c.b;
    EXPECT_EQ(SatMul(c.a, c.b), c.mul) << c.a << " * " << c.b;
  }
}

TEST(Saturating, InBoundsNeverOverflows) {
  EXPECT_TRUE(InBounds(0, 10, 10));
  EXPECT_TRUE(InBounds(10, 0, 10));
  EXPECT_FALSE(InBounds(11, 0, 10));
  EXPECT_FALSE(InBounds(5, 6, 10));
  // Here off + len wraps to 0, which a test of the plain sum would accept.
  EXPECT_FALSE(InBounds(1, std::numeric_limits<uint64_t>::max(), 10));
}

}  // namespace
}  // namespace quillmora::kit
