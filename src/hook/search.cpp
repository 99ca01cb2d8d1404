#include "hook/search.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/types.hpp"
#include "git/git.hpp"
#include "hook/fingerprint.hpp"
#include "hook/invocation.hpp"
#include "hook/state_files.hpp"
#include "hook/workers.hpp"
#include "lang/sanitize.hpp"
#include "pipeline/changes.hpp"

namespace vornask {

namespace {

constexpr std::array<std::string_view, 24> STOP_WORDS = {
    "def",    "class", "fn",     "func", "function", "struct", "enum", "trait",  "impl", "interface", "type", "let",
    "const",  "var",   "pub",    "async", "static",  "export", "import", "from", "new",  "self",      "this", "return"};

constexpr std::array<std::string_view, 23> VALUE_OPTIONS = {
    "-f", "--file",   "-A", "-B",           "-C", "--context", "--after-context", "--before-context",
    "-m", "--max-count", "-g", "--glob",    "--iglob", "-t",   "--type",          "-T",
    "--type-not", "-j", "--threads", "-M", "--max-columns", "-d", "--max-depth"};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

std::string clean_alternative(std::string_view alt) {
  std::string out;
  std::size_t i = 0;
  while (i < alt.size()) {
    const std::size_t begin = i;
    const UChar32 c = next_code_point(alt, i);
    if (c == '\\') {
      out += ' ';
      if (i < alt.size()) next_code_point(alt, i);
    } else if (c == '.' || c == '_' || (c >= 0 && is_unicode_alphanumeric(static_cast<char32_t>(c)))) {
      out.append(alt.substr(begin, i - begin));
    } else {
      out += ' ';
    }
  }
  return out;
}

// Where the next alternative of `pattern` ends at or after `from`: at "\\|"
// in basic syntax; at a "|" that no backslash escapes and no bracket
// expression holds in extended syntax. Gives the separator's width too.
std::size_t alternation_at(std::string_view pattern, std::size_t from, bool extended, std::size_t& width) {
  if (!extended) {
    width = 2;
    return pattern.find("\\|", from);
  }
  width = 1;
  bool in_bracket = false;
  for (std::size_t i = from; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (in_bracket) {
      if (c == ']') in_bracket = false;
    } else if (c == '[') {
      in_bracket = true;
      // A "]" first in the bracket (also after "^") is one of its members.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') ++i;
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;
    } else if (c == '|') {
      return i;
    }
  }
  return std::string_view::npos;
}

// grep reads "|" as the alternation with -E or -P (alone or in a bundle of
// short options), git grep likewise; -F makes every pattern a fixed string.
bool grep_options_extended(const ShellCommand& command) {
  bool extended = command.extended_pattern;
  const auto& words = command.args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") break;
    if (w == "-e" || w == "--regexp" || is_listed(VALUE_OPTIONS, w)) {
      ++i;
      continue;
    }
    if (w == "--extended-regexp" || w == "--perl-regexp") extended = true;
    else if (w == "--fixed-strings" || w == "--basic-regexp") extended = false;
    else if (w.size() >= 2 && w[0] == '-' && w[1] != '-') {
      for (std::size_t k = 1; k < w.size(); ++k) {
        const char c = w[k];
        if (c == 'E' || c == 'P') extended = true;
        else if (c == 'F' || c == 'G') extended = false;
        // A letter that takes a value ends the bundle: the rest is the value.
        if (c == 'e' || c == 'f' || c == 'm' || c == 'A' || c == 'B' || c == 'C') break;
      }
    }
  }
  return extended;
}

}  // namespace

std::optional<SearchPattern> grep_search_pattern(const ShellCommand& command) {
  const bool git_grep = command.name == "git grep";
  bool paths_follow = !git_grep;
  std::optional<std::string> pattern;
  const auto& words = command.args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (git_grep && w == "--") {
      paths_follow = true;
      continue;
    }
    if (w == "-e" || w == "--regexp") {
      if (i + 1 < words.size()) pattern = words[i + 1];
      ++i;
      continue;
    }
    if (w.starts_with("--regexp=")) {
      pattern = w.substr(9);
      continue;
    }
    if (is_listed(VALUE_OPTIONS, w)) {
      ++i;
      continue;
    }
    if (w.starts_with("-")) continue;
    if (!pattern) {
      pattern = w;
      continue;
    }
    if (!paths_follow) continue;
    const std::string expanded = expand_home(w);
    if (expanded.find('$') == std::string::npos && expanded.find('`') == std::string::npos)
      return SearchPattern{*pattern, join_dir(command.dir, expanded), grep_options_extended(command)};
    return SearchPattern{*pattern, command.dir, grep_options_extended(command)};
  }
  if (!pattern) return std::nullopt;
  return SearchPattern{*pattern, command.dir, grep_options_extended(command)};
}

