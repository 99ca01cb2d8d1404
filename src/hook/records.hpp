// The records that pass between the steps of one hook call: the log record
// every step fills, the reply the core gives the entry, and the result of a
// trigger analysis with the trigger a review works on. Data only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "hook/invocation.hpp"
#include "hook/state_files.hpp"

namespace vornask {

// One call's log line. `trigger` and `outcome` only ever hold fixed texts.
struct HookLogRecord {
  std::optional<std::string> session_id;
  std::optional<std::string> detail;   // the repository root
  std::optional<std::string> subject;  // the range analysed
  std::optional<std::string_view> trigger;
  std::optional<std::string_view> outcome;
};

struct SilentReply {
  std::string_view outcome;
};
struct AnswerReply {
  std::string json;
};
using HookReply = std::variant<SilentReply, AnswerReply>;

// Why nothing is analysed.
enum class SkipLabel : std::uint8_t {
  NoTrigger,
  UnsupportedSyntax,
  UnresolvedDir,
  // The repository is chosen by GIT_DIR, --git-dir or the like, which the
  // hook does not follow: it would review another one.
  UnresolvedRepo,
  NotGit,
  NoRange,
  UnresolvedRef,
  Clean,
  NotThisSession,
  NoRecord,
  NothingLanded,
  // Every before snapshot that could have landed was for another
  // repository or names a head that is not a commit.
  IgnoredRecord,
  Timeout,  // the call's budget ran out before git was asked everything
};
// "no-trigger", "unsupported-syntax", ... as the log writes them.
std::string_view skip_label_text(SkipLabel label);

// What a review works on; its three marker names belong to one change and
// one session and differ only in their prefixes.
struct HookTrigger {
  std::filesystem::path root;
  std::string range;
  std::string id_marker;
  std::string rec_marker;
  std::string try_marker;
  std::optional<HookMarker> prior_review;
  // The prior review is not the asking session's own: a manual run's, or
  // one of an event that named no session.
  bool prior_review_elsewhere = false;
  InvocationKind invocation;
};

using TriggerAnalysis = std::variant<HookTrigger, SkipLabel>;

}  // namespace vornask
