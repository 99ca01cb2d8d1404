/*
 * Writes the hook's answers, from the texts for the agent to the JSON that carries them. The JSON
 * is laid out in one function, which the other answer builders reach directly or through
 * `hook_answer_json`. Until then an answer can stay a `HookAnswer`, so several can be joined and
 * still give one object. Some functions also set `log.outcome` while they build the text, so
 * calling them changes the log record even if the text is then dropped.
 */
#include "hook/answers.hpp"

#include "base/text.hpp"

namespace vornask {

namespace {

constexpr std::string_view GATE_PREFIX = "vornask impact gate: this change was not reviewed yet. ";
constexpr std::string_view GATE_SUFFIX = "\nRun the same command again to proceed.";
constexpr std::string_view GATE_REVIEW_POINTER = "Its review is the context given with this answer";
constexpr std::string_view STRICT_GATE_TEXT =
    "vornask's strict gate reviews the index a commit records, so it does not run a commit that stages for "
    "itself. Run the staging (`git add`, `git rm`, ...) as its own command, then `git commit` without paths, "
    "`-a`, `-i` or `--pathspec-from-file`.";

// A null pointer leaves its field out, while an empty string is still written as an empty field. A
// reason always brings the "deny" decision with it, so pass one only to refuse the tool call.
std::string answer_object(std::string_view event, const std::string_view* context, const std::string_view* reason) {
  std::string out = R"({"hookSpecificOutput":{"hookEventName":)";
  append_json_string(out, event);
  if (context) {
    out += R"(,"additionalContext":)";
    append_json_string(out, *context);
  }
  if (reason) {
    out += R"(,"permissionDecision":"deny","permissionDecisionReason":)";
    append_json_string(out, *reason);
  }
  out += "}}";
  return out;
}

std::string_view event_name(bool post_tool_use) { return post_tool_use ? "PostToolUse" : "PreToolUse"; }

std::string backticked(std::string_view symbol) {
  std::string out = "`";
  out += symbol;
  out += '`';
  return out;
}

}  // namespace

// `deny` has no effect when `post_tool_use` is set: the text then goes out as plain context.
std::string hook_answer_json(bool post_tool_use, const HookAnswer& answer) {
  const std::string_view text = answer.text;
  if (answer.deny && !post_tool_use) {
    // The review is long and already in the context: the reason only
    // names it, so the answer carries it once.
    std::vector<std::string_view> names;
    // Headlines can be blank, since `gate_answer` passes on the summary as it is. The names are
    // views into `answer`, not copies.
    for (const std::string& h : answer.headlines)
      if (std::string_view t = trim_unicode_white_space(h); !t.empty()) names.push_back(t);
    // Without a newline `find` gives npos and `substr` takes the whole text. If the first line is
    // blank too, the reason names nothing and ends after the pointer.
    if (names.empty())
      if (std::string_view first = trim_unicode_white_space(text.substr(0, text.find('\n'))); !first.empty())
        names.push_back(first);
    std::string reason(GATE_PREFIX);
    reason += GATE_REVIEW_POINTER;
    // Headlines "A" and "B." give "...given with this answer: A; B.", and the check below then
    // adds no second full stop.
    for (std::size_t i = 0; i < names.size(); ++i) {
      reason += i == 0 ? ": " : "; ";
      reason += names[i];
    }
    if (!reason.ends_with('.')) reason += '.';
    reason += GATE_SUFFIX;
    std::string_view r = reason;
    return answer_object(event_name(post_tool_use), &text, &r);
  }
  return answer_object(event_name(post_tool_use), &text, nullptr);
}

std::string hook_answer_json(bool post_tool_use, std::string_view text, bool deny) {
  return hook_answer_json(post_tool_use, HookAnswer{std::string(text), deny, {}});
}

// An empty text adds no blank line, but its `deny` and headlines still count: "A", "" and "B" join
// to "A", a blank line, "B". No answers at all give an empty text that denies nothing.
HookAnswer join_answers(const std::vector<HookAnswer>& answers) {
  HookAnswer out;
  for (const HookAnswer& a : answers) {
    if (!out.text.empty() && !a.text.empty()) out.text += "\n\n";
    out.text += a.text;
    out.deny = out.deny || a.deny;
    out.headlines.insert(out.headlines.end(), a.headlines.begin(), a.headlines.end());
  }
  return out;
}

// The summary is kept as a headline even without a denial, so if a joined answer denies, its
// reason names this review as well.
HookAnswer gate_answer(bool gate, bool post_tool_use, HookLogRecord& log, const GateReview& review) {
  // After the tool ran nothing can be denied, so nothing is recorded so.
  const bool deny = gate && !review.partial && !post_tool_use;
  // Otherwise the outcome keeps whatever value the caller gave it.
  if (deny) log.outcome = "denied";
  return HookAnswer{review.text, deny, {review.summary}};
}

std::string answer_with_gate(bool gate, bool post_tool_use, HookLogRecord& log, const GateReview& review) {
  return hook_answer_json(post_tool_use, gate_answer(gate, post_tool_use, log, review));
}

std::string strict_gate_answer() { return answer_object("PreToolUse", nullptr, &STRICT_GATE_TEXT); }

std::string unanalysed_command_answer(bool post_tool_use, std::string_view label, HookLogRecord& log) {
  log.outcome = label;
  std::string_view reason;
  // Any label not matched here gets the subshell wording, so a new label needs its own branch.
  if (label == "unresolved-dir")
    reason = "it changes into a directory the hook cannot resolve";
  else if (label == "unresolved-repo")
    reason = "it points git at a repository, work tree or index of its own (GIT_DIR, --git-dir, --work-tree, ...), "
             "which the hook does not follow";
  else if (label == "error:record")
    reason = "its repository path is not valid UTF-8";
  else
    reason = "its git runs inside a subshell, eval or command substitution";
  std::string text = "vornask did not analyse this command: ";
  text += reason;
  text += ". Run `vornask <repo> --diff --mode impact` in that repository before going on.";
  return hook_answer_json(post_tool_use, text, false);
}

std::string nothing_reached_text(HookLogRecord& log) {
  log.outcome = "empty";
  std::string text = "vornask: ";
  text += log.subject ? *log.subject : std::string("this change");
  text += " reaches nothing outside the diff.";
  return text;
}

std::string nothing_reached_answer(bool post_tool_use, HookLogRecord& log) {
  return hook_answer_json(post_tool_use, nothing_reached_text(log), false);
}

std::string reminder_text(bool post_tool_use, std::string_view summary, bool this_session) {
  std::string_view trimmed = trim_unicode_white_space(summary);
  std::string text = "vornask: this command ";
  text += post_tool_use ? "recorded" : "records";
  text += " a change whose impact was ";
  // With a blank summary `this_session` makes no difference to the text.
  if (trimmed.empty()) {
    text += "reviewed earlier";
  } else {
    text += this_session ? "shown earlier in this session: " : "shown earlier: ";
    text += trimmed;
  }
  text += ". Those callers still apply; confirm they were checked before going on.";
  return text;
}

// The order of the checks matters: a report found for the symbol wins even when the review is
// partial.
std::string search_symbol_text(const std::string& symbol, const SearchReview& review) {
  if (auto it = review.answers.find(symbol); it != review.answers.end()) {
    return "You searched for " + backticked(symbol) +
           ", which the pending change edits; vornask already analysed what references it:\n" + it->second;
  }
  if (review.layout_only_names.contains(symbol)) {
    return "vornask: " + backticked(symbol) +
           " is edited by the pending change only in comments, formatting or position, which no caller sees, so "
           "its callers were not traced; `vornask . --symbol " +
           symbol + "` lists them.";
  }
  // This must come before the last return, because a partial review cannot support the statement
  // that no caller was found.
  if (review.partial) return {};
  return "vornask: " + backticked(symbol) +
         " is edited by the pending change, and no resolved static caller outside the diff was found in the "
         "analysed scope.";
}

}  // namespace vornask
