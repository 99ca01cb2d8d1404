// The one JSON object the hook hands back to the agent's host, and every
// fixed text it puts there. Which answer is given when is the core's choice;
// the long review texts come from the workers and pass through unchanged.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// An answer before it is written: the text for the agent, whether the tool
// call is denied, and the headline of each review a denial names. The
// answers of the repositories one command line lands in join into one.
struct HookAnswer {
  std::string text;
  bool deny = false;
  std::vector<std::string> headlines;
};

// `post_tool_use` picks "PostToolUse"; a denial is only ever written before
// the tool runs. Its reason names the review, which the context carries:
// by the headlines, else by the first line of the text.
std::string hook_answer_json(bool post_tool_use, const HookAnswer& answer);
std::string hook_answer_json(bool post_tool_use, std::string_view text, bool deny);
// The texts one after the other, a blank line apart, with every headline;
// denied when any of them is.
HookAnswer join_answers(const std::vector<HookAnswer>& answers);
// Denies with the gate on, before the tool runs, for a complete review, and
// then records the outcome "denied".
HookAnswer gate_answer(bool gate, bool post_tool_use, HookLogRecord& log, const GateReview& review);
std::string answer_with_gate(bool gate, bool post_tool_use, HookLogRecord& log, const GateReview& review);
std::string strict_gate_answer();
// `label` is one of the fixed label texts (the record keeps a view of it).
std::string unanalysed_command_answer(bool post_tool_use, std::string_view label, HookLogRecord& log);
std::string nothing_reached_text(HookLogRecord& log);
std::string nothing_reached_answer(bool post_tool_use, HookLogRecord& log);
// "recorded" after the command ran, "records" before. `this_session`: the
// review was shown in the asking session; else it was shown elsewhere (a
// manual run, an event that named no session), and the text does not say
// where.
std::string reminder_text(bool post_tool_use, std::string_view summary, bool this_session = true);
// The paragraph for one searched symbol; empty when a partial review has
// nothing to say about it.
std::string search_symbol_text(const std::string& symbol, const SearchReview& review);

}  // namespace vornask
