// Definitions the change removes, with the places that still name them: the
// old and new definitions of each changed file are compared, and one
// whole-word search over the code files finds the lines naming the removed
// ones. Kotlin files are left to the Kotlin facts.
#include <algorithm>
#include <set>

#include "lang/extension_sets.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/imports.hpp"
#include "bindings/resolve_binding.hpp"
#include "edges/base.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "impact/caller_evidence.hpp"
#include "impact/code_paths.hpp"
#include "impact/definition_shape.hpp"
#include "impact/file_texts.hpp"
#include "impact/name_grep.hpp"
#include "impact/public_api.hpp"
#include "impact/run.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"
#include "syntax/tree_sitter.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vornask {

struct RemovedDefinition {
  std::string name;
  std::string path;  // repository-relative, after the change
  std::uint32_t start = 0, end = 0;
  bool is_public = false;
  std::optional<std::string> owner;
  std::size_t file = 0;  // among the files read for the comparison
  std::string kind;
};

// What one changed file held before and holds now, read and parsed on its
// own; the comparison runs after, in diff order.
struct RemovedFileSides {
  const DiffFileHunks* hunks = nullptr;
  std::string old_path;
  bool old_read = false;
  FileText::State now = FileText::State::Absent;
  std::optional<std::vector<SymbolNode>> old_nodes, new_nodes;
};

namespace {

// Matching lines per file that the search reads.
constexpr std::size_t GREP_LINES_PER_FILE = 20;
// A name on more lines than this is too common to trace by name.
constexpr std::size_t TOO_COMMON_LINES = 500;

bool is_word_byte(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '$'; }

// Words of a line: runs of ASCII letters, digits, "_", "$" and non-ASCII
// letters and digits.
bool is_grep_word(char32_t c) { return c < 0x80 ? is_word_byte(static_cast<unsigned char>(c)) : is_unicode_alphanumeric(c); }
std::vector<std::string_view> grep_words(std::string_view line) { return word_runs(line, is_grep_word); }

// A Rust line without its leading white space and "pub(crate) " or "pub ".
std::string_view rust_use_body(std::string_view line) {
  line = trim_unicode_white_space_front(line);
  if (line.starts_with("pub(crate) "))
    line.remove_prefix(11);
  else if (line.starts_with("pub "))
    line.remove_prefix(4);
  return line;
}

bool declared_private(std::string_view text) {
  return text.starts_with("private") || text.starts_with("protected") || text.starts_with("#");
}

void read_removed_file_sides(ImpactRun& run, RemovedFileSides& f) {
  const PreparedRun& p = run.prepared;
  std::string old_text;
  if (auto shown = git_show_text(p.root, *run.revisions.old_revision, f.old_path)) {
    old_text = std::move(*shown);
    f.old_read = true;
  }
  FileText now = read_run_file_text_unnoted(p, run.governor, f.hunks->path);
  f.now = now.state;
  if (now.unusable()) return;
  f.old_nodes = symbol_nodes_for_file(f.old_path, old_text);
  f.new_nodes = symbol_nodes_for_file(f.hunks->path, now.text);
}

std::vector<RemovedFileSides> read_removed_files(ImpactRun& run) {
  const PreparedRun& p = run.prepared;
  std::vector<RemovedFileSides> files;
  StringSet visited;
  for (const DiffFileHunks& h : p.diff_files) {
    if (h.removed_lines.empty() || !is_code_path(h.path) || is_kotlin_path(h.path)) continue;
    if (!visited.insert(h.path).second) continue;
    RemovedFileSides f;
    f.hunks = &h;
    f.old_path = h.path;
    for (const auto& r : p.renamed_files)
      if (run_relative_path(p, r.new_path) == h.path) f.old_path = run_relative_path(p, r.old_path);
    files.push_back(std::move(f));
  }
  // Each file costs a git child and two parses; they run side by side, each
  // task under the run's thread state so its git call keeps the deadline.
  const GovernorHandle& governor = run.governor_handle;
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
    tbb::this_task_arena::isolate([&] {
      RunScope installed(governor, p.timeout_secs);
      // Polled, not only asked whether stopped: while prepare still works
      // nothing else may poll, and a wide change's reads outlast the deadline.
      if (poll_governor(run.governor)) read_removed_file_sides(run, files[i]);
    });
  });
  return files;
}

