#include "edges/semantic/go.hpp"

#include <algorithm>
#include <cstdint>

#include "edges/kinds.hpp"
#include "edges/sharded.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// A file with an init function weighs its same-package links higher: its
// side effects reach every file of the package.
constexpr double kInitSamePackageWeight = 0.15;
// More definers (or files of one package name) than this: too common to link.
constexpr std::size_t kGoMaxFiles = 8;
// A name referred to by this many files is linked only within the referring
// file's own and imported packages.
constexpr std::size_t kPopularFiles = 65;
constexpr std::size_t kGoCheckpointInterval = 256;
constexpr std::uint32_t kGoNone = UINT32_MAX;

// The distinct files of a package or a declared name, counted only up to one
// past the cap, which is all the rules need to know.
struct GoFileCount {
  std::vector<std::uint32_t> files;
  void add(std::uint32_t file) {
    if (files.size() <= kGoMaxFiles && std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(file);
  }
  bool too_many() const { return files.size() > kGoMaxFiles; }
};

const Regex& import_spec_re() {
  static const Regex re(R"re(^\s*(?:\w+\s+|\.\s+|_\s+)?"([^"]+)")re");
  return re;
}
const Regex& go_package_re() {
  static const Regex re(R"((?m)^\s*package\s+(\w+))");
  return re;
}
const Regex& go_type_def_re() {
  static const Regex re(R"((?m)^\s*type\s+([A-Z]\w*))");
  return re;
}
const Regex& func_def_re() {
  static const Regex re(R"((?m)^\s*func\s+(?:\([^)]*\)\s+)?([A-Z]\w*)\s*\()");
  return re;
}
const Regex& go_call_re() {
  static const Regex re(R"(\b([A-Z]\w*)\s*\()");
  return re;
}
const Regex& qualified_re() {
  static const Regex re(R"(\b([a-z]\w+)\.([A-Z]\w*))");
  return re;
}
const Regex& init_re() {
  static const Regex re(R"((?m)^\s*func\s+init\s*\()");
  return re;
}

StringSet lowered_group_one_set(const Regex& re, std::string_view text) {
  StringSet out;
  re.for_each(text, [&](const RegexCaptures& c) {
    out.insert(unicode_lowercase(c.str(1)));
    return true;
  });
  return out;
}

// The text before group 1 of a match, without trailing white space.
std::string_view text_before(std::string_view text, const RegexCaptures& c) {
  return trim_unicode_white_space_back(text.substr(0, c.group(1)->begin));
}


}  // namespace

namespace go {

bool is_go_file(std::string_view path) { return GO_EXTENSIONS().contains(lowercase_extension(path)); }

StringSet import_paths(std::string_view text) {
  StringSet out;
  bool in_block = false;
  auto take = [&](std::string_view s) {
    if (auto c = import_spec_re().captures(s)) out.emplace(c->str(1));
  };
  for (std::string_view line : split_at_char(text, '\n')) {
    std::string_view t = trim_unicode_white_space_front(line);
    if (in_block) {
      if (t.starts_with(')'))
        in_block = false;
      else
        take(line);
      continue;
    }
    if (!t.starts_with("import")) continue;
    std::string_view rest = trim_unicode_white_space_front(t.substr(6));
    if (rest.starts_with('('))
      in_block = true;
    else
      take(rest);
  }
  return out;
}

std::optional<std::string> package_clause(std::string_view text) {
  if (auto c = go_package_re().captures(text)) return std::string(c->str(1));
  return std::nullopt;
}

GoReferences qualified_refs(std::string_view text) {
  GoReferences out;
  go_call_re().for_each(text, [&](const RegexCaptures& c) {
    std::string_view before = text_before(text, c);
    if (before.ends_with("func")) return true;
    (before.ends_with('.') ? out.selector_calls : out.bare_calls).emplace(c.str(1));
    return true;
  });
  capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
    std::string_view before = text_before(text, c);
    if (!before.ends_with('.') && !before.ends_with("type")) out.type_refs.emplace(c.str(1));
    return true;
  });
  qualified_re().for_each(text, [&](const RegexCaptures& c) {
    out.qualified_pairs.emplace(std::string(c.str(1)), std::string(c.str(2)));
    return true;
  });
  return out;
}

std::string import_last_name(std::string_view import_path) {
  return unicode_lowercase(after_last(import_path, "/"));
}

}  // namespace go

