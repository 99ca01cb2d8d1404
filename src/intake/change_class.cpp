/*
 * Turns patch text into runs of changed lines and gives a changed file a class and a reason.
 * parse_diff_hunks must come first, since classify_change takes its runs together with hunks and
 * fragments prepared elsewhere. There a run goes to classify_file_change, which has
 * classify_hunk_lines reduce both sides to a NormalForm through tokenize_line, normalize_code_line
 * and import_line_key, and compares the two results. No state is kept between calls except
 * constant tables and the compiled pattern. The long line loops poll the thread's current
 * governor, so a stopped run ends them early with partial results.
 */
#include "intake/change_class.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>

#include "lang/fragmentation.hpp"
#include "lang/languages.hpp"
#include "base/types.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "config/effective_config.hpp"
#include "run/resource.hpp"

namespace vornask {
namespace {

// Lines between two polls of the run's governor in the per-line loops.
constexpr std::size_t kClassifyPollLines = 4096;

// A tab adds a flat 8 whatever its column, so a space followed by a tab gives 9. The width serves
// only for ranking lines against each other, not as a real column.
std::uint64_t indentation_width(std::string_view line) {
  std::uint64_t w = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t at = i;
    UChar32 c = next_code_point_or_replacement(line, i);
    if (c == '\t') {
      w += 8;
    } else if (is_unicode_white_space(c)) {
      w += 1;
    } else {
      (void)at;
      break;
    }
  }
  return w;
}

// '$' counts as part of a word here, so $name stays one token, whereas begins_with_word_char does
// not accept it as a first character.
bool is_word_char(UChar32 c) { return u_isalpha(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) || u_getNumericValue(c) != U_NO_NUMERIC_VALUE || c == '_' || c == '$'; }

// White space and comments yield no token, so x = 'a' // n gives x, = and "a" when slash comments
// are on. in_block carries an open block comment to the next line: the caller must pass the same
// variable for consecutive lines of one side and start each side with false.
std::vector<std::string> tokenize_line(std::string_view line, const SyntaxFlags& flags, bool& in_block) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  UChar32 prev = -1;  // the character before the current one in the line
  while (i < line.size()) {
    if (in_block) {
      auto end = line.find("*/", i);
      if (end == std::string_view::npos) return tokens;
      in_block = false;
      i = end + 2;
      prev = '/';
      continue;
    }
    std::size_t at = i;
    std::size_t next = i;
    UChar32 c = next_code_point_or_replacement(line, next);
    if (is_unicode_white_space(c)) {
      i = next;
      prev = c;
      continue;
    }
    if (flags.slash_comments && c == '/' && next < line.size()) {
      if (line[next] == '/') return tokens;
      if (line[next] == '*') {
        in_block = true;
        i = next + 1;
        prev = '*';
        continue;
      }
    }
    if (flags.hash_comments && c == '#') {
      // Without hash_anywhere a '#' inside a word is ordinary text: a#b gives a, # and b, while a
      // #b gives just a.
      if (flags.hash_anywhere || at == 0 || (prev >= 0 && (is_unicode_white_space(prev) || prev == ';'))) return tokens;
    }
    if (c == '"' || c == '\'' || c == '`') {
      const char quote = static_cast<char>(c);
      std::size_t j = next;
      std::string body;
      bool closed = false;
      while (j < line.size()) {
        char ch = line[j];
        // An escaped pair is copied whole, so an escaped quote does not end the literal. Going
        // byte by byte is enough, as UTF-8 does not use ASCII values inside longer sequences.
        if (ch == '\\' && j + 1 < line.size()) {
          body += ch;
          body += line[j + 1];
          j += 2;
          continue;
        }
        if (ch == quote) {
          closed = true;
          ++j;
          break;
        }
        body += ch;
        ++j;
      }
      (void)closed;
      // Single and double quotes end up with the same delimiter, which makes a change of quote
      // style compare equal. A backtick keeps its own, because a template literal means something
      // else.
      const char delim = quote == '`' ? '`' : '"';
      std::string tok;
      tok += delim;
      tok += body;
      tok += delim;
      tokens.push_back(std::move(tok));
      prev = quote;
      i = j;
      continue;
    }
    if (is_word_char(c)) {
      std::size_t j = next;
      UChar32 last = c;
      while (j < line.size()) {
        std::size_t k = j;
        UChar32 d = next_code_point_or_replacement(line, k);
        if (!is_word_char(d)) break;
        last = d;
        j = k;
      }
      tokens.emplace_back(line.substr(at, j - at));
      prev = last;
      i = j;
      continue;
    }
    // Any other character is a token by itself, so == becomes two tokens and #include becomes #
    // and include, the shape the import test in classify_hunk_lines looks for.
    tokens.emplace_back(line.substr(at, next - at));
    prev = c;
    i = next;
  }
  return tokens;
}