bool sides_unusable(const RemovedFileSides& f) {
  // A file that exists but cannot be read as text says nothing of what it
  // defines now; taken for empty it would list every definition as removed.
  return FileText::unusable(f.now) || !f.old_nodes || !f.new_nodes;
}

// The definitions of the old side that the new side no longer names, each
// name once, in file order; `file` is the index of the file it came from.
// Matching is by name only: a definition moved to another owner, or one whose
// name another definition of the file still carries (an overload, a method of
// another class), does not count as removed, and the search for what still
// names a removed one finds every whole-word use of the name, whatever it binds to.
std::vector<RemovedDefinition> compare_removed_files(const std::vector<RemovedFileSides>& files) {
  std::vector<RemovedDefinition> removed;
  StringSet removed_names;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const RemovedFileSides& f = files[i];
    if (sides_unusable(f)) continue;
    const DiffFileHunks& h = *f.hunks;
    const auto& old_nodes = *f.old_nodes;
    StringSet new_names;
    for (const auto& n : *f.new_nodes) new_names.insert(n.name);
    for (const SymbolNode& n : old_nodes) {
      if (n.name.size() < 3 || new_names.contains(n.name) || removed_names.contains(n.name)) continue;
      removed_names.insert(n.name);
      RemovedDefinition d{n.name, h.path, n.start_line, n.end_line, false, std::nullopt, i, n.kind};
      const std::string_view text = trim_unicode_white_space_front(n.signature_line);
      const SymbolNode* parent = n.parent && *n.parent < old_nodes.size() ? &old_nodes[*n.parent] : nullptr;
      if (parent) d.owner = parent->name;
      if (is_python_source_path(h.path)) {
        // The name alone decides, at module or class level; a function's
        // own locals are no one's API.
        const std::string_view owner =
            parent ? trim_unicode_white_space_front(parent->signature_line) : std::string_view{};
        d.is_public = is_public_declaration(h.path, n.name, text) && !owner.starts_with("def ") &&
                      !owner.starts_with("async def ");
      } else if (is_public_declaration(h.path, n.name, text)) {
        d.is_public = true;
      } else if (parent && !declared_private(text)) {
        d.is_public = is_public_declaration(h.path, parent->name, trim_unicode_white_space_front(parent->signature_line));
      }
      removed.push_back(std::move(d));
    }
  }
  return removed;
}

// The code files the change writes that were not compared for removals:
// files whose hunks only add lines, untracked files, the new sides of renames.
std::vector<std::string> other_written_paths(const PreparedRun& p, const std::vector<RemovedFileSides>& compared) {
  std::vector<std::string> out;
  for (const auto& u : p.untracked_files) out.push_back(run_relative_path(p, u));
  for (const auto& r : p.renamed_files) out.push_back(run_relative_path(p, r.new_path));
  for (const DiffFileHunks& h : p.diff_files) out.push_back(h.path);
  StringSet done;
  for (const RemovedFileSides& f : compared)
    if (f.new_nodes) done.insert(f.hunks->path);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::erase_if(out, [&](const std::string& path) { return done.contains(path) || !is_code_path(path); });
  return out;
}