namespace {

// What one fragment declares, imports and names: text scans of one fragment
// each, so they run in parallel.
struct GoScan {
  std::optional<std::string> package;  // lower-cased
  StringSet types, funcs;              // lower-cased
  bool init = false;
  StringSet imports;
  go::GoReferences refs;
};

// A fragment's references as declared names and packages; names no fragment
// declares link nothing and are left out.
struct GoNamed {
  std::vector<std::uint32_t> types, selectors, bare;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> qualified;  // (package, name or none)
};

struct GoFragmentRecord {
  std::uint32_t number = 0;  // in the edge map
  std::uint32_t file = 0;
  bool representative = false;
  GoScan scan;
  GoNamed named;
};

struct GoFileRecord {
  std::uint32_t package = kGoNone;
  bool init = false;
  StringSet imports;
  std::vector<std::uint32_t> import_packages;  // ascending: the declared packages its imports name last
};

struct GoPackageRecord {
  GoFileCount files;
  std::vector<std::uint32_t> representatives;
};

struct GoNameRecord {
  GoFileCount files;
  std::vector<std::uint32_t> type_definers, func_definers;
  std::uint32_t referring_files = 0;
};

struct GoDirRecord {
  std::string path;  // root-relative
  std::vector<std::uint32_t> representatives;
};

// Fragments, files, packages, declared names and directories by number, each
// numbered in order of first appearance.
struct GoModel {
  std::vector<GoFragmentRecord> fragments;
  std::vector<GoFileRecord> files;
  StringMap<std::uint32_t> package_number, name_number, dir_number;
  std::vector<GoPackageRecord> packages;
  std::vector<GoNameRecord> names;
  std::vector<GoDirRecord> dirs;
  // Directories by their last segment, for matching import path tails.
  StringMap<std::vector<std::uint32_t>> dirs_by_segment;

