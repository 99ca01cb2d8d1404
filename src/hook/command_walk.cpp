#include "hook/command_walk.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "hook/shell_tokens.hpp"

namespace vornask {

namespace fs = std::filesystem;

std::string_view landing_verb_text(LandingVerb verb) {
  switch (verb) {
    case LandingVerb::Push: return "push";
    case LandingVerb::Merge: return "merge";
    case LandingVerb::Commit: return "commit";
    case LandingVerb::Revert: return "revert";
    case LandingVerb::CherryPick: return "cherry-pick";
  }
  return "commit";
}

namespace {

bool is_separator(std::string_view t) {
  return t == ";" || t == "&" || t == "|" || t == "(" || t == ")" || t == "&&" || t == "||" || t == "|&";
}

bool is_pipe(std::string_view t) { return t == "|" || t == "|&"; }

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// NAME=value with a non-empty NAME of ASCII letters, digits and "_".
bool split_assignment(std::string_view t, std::string_view& name, std::string_view& value) {
  std::size_t eq = t.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (std::size_t k = 0; k < eq; ++k)
    if (!is_name_byte(t[k])) return false;
  name = t.substr(0, eq);
  value = t.substr(eq + 1);
  return true;
}

// A word that still depends on something the walk cannot know.
bool unresolved(std::string_view w) {
  return w.find('$') != std::string_view::npos || w.find('`') != std::string_view::npos || w.starts_with('~');
}

bool is_search_tool(std::string_view n) {
  return n == "rg" || n == "ag" || n == "ack" || n == "grep" || n == "egrep" || n == "fgrep";
}

bool is_cd_flag(std::string_view t) { return t == "--" || t == "-P" || t == "-L" || t == "-e" || t == "-@"; }

bool git_option_takes_word(std::string_view t) {
  return t == "-c" || t == "--git-dir" || t == "--work-tree" || t == "--namespace" || t == "--config-env";
}

// Options and variables that take git to another repository, work tree or
// index than the directory it runs in has.
bool git_option_names_repo(std::string_view t) {
  for (std::string_view option : {"--git-dir", "--work-tree"})
    if (t == option || (t.starts_with(option) && t.size() > option.size() && t[option.size()] == '=')) return true;
  return false;
}

bool names_repo_variable(std::string_view name) {
  return name == "GIT_DIR" || name == "GIT_WORK_TREE" || name == "GIT_INDEX_FILE" || name == "GIT_COMMON_DIR";
}

struct DirState {
  std::optional<std::string> dir;
  bool unknown = false;
};

class Walker {
 public:
  explicit Walker(std::vector<std::string> tokens) : toks_(std::move(tokens)) {}

  std::vector<ShellCommand> run() {
    std::size_t i = 0;
    while (i < toks_.size()) i = step(i);
    return std::move(out_);
  }

 private:
  bool sep_at(std::size_t j) const { return j < toks_.size() && is_separator(toks_[j]); }
  bool at_command_start(std::size_t i) const {
    return i == 0 || is_separator(toks_[i - 1]) || toks_[i - 1] == "export";
  }
  std::string expand(std::string_view word) const { return expand_home(expand_shell_vars(word, vars_)); }

  // The tokens after `from` up to the next separator, markers left out;
  // returns the separator's index.
  std::size_t collect_args(std::size_t from, std::vector<std::string>& args, bool& marker) const {
    std::size_t j = from;
    for (; j < toks_.size() && !is_separator(toks_[j]); ++j) {
      if (toks_[j] == FILE_OUTPUT_MARKER) marker = true;
      else args.push_back(toks_[j]);
    }
    return j;
  }

  std::size_t step(std::size_t i) {
    const std::string& t = toks_[i];
    if (t == ")") {
      if (!stack_.empty()) {
        cur_ = std::move(stack_.back());
        stack_.pop_back();
      }
      return i + 1;
    }
    if (t == "(") {
      stack_.push_back(cur_);
      return i + 1;
    }
    std::string_view name, value;
    if (at_command_start(i) && split_assignment(t, name, value)) {
      repo_vars_ = repo_vars_ || names_repo_variable(name);
      std::string v = expand(value);
      if (unresolved(v)) {
        if (auto it = vars_.find(name); it != vars_.end()) vars_.erase(it);
      } else {
        vars_.insert_or_assign(std::string(name), std::move(v));
      }
      return i + 1;
    }
    if (t == "cd" || t == "pushd" || t == "popd") {
      change_directory(i);
      return i + 1;
    }
    std::optional<std::string_view> cmd = file_name_component(t);
    if (!cmd) return i + 1;
    if (is_search_tool(*cmd)) return search(i);
    if (*cmd == "git") return git(i);
    if (*cmd == "gh") return gh(i);
    return i + 1;
  }