// Lets normalize_code_line tell a call's parenthesis from a tuple's. A string token starts with
// its quote and so does not count as a word.
bool begins_with_word_char(std::string_view tok) {
  if (tok.empty()) return false;
  std::size_t i = 0;
  UChar32 c = next_code_point_or_replacement(tok, i);
  return c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) ||
         u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

bool is_closer(std::string_view t) { return t == ")" || t == "]" || t == "}"; }

// Compiled once, at the first call. The pattern ignores case and its own white space, so a literal
// blank added to it would need escaping. Only the key-name alternative is tied to the start of the
// line; the digest, version and hex forms may stand anywhere in it.
const Regex& version_edit_re() {
  static const Regex re(R"((?ix)
      ^\s*(tag|version|rev|ref|sha|digest|image|newTag|newName|commit|checksum|integrity)\s*[:=]
    | sha256:[0-9a-f]{12,}
    | \bv?\d+\.\d+\.\d+(?:[-+.][0-9A-Za-z.]+)?\b
    | \b[0-9a-f]{7,64}\b
  )");
  return re;
}

}  // namespace

// ---- change runs -------------------------------------------------------------------

std::optional<std::uint32_t> is_hunk_count_field(std::string_view field) {
  // Reads the part before the comma, so 12,3 gives 12, the start line of a hunk range. One leading
  // '+' is accepted; an empty field, a non-digit or a value beyond 32 bits gives nullopt.
  auto comma = field.find(',');
  std::string_view num = field.substr(0, comma);
  if (num.starts_with('+')) num.remove_prefix(1);
  if (num.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot wrap.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Text from the first tab on is not part of the name. nullopt stands for /dev/null, the side on
// which the file does not exist. The prefix must be two bytes long, since two are cut off:
// b/src/x.c gives src/x.c, and a path without the prefix stays whole.
std::optional<std::string> diff_header_path(std::string_view text, std::string_view prefix) {
  auto tab = text.find('\t');
  std::string decoded = unquote_git_path(text.substr(0, tab));
  if (decoded == "/dev/null") return std::nullopt;
  if (decoded.size() >= 2 && decoded.starts_with(prefix)) return decoded.substr(2);
  return decoded;
}

// Walks the patch once with a small state: in_hunk says whether lines are hunk content, run_open
// whether the last one was a changed line, and pending holds the latest context line for the next
// run. old_line and new_line are the numbers the next line has on either side.
std::vector<DiffFileHunks> parse_diff_hunks(std::string_view patch) {
  std::vector<DiffFileHunks> runs;
  std::optional<std::string> old_path, new_path, pending;
  bool in_hunk = false, run_open = false;
  std::uint32_t old_line = 0, new_line = 0;
  std::size_t start = 0;
  const GovernorHandle governor = current_governor();
  std::size_t seen = 0;
  while (start < patch.size()) {
    // Once the run must stop, the runs cut so far are what there is.
    if (governor && ++seen % kClassifyPollLines == 0 && !poll_governor(*governor)) break;
    auto nl = patch.find('\n', start);
    std::string_view line = patch.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? patch.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    if (line.size() >= 4 && line.starts_with("@@ -")) {
      auto pieces = split_unicode_white_space(line.substr(4));
      if (pieces.size() >= 2 && pieces[1].starts_with('+')) {
        auto os = is_hunk_count_field(pieces[0]);
        auto ns = is_hunk_count_field(pieces[1].substr(1));
        if (os && ns) {
          in_hunk = true;
          run_open = false;
          pending.reset();
          old_line = *os;
          new_line = *ns;
        }
      }
      continue;
    }
    // Content lines in a hunk start with a blank, a sign or a backslash, so this prefix can only
    // be a header. It is also what ends a hunk before the next file's --- line, which would
    // otherwise read as a removed line.
    if (line.starts_with("diff ")) {
      old_path.reset();
      new_path.reset();
      in_hunk = false;
      continue;
    }
    // Tested ahead of the file headers, so that a removed line whose own text starts with "-- "
    // stays content.
    if (in_hunk) {
      char first = line.empty() ? '\0' : line[0];
      if (first == '-' || first == '+') {
        if (!run_open) {
          DiffFileHunks r;
          // A deleted file has no new path, so its run goes under the old one.
          r.path = new_path ? *new_path : old_path ? *old_path : std::string();
          r.leading_context = std::move(pending);
          // An optional that was moved from still holds a value, so it has to be cleared
          // explicitly.
          pending.reset();
          r.old_start = old_line;
          r.new_start = new_line;
          runs.push_back(std::move(r));
        }
        // Fetched anew for each line, because push_back may have moved the runs in memory.
        DiffFileHunks& r = runs.back();
        if (first == '-') {
          r.removed_lines.emplace_back(line.substr(1));
          ++r.removed_count;
          ++old_line;
        } else {
          if (r.added_lines.empty()) r.new_start = new_line;
          r.added_lines.emplace_back(line.substr(1));
          ++r.added_count;
          ++new_line;
        }
        run_open = true;
        continue;
      }
      // The "No newline at end of file" note belongs to neither side: it moves no counter and
      // leaves the run open.
      if (first == '\\') continue;
      std::string content;
      // The first byte is the diff's marker blank. A wholly empty line counts as empty context,
      // and a non-ASCII first byte gives empty text rather than a character cut in half.
      if (!line.empty() && static_cast<unsigned char>(line[0]) < 0x80) content = std::string(line.substr(1));
      // Copied, not moved: a single context line between two runs is the trailing context of the
      // first and, through pending, the leading context of the second.
      if (run_open) runs.back().trailing_context = content;
      ++old_line;
      ++new_line;
      pending = std::move(content);
      run_open = false;
      continue;
    }
    if (line.size() >= 4 && line.starts_with("--- ")) {
      old_path = diff_header_path(line.substr(4), "a/");
      in_hunk = false;
    } else if (line.size() >= 4 && line.starts_with("+++ ")) {
      new_path = diff_header_path(line.substr(4), "b/");
      in_hunk = false;
    } else {
      in_hunk = false;
    }
  }
  for (auto& r : runs) {
    if (r.added_count == 0 && r.new_start > 0) --r.new_start;
    if (r.removed_count == 0 && r.old_start > 0) --r.old_start;
  }
  return runs;
}

// ---- cosmetic comparison ------------------------------------------------------------

SyntaxFlags syntax_flags_for_path(std::string_view path) {
  SyntaxFlags f;
  auto name = path_file_name(path);
  if (!name) return f;
  auto dot = name->rfind('.');
  // A name without a dot, or with just a leading one, gets no flags: '#' and '//' are then plain
  // tokens and indentation is ignored.
  if (dot == std::string::npos || dot == 0) return f;
  std::string ext = unicode_lowercase(name->substr(dot + 1));
  static const std::vector<std::string_view> slash = {
      "c",  "h",   "cc",  "cpp", "cxx", "hpp", "hh",  "cs",  "java", "kt",  "kts",  "scala", "sc",
      "groovy", "gradle", "js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts", "go", "rs", "swift",
      "dart", "php", "css", "scss", "less", "proto", "zig", "m", "mm", "vue", "svelte"};
  auto in = [&](std::initializer_list<std::string_view> l) { return std::find(l.begin(), l.end(), ext) != l.end(); };
  if (in({"py", "pyi"})) {
    f.hash_comments = f.hash_anywhere = f.python = f.significant_indent = true;
  } else if (in({"r", "rb", "jl", "ex", "exs", "toml"})) {
    f.hash_comments = f.hash_anywhere = true;
  } else if (ext == "nim") {
    f.hash_comments = f.hash_anywhere = f.significant_indent = true;
  } else if (in({"sh", "zsh", "bash", "pl", "mk", "cmake"})) {
    // hash_anywhere stays false for this group and for YAML, where a '#' inside a word does not
    // open a comment.
    f.hash_comments = true;
  } else if (in({"yml", "yaml"})) {
    f.hash_comments = f.significant_indent = true;
  } else if (in({"pug", "sass", "haml", "coffee", "fs", "fsx"})) {
    f.significant_indent = true;
  }
  if (std::find(slash.begin(), slash.end(), ext) != slash.end()) f.slash_comments = true;
  if (in({"js", "jsx", "mjs", "cjs", "ts", "tsx", "mts", "cts", "vue", "svelte"})) f.javascript = true;
  return f;
}

// Drops semicolons and a comma right before a closing bracket, so f(a, b,); and f(a, b) give the
// same tokens. The exception is Python's one-element tuple, where the comma carries the meaning: x
// = (1,) keeps it, f(1,) does not.
std::vector<std::string> normalize_code_line(const std::vector<std::string>& tokens, const SyntaxFlags& flags) {
  struct Open {
    bool tuple = false;
    std::size_t commas = 0;
  };
  std::vector<Open> stack;
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "(" || t == "[" || t == "{") {
      bool tuple = false;
      if (t == "(") {
        if (i == 0 || tokens[i - 1].empty()) {
          tuple = true;
        } else {
          const std::string& p = tokens[i - 1];
          // After a word, ')' or ']' the parenthesis is taken as a call's, not a tuple's.
          tuple = !begins_with_word_char(p) && p != ")" && p != "]";
        }
      }
      stack.push_back({tuple, 0});
    } else if (is_closer(t)) {
      // A run may start in the middle of a bracketed list, so a closer without its opener is
      // passed over.
      if (!stack.empty()) stack.pop_back();
    } else if (t == ",") {
      // Counted before the trailing-comma test below, which therefore includes the comma at hand:
      // (1,) has 1 and keeps it, (1, 2,) has 2 and loses the last.
      if (!stack.empty()) ++stack.back().commas;
    }
    if (t == ";") continue;
    if (t == "," && i + 1 < tokens.size() && is_closer(tokens[i + 1])) {
      bool keep = flags.python && !stack.empty() && stack.back().tuple && stack.back().commas == 1;
      if (!keep) continue;
    }
    out.push_back(t);
  }
  return out;
}

