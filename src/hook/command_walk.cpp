#include "hook/command_walk.hpp"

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

bool find_command_substitutions(std::string_view s) {
  const std::size_t n = s.size();
  auto hides_landing = [&](std::size_t from, std::size_t to) {
    return mentions_landing_git(s.substr(from, to - from)).has_value();
  };
  std::size_t i = 0;
  while (i < n) {
    if (s[i] == '$' && i + 1 < n && s[i + 1] == '(') {
      int depth = 0;
      std::size_t j = i + 1;
      for (; j < n; ++j) {
        if (s[j] == '(') ++depth;
        else if (s[j] == ')' && --depth == 0) break;
      }
      if (hides_landing(i, j < n ? j + 1 : n)) return true;
      ++i;
      continue;
    }
    if (s[i] == '`') {
      std::size_t j = s.find('`', i + 1);
      std::size_t end = j == std::string_view::npos ? n : j + 1;
      if (hides_landing(i, end)) return true;
      i = end;
      continue;
    }
    if (s.compare(i, 5, "eval ") == 0) {
      std::size_t j = s.find_first_of("\n;&|", i);
      if (hides_landing(i, j == std::string_view::npos ? n : j)) return true;
      ++i;
      continue;
    }
    if (s[i] == ' ' && i + 1 < n && s[i + 1] == '-') {
      std::size_t j = i + 2;
      while (j < n && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) ++j;
      if (j > i + 2 && s[j - 1] == 'c' && j + 1 < n && s[j] == ' ' && (s[j + 1] == '\'' || s[j + 1] == '"')) {
        std::size_t k = s.find(s[j + 1], j + 2);
        if (hides_landing(i, k == std::string_view::npos ? n : k + 1)) return true;
      }
    }
    ++i;
  }
  return false;
}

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