  void change_directory(std::size_t i) {
    const std::string& word = toks_[i];
    std::optional<std::string> target;
    for (std::size_t j = i + 1; j < toks_.size() && !is_separator(toks_[j]); ++j) {
      if (is_cd_flag(toks_[j]) || toks_[j] == FILE_OUTPUT_MARKER) continue;
      target = toks_[j];
      break;
    }
    if (!target && word == "cd") target = "~";
    if (word == "popd" || !target || target->starts_with('-')) {
      cur_.unknown = true;
      return;
    }
    std::string expanded = expand(*target);
    if (unresolved(expanded)) {
      cur_.unknown = true;
      return;
    }
    cur_.dir = join_dir(cur_.dir, expanded);
    cur_.unknown = false;
  }

  std::size_t search(std::size_t i) {
    bool piped_in = i > 0 && is_pipe(toks_[i - 1]);
    ShellCommand rec;
    bool marker = false;
    std::size_t end = collect_args(i + 1, rec.args, marker);
    if (piped_in || cur_.unknown) return end;
    rec.name = "grep";
    const std::string_view tool = file_name_component(toks_[i]).value_or("grep");
    rec.extended_pattern = tool != "grep" && tool != "fgrep";
    rec.dir = cur_.dir;
    rec.output_elsewhere = end < toks_.size() && is_pipe(toks_[end]);
    out_.push_back(std::move(rec));
    return end;
  }

  // True when a word before the command word on its simple command, such as
  // the NAME=value words of "env", sets a variable that names a repository.
  bool prefix_names_repo(std::size_t i) const {
    for (std::size_t j = i; j > 0 && !is_separator(toks_[j - 1]); --j) {
      std::string_view name, value;
      if (split_assignment(toks_[j - 1], name, value) && names_repo_variable(name)) return true;
    }
    return false;
  }

  std::size_t git(std::size_t i) {
    std::optional<std::string> dir = cur_.dir;
    bool unknown = cur_.unknown;
    bool other_repo = repo_vars_ || prefix_names_repo(i);
    bool marker = false;
    std::size_t j = i + 1;
    std::optional<std::string> sub;
    while (j < toks_.size() && !is_separator(toks_[j])) {
      const std::string& tok = toks_[j];
      if (tok == FILE_OUTPUT_MARKER) {
        marker = true;
        ++j;
      } else if (tok == "-C") {
        if (j + 1 >= toks_.size() || sep_at(j + 1)) {
          ++j;
          continue;
        }
        std::string path = expand(toks_[j + 1]);
        if (unresolved(path)) {
          unknown = true;
        } else if (path.starts_with('/')) {
          dir = std::move(path);
          unknown = false;
        } else {
          // git takes each relative -C from the one before it.
          dir = join_dir(dir, path);
        }
        j += 2;
      } else if (git_option_names_repo(tok)) {
        other_repo = true;
        j += tok.find('=') != std::string::npos || sep_at(j + 1) ? 1 : 2;
      } else if (git_option_takes_word(tok)) {
        j += sep_at(j + 1) ? 1 : 2;
      } else if (tok.starts_with('-')) {
        ++j;
      } else {
        sub = tok;
        break;
      }
    }
    if (!sub) return j;
    std::size_t end = record(j, *sub == "grep" ? std::string("git grep") : *sub, std::move(dir), unknown, marker);
    out_.back().repo_unknown = other_repo;
    return end;
  }

  std::size_t gh(std::size_t i) {
    std::size_t j = i + 1;
    bool marker = false;
    std::optional<std::string> sub;
    for (; j < toks_.size() && !is_separator(toks_[j]); ++j) {
      if (toks_[j] == FILE_OUTPUT_MARKER) marker = true;
      else if (!toks_[j].starts_with('-')) {
        sub = toks_[j];
        break;
      }
    }
    if (!sub) return j;
    return record(j, "gh " + *sub, cur_.dir, cur_.unknown, marker);
  }

