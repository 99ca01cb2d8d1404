// Edge-kind names: one constant per kind a builder adds, expanded from the
// builder table. Builders name their kinds with these constants, never with
// bare strings, so a misspelt kind fails to compile instead of throwing from
// the weight table in the middle of a run.
#pragma once

#include <array>
#include <string_view>

#include "edges/weights.hpp"

namespace vornask::edge_kind {

#define TABLE_KIND(constant, kind, forward, reverse_factor) inline constexpr std::string_view constant = kind;
#define UNUSED_TABLE_KIND(constant, kind, forward, reverse_factor) inline constexpr std::string_view constant = kind;
#define FIXED_KIND(constant, kind, forward, reverse_factor) inline constexpr std::string_view constant = kind;
#define CODED_KIND(constant, kind) inline constexpr std::string_view constant = kind;
#include "edges/builders.def"

// Every row of the edge-weight table, in table order.
inline constexpr std::array ALL{
#define TABLE_KIND(constant, kind, forward, reverse_factor) constant,
#define UNUSED_TABLE_KIND(constant, kind, forward, reverse_factor) constant,
#include "edges/builders.def"
};

// The kinds a builder weighs itself, with a fixed pair or in its code: names
// only, no row of the weight table.
inline constexpr std::array OWN_WEIGHT{
#define FIXED_KIND(constant, kind, forward, reverse_factor) constant,
#define CODED_KIND(constant, kind) constant,
#include "edges/builders.def"
};

}  // namespace vornask::edge_kind

// The pairs of the builder table's fixed kinds, which builders weigh
// themselves outside the weight table.
namespace vornask::edge_weight {
#define FIXED_KIND(constant, kind, forward, reverse_factor) \
  inline constexpr EdgeKindWeights constant{forward, reverse_factor};
#include "edges/builders.def"
}  // namespace vornask::edge_weight