std::vector<std::string> filter_code_keywords(std::string_view cleaned) {
  std::vector<std::string> kept;
  for (std::string_view word : split_unicode_white_space(cleaned)) {
    std::string_view part;
    std::size_t end = word.size();
    while (end > 0) {
      const std::size_t dot = word.rfind('.', end - 1);
      const std::size_t from = dot == std::string_view::npos ? 0 : dot + 1;
      if (end > from) {
        part = word.substr(from, end - from);
        break;
      }
      if (dot == std::string_view::npos) break;
      end = dot;
    }
    if (part.size() < 2 || (part[0] >= '0' && part[0] <= '9') || is_listed(STOP_WORDS, part)) continue;
    kept.emplace_back(part);
  }
  return kept;
}

std::vector<std::string> search_symbols(std::string_view pattern, bool extended) {
  std::vector<std::string> symbols;
  std::size_t from = 0;
  while (true) {
    std::size_t width = 0;
    const std::size_t bar = alternation_at(pattern, from, extended, width);
    std::string alt(pattern.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
    alt = replace_all(replace_all(std::move(alt), "\\.", "."), "::", ".");
    auto parts = filter_code_keywords(clean_alternative(alt));
    if (parts.size() == 1) {
      const std::string& p = parts.front();
      if (p != "test" && p != "tests" && !p.starts_with("test_") &&
          std::find(symbols.begin(), symbols.end(), p) == symbols.end())
        symbols.push_back(p);
    }
    if (bar == std::string_view::npos) break;
    from = bar + width;
  }
  if (symbols.size() > MAX_SEARCH_SYMBOLS) symbols.resize(MAX_SEARCH_SYMBOLS);
  return symbols;
}

HookReply search_trigger(const nlohmann::json& input, const SearchPattern& search, HookEvent event,
                         std::chrono::steady_clock::time_point start, HookLogRecord& log) {
  log.trigger = "grep";
  auto symbols = search_symbols(search.pattern, search.extended);
  if (symbols.empty()) return SilentReply{"no-symbol"};
  auto root = command_repo_root(input, search.dir_hint);
  if (!root) return SilentReply{"not-git"};
  log.detail = utf8_lossy(root->native());
  log.subject = "HEAD";
  // The fingerprint and the names the change edits each wait on git
  // children: side by side, an answer waits for the slower of the two
  // instead of their sum. They and the analysis after them read one copy of
  // the index and ask git each question of the working tree once: the
  // analysis takes the hunks and the untracked files the names came from.
  WorkTreeIndexScope work_tree_index;
  Aside<std::vector<std::string>> edited([r = *root] { return changed_symbols_since_head(r.string()); });
  auto fingerprint = pending_change_fingerprint(*root, "HEAD", *root);
  if (!fingerprint) return SilentReply{"clean"};
  const auto& changed = edited.get();
  std::erase_if(symbols, [&](const std::string& s) { return !std::binary_search(changed.begin(), changed.end(), s); });
  if (symbols.empty()) return SilentReply{"no-symbol"};
  // A searched name is text from the agent: the marker is named by its hash.
  auto symbol_marker = [&](const std::string& s) {
    return marker_name("id-" + *fingerprint + "." + Fnv1a64().update(s).update_byte(0).hex(), log.session_id);
  };
  std::erase_if(symbols, [&](const std::string& s) {
    return read_hook_marker(symbol_marker(s), STATE_FILE_MAX_AGE_SECS).has_value();
  });
  if (symbols.empty()) return SilentReply{"seen"};
  const std::string counter = marker_name("try-" + *fingerprint + ".search", log.session_id);
  const auto attempts = read_attempt_count(counter);
  if (attempts >= 2) return SilentReply{"retry-exhausted"};
  write_state_file(counter, std::to_string(attempts + 1));
  auto message = run_search_worker([r = *root, symbols] { return hook_search_worker(r, symbols); }, start);
  if (auto* label = std::get_if<WorkerLabel>(&message)) return SilentReply{*label};
  const auto& review = std::get<SearchReview>(message);
  remove_state_file(counter);
  std::string joined;
  for (const auto& s : symbols) {
    // Looked up by the name as it is in the files; only what is shown, and
    // kept in the marker, is redacted.
    std::string text = search_symbol_text(s, review);
    if (text.empty()) continue;
    sanitize_in_place(text);
    write_hook_marker(symbol_marker(s), text, review.partial);
    if (!joined.empty()) joined += '\n';
    joined += text;
  }
  if (joined.empty()) return SilentReply{"partial"};
  return AnswerReply{hook_answer_json(event, joined, false)};
}

}  // namespace vornask
