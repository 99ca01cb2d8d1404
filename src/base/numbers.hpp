// Number helpers shared by the documents.
#pragma once

#include <string>

namespace vornask {

// The shortest text that reads back to the same double, as a message shows
// a caller's number: plain digits for everyday magnitudes, an exponent
// outside them ("1e+308" rather than 309 digits); "NaN", "inf", "-inf".
std::string shortest_number_text(double x);

// Rounds half away from zero to `decimals` places.
double round_places(double x, int decimals);

}  // namespace vornask
