/*
 * Turns the reason a hook call analysed nothing into the fixed text that its log line carries.
 */
#include "hook/records.hpp"

namespace vornask {

// The views point at string literals, so they stay valid after the call and can be stored in the
// log record's string_view fields.
std::string_view skip_label_text(SkipLabel label) {
  switch (label) {
    case SkipLabel::NoTrigger: return "no-trigger";
    case SkipLabel::UnsupportedSyntax: return "unsupported-syntax";
    case SkipLabel::UnresolvedDir: return "unresolved-dir";
    case SkipLabel::UnresolvedRepo: return "unresolved-repo";
    case SkipLabel::NotGit: return "not-git";
    case SkipLabel::NoRange: return "no-range";
    case SkipLabel::UnresolvedRef: return "unresolved-ref";
    case SkipLabel::Clean: return "clean";
    case SkipLabel::NotThisSession: return "not-this-session";
    case SkipLabel::NoRecord: return "no-record";
    case SkipLabel::NothingLanded: return "nothing-landed";
    case SkipLabel::IgnoredRecord: return "ignored-record";
    case SkipLabel::Timeout: return "timeout";
  }
  // Reached only by a value outside the enumerators, which all have a case above; without it
  // control would run off the function's end.
  return "no-trigger";
}

}  // namespace vornask
