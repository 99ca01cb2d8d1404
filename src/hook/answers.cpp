#include "hook/answers.hpp"

#include "base/text.hpp"

namespace vornask {

namespace {

constexpr std::string_view GATE_PREFIX = "vornask impact gate: this change was not reviewed yet. ";
constexpr std::string_view GATE_SUFFIX = "\nRun the same command again to proceed.";
constexpr std::string_view STRICT_GATE_TEXT =
    "vornask's strict gate reviews the index a commit records, so it does not run a commit that stages for "
    "itself. Run the staging (`git add`, `git rm`, ...) as its own command, then `git commit` without paths, "
    "`-a`, `-i` or `--pathspec-from-file`.";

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

std::string backticked(std::string_view symbol) {
  std::string out = "`";
  out += symbol;
  out += '`';
  return out;
}

}  // namespace

std::string hook_answer_json(HookEvent event, std::string_view text, bool deny) {
  if (deny && !tool_has_run(event)) {
    std::string reason;
    reason.reserve(GATE_PREFIX.size() + text.size() + GATE_SUFFIX.size());
    reason += GATE_PREFIX;
    reason += text;
    reason += GATE_SUFFIX;
    std::string_view r = reason;
    return answer_object(hook_event_name(event), &text, &r);
  }
  return answer_object(hook_event_name(event), &text, nullptr);
}

std::string answer_with_gate(bool gate, HookEvent event, HookLogRecord& log, const GateReview& review) {
  const bool deny = gate && !review.partial;
  if (deny) log.outcome = "denied";
  return hook_answer_json(event, review.text, deny);
}

std::string strict_gate_answer() { return answer_object("PreToolUse", nullptr, &STRICT_GATE_TEXT); }

std::string unanalysed_command_answer(HookEvent event, std::string_view label, HookLogRecord& log) {
  log.outcome = label;
  std::string_view reason;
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
  return hook_answer_json(event, text, false);
}

std::string nothing_reached_answer(HookEvent event, HookLogRecord& log) {
  log.outcome = "empty";
  std::string text = "vornask: ";
  text += log.subject ? *log.subject : std::string("this change");
  text += " reaches nothing outside the diff.";
  return hook_answer_json(event, text, false);
}

std::string reminder_text(HookEvent event, std::string_view summary) {
  std::string_view trimmed = trim_unicode_white_space(summary);
  std::string text = "vornask: this command ";
  text += tool_has_run(event) ? "recorded" : "records";
  text += " a change whose impact was ";
  if (trimmed.empty()) {
    text += "reviewed earlier";
  } else {
    text += "shown earlier in this session: ";
    text += trimmed;
  }
  text += ". Those callers still apply; confirm they were checked before going on.";
  return text;
}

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
  if (review.partial) return {};
  return "vornask: " + backticked(symbol) +
         " is edited by the pending change, and no resolved static caller outside the diff was found in the "
         "analysed scope.";
}

}  // namespace vornask
