// The one regular-expression wrapper: PCRE2 with Unicode classes, `$` at the
// end of text only, JIT, and a match limit so hostile text cannot run away.
// Compile each pattern once (a function-local static) and share it: matching
// is safe from any thread, each thread keeps its own match data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornask {

struct RegexMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view view(std::string_view text) const { return text.substr(begin, end - begin); }
};

// Capture groups of one match; group 0 is the whole match.
class RegexCaptures {
 public:
  std::size_t size() const { return groups_.size(); }
  bool matched(std::size_t i) const { return i < groups_.size() && groups_[i].has_value(); }
  std::optional<RegexMatch> group(std::size_t i) const { return i < groups_.size() ? groups_[i] : std::nullopt; }
  // The text of group i, or empty when the group did not take part.
  std::string_view str(std::size_t i) const {
    return matched(i) ? groups_[i]->view(subject_) : std::string_view{};
  }
  RegexMatch whole() const { return *groups_[0]; }

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<std::optional<RegexMatch>> groups_;
};

class Regex {
 public:
  // Extra PCRE2 compile flags (for example PCRE2_CASELESS, PCRE2_MULTILINE)
  // may be added; inline flags such as (?i) or (?m) work too. A pattern that
  // does not compile is a programming fault: std::logic_error.
  explicit Regex(std::string_view pattern, std::uint32_t extra_flags = 0);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&& other) noexcept;
  Regex& operator=(Regex&&) = delete;

  // A match that hits the match limit, and a subject that is not valid UTF-8,
  // count as no match.
  bool is_match(std::string_view text, std::size_t start = 0) const;
  std::optional<RegexMatch> find(std::string_view text, std::size_t start = 0) const;
  std::optional<RegexCaptures> captures(std::string_view text, std::size_t start = 0) const;
  // The match that begins at `start` itself, if any; what precedes `start`
  // still counts for ^, \b and look-behind. The text is not checked for
  // UTF-8, as for_each checks it once for all its searches: the caller has
  // found it valid (is_valid_utf8) beforehand.
  std::optional<RegexCaptures> captures_anchored(std::string_view text, std::size_t start) const;

  // Every non-overlapping match, leftmost first. Each search runs over the
  // whole text from an offset, so ^, \b and look-behind see what precedes it.
  std::vector<RegexMatch> find_all(std::string_view text) const;
  std::vector<RegexCaptures> captures_all(std::string_view text) const;

  // Calls f(const RegexCaptures&) for each match; f returns false to stop.
  template <class F>
  void for_each(std::string_view text, F&& f) const {
    std::size_t pos = 0;
    bool checked = false;
    while (pos <= text.size()) {
      auto c = match_at(text, pos, !checked);
      checked = true;
      if (!c) break;
      RegexMatch m = c->whole();
      if (!f(static_cast<const RegexCaptures&>(*c))) break;
      pos = next_start(text, m);
    }
  }

  std::size_t group_count() const { return groups_; }
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<RegexCaptures> match_at(std::string_view text, std::size_t start, bool check_utf,
                                        bool anchored = false) const;
  static std::size_t next_start(std::string_view text, const RegexMatch& m);
  void* anchored_code() const;
  void* code_ = nullptr;  // pcre2_code_8*
  // The pattern compiled again as anchored, on the first anchored match: an
  // anchor asked for at match time runs in the interpreter, not the JIT.
  mutable std::atomic<void*> anchored_code_{nullptr};
  std::size_t groups_ = 0;
  std::string pattern_;
  std::uint32_t flags_ = 0;
};

// Escapes a literal so that it matches itself inside a pattern.
std::string regex_escape(std::string_view literal);

}  // namespace vornask