// Sorts the imported names, so their order does not matter. import { b, a } from "x" gives import,
// a, b, }, from, "x". A statement with neither a brace nor the word import, such as an #include,
// comes back merely normalized.
std::vector<std::string> import_line_key(const std::vector<std::string>& tokens, const SyntaxFlags& flags) {
  auto norm = normalize_code_line(tokens, flags);
  std::size_t start = norm.size(), prefix_end = 0;
  bool found = false;
  // The brace is looked for first, because the names then end at its partner and the module behind
  // it must stay out of the sorting.
  if (auto it = std::find(norm.begin(), norm.end(), "{"); it != norm.end()) {
    prefix_end = static_cast<std::size_t>(it - norm.begin());
    start = prefix_end + 1;
    found = true;
  } else if (auto jt = std::find(norm.begin(), norm.end(), "import"); jt != norm.end()) {
    start = static_cast<std::size_t>(jt - norm.begin()) + 1;
    prefix_end = start;
    found = true;
  }
  if (!found) return norm;
  std::size_t end = norm.size();
  for (std::size_t i = start; i < norm.size(); ++i)
    if (norm[i] == "}") {
      end = i;
      break;
    }
  std::vector<std::string> key(norm.begin(), norm.begin() + static_cast<std::ptrdiff_t>(prefix_end));
  std::vector<std::string> names;
  for (std::size_t i = start; i < end; ++i)
    if (norm[i] != "(" && norm[i] != ")" && norm[i] != "," && norm[i] != "{") names.push_back(norm[i]);
  std::sort(names.begin(), names.end());
  key.insert(key.end(), names.begin(), names.end());
  key.insert(key.end(), norm.begin() + static_cast<std::ptrdiff_t>(end), norm.end());
  return key;
}

