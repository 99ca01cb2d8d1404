// Number helpers shared by the documents.
#pragma once

namespace vornask {

// Rounds half away from zero to `decimals` places.
double round_places(double x, int decimals);

}  // namespace vornask
