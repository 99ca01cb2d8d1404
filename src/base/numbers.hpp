// Number helpers shared by the documents.
#pragma once

#include <cstdint>
#include <string>

namespace vornask {

// The shortest text that reads back to the same double, as a message shows
// a caller's number: plain digits for everyday magnitudes, an exponent
// outside them ("1e+308" rather than 309 digits); "NaN", "inf", "-inf".
std::string shortest_number_text(double x);

// An integer whose order is the IEEE 754 total order of the doubles: -0.0
// sorts just below 0.0, and a NaN at its sign's far end, so a sort on it never
// breaks on a NaN and repeats exactly.
std::int64_t total_order_key(double x);

// Rounds half away from zero to `decimals` places.
double round_places(double x, int decimals);

}  // namespace vornask
