#include "edges/semantic/go.hpp"

#include <algorithm>

#include "edges/kinds.hpp"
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
const Regex& go_type_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*)\b)");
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
  go_type_ref_re().for_each(text, [&](const RegexCaptures& c) {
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
  EdgeMap edges;
  std::vector<const Fragment*> kept;
  for (const Fragment& f : fragments)
    if (go::is_go_file(f.id.path())) kept.push_back(&f);
  if (kept.empty()) return edges;

  const double w_import = edge_kind_weights(edge_kind::GO_IMPORT).forward;
  const double w_type = edge_kind_weights(edge_kind::GO_TYPE).forward;
  const double w_func = edge_kind_weights(edge_kind::GO_FUNC).forward;
  const double w_same_package = edge_kind_weights(edge_kind::GO_SAME_PACKAGE).forward;
  const double reverse = edge_kind_weights(edge_kind::GO_IMPORT).reverse_factor;

  const RepresentativeMap reps = representative_fragment_by_path_refs(kept);
  auto is_rep = [&](const Fragment& f) { return reps.at(f.id.path()) == f.id; };

  StringMap<StringSet> package_files;
  StringMap<std::vector<FragmentId>> package_reps;
  StringMap<std::vector<FragmentId>> dir_reps;
  std::vector<std::string> dir_order;
  StringMap<StringSet> definition_files;
  StringMap<std::vector<FragmentId>> type_definers, func_definers;
  StringSet init_files;
  StringMap<std::string> file_packages;
  StringMap<StringSet> file_imports;
  for (const Fragment* f : kept) {
    const std::string& path = f->id.path();
    const std::string& text = *f->content;
    const bool rep = is_rep(*f);
    if (auto pkg = go::package_clause(text)) {
      std::string k = unicode_lowercase(*pkg);
      package_files[k].insert(path);
      if (rep) package_reps[k].push_back(f->id);
      file_packages.insert_or_assign(path, std::move(k));
    }
    if (!root.empty() && rep) {
      // A relative path is taken as relative to the root already.
      std::string rel = root_relative_text(path, root);
      if (!rel.starts_with('/')) {
        std::string dir = path_parent(rel).value_or(std::string{});
        auto [it, fresh] = dir_reps.try_emplace(dir);
        if (fresh) dir_order.push_back(dir);
        it->second.push_back(f->id);
      }
    }
    for (const std::string& k : lowered_group_one_set(go_type_def_re(), text)) {
      definition_files[k].insert(path);
      type_definers[k].push_back(f->id);
    }
    for (const std::string& k : lowered_group_one_set(func_def_re(), text)) {
      definition_files[k].insert(path);
      func_definers[k].push_back(f->id);
    }
    if (init_re().is_match(text)) init_files.insert(path);
    StringSet imports = go::import_paths(text);
    if (!imports.empty()) file_imports[path].insert(imports.begin(), imports.end());
  }

  // Directories by their last segment, for matching import path tails.
  StringMap<std::vector<const std::string*>> dirs_by_segment;
  for (const std::string& dir : dir_order) {
    std::size_t slash = dir.rfind('/');
    dirs_by_segment[slash == std::string::npos ? dir : dir.substr(slash + 1)].push_back(&dir);
  }
  StringMap<StringSet> file_import_names;
  for (const auto& [path, imports] : file_imports) {
    StringSet& names = file_import_names[path];
    for (const std::string& i : imports) names.insert(go::import_last_name(i));
  }

  // References of every fragment, scanned once for the count and the links.
  std::vector<go::GoReferences> refs(kept.size());
  StringMap<StringSet> referring_files;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    refs[i] = go::qualified_refs(*kept[i]->content);
    auto count = [&](const StringSet& names) {
      for (const std::string& name : names) {
        std::string k = unicode_lowercase(name);
        if (!definition_files.contains(k)) continue;
        StringSet& files = referring_files[k];
        if (files.size() < kPopularFiles) files.insert(kept[i]->id.path());
      }
    };
    count(refs[i].type_refs);
    count(refs[i].selector_calls);
  }

  static const StringSet kNoNames;
  EdgeChargeCheckpoint checkpoint(kGoCheckpointInterval);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    const Fragment& f = *kept[i];
    const std::string& path = f.id.path();
    const go::GoReferences& g = refs[i];
    const std::string* own = find_value(file_packages, path);
    const StringSet* import_names = find_value(file_import_names, path);
    if (!import_names) import_names = &kNoNames;
    auto link = [&](const FragmentId& d, double w) {
      if (!(d == f.id)) add_weighted_edge(edges, f.id, d, w, reverse);
    };
    auto link_all = [&](const std::vector<FragmentId>* ids, double w) {
      if (ids)
        for (const FragmentId& d : *ids) link(d, w);
    };
    auto too_many = [](const StringSet* files) { return files && files->size() > kGoMaxFiles; };
    const bool rep = is_rep(f);

    if (rep)
      if (const StringSet* imports = find_value(file_imports, path))
        for (const std::string& imp : *imports) {
          std::string last = go::import_last_name(imp);
          if (!too_many(find_value(package_files, last))) link_all(find_value(package_reps, last), w_import);
          for (std::string_view segment : split_at_char(imp, '/')) {
            const auto* dirs = find_value(dirs_by_segment, segment);
            if (!dirs) continue;
            for (const std::string* dir : *dirs) {
              std::string_view x = *dir;
              std::string_view ip = imp;
              bool hit = ip == x || (ip.size() > x.size() && ip.ends_with(x) && ip[ip.size() - x.size() - 1] == '/') ||
                         ip.find("/" + std::string(x) + "/") != std::string_view::npos;
              if (hit) link_all(&dir_reps.at(*dir), w_import);
            }
          }
        }

    auto link_references = [&](const StringSet& names, const StringMap<std::vector<FragmentId>>& definers, double w) {
      for (const std::string& name : names) {
        std::string k = unicode_lowercase(name);
        if (too_many(find_value(definition_files, k))) continue;
        const auto* ids = find_value(definers, k);
        if (!ids) continue;
        const StringSet* referring = find_value(referring_files, k);
        const bool popular = referring && referring->size() >= kPopularFiles;
        for (const FragmentId& d : *ids) {
          if (popular) {
            const std::string* p = find_value(file_packages, d.path());
            if (!p || !((own && *p == *own) || import_names->contains(*p))) continue;
          }
          link(d, w);
        }
      }
    };
    link_references(g.type_refs, type_definers, w_type);
    link_references(g.selector_calls, func_definers, w_func);

    for (const std::string& name : g.bare_calls) {
      std::string k = unicode_lowercase(name);
      if (too_many(find_value(definition_files, k))) continue;
      const auto* ids = find_value(func_definers, k);
      if (!ids) continue;
      for (const FragmentId& d : *ids) {
        const std::string* p = find_value(file_packages, d.path());
        if ((p && own && *p == *own) || (!p && !own)) link(d, w_func);
      }
    }

    for (const auto& [q, name] : g.qualified_pairs) {
      std::string lq = unicode_lowercase(q);
      if (too_many(find_value(package_files, lq))) continue;
      std::string ln = unicode_lowercase(name);
      bool linked = false;
      for (const auto* definers : {&func_definers, &type_definers})
        if (const auto* ids = find_value(*definers, ln))
          for (const FragmentId& d : *ids) {
            const std::string* p = find_value(file_packages, d.path());
            if (p && *p == lq && !(d == f.id)) {
              link(d, w_func);
              linked = true;
            }
          }
      if (!linked) link_all(find_value(package_reps, lq), w_func);
    }

    if (rep && own)
      link_all(find_value(package_reps, *own), init_files.contains(path) ? kInitSamePackageWeight : w_same_package);
  }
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
