// Configuration files linked to the code that names their keys: a change to
// a setting draws in the code that reads it, and the other way round.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"
#include "edges/literal_matcher.hpp"

namespace vornask {

namespace generic {

// Lower-cased term -> whether it is the whole key of some entry (true) or
// only a part or the compacted form of longer keys (false).
using ConfigKeyTable = StringMap<bool>;

// The keys of a configuration text; `extension` as lowercase_extension gives
// it chooses the syntax. An unknown extension gives an empty table.
ConfigKeyTable config_keys(std::string_view extension, std::string_view content);

bool is_config_path(std::string_view path);
bool is_code_path(std::string_view path);

// The matcher over `terms`, or nothing when it cannot be built; then the
// calling thread's governor (if any) records that edges were lost.
std::optional<LiteralMatcher> term_matcher_or_record(std::span<const std::string> terms);
// The scan space `made` holds, or nothing when it could not be allocated;
// then, as above, the calling thread's governor records the loss.
std::optional<LiteralMatcher::Scratch> term_scratch_or_record(Result<LiteralMatcher::Scratch> made);

}  // namespace generic

}  // namespace vornask
