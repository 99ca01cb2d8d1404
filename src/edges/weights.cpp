/*
 * Expands one builder table into two constant row arrays, one for edge kinds and one for
 * languages, and answers weight lookups from hash maps built out of them. Each map is a
 * function-local static, filled on the first call and never changed afterwards, so the references
 * and pointers handed out stay valid. Callers needing table order read the row spans instead, as
 * the maps have no fixed order.
 */
#include "edges/weights.hpp"

#include <iterator>
#include <stdexcept>
#include <string>

#include "edges/kinds.hpp"

namespace vornask {
namespace {

using Row = std::pair<std::string_view, EdgeKindWeights>;

// Both macros expand to the same row, so kinds marked unused can still be looked up.
constexpr Row kEdgeRows[] = {
#define TABLE_KIND(constant, kind, forward, reverse_factor) {kind, {forward, reverse_factor}},
#define UNUSED_TABLE_KIND(constant, kind, forward, reverse_factor) {kind, {forward, reverse_factor}},
#include "edges/builders.def"
};

using LangRow = std::pair<std::string_view, LanguageWeights>;

constexpr LangRow kLanguageRows[] = {
#define LANGUAGE(name, relation_1, relation_2, relation_3, lexical_floor, lexical_ceiling) \
  {#name, {relation_1, relation_2, relation_3, lexical_floor, lexical_ceiling}},
#include "edges/builders.def"
};

// Keys are views of static text, so the map owns no strings. For a repeated name emplace keeps the
// first row, though the row span would still list both.
template <class Map, class Rows>
Map map_from_rows(const Rows& rows) {
  Map map;
  map.reserve(std::size(rows));
  for (const auto& [name, value] : rows) map.emplace(name, value);
  return map;
}

}  // namespace

const EdgeKindWeightMap& EDGE_KIND_WEIGHTS() {
  static const EdgeKindWeightMap map = map_from_rows<EdgeKindWeightMap>(kEdgeRows);
  return map;
}

std::span<const std::pair<std::string_view, EdgeKindWeights>> edge_kind_weight_rows() { return kEdgeRows; }

const EdgeKindWeights& edge_kind_weights(std::string_view kind) {
  const auto& map = EDGE_KIND_WEIGHTS();
  auto it = map.find(kind);
  if (it == map.end()) throw std::out_of_range("no entry found for key");
  return it->second;
}

const EdgeKindWeights& containment_weights() {
  static const EdgeKindWeights& w = edge_kind_weights(edge_kind::CONTAINMENT);
  return w;
}

const LanguageWeightMap& LANGUAGE_WEIGHTS() {
  static const LanguageWeightMap map = map_from_rows<LanguageWeightMap>(kLanguageRows);
  return map;
}

std::span<const std::pair<std::string_view, LanguageWeights>> language_weight_rows() { return kLanguageRows; }

const LanguageWeights* language_weights(std::string_view language) {
  const auto& map = LANGUAGE_WEIGHTS();
  auto it = map.find(language);
  return it == map.end() ? nullptr : &it->second;
}

const LanguageWeights& required_language_weights(std::string_view language, std::string_view fault_message) {
  const LanguageWeights* found = language_weights(language);
  if (!found) throw std::out_of_range(std::string(fault_message));
  return *found;
}

const LanguageWeights& lexical_language_weights(std::optional<std::string_view> language) {
  if (!language) return DEFAULT_LANGUAGE_WEIGHTS;
  std::string_view name = *language;
  // Aliasing happens only here: language_weights("bash") looks for a row of that exact name.
  if (name == "bash" || name == "zsh" || name == "fish" || name == "powershell") name = "shell";
  const LanguageWeights* found = language_weights(name);
  return found ? *found : DEFAULT_LANGUAGE_WEIGHTS;
}

std::optional<double> lexical_similarity_weight(const LanguageWeights& a, const LanguageWeights& b,
                                                double similarity, double threshold) {
  if (similarity < threshold) return std::nullopt;
  double floor = std::max(a.lexical_floor, b.lexical_floor);
  double ceiling = std::max(a.lexical_ceiling, b.lexical_ceiling);
  // Returning here avoids dividing by zero at a threshold of 1.
  if (threshold >= 1.0) return ceiling;
  // Linear from floor at the threshold to ceiling at similarity 1: with range 0.08 to 0.15 and
  // threshold 0.5, similarity 0.75 gives 0.115.
  return floor + (ceiling - floor) * (similarity - threshold) / (1.0 - threshold);
}

}  // namespace vornask
