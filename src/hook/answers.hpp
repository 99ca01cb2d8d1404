// The one JSON object the hook hands back to the agent's host, and every
// fixed text it puts there. Which answer is given when is the core's choice;
// the long review texts come from the workers and pass through unchanged.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hook/event.hpp"
#include "hook/records.hpp"

namespace vornask {

// What the review worker composed for a trigger.
struct GateReview {
  std::string text;
  std::string summary;  // the report's headline, kept as the review marker
  bool partial = false;
};

// What the search worker found for the whole pending change.
struct SearchReview {
  std::map<std::string, std::string> answers;  // symbol name -> fitted report
  std::set<std::string> layout_only_names;
  bool partial = false;
};

// `event` picks "PostToolUse"; a denial is only ever written before
// the tool runs.
std::string hook_answer_json(HookEvent event, std::string_view text, bool deny);
std::string answer_with_gate(bool gate, HookEvent event, HookLogRecord& log, const GateReview& review);
std::string strict_gate_answer();
// `label` is one of the fixed label texts (the record keeps a view of it).
std::string unanalysed_command_answer(HookEvent event, std::string_view label, HookLogRecord& log);
std::string nothing_reached_answer(HookEvent event, HookLogRecord& log);
// "recorded" after the command ran, "records" before.
std::string reminder_text(HookEvent event, std::string_view summary);
// The paragraph for one searched symbol; empty when a partial review has
// nothing to say about it.
std::string search_symbol_text(const std::string& symbol, const SearchReview& review);

}  // namespace vornask
