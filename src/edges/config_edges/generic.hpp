// Configuration files linked to the code that names their keys: a change to
// a setting draws in the code that reads it, and the other way round.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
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
std::optional<LiteralMatcher::Scratch> term_scratch_or_record(std::expected<LiteralMatcher::Scratch, Error> made);

}  // namespace generic

class ConfigToCodeEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::optional<std::string_view> category() const override { return "config_generic"; }
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::CONFIG_CODE}; }
  std::string_view type_name() const override { return "ConfigToCodeEdgeBuilder"; }
};

}  // namespace vornask