  std::uint32_t package_of(std::uint32_t fragment) const { return files[fragments[fragment].file].package; }
};

// The forward weights of the kinds, in GoEdgeBuilder::build's order, and the
// reverse factor of the first.
struct GoWeights {
  double import, type, func, same_package, reverse;
};

std::uint32_t go_intern(StringMap<std::uint32_t>& map, const std::string& key, std::size_t size) {
  return map.try_emplace(key, static_cast<std::uint32_t>(size)).first->second;
}

// False when the run stopped before every fragment was read.
bool go_scan_fragments(std::span<const Fragment* const> kept, GoModel& m) {
  return sharded_for_each(kept.size(), 16, [&](std::size_t i) {
    const std::string& text = *kept[i]->content;
    GoScan& s = m.fragments[i].scan;
    if (auto pkg = go::package_clause(text)) s.package = unicode_lowercase(*pkg);
    s.types = lowered_group_one_set(go_type_def_re(), text);
    s.funcs = lowered_group_one_set(func_def_re(), text);
    s.init = init_re().is_match(text);
    s.imports = go::import_paths(text);
    s.refs = go::qualified_refs(text);
  });
}

// Numbers the packages, declared names and (under a root) the directories of
// the representatives, in fragment order, and gathers each file's imports.
void go_index_declarations(const FragmentFiles& files, std::string_view root, GoModel& m) {
  for (std::size_t i = 0; i < m.fragments.size(); ++i) {
    GoFragmentRecord& f = m.fragments[i];
    GoFileRecord& file = m.files[f.file];
    const auto at = static_cast<std::uint32_t>(i);
    GoScan& s = f.scan;
    if (s.package) {
      const std::uint32_t k = go_intern(m.package_number, *s.package, m.packages.size());
      if (k == m.packages.size()) m.packages.emplace_back();
      m.packages[k].files.add(f.file);
      if (f.representative) m.packages[k].representatives.push_back(at);
      file.package = k;
    }
    if (!root.empty() && f.representative) {
      // A relative path is taken as relative to the root already.
      std::string rel = root_relative_text(*files.paths[f.file], root);
      if (!rel.starts_with('/')) {
        std::string dir = path_parent(rel).value_or(std::string{});
        const std::uint32_t d = go_intern(m.dir_number, dir, m.dirs.size());
        if (d == m.dirs.size()) m.dirs.push_back(GoDirRecord{std::move(dir), {}});
        m.dirs[d].representatives.push_back(at);
      }
    }
    auto define = [&](const StringSet& names, std::vector<std::uint32_t> GoNameRecord::*definers) {
      for (const std::string& name : names) {
        const std::uint32_t k = go_intern(m.name_number, name, m.names.size());
        if (k == m.names.size()) m.names.emplace_back();
        m.names[k].files.add(f.file);
        (m.names[k].*definers).push_back(at);
      }
    };
    define(s.types, &GoNameRecord::type_definers);
    define(s.funcs, &GoNameRecord::func_definers);
    if (s.init) file.init = true;
    file.imports.merge(s.imports);
    s.types.clear();
    s.funcs.clear();
  }
}

void go_index_imports(GoModel& m) {
  for (std::uint32_t d = 0; d < m.dirs.size(); ++d) {
    const std::string& dir = m.dirs[d].path;
    std::size_t slash = dir.rfind('/');
    m.dirs_by_segment[slash == std::string::npos ? dir : dir.substr(slash + 1)].push_back(d);
  }
  for (GoFileRecord& file : m.files) {
    for (const std::string& imp : file.imports)
      if (auto it = m.package_number.find(go::import_last_name(imp)); it != m.package_number.end())
        file.import_packages.push_back(it->second);
    std::sort(file.import_packages.begin(), file.import_packages.end());
  }
}

// Each fragment's references by number, and how many files refer to each
// declared name.
// False when the run stopped first.
bool go_resolve_references(GoModel& m) {
  const std::size_t n = m.fragments.size();
  std::vector<std::vector<std::uint64_t>> uses(n);  // (name, file) of the type and selector references
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    GoFragmentRecord& f = m.fragments[i];
    const go::GoReferences& g = f.scan.refs;
    GoNamed& out = f.named;
    auto resolve = [&](const StringSet& names, std::vector<std::uint32_t>& into, bool count) {
      for (const std::string& name : names)
        if (auto it = m.name_number.find(unicode_lowercase(name)); it != m.name_number.end()) {
          into.push_back(it->second);
          if (count) uses[i].push_back(name_file_pair(it->second, f.file));
        }
    };
    resolve(g.type_refs, out.types, true);
    resolve(g.selector_calls, out.selectors, true);
    resolve(g.bare_calls, out.bare, false);
    for (const auto& [q, name] : g.qualified_pairs) {
      auto p = m.package_number.find(unicode_lowercase(q));
      if (p == m.package_number.end()) continue;
      auto k = m.name_number.find(unicode_lowercase(name));
      out.qualified.emplace_back(p->second, k == m.name_number.end() ? kGoNone : k->second);
    }
    f.scan.refs = go::GoReferences();
  })) return false;
  const std::vector<std::uint32_t> referring = distinct_files_per_name(uses, m.names.size());
  for (std::size_t k = 0; k < m.names.size(); ++k) m.names[k].referring_files = referring[k];
  return true;
}

// The edges of fragment `i`: imports (by package name and by directory
// tail), type and call references, qualified names, and its own package.
class GoFragmentLinks {
 public:
  GoFragmentLinks(const GoModel& m, const GoWeights& w, std::size_t i, EdgeMap& out)
      : m_(m), w_(w), self_(m.fragments[i]), file_(m.files[self_.file]), out_(out) {}