// A definition that a file the change writes defines again, with its name
// and kind, has moved rather than gone: into another file of the change, or
// into an untracked file while a working-tree move is not staged.
void drop_moved_definitions(ImpactRun& run, const std::vector<RemovedFileSides>& compared,
                            std::vector<RemovedDefinition>& removed) {
  if (removed.empty()) return;
  const PreparedRun& p = run.prepared;
  std::vector<std::string> paths = other_written_paths(p, compared);
  std::vector<std::vector<SymbolNode>> nodes(paths.size());
  const GovernorHandle& governor = run.governor_handle;
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
    tbb::this_task_arena::isolate([&] {
      RunScope installed(governor, p.timeout_secs);
      if (run.governor.stopped()) return;
      FileText now = read_run_file_text_unnoted(p, run.governor, paths[i]);
      if (!now.usable()) return;
      if (auto found = symbol_nodes_for_file(paths[i], now.text)) nodes[i] = std::move(*found);
    });
  });
  // Only what the change writes counts: a name that another file defined
  // all along (a second class's method of the same name) says nothing of
  // this one's fate.
  std::set<std::pair<std::string_view, std::string_view>> defined;
  for (const RemovedFileSides& f : compared) {
    if (!f.new_nodes || sides_unusable(f)) continue;
    std::set<std::pair<std::string_view, std::string_view>> before;
    for (const SymbolNode& n : *f.old_nodes) before.emplace(n.name, n.kind);
    for (const SymbolNode& n : *f.new_nodes)
      if (!before.contains({n.name, n.kind})) defined.emplace(n.name, n.kind);
  }
  StringMap<std::vector<std::pair<std::uint32_t, std::uint32_t>>> added_lines;
  for (const DiffFileHunks& h : p.diff_files)
    if (h.added_count > 0) added_lines[h.path].emplace_back(h.new_start, h.new_start + h.added_count - 1);
  StringSet untracked;
  for (const auto& u : p.untracked_files) untracked.insert(run_relative_path(p, u));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto ranges = added_lines.find(paths[i]);
    for (const SymbolNode& n : nodes[i]) {
      const bool written = untracked.contains(paths[i]) ||
                           (ranges != added_lines.end() &&
                            std::any_of(ranges->second.begin(), ranges->second.end(), [&](const auto& r) {
                              return n.start_line >= r.first && n.start_line <= r.second;
                            }));
      if (written) defined.emplace(n.name, n.kind);
    }
  }
  std::erase_if(removed, [&](const RemovedDefinition& d) { return defined.contains({d.name, d.kind}); });
}

// The head of the run's range, where the search reads; the working tree
// for a single revision.
std::optional<std::string> search_tree(const ImpactRun& run) {
  if (!run.range) return std::nullopt;
  auto sides = split_range(*run.range);
  if (!sides) return std::nullopt;
  return sides->head.empty() ? std::string("HEAD") : sides->head;
}

}  // namespace

// The removed definitions and the search for the lines naming them, started
// ahead of the step that lists them: the search is one git child over the
// whole tree, and it runs while the other phases work.
struct RemovedSearch {
  std::vector<RemovedFileSides> files;
  std::vector<RemovedDefinition> removed;
  bool tree_refused = false;
  std::optional<std::string> tree;
  PatternArgs patterns;
  std::optional<Aside<GitResult<GrepResult>>> grep;  // after patterns: joined before its pattern file goes
};

