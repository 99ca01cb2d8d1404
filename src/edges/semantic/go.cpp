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

EdgeMap GoEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  std::vector<const Fragment*> kept;
  for (const Fragment& f : fragments)
    if (go::is_go_file(f.id.path())) kept.push_back(&f);
  if (kept.empty()) return EdgeMap();
  const std::size_t n = kept.size();

  const double w_import = edge_kind_weights(edge_kind::GO_IMPORT).forward;
  const double w_type = edge_kind_weights(edge_kind::GO_TYPE).forward;
  const double w_func = edge_kind_weights(edge_kind::GO_FUNC).forward;
  const double w_same_package = edge_kind_weights(edge_kind::GO_SAME_PACKAGE).forward;
  const double reverse = edge_kind_weights(edge_kind::GO_IMPORT).reverse_factor;

  EdgeMap edges(fragments);
  std::vector<std::uint32_t> number(n);
  for (std::size_t i = 0; i < n; ++i) number[i] = edges.number(*kept[i]);
  const FragmentFiles files = number_fragment_files(kept);
  const std::size_t n_files = files.size();
  const std::vector<char> is_rep = representative_flags(kept, files);

  // What each fragment declares, imports and names: text scans of one
  // fragment each, so they run in parallel.
  struct Scan {
    std::optional<std::string> package;  // lower-cased
    StringSet types, funcs;              // lower-cased
    bool init = false;
    StringSet imports;
    go::GoReferences refs;
  };
  std::vector<Scan> scans(n);
  sharded_for_each(n, 16, [&](std::size_t i) {
    const std::string& text = *kept[i]->content;
    Scan& s = scans[i];
    if (auto pkg = go::package_clause(text)) s.package = unicode_lowercase(*pkg);
    s.types = lowered_group_one_set(go_type_def_re(), text);
    s.funcs = lowered_group_one_set(func_def_re(), text);
    s.init = init_re().is_match(text);
    s.imports = go::import_paths(text);
    s.refs = go::qualified_refs(text);
  });

  // Package names, declared names and directories by number, in order of
  // first appearance.
  StringMap<std::uint32_t> package_number, name_number;
  std::vector<GoFileCount> package_files, definition_files;
  std::vector<std::vector<std::uint32_t>> package_reps, type_definers, func_definers, dir_reps;
  std::vector<std::uint32_t> file_package(n_files, kGoNone);
  std::vector<char> init_file(n_files, 0);
  std::vector<StringSet> file_imports(n_files);
  StringMap<std::uint32_t> dir_number;
  std::vector<std::string> dirs;
  auto intern = [](StringMap<std::uint32_t>& map, const std::string& key, std::size_t size) {
    return map.try_emplace(key, static_cast<std::uint32_t>(size)).first->second;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t file = files.file_of[i];
    const auto at = static_cast<std::uint32_t>(i);
    Scan& s = scans[i];
    if (s.package) {
      const std::uint32_t k = intern(package_number, *s.package, package_reps.size());
      if (k == package_reps.size()) {
        package_reps.emplace_back();
        package_files.emplace_back();
      }
      package_files[k].add(file);
      if (is_rep[i]) package_reps[k].push_back(at);
      file_package[file] = k;
    }
    if (!root.empty() && is_rep[i]) {
      // A relative path is taken as relative to the root already.
      std::string rel = root_relative_text(*files.paths[file], root);
      if (!rel.starts_with('/')) {
        std::string dir = path_parent(rel).value_or(std::string{});
        const std::uint32_t d = intern(dir_number, dir, dirs.size());
        if (d == dirs.size()) {
          dirs.push_back(std::move(dir));
          dir_reps.emplace_back();
        }
        dir_reps[d].push_back(at);
      }
    }
    auto define = [&](const StringSet& names, std::vector<std::vector<std::uint32_t>>& definers) {
      for (const std::string& name : names) {
        const std::uint32_t k = intern(name_number, name, definition_files.size());
        if (k == definition_files.size()) {
          definition_files.emplace_back();
          type_definers.emplace_back();
          func_definers.emplace_back();
        }
        definition_files[k].add(file);
        definers[k].push_back(at);
      }
    };
    define(s.types, type_definers);
    define(s.funcs, func_definers);
    if (s.init) init_file[file] = 1;
    file_imports[file].merge(s.imports);
    s.types.clear();
    s.funcs.clear();
  }

  // Directories by their last segment, for matching import path tails.
  StringMap<std::vector<std::uint32_t>> dirs_by_segment;
  for (std::uint32_t d = 0; d < dirs.size(); ++d) {
    const std::string& dir = dirs[d];
    std::size_t slash = dir.rfind('/');
    dirs_by_segment[slash == std::string::npos ? dir : dir.substr(slash + 1)].push_back(d);
  }
  // The packages each file imports by their last name, when a file declares one.
  std::vector<std::vector<std::uint32_t>> file_import_packages(n_files);
  for (std::size_t file = 0; file < n_files; ++file) {
    for (const std::string& imp : file_imports[file])
      if (auto it = package_number.find(go::import_last_name(imp)); it != package_number.end())
        file_import_packages[file].push_back(it->second);
    std::sort(file_import_packages[file].begin(), file_import_packages[file].end());
  }

  // Each fragment's references as declared names and packages; names no
  // fragment declares link nothing and are left out.
  struct Named {
    std::vector<std::uint32_t> types, selectors, bare;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> qualified;  // (package, name or none)
  };
  std::vector<Named> named(n);
  std::vector<std::vector<std::uint64_t>> uses(n);  // (name, file) of the type and selector references
  sharded_for_each(n, 16, [&](std::size_t i) {
    const go::GoReferences& g = scans[i].refs;
    Named& out = named[i];
    auto resolve = [&](const StringSet& names, std::vector<std::uint32_t>& into, bool count) {
      for (const std::string& name : names)
        if (auto it = name_number.find(unicode_lowercase(name)); it != name_number.end()) {
          into.push_back(it->second);
          if (count) uses[i].push_back(name_file_pair(it->second, files.file_of[i]));
        }
    };
    resolve(g.type_refs, out.types, true);
    resolve(g.selector_calls, out.selectors, true);
    resolve(g.bare_calls, out.bare, false);
    for (const auto& [q, name] : g.qualified_pairs) {
      auto p = package_number.find(unicode_lowercase(q));
      if (p == package_number.end()) continue;
      auto k = name_number.find(unicode_lowercase(name));
      out.qualified.emplace_back(p->second, k == name_number.end() ? kGoNone : k->second);
    }
    scans[i].refs = go::GoReferences();
  });
  // How many files refer to each declared name.
  const std::vector<std::uint32_t> referring_files = distinct_files_per_name(uses, definition_files.size());

  EdgeChargeCheckpoint checkpoint(kGoCheckpointInterval);
  sharded_edge_steps(edges, checkpoint, 0, n, [&](std::size_t begin, std::size_t end, EdgeMap& out) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t file = files.file_of[i];
      const std::uint32_t own = file_package[file];
      const std::vector<std::uint32_t>& imported = file_import_packages[file];
      auto link = [&](std::uint32_t d, double w) {
        if (number[d] != number[i]) add_weighted_edge_numbers(out, number[i], number[d], w, reverse);
      };
      auto link_all = [&](const std::vector<std::uint32_t>& targets, double w) {
        for (std::uint32_t d : targets) link(d, w);
      };
      auto package_of = [&](std::uint32_t d) { return file_package[files.file_of[d]]; };

      if (is_rep[i])
        for (const std::string& imp : file_imports[file]) {
          if (auto p = package_number.find(go::import_last_name(imp));
              p != package_number.end() && !package_files[p->second].too_many())
            link_all(package_reps[p->second], w_import);
          for (std::string_view segment : split_at_char(imp, '/')) {
            auto candidates = dirs_by_segment.find(segment);
            if (candidates == dirs_by_segment.end()) continue;
            for (std::uint32_t d : candidates->second) {
              std::string_view x = dirs[d];
              std::string_view ip = imp;
              bool hit = ip == x || (ip.size() > x.size() && ip.ends_with(x) && ip[ip.size() - x.size() - 1] == '/') ||
                         ip.find("/" + std::string(x) + "/") != std::string_view::npos;
              if (hit) link_all(dir_reps[d], w_import);
            }
          }
        }

      auto link_references = [&](const std::vector<std::uint32_t>& names,
                                 const std::vector<std::vector<std::uint32_t>>& definers, double w) {
        for (std::uint32_t k : names) {
          if (definition_files[k].too_many()) continue;
          const bool popular = referring_files[k] >= kPopularFiles;
          for (std::uint32_t d : definers[k]) {
            if (popular) {
              const std::uint32_t p = package_of(d);
              if (p == kGoNone || !((own != kGoNone && p == own) || std::binary_search(imported.begin(), imported.end(), p)))
                continue;
            }
            link(d, w);
          }
        }
      };
      const Named& g = named[i];
      link_references(g.types, type_definers, w_type);
      link_references(g.selectors, func_definers, w_func);

      for (std::uint32_t k : g.bare) {
        if (definition_files[k].too_many()) continue;
        // Same package, or neither file declares one.
        for (std::uint32_t d : func_definers[k])
          if (package_of(d) == own) link(d, w_func);
      }

      for (const auto& [q, k] : g.qualified) {
        if (package_files[q].too_many()) continue;
        bool linked = false;
        if (k != kGoNone)
          for (const auto* definers : {&func_definers, &type_definers})
            for (std::uint32_t d : (*definers)[k])
              if (package_of(d) == q && number[d] != number[i]) {
                link(d, w_func);
                linked = true;
              }
        if (!linked) link_all(package_reps[q], w_func);
      }

      if (is_rep[i] && own != kGoNone)
        link_all(package_reps[own], init_file[file] ? kInitSamePackageWeight : w_same_package);
    }
    return true;
  });
  return edges;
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