  std::size_t record(std::size_t sub_index, std::string name, std::optional<std::string> dir, bool unknown,
                     bool marker) {
    ShellCommand rec;
    rec.name = std::move(name);
    std::size_t end = collect_args(sub_index + 1, rec.args, marker);
    rec.dir = std::move(dir);
    rec.output_elsewhere = marker || (end < toks_.size() && is_pipe(toks_[end]));
    rec.dir_unknown = unknown;
    out_.push_back(std::move(rec));
    return end;
  }

  std::vector<std::string> toks_;
  std::vector<ShellCommand> out_;
  DirState cur_;
  std::vector<DirState> stack_;
  ShellVars vars_;
  // A variable that names a repository was assigned on the line; whether
  // it was exported cannot be told, so every later git command counts.
  bool repo_vars_ = false;
};

bool is_landing_piece(std::string_view p, LandingVerb& verb) {
  if (p == "push") verb = LandingVerb::Push;
  else if (p == "merge") verb = LandingVerb::Merge;
  else if (p == "commit") verb = LandingVerb::Commit;
  else if (p == "revert") verb = LandingVerb::Revert;
  else if (p == "cherry-pick") verb = LandingVerb::CherryPick;
  else return false;
  return true;
}

// The code of a command line that the shell runs but the word reader keeps
// inside a word or drops: the bodies of the command substitutions ("$(...)"
// and backquotes) the shell expands (unquoted, in double quotes, and in a
// here-document whose delimiter is not quoted), and every here-document
// body, which is code only when a shell reads it. Text in single quotes and
// the body of a quoted here-document are data.
struct HiddenCode {
  std::vector<std::string_view> substitutions;
  std::vector<std::string_view> heredoc_bodies;
  // Substitutions nested deeper than the scan follows: the text is then
  // judged by its words alone.
  bool too_deep = false;
};

// How deep substitutions inside substitutions are followed.
constexpr int HIDDEN_CODE_MAX_DEPTH = 16;

class HiddenCodeScanner {
 public:
  explicit HiddenCodeScanner(std::string_view s) : s_(s) {}

  HiddenCode run() {
    scan(0, 0);
    return std::move(out_);
  }

 private:
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;
    bool quoted = false;
  };

  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }

