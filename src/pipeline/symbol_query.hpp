// Symbol queries ("path::Owner.name"): parsing, and the definitions a query
// names as the seeds of a run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "pipeline/changes.hpp"
#include "run/resource.hpp"

namespace vornask {

struct SymbolQuery {
  std::optional<std::string> path;
  std::vector<std::string> segments;
  std::string qualified;
  std::string name;
  std::optional<std::string> owner;
};
// Malformed queries fail with a SymbolQueryError whose `malformed` is set.
Result<SymbolQuery> parse_symbol_query(const std::string& query);


// Seeds of a symbol query: its definitions as synthetic added hunks.
Result<ChangeSet> resolve_symbol_seeds(const std::filesystem::path& root, const std::vector<std::string>& filters,
                                       const std::string& query, RunClock::time_point start,
                                       const GovernorHandle& governor);

}  // namespace vornask
