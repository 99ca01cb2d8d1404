// The scoring modes, one row each: the name a caller gives, the parameters
// the mode fixes and the maker of its scorer. A mode's code is its row, so
// the rows' order is the order of every list of the names (the parse error,
// the Python constant). A new mode is a scorer file under rank/scorers/ that
// defines its maker, declared here, and a row.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "config/effective_config.hpp"
#include "rank/scoring.hpp"

namespace vornask {

// The scorer of a run, its state taken from the run's parameters.
using ScorerMaker = std::unique_ptr<Scorer> (*)(const ScoringParams& params);

struct ScoringModeRow {
  std::string_view name;  // lower case
  ModeFixedParams fixed;
  ScorerMaker make;
  // Whether the scorer walks the project graph (and so reports it with its
  // scores); a purely lexical mode builds none.
  bool uses_graph = true;
};

std::unique_ptr<Scorer> make_ppr_scorer(const ScoringParams& params);
std::unique_ptr<Scorer> make_ego_scorer(const ScoringParams& params);
std::unique_ptr<Scorer> make_bm25_scorer(const ScoringParams& params);
std::unique_ptr<Scorer> make_rrf_scorer(const ScoringParams& params);
std::unique_ptr<Scorer> make_pit_scorer(const ScoringParams& params);

inline constexpr auto SCORING_MODES = std::to_array<ScoringModeRow>({
    {"ppr", {.graph_depth = 1}, make_ppr_scorer},
    {"ego", {}, make_ego_scorer},
    {"bm25", {.graph_depth = 1, .bm25_discovery_top_k = 0}, make_bm25_scorer, /*uses_graph=*/false},
    {"rrf", {}, make_rrf_scorer},
    {"pit", {}, make_pit_scorer},
});

// The mode of a name of the table, found while compiling: a name that is not
// in it does not compile.
consteval ScoringMode scoring_mode_named(std::string_view name) {
  for (std::size_t i = 0; i < SCORING_MODES.size(); ++i) {
    if (SCORING_MODES[i].name == name) return ScoringMode{static_cast<std::uint8_t>(i)};
  }
  throw "no scoring mode of that name";
}

// The mode of a run that names none, and of the agent hook's analyses.
inline constexpr ScoringMode kDefaultScoringMode = scoring_mode_named("ego");

// The row of a mode; a code outside the table is a fault (std::logic_error).
const ScoringModeRow& scoring_mode_row(ScoringMode mode);
std::string_view scoring_mode_name(ScoringMode mode);

// Lower-cases the text and matches it exactly against the names; otherwise
// the error text
//   unknown scoring_mode '<lowered>': expected one of <the names joined by "|">
std::expected<ScoringMode, std::string> parse_scoring_mode(std::string_view text);

// The run's scoring parameters for the mode; the pipeline then puts the
// call's alpha in.
ScoringParams op_params_for_mode(ScoringMode mode);

// The scorer of the mode, with its state taken from the run's parameters.
std::unique_ptr<Scorer> make_scorer(ScoringMode mode, const ScoringParams& params);

}  // namespace vornask