  // Scans code from `i`; inside a substitution (`depth` > 0) stops at the
  // ")" that closes it and returns its index, else returns the end.
  std::size_t scan(std::size_t i, int depth) {
    int parens = 0;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '\\') {
        i += 2;
      } else if (c == '\'') {
        const std::size_t close = s_.find('\'', i + 1);
        i = close == std::string_view::npos ? s_.size() : close + 1;
      } else if (c == '"') {
        i = double_quoted(i + 1, depth);
      } else if (c == '`') {
        i = backquoted(i);
      } else if (c == '$' && at(i + 1, '(')) {
        i = substitution(i, depth);
      } else if (c == '(' && depth > 0) {
        ++parens;
        ++i;
      } else if (c == ')' && depth > 0) {
        if (parens == 0) return i;
        --parens;
        ++i;
      } else if (c == '#' && (i == 0 || std::string_view(" \t\n;&|()").find(s_[i - 1]) != std::string_view::npos)) {
        const std::size_t nl = s_.find('\n', i);
        i = nl == std::string_view::npos ? s_.size() : nl;
      } else if (c == '<' && at(i + 1, '<') && !at(i + 2, '<')) {
        i = queue_heredoc(i + 2);
      } else if (c == '<' && at(i + 1, '<')) {
        i += 3;
      } else if (c == '\n') {
        i = heredoc_bodies(i + 1, depth);
      } else {
        ++i;
      }
    }
    return s_.size();
  }

  std::size_t double_quoted(std::size_t i, int depth) {
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '\\') i += 2;
      else if (c == '"') return i + 1;
      else if (c == '`') i = backquoted(i);
      else if (c == '$' && at(i + 1, '(')) i = substitution(i, depth);
      else ++i;
    }
    return s_.size();
  }

  // From the "$" of "$(": records the body, returns the index past ")".
  std::size_t substitution(std::size_t i, int depth) {
    const std::size_t body = i + 2;
    if (depth >= HIDDEN_CODE_MAX_DEPTH) {
      out_.too_deep = true;
      return s_.size();
    }
    // Here-documents opened inside belong to the substitution.
    std::vector<Heredoc> outer = std::move(pending_);
    pending_.clear();
    const std::size_t close = scan(body, depth + 1);
    pending_ = std::move(outer);
    if (depth == 0) out_.substitutions.push_back(s_.substr(body, close - body));
    return close < s_.size() ? close + 1 : s_.size();
  }

  // From an opening backquote: records the body, returns the index past the
  // closing one.
  std::size_t backquoted(std::size_t i) {
    std::size_t j = i + 1;
    while (j < s_.size() && s_[j] != '`') j += s_[j] == '\\' ? 2 : 1;
    j = std::min(j, s_.size());
    out_.substitutions.push_back(s_.substr(i + 1, j - i - 1));
    return j < s_.size() ? j + 1 : s_.size();
  }

  // After "<<": reads the delimiter word; its body starts after the line.
  std::size_t queue_heredoc(std::size_t i) {
    Heredoc doc;
    if (at(i, '-')) {
      doc.strip_tabs = true;
      ++i;
    }
    while (at(i, ' ') || at(i, '\t')) ++i;
    char quote = 0;
    while (i < s_.size()) {
      const char c = s_[i];
      if (quote) {
        if (c == quote) quote = 0;
        else doc.delimiter += c;
        ++i;
        continue;
      }
      if (std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos) break;
      if (c == '\'' || c == '"') {
        quote = c;
        doc.quoted = true;
        ++i;
      } else if (c == '\\') {
        doc.quoted = true;
        if (i + 1 < s_.size()) doc.delimiter += s_[i + 1];
        i += 2;
      } else {
        doc.delimiter += c;
        ++i;
      }
    }
    pending_.push_back(std::move(doc));
    return std::min(i, s_.size());
  }

  // At the start of the line after a "<<": skips the queued bodies, in the
  // order they were opened; an unquoted body is scanned for substitutions.
  std::size_t heredoc_bodies(std::size_t i, int depth) {
    for (const Heredoc& doc : pending_) {
      const std::size_t from = i;
      std::size_t body_end = s_.size();
      while (i < s_.size()) {
        const std::size_t nl = s_.find('\n', i);
        const std::size_t line_end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view line = s_.substr(i, line_end - i);
        if (doc.strip_tabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        const std::size_t next = nl == std::string_view::npos ? s_.size() : nl + 1;
        if (line == doc.delimiter) {
          body_end = i;
          i = next;
          break;
        }
        i = next;
      }
      body_end = std::min(body_end, i);
      out_.heredoc_bodies.push_back(s_.substr(from, body_end - from));
      if (!doc.quoted) expanded_body(from, body_end, depth);
    }
    pending_.clear();
    return i;
  }

  // An unquoted here-document body: only backslashes, "$(" and backquotes
  // mean anything there.
  void expanded_body(std::size_t i, std::size_t end, int depth) {
    while (i < end) {
      if (s_[i] == '\\') i += 2;
      else if (s_[i] == '`') i = backquoted(i);
      else if (s_[i] == '$' && at(i + 1, '(')) i = substitution(i, depth);
      else ++i;
    }
  }

  std::string_view s_;
  std::vector<Heredoc> pending_;
  HiddenCode out_;
};

bool is_shell_name(std::string_view word) {
  std::optional<std::string_view> name = file_name_component(word);
  return name && (*name == "sh" || *name == "bash" || *name == "zsh" || *name == "dash" || *name == "ksh" ||
                  *name == "fish");
}

// A bundle of short options that ends in "c", such as "-c" or "-lc": the
// next word is a script of the command (a shell, an interpreter).
bool is_script_flag(std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word.back() != 'c') return false;
  for (std::size_t k = 1; k < word.size(); ++k)
    if (!((word[k] >= 'a' && word[k] <= 'z') || (word[k] >= 'A' && word[k] <= 'Z'))) return false;
  return true;
}

bool hides_landing_git(std::string_view text, int depth);