namespace {

void start_name_search(ImpactRun& run, RemovedSearch& search, const std::vector<RemovedDefinition>& removed) {
  std::vector<std::string> names;
  for (const auto& d : removed) names.push_back(d.name);
  search.tree = search_tree(run);
  // The tree argument stands where git reads options: only a revision that
  // cannot be taken for one reaches it.
  if (search.tree && !validate_rev_arg(*search.tree)) {
    search.tree_refused = true;
    return;
  }
  NameGrepArgs pattern = name_grep_args(names, true);
  search.patterns = std::move(pattern.patterns);
  std::vector<std::string> args = {"grep", "-n", "-z", "-I", "-w", "-m", std::to_string(GREP_LINES_PER_FILE)};
  args.insert(args.end(), pattern.options.begin(), pattern.options.end());
  args.insert(args.end(), search.patterns.args().begin(), search.patterns.args().end());
  if (search.tree) args.push_back(*search.tree);
  args.push_back("--");
  for (const auto& ext : code_extensions()) args.push_back(":(glob,icase)**/*" + ext);
  search.grep.emplace([root = run.prepared.root, args = std::move(args), tree = search.tree] {
    return git_grep(root, args, tree);
  });
}

// The hits of every removed name, or none when the search failed.
std::optional<StringMap<std::vector<GrepMatch>>> take_name_hits(ImpactRun& run, RemovedSearch& search,
                                                                const std::vector<RemovedDefinition>& removed) {
  if (search.tree_refused) {
    record_degradation(run.governor, LimitReason::ReadFailed);
    return std::nullopt;
  }
  auto& found = search.grep->get();
  if (!found) {
    record_degradation(run.governor, git_failure_reason(found.error()));
    return std::nullopt;
  }
  if (!found->withheld.empty()) add_counter(run.governor, std::move(found->withheld));
  StringSet name_set;
  for (const auto& d : removed) name_set.insert(d.name);
  StringMap<std::vector<GrepMatch>> hits;
  for (auto& m : found->matches) {
    StringSet seen;
    for (std::string_view w : grep_words(m.text))
      if (name_set.contains(w) && seen.insert(std::string(w)).second) hits[std::string(w)].push_back(m);
  }
  return hits;
}

// The lines of a file that holds hits, with its comments and literals
// blanked, so a name that stands only in a comment or a string is no use of
// the definition. Empty when the file could not be read or parsed: its hits
// are then judged on their text as grep printed it.
struct RemovedHitFile {
  std::shared_ptr<const std::string> code;
  std::vector<std::string_view> lines;
};

// The masked texts of the files holding the hits the callers are judged
// from, read side by side; the hits of a name too common to trace are never
// judged and are not read.
StringMap<RemovedHitFile> read_hit_files(ImpactRun& run, const StringMap<std::vector<GrepMatch>>& hits) {
  std::vector<std::string> paths;
  for (const auto& [name, found] : hits) {
    if (found.size() > TOO_COMMON_LINES) continue;
    for (const GrepMatch& m : found) paths.push_back(m.path);
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<RemovedHitFile> read(paths.size());
  const GovernorHandle& governor = run.governor_handle;
  tbb::parallel_for(std::size_t{0}, paths.size(), [&](std::size_t i) {
    tbb::this_task_arena::isolate([&] {
      RunScope installed(governor, run.prepared.timeout_secs);
      if (run.governor.stopped()) return;
      FileText text = read_run_file_text_unnoted(run.prepared, run.governor, paths[i]);
      if (!text.usable()) return;
      if (auto masked = tree_for_file(paths[i], text.text)) {
        read[i].code = std::move(*masked);
        read[i].lines = split_lines_keep_last(*read[i].code);
      }
    });
  });
  StringMap<RemovedHitFile> out;
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (read[i].code) out.emplace(std::move(paths[i]), std::move(read[i]));
  return out;
}

bool under(std::string_view path, std::string_view dir) {
  return dir.empty() || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// The module a private Rust item is visible in.
std::string rust_scope(std::string_view path) {
  const std::string stem = file_stem_of(path);
  if (stem == "main" || stem == "mod" || stem == "lib") return path_parent(path).value_or("");
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::string(path);
  return std::string(path.substr(0, dot));
}

class HitChecks {
 public:
  HitChecks(ImpactRun& run, const RemovedDefinition& d, const StringMap<StringSet>& paths_by_name,
            const StringMap<std::vector<const Fragment*>>& index, const std::vector<GrepMatch>& hits,
            const StringMap<RemovedHitFile>& hit_files)
      : run_(run), d_(d), index_(index), hit_files_(hit_files),
        diff_{run.prepared, run.changed_paths, run.indexes.changed_ranges} {
    if (auto it = paths_by_name.find(d.name); it != paths_by_name.end() && !it->second.empty())
      ambiguity_ = &it->second;
    const std::string stem = file_stem_of(d.path);
    if (!stem.empty()) use_text_ = stem + "::";
    for (const auto& h : hits) {
      if (!h.path.ends_with(".rs")) continue;
      const std::string_view body = rust_use_body(h.text);
      if (body.starts_with("use ") && (use_text_.empty() || h.text.find(use_text_) == std::string::npos))
        foreign_use_.insert(h.path);
    }
  }

  std::optional<ImpactCaller> caller_of(const GrepMatch& h) {
    if (!is_code_path(h.path)) return std::nullopt;
    if (h.path.ends_with(".rs")) {
      if (rust_use_body(h.text).starts_with("use ") || foreign_use_.contains(h.path)) return std::nullopt;
      if (!d_.is_public && h.path != d_.path && !under(h.path, rust_scope(d_.path))) return std::nullopt;
    }
    const bool hit_model = binding_language_of_path(h.path) != BindingLanguage::NoBinding;
    const bool def_model = binding_language_of_path(d_.path) != BindingLanguage::NoBinding;
    const auto* file = fragments_of(h.path);
    if (!hit_model || !def_model) {
      if (runtime_family(h.path) != runtime_family(d_.path)) return std::nullopt;
      if (file && std::any_of(file->begin(), file->end(), [&](const Fragment* f) { return f->symbol == d_.name; }))
        return std::nullopt;
    } else if (!imports(h, d_.name)) {
      const bool own_file = h.path == d_.path;
      if (!(own_file || (d_.owner && imports(h, *d_.owner)))) return std::nullopt;
    }
    if (ambiguity_) {
      if (!hit_model) {
        const bool qualified_somewhere = std::any_of(ambiguity_->begin(), ambiguity_->end(), [&](const std::string& p) {
          return names_module_qualified(d_.name, h.text, p);
        });
        if (qualified_somewhere && !names_module_qualified(d_.name, h.text, d_.path)) return std::nullopt;
      } else if (!imports(h, d_.name)) {
        return std::nullopt;
      }
    }
    if (is_import_statement_line(h.text)) return std::nullopt;
    const std::string_view code = code_line(h);
    const auto at = word_position(code);
    if (!at) return std::nullopt;
    const Fragment* enclosing = nullptr;
    if (file)
      for (const Fragment* f : *file)
        if (f->id.start_line() <= h.line && f->id.end_line() >= h.line &&
            (!enclosing || f->id.end_line() - f->id.start_line() < enclosing->id.end_line() - enclosing->id.start_line()))
          enclosing = f;
    if (enclosing) {
      if (enclosing->id.start_line() == enclosing->id.end_line() && fragment_in_diff(diff_, enclosing->id))
        return std::nullopt;
      if (enclosing->symbol == d_.name && enclosing->id.start_line() == h.line) return std::nullopt;
    }
    const std::string_view rest = trim_unicode_white_space_front(code.substr(*at + d_.name.size()));
    ImpactCaller c;
    c.path = h.path;
    c.lines = (enclosing ? enclosing->id.lines() : LineRange{h.line, h.line}).text();
    c.sites = {h.line};
    if (enclosing) c.symbol = enclosing->symbol;
    c.evidence = CallerEvidence::Name;
    c.relation = rest.starts_with("(") || rest.starts_with("?.(") ? CallerRelation::Call : CallerRelation::Reference;
    c.weight = 1.0;
    return c;
  }

 private:
  const std::vector<const Fragment*>* fragments_of(std::string_view path) const {
    auto it = index_.find(path);
    return it == index_.end() ? nullptr : &it->second;
  }
  // The hit's line with its comments and literals blanked; the line as grep
  // printed it when its file gave no masked text or no longer reads as it did.
  std::string_view code_line(const GrepMatch& h) const {
    auto it = hit_files_.find(h.path);
    if (it == hit_files_.end() || h.line == 0 || h.line > it->second.lines.size()) return h.text;
    std::string_view line = it->second.lines[h.line - 1];
    if (line.size() == h.text.size() + 1 && line.back() == '\r') line.remove_suffix(1);
    return line.size() == h.text.size() ? line : std::string_view(h.text);
  }
  bool imports(const GrepMatch& h, std::string_view name) {
    return imports_name_from_file(js_py_bindings(run_), h.path, h.text, name, d_.path);
  }
  std::optional<std::size_t> word_position(std::string_view line) const {
    std::size_t from = 0;
    while (true) {
      const auto at = line.find(d_.name, from);
      if (at == std::string_view::npos) return std::nullopt;
      from = at + 1;
      const auto after = at + d_.name.size();
      if (at > 0 && is_word_byte(static_cast<unsigned char>(line[at - 1]))) continue;
      if (after < line.size() && is_word_byte(static_cast<unsigned char>(line[after]))) continue;
      return at;
    }
  }

  ImpactRun& run_;
  const RemovedDefinition& d_;
  const StringMap<std::vector<const Fragment*>>& index_;
  const StringMap<RemovedHitFile>& hit_files_;
  DiffContext diff_;
  const StringSet* ambiguity_ = nullptr;
  std::string use_text_;
  StringSet foreign_use_;
};

bool is_enclosing_kind(FragmentKind k) {
  switch (k) {
    case FragmentKind::Function: case FragmentKind::Class: case FragmentKind::Struct: case FragmentKind::Impl:
    case FragmentKind::Interface: case FragmentKind::Enum: case FragmentKind::Module: case FragmentKind::Type:
    case FragmentKind::Record: case FragmentKind::Property: case FragmentKind::Declaration:
    case FragmentKind::Definition:
      return true;
    default:
      return false;
  }
}

}  // namespace

void start_removed_definitions(ImpactRun& run) {
  if (!run.revisions.old_revision || run.governor.stopped()) return;
  auto search = std::make_shared<RemovedSearch>();
  search->files = read_removed_files(run);
  search->removed = compare_removed_files(search->files);
  drop_moved_definitions(run, search->files, search->removed);
  if (!search->removed.empty()) start_name_search(run, *search, search->removed);
  run.removed_search = std::move(search);
}

void append_removed_definitions(ImpactRun& run) {
  if (!run.revisions.old_revision) return;
  if (!run.removed_search) start_removed_definitions(run);
  if (!run.removed_search) return;
  RemovedSearch& search = *run.removed_search;
  // What the reads would have told the governor is told now, so the phases
  // that ran meanwhile saw the limits as they were before this step.
  for (const RemovedFileSides& f : search.files) note_file_text(run.governor, f.now, f.hunks->path);
  std::size_t compared = 0;
  for (const RemovedFileSides& f : search.files) {
    if (!poll_governor(run.governor)) break;
    ++compared;
    // Past the deadline the reads that did not happen are the deadline's, not failures.
    if (!f.old_read && !run.governor.stopped()) record_degradation(run.governor, LimitReason::ReadFailed);
    if (FileText::unusable(f.now)) continue;
    if ((!f.old_nodes || !f.new_nodes) && language_for_extension(f.hunks->path))
      record_file_degradation(run.governor, LimitReason::ReadFailed, f.hunks->path);
  }
  std::vector<RemovedDefinition> removed = search.removed;
  std::erase_if(removed, [&](const RemovedDefinition& d) { return d.file >= compared; });
  if (removed.empty()) return;
  // A comparison cut short names fewer definitions than the search started
  // with; their search is made again for those alone.
  std::optional<RemovedSearch> fewer;
  if (compared < search.files.size()) start_name_search(run, fewer.emplace(), removed);
  auto hits = take_name_hits(run, fewer ? *fewer : search, removed);

  StringMap<StringSet> paths_by_name;
  StringMap<std::vector<const Fragment*>> index;
  for (const auto& [path, fragments] : run.indexes.fragments_by_path)
    for (const Fragment* f : fragments) {
      if (!f->symbol) continue;
      if (is_counted_definition_kind(f->kind)) paths_by_name[*f->symbol].insert(path);
    }
  for (const Fragment& f : run.prepared.fragments)
    if (f.symbol && is_enclosing_kind(f.kind)) index[relative_path_of(run, f)].push_back(&f);

  const StringMap<RemovedHitFile> hit_files = hits ? read_hit_files(run, *hits) : StringMap<RemovedHitFile>{};
  static const std::vector<GrepMatch> no_hits;
  for (const RemovedDefinition& d : removed) {
    if (!poll_governor(run.governor)) break;
    const std::vector<GrepMatch>* found = &no_hits;
    if (hits)
      if (auto it = hits->find(d.name); it != hits->end()) found = &it->second;
    ChangedSymbol entry;
    entry.path = d.path;
    entry.symbol = d.name;
    entry.lines = LineRange{d.start, d.end}.text();
    entry.kind = kRemovedDefinitionKind;
    if (found->size() > TOO_COMMON_LINES) {
      entry.unresolved = "`" + d.name + "` is a whole word on " + std::to_string(found->size()) +
                         " or more lines of code; too common to trace by name";
    } else {
      HitChecks checks(run, d, paths_by_name, index, *found, hit_files);
      std::vector<ImpactCaller> callers;
      for (const GrepMatch& h : *found)
        if (auto c = checks.caller_of(h)) callers.push_back(std::move(*c));
      entry.callers = merge_callers(std::move(callers));
    }
    if (d.is_public && file_is_public_api(run.prepared, run.prepared.root / d.path))
      run.definition_contracts.push_back({Contract{d.path, d.name, "removed_api"}, !entry.callers.empty()});
    run.report.changed.push_back(std::move(entry));
  }
}

}  // namespace vornask