  void run() const {
    if (self_.representative) link_imports();
    link_references(self_.named.types, &GoNameRecord::type_definers, w_.type);
    link_references(self_.named.selectors, &GoNameRecord::func_definers, w_.func);
    link_bare_calls();
    link_qualified();
    if (self_.representative && file_.package != kGoNone)
      link_all(m_.packages[file_.package].representatives, file_.init ? kInitSamePackageWeight : w_.same_package);
  }

 private:
  void link(std::uint32_t d, double w) const {
    const std::uint32_t target = m_.fragments[d].number;
    if (target != self_.number) add_weighted_edge_numbers(out_, self_.number, target, w, w_.reverse);
  }
  void link_all(const std::vector<std::uint32_t>& targets, double w) const {
    for (std::uint32_t d : targets) link(d, w);
  }

  void link_imports() const {
    for (const std::string& imp : file_.imports) {
      if (auto p = m_.package_number.find(go::import_last_name(imp));
          p != m_.package_number.end() && !m_.packages[p->second].files.too_many())
        link_all(m_.packages[p->second].representatives, w_.import);
      for (std::string_view segment : split_at_char(imp, '/')) {
        auto candidates = m_.dirs_by_segment.find(segment);
        if (candidates == m_.dirs_by_segment.end()) continue;
        for (std::uint32_t d : candidates->second) {
          std::string_view x = m_.dirs[d].path;
          bool hit = path_ends_with_components(imp, x) || imp.find("/" + std::string(x) + "/") != std::string::npos;
          if (hit) link_all(m_.dirs[d].representatives, w_.import);
        }
      }
    }
  }

  // By name only: a selector `x.Save` reaches every definer of Save, whatever
  // the type of `x`. A popular name links only into the fragment's own and
  // imported packages.
  void link_references(const std::vector<std::uint32_t>& names, std::vector<std::uint32_t> GoNameRecord::*definers,
                       double w) const {
    const std::uint32_t own = file_.package;
    const std::vector<std::uint32_t>& imported = file_.import_packages;
    for (std::uint32_t k : names) {
      const GoNameRecord& name = m_.names[k];
      if (name.files.too_many()) continue;
      const bool popular = name.referring_files >= kPopularFiles;
      for (std::uint32_t d : name.*definers) {
        if (popular) {
          const std::uint32_t p = m_.package_of(d);
          if (p == kGoNone || !((own != kGoNone && p == own) || std::binary_search(imported.begin(), imported.end(), p)))
            continue;
        }
        link(d, w);
      }
    }
  }

  void link_bare_calls() const {
    for (std::uint32_t k : self_.named.bare) {
      const GoNameRecord& name = m_.names[k];
      if (name.files.too_many()) continue;
      // Same package, or neither file declares one.
      for (std::uint32_t d : name.func_definers)
        if (m_.package_of(d) == file_.package) link(d, w_.func);
    }
  }

  // pkg.Name links to Name's definers in that package, else to the package.
  // By name only: `pkg` is matched against package clauses, not import paths,
  // so every package of that name is reached, whichever the file imports.
  void link_qualified() const {
    for (const auto& [q, k] : self_.named.qualified) {
      if (m_.packages[q].files.too_many()) continue;
      bool linked = false;
      if (k != kGoNone)
        for (auto definers : {&GoNameRecord::func_definers, &GoNameRecord::type_definers})
          for (std::uint32_t d : m_.names[k].*definers)
            if (m_.package_of(d) == q && m_.fragments[d].number != self_.number) {
              link(d, w_.func);
              linked = true;
            }
      if (!linked) link_all(m_.packages[q].representatives, w_.func);
    }
  }

  const GoModel& m_;
  const GoWeights& w_;
  const GoFragmentRecord& self_;
  const GoFileRecord& file_;
  EdgeMap& out_;
};

}  // namespace

