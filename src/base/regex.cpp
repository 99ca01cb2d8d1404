/*
 * Compiles patterns with PCRE2, searches texts by byte offset and copies the matched spans out of
 * the library's buffers. Each thread has one match context, JIT stack and match data block, shared
 * by all the Regex objects it uses, so a span must be copied out before the next search on that
 * thread overwrites it. Captures, anchored matches and the for_each loops run through match_at;
 * find takes a shorter way to the same buffers. A Regex owns its compiled code and, once an
 * anchored match has been asked for, a second anchored copy.
 */
#include "base/regex.hpp"

// Must stand before the include: it makes the generic pcre2_ names mean the 8-bit library, so
// lengths and offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace vornask {
namespace {

// Large enough for the patterns of this code base; a pattern that backtracks
// past it on hostile text simply does not match.
constexpr std::uint32_t kMatchLimit = 5'000'000;
// Caps nested backtracking in the interpreter. JIT code ignores it and is held by the match limit
// and its stack size.
constexpr std::uint32_t kDepthLimit = 250'000;

struct ThreadScratch {
  pcre2_match_context* mctx = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;

  ThreadScratch() {
    mctx = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mctx, kMatchLimit);
    pcre2_set_depth_limit(mctx, kDepthLimit);
    // Grows from 32 KiB up to 4 MiB on demand. If it cannot be created, JIT code falls back to its
    // small default on the machine stack; running out there is an error code, which the searches
    // report as no match.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    if (jit_stack) pcre2_jit_stack_assign(mctx, nullptr, jit_stack);
  }
  ~ThreadScratch() {
    if (data) pcre2_match_data_free(data);
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(mctx);
  }
  // One pair is needed for each group plus one for the whole match. The block only grows: 3 groups
  // need 4 pairs and get 16, and a later pattern with 20 groups replaces it with 21. After a
  // failed allocation data is null, so the next call tries again whatever pairs says.
  pcre2_match_data* data_for(std::uint32_t groups) {
    if (!data || pairs < groups + 1) {
      if (data) pcre2_match_data_free(data);
      pairs = std::max<std::uint32_t>(groups + 1, 16);
      data = pcre2_match_data_create(pairs, nullptr);
      if (!data) throw std::bad_alloc();
    }
    return data;
  }
};

ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

// The caller owns the returned code. PCRE2_MULTILINE among the flags overrides
// PCRE2_DOLLAR_ENDONLY, so $ then also matches before newlines.
pcre2_code* compile_pattern(const std::string& pattern, std::uint32_t flags) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | flags, &err, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw std::logic_error("regex does not compile at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(buf) + ": " + pattern);
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  return code;
}

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t extra_flags) : pattern_(pattern), flags_(extra_flags) {
  auto* code = compile_pattern(pattern_, flags_);
  std::uint32_t count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &count);
  groups_ = count;
  code_ = code;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
  if (void* anchored = anchored_code_.load()) pcre2_code_free(static_cast<pcre2_code*>(anchored));
}

// Both code pointers are taken from other and nulled there, so each is freed once. No other thread
// may be searching with other during the move.
Regex::Regex(Regex&& other) noexcept
    : code_(other.code_),
      anchored_code_(other.anchored_code_.exchange(nullptr)),
      groups_(other.groups_),
      pattern_(std::move(other.pattern_)),
      flags_(other.flags_) {
  other.code_ = nullptr;
}

