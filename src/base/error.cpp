/*
 * Turns typed errors and the boxed Error into text. A GitError is worded by its kind, with its
 * text or number set into the message, while Error takes the wrapped error's words or its own
 * message and lays context lines over them. The debug forms name the type or kind and put the
 * payload in quotes as it stands.
 */
#include "base/error.hpp"

#include <string_view>

#include "base/text.hpp"

namespace vornask {
namespace {

// Indexed by the numeric value of Kind, so the order must follow the enumerators: Kind::Timeout is
// 6 and picks the seventh name.
constexpr std::string_view kKindNames[] = {
    "CommandFailed", "NotARepo", "InvalidRange", "InvalidDuration", "InvalidPath", "Io",
    "Timeout",       "Cancelled", "Protocol",    "MissingObject",   "BlobTooLarge",
};

}  // namespace

std::string GitError::display() const {
  switch (kind_) {
    case Kind::CommandFailed: return text_;
    case Kind::NotARepo: return "not a git repository: " + utf8_lossy(text_);
    case Kind::InvalidRange: return "invalid diff range: " + text_;
    case Kind::InvalidDuration:
      return "invalid duration '" + text_ +
             "': a window is whole <number><unit> components such as 24h, 8d, 90min or 1h30m";
    case Kind::InvalidPath:
      return "invalid path '" + text_ + "': paths must stay inside the repository and carry no pathspec magic";
    case Kind::Io: return "io error: " + text_;
    case Kind::Timeout: return "timeout after " + std::to_string(number_) + "s";
    case Kind::Cancelled: return "cancelled";
    case Kind::Protocol: return "cat-file protocol: " + text_;
    case Kind::MissingObject: return "Path not found: " + text_;
    case Kind::BlobTooLarge:
      return "cat-file: blob too large (" + std::to_string(number_) + " bytes): " + text_;
  }
  // Each enumerator returns above; this covers a value outside them.
  return text_;
}

std::string GitError::debug() const {
  std::string name(kKindNames[static_cast<int>(kind_)]);
  switch (kind_) {
    case Kind::Cancelled: return name;
    case Kind::Timeout: return name + "(" + std::to_string(number_) + ")";
    case Kind::BlobTooLarge:
      return name + " { spec: \"" + text_ + "\", size: " + std::to_string(number_) + " }";
    default: return name + "(\"" + text_ + "\")";
  }
}

std::string SymbolQueryError::debug() const {
  return std::string("SymbolQueryError { message: \"") + message + "\", malformed: " + (malformed ? "true" : "false") +
         " }";
}

std::string Error::root_display() const {
  if (const auto* g = git()) return g->display();
  if (const auto* s = symbol_query()) return s->display();
  return message_;
}

std::string Error::display() const { return context_.empty() ? root_display() : context_.back(); }

// Context is stored innermost first, so the walk runs backwards: "cancelled" wrapped in "read
// blob", then "build diff", gives "build diff: read blob: cancelled".
std::string Error::chain() const {
  std::string out;
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  return out + root_display();
}

}  // namespace vornask
