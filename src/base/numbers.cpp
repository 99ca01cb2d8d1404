#include "base/numbers.hpp"

#include <cmath>

namespace vornask {

double round_places(double x, int decimals) {
  // From 2^52 on every double is whole; scaling it could overflow to infinity.
  if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0) return x;
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

}  // namespace vornask