void* Regex::anchored_code() const {
  // The acquire load pairs with the releasing exchange below, so a thread that sees the pointer
  // also sees the finished code behind it.
  if (void* code = anchored_code_.load(std::memory_order_acquire)) return code;
  // Threads that race here each compile a copy; the first one stored is kept.
  void* mine = compile_pattern(pattern_, flags_ | PCRE2_ANCHORED);
  void* expected = nullptr;
  if (anchored_code_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return mine;
  // A failed exchange has written the winner's pointer into expected; this thread's copy was never
  // shared and can be freed at once.
  pcre2_code_free(static_cast<pcre2_code*>(mine));
  return expected;
}

std::optional<RegexCaptures> Regex::match_at(std::string_view text, std::size_t start, bool check_utf,
                                             bool anchored) const {
  if (start > text.size()) return std::nullopt;
  auto& s = scratch();
  auto* data = s.data_for(static_cast<std::uint32_t>(groups_));
  // Skipping the check requires valid UTF-8 and a start on a character boundary; PCRE2's behaviour
  // is undefined otherwise. The check reads through the text, so repeating it for each match would
  // make a loop over a long text quadratic.
  const std::uint32_t options = check_utf ? 0 : PCRE2_NO_UTF_CHECK;
  auto* code = static_cast<pcre2_code*>(anchored ? anchored_code() : code_);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, options, data, s.mctx);
  if (rc <= 0) return std::nullopt;  // no match, limit reached, bad UTF-8: all count as no match
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  RegexCaptures c;
  // Only a view is kept, so the captures must not outlive the caller's text.
  c.subject_ = text;
  c.groups_.resize(groups_ + 1);
  // rc is one more than the highest group that took part. For (a)|(b), matching "a" gives rc 2 and
  // group 2 stays empty; matching "b" gives rc 3 with group 1 unset.
  for (std::size_t i = 0; i <= groups_ && i < static_cast<std::size_t>(rc); ++i) {
    if (ov[2 * i] != PCRE2_UNSET) c.groups_[i] = RegexMatch{ov[2 * i], ov[2 * i + 1]};
  }
  // \K can put the start after the end; clamp so that views stay valid.
  if (c.groups_[0]->end < c.groups_[0]->begin) c.groups_[0]->end = c.groups_[0]->begin;
  return c;
}

// Guarantees progress after an empty match: a* on "ab" matches 0 to 1, then emptily at 1 and at 2.
// The last step returns 3, past the end, which stops for_each.
std::size_t Regex::next_start(std::string_view text, const RegexMatch& m) {
  if (m.end > m.begin) return m.end;
  // An empty match: step over one whole UTF-8 character.
  std::size_t p = m.end + 1;
  while (p < text.size() && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) ++p;
  return p;
}

bool Regex::is_match(std::string_view text, std::size_t start) const { return match_at(text, start, true).has_value(); }

std::optional<RegexMatch> Regex::find(std::string_view text, std::size_t start) const {
  // Hot in scanning loops (the tokenizer's split): read the span straight
  // from the match data instead of building a capture list.
  if (start > text.size()) return std::nullopt;
  auto& s = scratch();
  // Room for every group is needed though only the first pair is read: with too few pairs PCRE2
  // returns 0, which would pass for no match.
  auto* data = s.data_for(static_cast<std::uint32_t>(groups_));
  int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                       0, data, s.mctx);
  if (rc <= 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  // The same clamp as in match_at, for a \K that puts the start after the end.
  return RegexMatch{ov[0], std::max(ov[0], ov[1])};
}

std::optional<RegexCaptures> Regex::captures(std::string_view text, std::size_t start) const {
  return match_at(text, start, true);
}

std::optional<RegexCaptures> Regex::captures_anchored(std::string_view text, std::size_t start) const {
  return match_at(text, start, false, true);
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
  std::vector<RegexMatch> out;
  for_each(text, [&](const RegexCaptures& c) {
    out.push_back(c.whole());
    return true;
  });
  return out;
}

// The elements refer to the text, unlike the plain offsets from find_all, so it must stay alive
// while they are used.
std::vector<RegexCaptures> Regex::captures_all(std::string_view text) const {
  std::vector<RegexCaptures> out;
  for_each(text, [&](const RegexCaptures& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

std::string regex_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size() * 2);
  for (char ch : literal) {
    if (std::string_view("\\^$.|?*+()[]{}-#/ ").find(ch) != std::string_view::npos) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

}  // namespace vornask
