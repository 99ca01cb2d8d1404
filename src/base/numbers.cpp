#include "base/numbers.hpp"

#include <bit>
#include <charconv>
#include <cmath>

namespace vornask {

std::string shortest_number_text(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  const double magnitude = std::fabs(x);
  // Plain digits from 1e-4 up to 1e16, where they stay short and every digit
  // is one the double holds.
  const bool plain = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto r = std::to_chars(buf, buf + sizeof buf, x, plain ? std::chars_format::fixed : std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

double round_places(double x, int decimals) {
  // From 2^52 on every double is whole; scaling it could overflow to infinity.
  if (!std::isfinite(x) || std::fabs(x) >= 4503599627370496.0) return x;
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

}  // namespace vornask
