#include "base/error.hpp"

#include <string_view>

namespace vornask {
namespace {

constexpr std::string_view kKindNames[] = {
    "CommandFailed", "NotARepo", "InvalidRange", "InvalidDuration", "InvalidPath", "Io",
    "Timeout",       "Cancelled", "Protocol",    "MissingObject",   "BlobTooLarge",
};

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      unsigned cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
           !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string GitError::display() const {
  switch (kind_) {
    case Kind::CommandFailed: return text_;
    case Kind::NotARepo: return "not a git repository: " + lossy_utf8(text_);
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

std::string Error::chain() const {
  std::string out;
  for (auto it = context_.rbegin(); it != context_.rend(); ++it) {
    out += *it;
    out += ": ";
  }
  return out + root_display();
}

}  // namespace vornask
