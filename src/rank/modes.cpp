/*
 * Finds a mode's row in the table by code or by name. The code is the row's index, so its name,
 * parameters and scorer are all reached through one bounds check, which throws on a code past the
 * table.
 */
#include "rank/modes.hpp"

#include <stdexcept>

#include "base/text.hpp"

namespace vornask {

const ScoringModeRow& scoring_mode_row(ScoringMode mode) {
  if (mode.code >= SCORING_MODES.size()) throw std::logic_error("unknown scoring mode code");
  return SCORING_MODES[mode.code];
}

std::string_view scoring_mode_name(ScoringMode mode) { return scoring_mode_row(mode).name; }

std::expected<ScoringMode, std::string> parse_scoring_mode(std::string_view text) {
  std::string lowered = unicode_lowercase(text);
  std::string names;
  for (std::size_t i = 0; i < SCORING_MODES.size(); ++i) {
    if (lowered == SCORING_MODES[i].name) return ScoringMode{static_cast<std::uint8_t>(i)};
    // The names passed over gather here for the error text, which ends "ppr|ego|bm25|rrf|pit".
    if (i > 0) names += '|';
    names += SCORING_MODES[i].name;
  }
  return std::unexpected("unknown scoring_mode '" + lowered + "': expected one of " + names);
}

ScoringParams op_params_for_mode(ScoringMode mode) {
  return scoring_params_from_env(mode, scoring_mode_row(mode).fixed);
}

std::unique_ptr<Scorer> make_scorer(ScoringMode mode, const ScoringParams& params) {
  return scoring_mode_row(mode).make(params);
}

}  // namespace vornask
