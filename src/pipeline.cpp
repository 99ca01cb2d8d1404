#include "pipeline.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace vornask {

Result<std::uint8_t> scoring_mode_from_text(const std::string& text) {
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::uint8_t i = 0; i < std::size(kScoringModeNames); ++i) {
    if (lower == kScoringModeNames[i]) return i;
  }
  return fail("unknown scoring_mode '" + text + "': expected one of ppr|ego|bm25|rrf|pit");
}

std::string display_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<void> check_tau(std::optional<double> tau) {
  if (tau && !(std::isfinite(*tau) && *tau >= 0.0)) {
    return fail("tau must be a finite value >= 0, got " + display_f64(*tau));
  }
  return {};
}

namespace {
Error not_yet() { return Error::engine("the analysis pipeline is not available in this build yet"); }
}  // namespace

Result<nlohmann::ordered_json> build_diff_context(const ContextRequest& request) {
  if (!request.full) {
    if (auto t = check_tau(request.tau); !t) return std::unexpected(t.error());
  }
  return std::unexpected(not_yet());
}

Result<std::shared_ptr<const PreparedRun>> compute_scored_state(const std::string&, const std::string&, double,
                                                                std::uint8_t, std::uint64_t) {
  return std::unexpected(not_yet());
}

Result<nlohmann::ordered_json> select_with_params(const PreparedRun&, std::optional<std::uint32_t>,
                                                  std::optional<double> tau, bool) {
  if (auto t = check_tau(tau); !t) return std::unexpected(t.error());
  return std::unexpected(not_yet());
}

Result<RawDiff> raw_diff_text(const std::string&, const std::string&, std::uint64_t, const std::vector<std::string>&) {
  return std::unexpected(not_yet());
}

Result<std::string> resolve_diff_range_text(const std::string&, const std::string&) {
  return std::unexpected(not_yet());
}

std::vector<std::string> withheld_paths_of(const std::string&, const std::vector<std::string>&) { return {}; }

std::optional<std::string> language_for_file_name(const std::string&) { return std::nullopt; }

std::vector<std::string> changed_symbols_since_head(const std::string&) { return {}; }

}  // namespace vornask