// Both sides of a run go through this with the same context lines, and equal results mean a
// cosmetic change. Import statements are gathered apart from other code, so moving one past code
// does not show. Bracket depth, an open import, an open docstring and an open block comment carry
// over from line to line.
NormalForm classify_hunk_lines(const std::vector<std::string>& lines, const SyntaxFlags& flags,
                               const std::optional<std::string>& leading_context,
                               const std::optional<std::string>& trailing_context) {
  NormalForm form;
  std::vector<std::uint64_t> indents;
  long depth = 0;
  std::optional<std::vector<std::string>> import_open;
  std::string_view docstring;  // the open delimiter, empty when none is open
  bool header = false;
  bool in_block = false;
  if (leading_context) {
    std::string_view t = trim_unicode_white_space(*leading_context);
    // The def or class line may lie just outside the run, and a docstring at the run's start is
    // recognised only if that line is known.
    header = (t.starts_with("def ") || t.starts_with("async def ") || t.starts_with("class ")) && t.ends_with(":");
    // Gives both sides a common reference width. With context at 0, moving a single line from 4 to
    // 0 changes the ranks from 0, 1 to 0, 0; without it both sides would be just 0.
    if (flags.significant_indent && !t.empty()) indents.push_back(indentation_width(*leading_context));
  }
  // Needs at least one token, which is why callers test for an empty list first.
  auto ends_statement = [](const std::vector<std::string>& code) {
    const std::string& last = code.back();
    return last == ";" || last == "{" || last == "}";
  };
  const GovernorHandle governor = current_governor();
  std::size_t seen = 0;
  for (const std::string& line : lines) {
    // A run that must stop leaves the rest unread; classify_file_change
    // then calls the change a content change.
    if (governor && ++seen % kClassifyPollLines == 0 && !poll_governor(*governor)) break;
    std::string_view stripped = trim_unicode_white_space_front(line);
    if (!docstring.empty()) {
      if (stripped.find(docstring) != std::string_view::npos) docstring = {};
      continue;
    }
    // Checked before tokenizing, so that docstring text does not enter the code tokens. It applies
    // only right after a header line; a triple-quoted string elsewhere is code.
    if (flags.python && header && stripped.size() > 2 &&
        (stripped.starts_with("\"\"\"") || stripped.starts_with("'''"))) {
      std::string_view delim = stripped.starts_with("\"\"\"") ? "\"\"\"" : "'''";
      header = false;
      // A docstring closed on its first line leaves nothing open.
      if (stripped.substr(3).find(delim) == std::string_view::npos) docstring = delim;
      continue;
    }
    auto tokens = tokenize_line(line, flags, in_block);
    // Blank and comment-only lines leave header as it is, so a docstring may follow them.
    if (tokens.empty()) continue;
    header = (tokens.front() == "def" || tokens.front() == "class" || tokens.front() == "async") &&
             tokens.back() == ":";
    // Lines inside brackets may be wrapped and indented freely, so their width is left out.
    if (depth == 0 && flags.significant_indent) indents.push_back(indentation_width(line));
    bool marker = false;
    // In JavaScript a line starting with one of these characters continues an unfinished
    // statement. As semicolons are dropped later, "a;" then "(b)" would equal "a" then "(b)"; the
    // marker put into the second keeps them apart.
    if (flags.javascript && depth == 0) {
      const std::string& f = tokens.front();
      marker = (f == "(" || f == "[" || f.starts_with('`')) && !form.code_tokens.empty() &&
               !ends_statement(form.code_tokens);
    }
    if (depth == 0 && !import_open) {
      const std::string& f = tokens.front();
      bool opens = f == "import" || f == "from" || f == "use" || f == "require" ||
                   (f == "#" && tokens.size() > 1 && tokens[1] == "include") ||
                   (f == "export" && std::find(tokens.begin(), tokens.end(), "from") != tokens.end());
      if (opens) import_open.emplace();
    }
    for (const auto& t : tokens) {
      // String literals are single tokens with their quotes, so brackets inside them are not
      // counted.
      if (t == "(" || t == "[" || t == "{") ++depth;
      else if (is_closer(t)) --depth;
    }
    if (import_open) {
      import_open->insert(import_open->end(), tokens.begin(), tokens.end());
      // An import spread over several lines ends once its brackets are balanced, and so gives one
      // key, the same as when written on one line.
      if (depth < 1) {
        form.import_keys.push_back(import_line_key(*import_open, flags));
        import_open.reset();
        depth = 0;
      }
    } else {
      if (marker) form.code_tokens.emplace_back("<continues>");
      form.code_tokens.insert(form.code_tokens.end(), tokens.begin(), tokens.end());
    }
  }
  // The run may end inside an import; what was gathered still takes part in the comparison.
  if (import_open) form.import_keys.push_back(import_line_key(*import_open, flags));
  // The line after the run is unchanged, yet removing a semicolon at the run's end can join it to
  // the last statement.
  if (flags.javascript && trailing_context) {
    std::string_view t = trim_unicode_white_space_front(*trailing_context);
    if ((t.starts_with('(') || t.starts_with('[') || t.starts_with('`')) && !form.code_tokens.empty() &&
        !ends_statement(form.code_tokens))
      form.code_tokens.emplace_back("<continues>");
  }
  // Sorting makes the order of imports irrelevant. Duplicates stay, so removing a repeated import
  // still counts as a difference.
  std::sort(form.import_keys.begin(), form.import_keys.end());
  // Widths become ranks, so a new indent size is cosmetic while a new nesting is not: 0, 4, 8 and
  // 0, 2, 4 both give 0, 1, 2.
  std::vector<std::uint64_t> distinct = indents;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  form.indent_ranks.reserve(indents.size());
  for (auto v : indents) {
    std::uint64_t rank =
        distinct.size() < 2 ? 0 : static_cast<std::uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin());
    form.indent_ranks.push_back(rank);
  }
  // Must come last, since the <continues> tests above need the semicolons this removes.
  form.code_tokens = normalize_code_line(form.code_tokens, flags);
  return form;
}

