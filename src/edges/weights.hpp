// Edge weights: per edge kind (forward weight and reverse factor) and per
// language (relation weights and the lexical-similarity range).
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>


namespace vornask {

struct EdgeKindWeights {
  double forward = 0.0;
  double reverse_factor = 0.0;
  double reverse() const { return forward * reverse_factor; }
};

using EdgeKindWeightMap = std::unordered_map<std::string_view, EdgeKindWeights>;

// The whole table, built on first use.
const EdgeKindWeightMap& EDGE_KIND_WEIGHTS();
// Every row, in the builder table's order.
std::span<const std::pair<std::string_view, EdgeKindWeights>> edge_kind_weight_rows();

// The weights of a kind. An unknown kind is a programming error:
// std::out_of_range("no entry found for key").
const EdgeKindWeights& edge_kind_weights(std::string_view kind);

// The containment kind's weights, which scoring reads beside the builders.
const EdgeKindWeights& containment_weights();

struct LanguageWeights {
  double relation_weight_1 = 0.0;
  double relation_weight_2 = 0.0;
  double relation_weight_3 = 0.0;
  double lexical_floor = 0.0;
  double lexical_ceiling = 0.0;
  bool operator==(const LanguageWeights&) const = default;
};

inline constexpr LanguageWeights DEFAULT_LANGUAGE_WEIGHTS{0.55, 0.6, 0.5, 0.08, 0.15};

using LanguageWeightMap = std::unordered_map<std::string_view, LanguageWeights>;

const LanguageWeightMap& LANGUAGE_WEIGHTS();
std::span<const std::pair<std::string_view, LanguageWeights>> language_weight_rows();

// The profile of a language, or null when it has none.
const LanguageWeights* language_weights(std::string_view language);
// The profile of a language a builder cannot work without; its absence is a
// programming fault: std::out_of_range(`fault_message`).
const LanguageWeights& required_language_weights(std::string_view language, std::string_view fault_message);

// The profile the lexical-similarity builder uses for a file's language (from
// its extension): bash, zsh, fish and powershell share "shell"; no language
// or no profile gives DEFAULT_LANGUAGE_WEIGHTS.
const LanguageWeights& lexical_language_weights(std::optional<std::string_view> language);

// Weight of a lexical-similarity edge between files with profiles a and b;
// none below the threshold.
std::optional<double> lexical_similarity_weight(const LanguageWeights& a, const LanguageWeights& b,
                                                double similarity, double threshold);

}  // namespace vornask