// Shell code that runs a landing git command, seen or hidden.
bool runs_landing_git(std::string_view code, int depth) {
  for (const ShellCommand& c : split_shell_command(code)) {
    LandingVerb verb;
    if (is_landing_piece(c.name, verb)) return true;
  }
  return hides_landing_git(code, depth + 1);
}

bool hides_landing_git(std::string_view text, int depth) {
  if (depth > HIDDEN_CODE_MAX_DEPTH) return mentions_landing_git(text).has_value();
  HiddenCode hidden = HiddenCodeScanner(text).run();
  if (hidden.too_deep && mentions_landing_git(text)) return true;
  for (std::string_view body : hidden.substitutions)
    if (runs_landing_git(body, depth)) return true;
  const std::vector<std::string> words = parse_shell_words(text);
  bool shell_reads_input = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (is_separator(w)) continue;
    shell_reads_input = shell_reads_input || is_shell_name(w);
    const bool has_next = i + 1 < words.size() && !is_separator(words[i + 1]);
    // A script may be in any language: any mention of a landing git counts.
    if (is_script_flag(w) && has_next && mentions_landing_git(words[i + 1])) return true;
    if (w == "eval" && has_next) {
      std::string code;
      for (std::size_t j = i + 1; j < words.size() && !is_separator(words[j]); ++j) {
        if (!code.empty()) code += ' ';
        code += words[j];
      }
      if (runs_landing_git(code, depth)) return true;
    }
  }
  if (shell_reads_input)
    for (std::string_view body : hidden.heredoc_bodies)
      if (runs_landing_git(body, depth)) return true;
  return false;
}


}  // namespace

std::vector<ShellCommand> split_shell_command(std::string_view command) {
  return Walker(parse_shell_words(command)).run();
}

std::optional<LandingVerb> mentions_landing_git(std::string_view text) {
  bool has_git = false;
  std::optional<LandingVerb> first;
  std::size_t i = 0, start = 0;
  auto piece_end = [&](std::size_t end) {
    std::string_view p = text.substr(start, end - start);
    LandingVerb v;
    if (p == "git") has_git = true;
    else if (!first && is_landing_piece(p, v)) first = v;
  };
  while (i < text.size()) {
    std::size_t at = i;
    char32_t c = code_point_at(text, i);
    if (c == '-' || is_unicode_alphanumeric(c)) continue;
    piece_end(at);
    start = i;
  }
  piece_end(text.size());
  return has_git ? first : std::nullopt;
}

bool find_command_substitutions(std::string_view command) { return hides_landing_git(command, 0); }

std::string expand_shell_vars(std::string_view word, const ShellVars& vars) {
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    char c = word[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    std::string_view name;
    std::size_t after = i + 1;
    if (i + 1 < word.size() && word[i + 1] == '{') {
      std::size_t close = word.find('}', i + 2);
      if (close != std::string_view::npos) {
        name = word.substr(i + 2, close - i - 2);
        after = close + 1;
      } else {
        after = i + 2;
      }
    } else {
      std::size_t j = i + 1;
      while (j < word.size() && is_name_byte(word[j])) ++j;
      name = word.substr(i + 1, j - i - 1);
      after = j;
    }
    auto it = name.empty() ? vars.end() : vars.find(name);
    if (it != vars.end()) {
      out += it->second;
      i = after;
    } else {
      out += '$';
      ++i;
    }
  }
  return out;
}

std::string expand_home(std::string_view word) {
  if (word != "~" && !word.starts_with("~/")) return std::string(word);
  const char* home = std::getenv("HOME");
  if (!home) return std::string(word);
  std::string value(home);
  while (!value.empty() && value.back() == '/') value.pop_back();
  if (word.size() <= 2) return value;
  return value + "/" + std::string(word.substr(2));
}

std::string join_dir(const std::optional<std::string>& dir, std::string_view name) {
  if (!dir) return std::string(name);
  // Trailing slashes fold to one; a directory of slashes alone is the root.
  std::string_view base = *dir;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return root_joined_text(name, base.empty() ? std::string_view("/") : base);
}

fs::path join_cd_path(const fs::path& base, const std::optional<std::string>& target) {
  if (!target) return base;
  if (target->starts_with('/')) return fs::path(*target);
  return base / *target;
}

}  // namespace vornask
