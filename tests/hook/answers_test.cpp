#include "hook/answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornask {
namespace {

TEST(HookAnswers, DenialIsWrittenOnlyBeforeTheTool) {
  EXPECT_EQ(hook_answer_json(true, "t\"x", true),
            R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"t\"x"}})");
  EXPECT_EQ(hook_answer_json(false, "", false),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":""}})");
  // The reason names the review by its first line; the context carries it.
  EXPECT_EQ(hook_answer_json(false, "R\nlong review", true),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"R\nlong review",)"
            R"("permissionDecision":"deny","permissionDecisionReason":"vornask impact gate: this change was not )"
            R"(reviewed yet. Its review is the context given with this answer: R.\n)"
            R"(Run the same command again to proceed."}})");
}

TEST(HookAnswers, GateDeniesAndRecordsItOnlyBeforeTheTool) {
  HookLogRecord log;
  GateReview partial{"text", "sum", true};
  EXPECT_EQ(answer_with_gate(true, false, log, partial).find("permissionDecision"), std::string::npos);
  EXPECT_FALSE(log.outcome);
  GateReview complete{"scope\nbody", "3 callers.", false};
  EXPECT_EQ(answer_with_gate(true, true, log, complete).find("permissionDecision"), std::string::npos);
  EXPECT_FALSE(log.outcome);
  const std::string denied = answer_with_gate(true, false, log, complete);
  EXPECT_EQ(log.outcome, "denied");
  EXPECT_NE(denied.find(R"("permissionDecisionReason":"vornask impact gate: this change was not reviewed yet. Its )"
                        R"(review is the context given with this answer: 3 callers.\nRun the same)"),
            std::string::npos)
      << denied;
}

// The answers of two repositories: both texts, denied when one is, and the
// denial names both reviews.
TEST(HookAnswers, JoinedAnswersDenyWhileAnyDoes) {
  HookAnswer joined = join_answers({HookAnswer{"A text", false, {"A sum"}}, HookAnswer{"", false, {}},
                                    HookAnswer{"B text", true, {"B sum"}}});
  EXPECT_EQ(joined.text, "A text\n\nB text");
  EXPECT_TRUE(joined.deny);
  EXPECT_NE(hook_answer_json(false, joined).find(R"(this answer: A sum; B sum.\nRun)"), std::string::npos);
  EXPECT_FALSE(join_answers({HookAnswer{"A", false, {}}}).deny);
}

TEST(HookAnswers, FixedTexts) {
  HookLogRecord log;
  EXPECT_NE(nothing_reached_answer(false, log).find(R"("vornask: this change reaches nothing outside the diff.")"),
            std::string::npos);
  EXPECT_EQ(log.outcome, "empty");
  log.subject = "a..b";
  EXPECT_NE(nothing_reached_answer(true, log).find(R"("vornask: a..b reaches nothing outside the diff.")"),
            std::string::npos);
  EXPECT_EQ(reminder_text(false, " \t\n"),
            "vornask: this command records a change whose impact was reviewed earlier. Those callers still apply; "
            "confirm they were checked before going on.");
  EXPECT_EQ(reminder_text(true, "  W \n"),
            "vornask: this command recorded a change whose impact was shown earlier in this session: W. Those "
            "callers still apply; confirm they were checked before going on.");
  // Shown elsewhere (a manual run, an event without session): not said where.
  EXPECT_EQ(reminder_text(false, "W", false),
            "vornask: this command records a change whose impact was shown earlier: W. Those callers still apply; "
            "confirm they were checked before going on.");
  EXPECT_NE(unanalysed_command_answer(false, "error:record", log).find("its repository path is not valid UTF-8"),
            std::string::npos);
  EXPECT_EQ(log.outcome, "error:record");
}

TEST(HookAnswers, SearchParagraphs) {
  SearchReview review;
  review.answers["load"] = "REPORT";
  review.layout_only_names.insert("tidy");
  EXPECT_EQ(search_symbol_text("load", review),
            "You searched for `load`, which the pending change edits; vornask already analysed what references "
            "it:\nREPORT");
  EXPECT_EQ(search_symbol_text("tidy", review),
            "vornask: `tidy` is edited by the pending change only in comments, formatting or position, which no "
            "caller sees, so its callers were not traced; `vornask . --symbol tidy` lists them.");
  EXPECT_EQ(search_symbol_text("save", review),
            "vornask: `save` is edited by the pending change, and no resolved static caller outside the diff was "
            "found in the analysed scope.");
  review.partial = true;
  EXPECT_EQ(search_symbol_text("save", review), "");
  EXPECT_EQ(search_symbol_text("load", review).substr(0, 17), "You searched for ");
}

}  // namespace
}  // namespace vornask
