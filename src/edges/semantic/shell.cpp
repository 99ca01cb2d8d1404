/*
 * Links shell scripts to the files they source or run and to the functions they call, by matching
 * regexes and splitting lines instead of parsing the shell grammar. The edge builder first picks
 * the shell fragments, then links file references, then gathers sourced names and function
 * definitions, and finally matches command words against those definitions. That order matters,
 * since a call into another file counts only if the caller's file sources it. The related-file
 * search uses the same three patterns but hands their captures to a search by name.
 */
#include "edges/semantic/shell.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"
#include "lang/languages.hpp"

namespace vornask {

namespace {

// White space must follow the dot, so a line starting `./run.sh` is not taken as sourcing. The
// capture stops at a quote, white space or semicolon: `. "lib/a.sh"; go` yields `lib/a.sh`.
const Regex& shell_source_re() {
  static const Regex re(R"re((?m)^\s*(?:source|\.)\s+["']?([^"'\s;]+))re");
  return re;
}
// The interpreter must be a whole word (not the tail of "ssh", "push" or
// "run.sh") and its argument must sit on the same line.
const Regex& interpreter_re() {
  static const Regex re(R"((?<![\w.])(?:bash|sh|python|python3|node|ruby|perl)[ \t]+(\S+))");
  return re;
}
const Regex& dot_slash_re() {
  static const Regex re(R"(\./(\S+))");
  return re;
}

// Words that may stand before the real command; they are skipped, so `if ! sudo deploy` still
// yields `deploy`.
const StringSet& command_prefixes() {
  static const StringSet set =
      word_set_from_text("! if do env then else elif time exec sudo while until nohup command builtin");
  return set;
}

bool has_shell_suffix(std::string_view path) { return SHELL_EXTENSIONS().contains(lowercase_extension(path)); }

bool is_command_word(std::string_view word) {
  for (std::size_t i = 0; i < word.size();) {
    char32_t c = code_point_at(word, i);
    // The loop header has no step because code_point_at moves i past the character it reads.
    if (c == '-' || c == '.' || c == ':' || c == '_') continue;
    if (!is_unicode_alphanumeric(c)) return false;
  }
  return true;
}

// The first word of a segment that is neither an assignment nor a prefix.
void add_segment_command(std::string_view segment, StringSet& out) {
  for (std::string_view word : split_unicode_white_space(segment)) {
    if (word.find('=') != std::string_view::npos || command_prefixes().contains(word)) continue;
    if (is_command_word(word)) out.emplace(word);
    // Stops at the first candidate even when it was rejected, so that arguments are never taken
    // for commands: `$RUN deploy` adds nothing.
    return;
  }
}

}  // namespace

namespace shell {

bool is_bash_language(std::string_view path, std::string_view text) {
  auto lang = language_for_path(utf8_lossy(path), text);
  return lang && *lang == "bash";
}

// The suffix test comes first so that text is fetched only for paths without a shell suffix; a
// path whose text can't be had counts as not shell.
bool is_shell_file(std::string_view path, std::string_view root, const ContentCache* content_cache) {
  if (has_shell_suffix(path)) return true;
  auto text = discovery_text(path, root, content_cache);
  return text && is_bash_language(path, *text);
}

StringSet command_words(std::string_view text) {
  StringSet out;
  for (std::string_view line : split_at_char(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view body = trim_unicode_white_space_front(line);
    if (!body.empty() && body.front() == '#') continue;
    std::size_t start = 0;
    // Runs one past the end so that the last segment is added too. `out=$(build x) | tee log` is
    // cut into `out=$`, `build x`, a blank piece and `tee log`, giving `build` and `tee`.
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i < line.size() && std::string_view("&();`{|}").find(line[i]) == std::string_view::npos) continue;
      add_segment_command(line.substr(start, i - start), out);
      start = i + 1;
    }
  }
  return out;
}

StringSet referenced_names(std::string_view text) {
  StringSet out;
  add_group_strings(shell_source_re(), text, out);
  add_group_strings(interpreter_re(), text, out);
  add_group_strings(dot_slash_re(), text, out);
  return out;
}

}  // namespace shell

EdgeMap ShellEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  StringSet bash_paths;
  for (const Fragment& f : fragments)
    if (f.id.start_line() == 1 && !has_shell_suffix(f.id.path()) && shell::is_bash_language(f.id.path(), *f.content))
      bash_paths.insert(f.id.path());
  std::vector<const Fragment*> files = fragments_on_paths(fragments,
      [&](const std::string& path) { return has_shell_suffix(path) || bash_paths.contains(path); });
  if (files.empty()) return edges;
  const EdgeKindWeights source = edge_kind_weights(edge_kind::SHELL_SOURCE);
  const EdgeKindWeights script = edge_kind_weights(edge_kind::SHELL_SCRIPT);
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    // The step count runs on into the call loop below; a refusal returns the edges built so far.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    shell_source_re().for_each(text, [&](const RegexCaptures& c) {
      link_reference_to_file(f->id, c.str(1), index, edges, source.forward, source.reverse_factor);
      return true;
    });
    interpreter_re().for_each(text, [&](const RegexCaptures& c) {
      link_reference_to_file(f->id, c.str(1), index, edges, script.forward, script.reverse_factor);
      return true;
    });
    dot_slash_re().for_each(text, [&](const RegexCaptures& c) {
      link_reference_to_file(f->id, c.str(1), index, edges, script.forward, script.reverse_factor);
      return true;
    });
  }

  const EdgeKindWeights call = edge_kind_weights(edge_kind::SHELL_CALL);
  // Keyed by path and filled before any call is matched, because the `source` line and the call
  // may lie in different fragments of one file. Only the last path component is kept, so
  // `$DIR/lib.sh` still matches a file named `lib.sh` in any directory.
  StringMap<StringSet> sourced;
  for (const Fragment* f : files) {
    StringSet& names = sourced[f->id.path()];
    shell_source_re().for_each(*f->content, [&](const RegexCaptures& c) {
      names.insert(std::string(after_last(c.str(1), "/")));
      return true;
    });
  }
  // Function definitions by name, so that each command word meets only the
  // functions it names.
  StringMap<std::vector<const Fragment*>> functions;
  for (const Fragment* f : files)
    if (f->kind == FragmentKind::Function && f->symbol) functions[*f->symbol].push_back(f);
  if (functions.empty()) return edges;

  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const StringSet& names = sourced[f->id.path()];
    for (const std::string& word : shell::command_words(*f->content)) {
      auto it = functions.find(word);
      if (it == functions.end()) continue;
      for (const Fragment* d : it->second) {
        const bool same_file = d->id.path() == f->id.path();
        // Within a file only the fragment itself is skipped; elsewhere the defining file's name
        // must be among the sourced ones. Sourcing is not followed further: if a sources b and b
        // sources c, a gets no call edge to c.
        if (same_file ? d->id == f->id : !names.contains(std::string(after_last(d->id.path(), "/")))) continue;
        add_weighted_edge(edges, f->id, d->id, call.forward, call.reverse_factor);
      }
    }
  }
  return edges;
}

std::vector<std::string> ShellEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache,
      [&](std::string_view path) { return shell::is_shell_file(path, root, content_cache); },
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(shell::referenced_names(text)); });
}

}  // namespace vornask