EdgeMap GoEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  auto start = start_heavy_build<4>(fragments, [](const std::string& path) { return go::is_go_file(path); },
                                    {edge_kind::GO_IMPORT, edge_kind::GO_TYPE, edge_kind::GO_FUNC,
                                     edge_kind::GO_SAME_PACKAGE});
  if (start.kept.empty()) return EdgeMap();
  auto& [kept, edges, number, files, is_rep, forward, reverse] = start;
  GoModel m;
  m.fragments.resize(kept.size());
  m.files.resize(files.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    m.fragments[i].number = number[i];
    m.fragments[i].file = files.file_of[i];
    m.fragments[i].representative = is_rep[i] != 0;
  }
  if (!go_scan_fragments(kept, m)) return std::move(edges);
  go_index_declarations(files, root, m);
  go_index_imports(m);
  if (!go_resolve_references(m)) return std::move(edges);

  const GoWeights weights{forward[0], forward[1], forward[2], forward[3], reverse};
  EdgeChargeCheckpoint checkpoint(kGoCheckpointInterval);
  sharded_edge_steps(edges, checkpoint, 0, kept.size(), [&](std::size_t begin, std::size_t end, EdgeMap& out) {
    for (std::size_t i = begin; i < end; ++i) GoFragmentLinks(m, weights, i, out).run();
    return true;
  });
  return std::move(edges);
}

std::vector<std::string> GoEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                               const std::vector<std::string>& candidates,
                                                               std::string_view root,
                                                               const ContentCache* content_cache) const {
  std::vector<const std::string*> changed_go;
  for (const std::string& c : changed)
    if (go::is_go_file(c)) changed_go.push_back(&c);
  if (changed_go.empty()) return {};

  StringSet changed_keys, changed_dirs;
  for (const std::string& c : changed) changed_keys.insert(discovery_path_key(c, root));
  for (const std::string* c : changed_go)
    if (auto dir = path_parent(root_relative_text(*c, root))) changed_dirs.insert(path_key(*dir));

  struct Candidate {
    const std::string* path;
    std::string key;
    std::optional<std::string> package;  // lower-cased; absent without text or clause
    StringSet import_names;
  };
  std::vector<Candidate> go_candidates;
  StringSet seen;
  for (const std::string& c : candidates) {
    if (!go::is_go_file(c)) continue;
    std::string k = discovery_path_key(c, root);
    if (changed_keys.contains(k)) continue;
    go_candidates.push_back({&c, std::move(k), std::nullopt, {}});
  }

  StringSet result_keys;
  std::vector<std::string> result;
  auto take = [&](const Candidate& x) {
    if (result_keys.insert(x.key).second) {
      result.push_back(*x.path);
      return true;
    }
    return false;
  };
  // Package name -> candidates; import last name -> candidates importing it.
  StringMap<std::vector<std::size_t>> by_package, by_import;
  if (!go_candidates.empty()) {
    for (const Candidate& x : go_candidates) {
      auto dir = path_parent(root_relative_text(*x.path, root));
      if (dir && changed_dirs.contains(path_key(*dir))) take(x);
    }
    for (std::size_t i = 0; i < go_candidates.size(); ++i) {
      Candidate& x = go_candidates[i];
      auto text = discovery_text(*x.path, root, content_cache);
      if (!text) continue;
      auto pkg = go::package_clause(*text);
      if (!pkg) continue;
      x.package = unicode_lowercase(*pkg);
      for (const std::string& imp : go::import_paths(*text)) x.import_names.insert(go::import_last_name(imp));
      by_package[*x.package].push_back(i);
      for (const std::string& n : x.import_names) by_import[n].push_back(i);
    }
  }

  std::vector<const std::string*> frontier = changed_go;
  for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
    std::vector<const std::string*> next;
    for (const std::string* f : frontier) {
      auto text = discovery_text(*f, root, content_cache);
      if (!text) continue;
      auto pkg = go::package_clause(*text);
      if (!pkg) continue;
      auto link = [&](const std::vector<std::size_t>* xs) {
        if (!xs) return;
        for (std::size_t i : *xs)
          if (take(go_candidates[i])) next.push_back(go_candidates[i].path);
      };
      for (const std::string& imp : go::import_paths(*text)) link(find_value(by_package, go::import_last_name(imp)));
      link(find_value(by_import, unicode_lowercase(*pkg)));
    }
    frontier = std::move(next);
  }

  sort_paths(result);
  return result;
}

}  // namespace vornask