bool classify_file_change(const DiffFileHunks& run) {
  // A run is compared only within the changed-file size limit the parse
  // honours too; a larger one is a content change of a file too large.
  const GovernorHandle governor = current_governor();
  const std::uint64_t limit = governor ? governor->limits().max_changed_file_bytes
                                       : operating_limits().max_changed_file_bytes;
  std::uint64_t bytes = 0;
  for (const auto* side : {&run.removed_lines, &run.added_lines})
    for (const auto& l : *side) bytes += l.size() + 1;
  if (bytes > limit) {
    if (governor) record_file_degradation(*governor, LimitReason::FileTooLarge, run.path);
    return false;
  }
  const SyntaxFlags flags = syntax_flags_for_path(run.path);
  bool same = classify_hunk_lines(run.removed_lines, flags, run.leading_context, run.trailing_context) ==
              classify_hunk_lines(run.added_lines, flags, run.leading_context, run.trailing_context);
  // A side long enough to reach a poll was cut short when the run stopped.
  bool cut = governor && governor->stopped() &&
             std::max(run.removed_lines.size(), run.added_lines.size()) >= kClassifyPollLines;
  // Two cut sides may agree in what was read and differ after it, so equality does not count then.
  return same && !cut;
}

// ---- change classes -------------------------------------------------------------------

