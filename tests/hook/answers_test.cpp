#include "hook/answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornask {
namespace {

TEST(HookAnswers, DenialIsWrittenOnlyBeforeTheTool) {
  EXPECT_EQ(hook_answer_json(HookEvent::PostToolUse, "t\"x", true),
            R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"t\"x"}})");
  EXPECT_EQ(hook_answer_json(HookEvent::PreToolUse, "", false),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":""}})");
  EXPECT_EQ(hook_answer_json(HookEvent::PreToolUse, "R\n", true),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"R\n","permissionDecision":)"
            R"("deny","permissionDecisionReason":"vornask impact gate: this change was not reviewed yet. R\n\n)"
            R"(Run the same command again to proceed."}})");
}

TEST(HookAnswers, GateRecordsDeniedForACompleteReviewAfterTheToolToo) {
  HookLogRecord log;
  GateReview partial{"text", "sum", true};
  EXPECT_EQ(answer_with_gate(true, HookEvent::PreToolUse, log, partial).find("permissionDecision"), std::string::npos);
  EXPECT_FALSE(log.outcome);
  GateReview complete{"text", "sum", false};
  EXPECT_EQ(answer_with_gate(true, HookEvent::PostToolUse, log, complete).find("permissionDecision"), std::string::npos);
  EXPECT_EQ(log.outcome, "denied");
}

TEST(HookAnswers, FixedTexts) {
  HookLogRecord log;
  EXPECT_NE(nothing_reached_answer(HookEvent::PreToolUse, log).find(R"("vornask: this change reaches nothing outside the diff.")"),
            std::string::npos);
  EXPECT_EQ(log.outcome, "empty");
  log.subject = "a..b";
  EXPECT_NE(nothing_reached_answer(HookEvent::PostToolUse, log).find(R"("vornask: a..b reaches nothing outside the diff.")"),
            std::string::npos);
  EXPECT_EQ(reminder_text(HookEvent::PreToolUse, " \t\n"),
            "vornask: this command records a change whose impact was reviewed earlier. Those callers still apply; "
            "confirm they were checked before going on.");
  EXPECT_EQ(reminder_text(HookEvent::PostToolUse, "  W \n"),
            "vornask: this command recorded a change whose impact was shown earlier in this session: W. Those "
            "callers still apply; confirm they were checked before going on.");
  EXPECT_NE(unanalysed_command_answer(HookEvent::PreToolUse, "error:record", log).find("its repository path is not valid UTF-8"),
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
