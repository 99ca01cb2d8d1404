/*
 * Checks that total_order_key gives doubles keys whose plain < follows the IEEE total order, NaNs
 * and signed zeros included, first on neighbouring pairs and then as a sort comparator.
 */
#include "base/numbers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace vornask {
namespace {

TEST(TotalOrderKey, SortsEveryDoubleInTheTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Ascending in the IEEE total order: a negative NaN first, -0.0 just below
  // 0.0, a positive NaN last.
  const std::vector<double> ascending = {-nan, -inf, -1e300, -1.0, -5e-324, -0.0, 0.0,
                                         5e-324, 0.5, 1.0, 1e300, inf, nan};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1]))
        << ascending[i] << " before " << ascending[i + 1];
  std::vector<double> shuffled = {1.0, nan, -0.0, -inf, 0.0, -1.0, inf, -nan, 0.5};
  std::sort(shuffled.begin(), shuffled.end(),
            [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  // Sorted, the nine values are -nan, -inf, -1.0, -0.0, 0.0, 0.5, 1.0, inf, nan. The sign bit has
  // to be read because == finds both zeros equal and is false for NaN.
  EXPECT_TRUE(std::signbit(shuffled[0]) && std::isnan(shuffled[0]));
  EXPECT_TRUE(std::signbit(shuffled[3]) && shuffled[3] == 0.0);
  EXPECT_FALSE(std::signbit(shuffled[4]));
  EXPECT_TRUE(!std::signbit(shuffled[8]) && std::isnan(shuffled[8]));
}

}  // namespace
}  // namespace vornask
