// A search for a symbol the pending change edits is the moment to tell the
// agent what references it. The pattern of a grep-like search gives the
// symbol names; the pending change's impact answers for each of them once a
// session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hook/command_walk.hpp"
#include "hook/records.hpp"

namespace vornask {

inline constexpr std::size_t MAX_SEARCH_SYMBOLS = 8;

struct SearchPattern {
  std::string pattern;
  std::optional<std::string> dir_hint;
  // "|" separates the alternatives (the Grep tool, rg, grep -E, ...);
  // otherwise basic grep's "\|" does.
  bool extended = false;
};

// The pattern and directory hint of a "grep" or "git grep" command; none
// when its words hold no pattern.
std::optional<SearchPattern> grep_search_pattern(const ShellCommand& command);
// The words of one cleaned alternative that could name a symbol.
std::vector<std::string> filter_code_keywords(std::string_view cleaned);
// Up to eight symbol names, in pattern order, without repeats; `extended`
// as in SearchPattern.
std::vector<std::string> search_symbols(std::string_view pattern, bool extended = false);

HookReply search_trigger(const nlohmann::json& input, const SearchPattern& search, bool post_tool_use,
                         std::chrono::steady_clock::time_point start, HookLogRecord& log);

}  // namespace vornask
