// Needs of changed code: the names a reader of a change will want to see
// besides the changed lines (called and imported definitions, types, asserted
// values, tests, users of what changed, background vocabulary), each with a
// kind and a weight. Purely textual, extracted once per run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "lang/words.hpp"

namespace vornask {

// A need's kind, as the documents show it and the selection tells needs apart.
inline constexpr std::string_view kNeedImpact = "impact";
inline constexpr std::string_view kNeedDefinition = "definition";
inline constexpr std::string_view kNeedSignature = "signature";
inline constexpr std::string_view kNeedInvariant = "invariant";
inline constexpr std::string_view kNeedTest = "test";
inline constexpr std::string_view kNeedBackground = "background";

struct Need {
  std::string kind;  // one of the kNeed* kinds above
  std::string name;
  std::optional<SharedStr> path;  // only on "impact" needs
  double weight = 0.0;
  bool operator==(const Need&) const = default;
};

using Needs = std::vector<Need>;

// Built-ins, standard hooks and test-framework functions.
const WordSet& needs_words();

// The uncapped needs of a change.
// `root` makes the test-path rule judge repository-relative paths: a clone
// under a directory named "tests" must not turn every name into a test need.
Needs extract_needs(const std::vector<Fragment>& fragments, const FragmentIdSet& core_ids, std::string_view diff_text,
                    const std::string& root = {});

// When the list holds more than `max_needs`, sorts it stably by weight
// descending, kind, then name (bytes) and keeps the first `max_needs`;
// answers whether it cut (the caller records "need_limit").
bool cap_needs(Needs& needs, std::uint64_t max_needs);

// "a as b, C" -> {a, c}: split at ",", trim, drop " as ..." and lower-case.
StringSet parse_import_names(std::string_view text);

// The text after the marker of every added or removed line of a unified diff.
// File headers ("--- ", "+++ ") count as headers only outside a hunk; inside a
// hunk an added "++i;" or a removed "-- comment" is a changed line.
std::vector<std::string> diff_changed_lines(std::string_view diff_text);

// Identifiers (>= 3 bytes, lower-cased) of the changed lines that are in
// neither stop list.
StringSet changed_line_identifiers(const std::vector<std::string>& changed_lines);

}  // namespace vornask