std::string_view change_class_name(ChangeClass c) {
  switch (c) {
    case ChangeClass::Content: return "content";
    case ChangeClass::Unknown: return "unknown";
    case ChangeClass::Mechanical: return "mechanical";
    case ChangeClass::Generated: return "generated";
    case ChangeClass::Layout: return "layout";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

// Indexes runs, fragments and hunks by path, then takes the first rule that fits a file. Runs are
// looked up by root-relative path, as the patch names them, but hunks and fragments by the full
// path as given in changed_files.
std::vector<FileChangeClass> classify_change(std::string_view root, const std::vector<std::string>& changed_files,
                                             const std::vector<ChangedHunk>& hunks,
                                             const std::vector<DiffFileHunks>& runs,
                                             const std::vector<Fragment>& fragments) {
  // Holds views into the caller's runs, so the lines are not copied.
  struct RunEntry {
    std::vector<std::string_view> removed, added;
    bool cosmetic = true;
  };
  std::unordered_map<std::string_view, RunEntry> by_path;
  for (const auto& r : runs) {
    auto& e = by_path[r.path];
    for (const auto& l : r.removed_lines) e.removed.push_back(l);
    for (const auto& l : r.added_lines) e.added.push_back(l);
    // One real edit settles the file; its later runs are then not compared at all.
    e.cosmetic = e.cosmetic && classify_file_change(r);
  }
  std::unordered_map<std::string_view, const Fragment*> first_fragment;
  for (const auto& f : fragments) {
    // Keeps the fragment nearest the top of the file, whose content is handed to the
    // generated-file test.
    auto [it, inserted] = first_fragment.try_emplace(f.id.path(), &f);
    if (!inserted && f.id.start_line() < it->second->id.start_line()) it->second = &f;
  }
  std::unordered_map<std::string_view, std::vector<const ChangedHunk*>> hunks_by_path;
  // Each hunk must have its path set, as it is dereferenced unchecked.
  for (const auto& h : hunks) hunks_by_path[*h.path].push_back(&h);

  std::vector<FileChangeClass> out;
  out.reserve(changed_files.size());
  for (const auto& file : changed_files) {
    FileChangeClass rec;
    rec.path = relative_path_string(root, file);
    const std::string& text_path = file;
    // A shared empty list lets file_hunks be a reference in both cases.
    static const std::vector<const ChangedHunk*> kNone;
    auto hit = hunks_by_path.find(text_path);
    const auto& file_hunks = hit == hunks_by_path.end() ? kNone : hit->second;
    bool generated = false;
    if (!first_fragment.empty()) {
      if (auto ff = first_fragment.find(text_path); ff != first_fragment.end())
        generated = is_generated_file(file, *ff->second->content, root);
    }
    std::vector<std::string_view> lines;
    bool cosmetic = false;
    if (auto re = by_path.find(rec.path); re != by_path.end()) {
      lines = re->second.removed;
      lines.insert(lines.end(), re->second.added.begin(), re->second.added.end());
      cosmetic = re->second.cosmetic;
    }
    // The reason is kept as a view, so it has to be a string literal or other text that outlives
    // the record.
    auto set = [&rec](ChangeClass c, std::string_view reason) {
      rec.change_class = c;
      rec.reason = reason;
    };
    // The order decides. A generated file is named so even without hunks, and a cosmetic change
    // ranks before the multi-line test, so a large reformat is still Layout. Mechanical needs a
    // match on both sides: replacing tag: v1 by tag: v2 qualifies, replacing run() by tag: v2
    // gives Unknown.
    if (generated) {
      set(ChangeClass::Generated, "generated-file header");
    } else if (file_hunks.empty()) {
      set(ChangeClass::Unknown, "no hunks");
    } else if (!lines.empty() && cosmetic) {
      set(ChangeClass::Layout, "whitespace, comments, quotes or import order only");
    } else if (std::any_of(file_hunks.begin(), file_hunks.end(),
                           [](const ChangedHunk* h) { return h->new_count >= 2 || h->old_count >= 2; })) {
      set(ChangeClass::Content, "multi-line hunks");
    } else if (lines.empty()) {
      set(ChangeClass::Unknown, "single-line hunks, no diff text");
    } else if (std::all_of(lines.begin(), lines.end(), [](std::string_view l) { return version_edit_re().is_match(l); })) {
      set(ChangeClass::Mechanical, "single-line version/tag/digest edits");
    } else {
      set(ChangeClass::Unknown, "single-line hunks");
    }
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace vornask
