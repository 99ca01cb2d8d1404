#include "edges/semantic/rust_lang.hpp"

#include <set>

#include "base/text.hpp"
#include "edges/kinds.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// More definers (or files of one module name or stem) than this: too common to link.
constexpr std::size_t kRustMaxFiles = 8;
constexpr std::size_t kRustCheckpointInterval = 256;

const Regex& mod_re() {
  static const Regex re(R"((?m)^\s*(?:pub\s+)?mod\s+(\w+)\s*[;{])");
  return re;
}
const Regex& rust_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w:]+(?:::\{[^}]+\})?))");
  return re;
}
const Regex& pub_use_re() {
  static const Regex re(R"((?m)^\s*pub\s+use\s+([\w:]+))");
  return re;
}
const Regex& rust_type_def_re() {
  static const Regex re(R"((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:struct|enum|trait|type|union)\s+([A-Z]\w*))");
  return re;
}
const Regex& fn_def_re() {
  static const Regex re(R"((?m)^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+)?fn\s+([a-z_]\w*))");
  return re;
}
const Regex& impl_re() {
  static const Regex re(R"((?m)^\s*impl(?:<[^>]*>)?\s+(\w+)\s+for\s+(\w+))");
  return re;
}
const Regex& rust_type_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*)\b)");
  return re;
}
const Regex& rust_call_re() {
  static const Regex re(R"(\b([a-z_]\w+)\s*[(<])");
  return re;
}
const Regex& rust_path_re() {
  static const Regex re(R"(\b\w+(?:::\w+)+)");
  return re;
}

const WordSet& rust_keywords() {
  static const WordSet set = word_set_from_text(
      "if else for while loop match return break continue let mut ref fn pub mod use struct enum trait impl type "
      "where as in self super crate extern async await move unsafe const static dyn box true false Some None Ok Err "
      "vec println eprintln format write writeln panic assert assert_eq assert_ne debug_assert todo unimplemented "
      "unreachable cfg derive allow deny warn ");
  return set;
}

// The pieces between "::" separators; "a::" gives "a" and "".
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    std::size_t sep = path.find("::", at);
    if (sep == std::string_view::npos) {
      out.push_back(path.substr(at));
      return out;
    }
    out.push_back(path.substr(at, sep - at));
    at = sep + 2;
  }
}


}  // namespace

namespace rust_lang {

bool is_rust_file(std::string_view path) { return RUST_EXTENSIONS().contains(lowercase_extension(path)); }

StringSet mod_declarations(std::string_view text) {
  StringSet out;
  add_group_strings(mod_re(), text, out);
  return out;
}

StringSet use_paths(std::string_view text) {
  StringSet out;
  add_group_strings(rust_use_re(), text, out);
  return out;
}

std::string module_name(std::string_view path) {
  std::string stem = unicode_lowercase(file_stem_of(path));
  if (stem == "mod" || stem == "lib")
    if (auto parent = path_parent(path))
      if (auto dir = file_name_component(*parent)) return unicode_lowercase(*dir);
  return stem;
}

}  // namespace rust_lang

EdgeMap RustEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> kept;
  for (const Fragment& f : fragments)
    if (rust_lang::is_rust_file(f.id.path())) kept.push_back(&f);
  if (kept.empty()) return edges;

  const double w_mod = edge_kind_weights(edge_kind::RUST_MOD).forward;
  const double w_use = edge_kind_weights(edge_kind::RUST_USE).forward;
  const double w_type = edge_kind_weights(edge_kind::RUST_TYPE).forward;
  const double w_fn = edge_kind_weights(edge_kind::RUST_FN).forward;
  const double w_crate = edge_kind_weights(edge_kind::RUST_SAME_CRATE).forward;
  const double reverse = edge_kind_weights(edge_kind::RUST_MOD).reverse_factor;

  const RepresentativeMap reps = representative_fragment_by_path_refs(kept);
  auto is_rep = [&](const Fragment& f) { return reps.at(f.id.path()) == f.id; };
  // Module names of the root-relative paths, so that a crate root at the top
  // of the tree is named alike in both path forms.
  StringMap<std::string> modules;
  auto module_of = [&](const std::string& path) -> const std::string& {
    auto it = modules.find(path);
    if (it == modules.end()) it = modules.emplace(path, rust_lang::module_name(root_relative_text(path, root))).first;
    return it->second;
  };

  StringMap<StringSet> stem_files, module_files, definition_files;
  StringMap<std::vector<FragmentId>> stem_targets, module_targets, type_definers, fn_definers;
  std::vector<std::pair<FragmentId, std::vector<std::pair<std::string, std::string>>>> impls;
  for (const Fragment* f : kept) {
    const std::string& path = f->id.path();
    const std::string& text = *f->content;
    const bool rep = is_rep(*f);
    std::string stem = unicode_lowercase(file_stem_of(path));
    stem_files[stem].insert(path);
    if (rep) stem_targets[stem].push_back(f->id);
    const std::string& module = module_of(path);
    module_files[module].insert(path);
    if (rep) module_targets[module].push_back(f->id);
    StringSet types, fns;
    add_group_strings(rust_type_def_re(), text, types);
    add_group_strings(fn_def_re(), text, fns);
    for (const std::string& name : types) {
      std::string k = unicode_lowercase(name);
      definition_files[k].insert(path);
      type_definers[k].push_back(f->id);
    }
    for (const std::string& name : fns) {
      std::string k = unicode_lowercase(name);
      definition_files[k].insert(path);
      fn_definers[k].push_back(f->id);
    }
    for (const std::string& name : rust_lang::mod_declarations(text)) {
      std::string k = unicode_lowercase(name);
      if (module_files[k].insert(path).second) module_targets[k].push_back(f->id);
    }
    auto pairs = capture_group_strings(impl_re(), text);
    if (!pairs.empty()) impls.emplace_back(f->id, std::move(pairs));
  }

  // Re-exports make their fragment a target of the re-exported name, as if it
  // were a file of that stem, unless such a file exists.
  auto other_definer = [&](std::string_view key, const FragmentId& self) {
    for (const auto* definers : {&type_definers, &fn_definers})
      if (const auto* ids = find_value(*definers, key))
        for (const FragmentId& d : *ids)
          if (!(d == self)) return true;
    return false;
  };
  std::vector<std::pair<std::string, FragmentId>> reexports;
  for (const Fragment* f : kept)
    for (const std::string& path : collect_group_strings(pub_use_re(), *f->content)) {
      std::string key = unicode_lowercase(after_last(path, "::"));
      if (key.empty() || stem_targets.contains(key)) continue;
      if (other_definer(key, f->id)) reexports.emplace_back(std::move(key), f->id);
    }
  for (auto& [key, id] : reexports) stem_targets[key].push_back(id);

  auto link = [&](const Fragment& f, const FragmentId& d, double w) {
    if (!(d == f.id)) add_weighted_edge(edges, f.id, d, w, reverse);
  };
  auto link_all = [&](const Fragment& f, const std::vector<FragmentId>* ids, double w) {
    if (ids)
      for (const FragmentId& d : *ids) link(f, d, w);
  };
  auto too_many = [](const StringSet* files) { return files && files->size() > kRustMaxFiles; };

  {
    FragmentIdMap<const Fragment*> by_id;
    for (const Fragment* f : kept) by_id.emplace(f->id, f);
    for (const auto& [id, pairs] : impls)
      for (const auto& [trait, type] : pairs) link_all(*by_id.at(id), find_value(type_definers, unicode_lowercase(trait)), w_type);
  }
  for (const Fragment* f : kept)
    for (const std::string& path : collect_group_strings(pub_use_re(), *f->content)) {
      std::string key = unicode_lowercase(after_last(path, "::"));
      link_all(*f, find_value(type_definers, key), w_use);
      link_all(*f, find_value(fn_definers, key), w_use);
    }

  // Crate roots link their directory's other files: representatives by directory.
  StringMap<std::vector<FragmentId>> reps_by_dir;
  for (const Fragment* f : kept)
    if (is_rep(*f)) reps_by_dir[path_key(path_parent(f->id.path()).value_or(std::string{}))].push_back(f->id);

  const WordSet& keywords = rust_keywords();
  EdgeChargeCheckpoint checkpoint(kRustCheckpointInterval);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    const Fragment& f = *kept[i];
    const std::string& path = f.id.path();
    const std::string& text = *f.content;

    StringSet type_refs;
    rust_type_ref_re().for_each(text, [&](const RegexCaptures& c) {
      if (!keywords.contains(c.str(1))) type_refs.emplace(c.str(1));
      return true;
    });
    StringSet calls, methods;
    rust_call_re().for_each(text, [&](const RegexCaptures& c) {
      std::string_view name = c.str(1);
      const std::size_t s = c.group(1)->begin;
      if (keywords.contains(name)) return true;
      if (s >= 2 && text.compare(s - 2, 2, "::") == 0) return true;
      if (trim_unicode_white_space_back(std::string_view(text).substr(0, s)).ends_with("fn")) return true;
      (s > 0 && text[s - 1] == '.' ? methods : calls).emplace(name);
      return true;
    });
    std::set<std::pair<std::string, std::string>> pairs;
    rust_path_re().for_each(text, [&](const RegexCaptures& c) {
      auto segs = segments(c.whole().view(text));
      for (std::size_t k = 0; k + 1 < segs.size(); ++k)
        pairs.emplace(unicode_lowercase(segs[k]), unicode_lowercase(segs[k + 1]));
      return true;
    });

    for (const std::string& use : rust_lang::use_paths(text))
      for (std::string_view segment : segments(use)) {
        std::string k = unicode_lowercase(segment);
        if (!too_many(find_value(module_files, k))) link_all(f, find_value(module_targets, k), w_use);
        if (!too_many(find_value(stem_files, k))) link_all(f, find_value(stem_targets, k), w_use);
      }
    for (const std::string& name : rust_lang::mod_declarations(text))
      link_all(f, find_value(stem_targets, unicode_lowercase(name)), w_mod);
    for (const std::string& name : type_refs) {
      std::string k = unicode_lowercase(name);
      if (!too_many(find_value(definition_files, k))) link_all(f, find_value(type_definers, k), w_type);
    }
    for (const std::string& name : calls) {
      std::string k = unicode_lowercase(name);
      if (!too_many(find_value(definition_files, k))) link_all(f, find_value(fn_definers, k), w_fn);
    }
    for (const std::string& name : methods)
      if (const auto* ids = find_value(fn_definers, unicode_lowercase(name)))
        for (const FragmentId& d : *ids)
          if (d.path() == path) link(f, d, w_fn);

    const std::string& own = module_of(path);
    for (const auto& [q, n] : pairs) {
      bool linked = false;
      const bool local_only = q == "self" || q == "super";
      for (const auto* definers : {&fn_definers, &type_definers})
        if (const auto* ids = find_value(*definers, n))
          for (const FragmentId& d : *ids) {
            const bool same_file = d.path() == path;
            const bool hit = local_only ? same_file : (module_of(d.path()) == q || (own == q && same_file));
            if (hit && !(d == f.id)) {
              link(f, d, w_use);
              linked = true;
            }
          }
      if (!linked) link_all(f, find_value(module_targets, q), w_use);
    }

    std::string stem = unicode_lowercase(file_stem_of(path));
    if ((stem == "lib" || stem == "mod") && is_rep(f))
      if (const auto* siblings = find_value(reps_by_dir, path_key(path_parent(path).value_or(std::string{}))))
        for (const FragmentId& d : *siblings)
          if (d.path() != path) link(f, d, w_crate);
  }
  return edges;
}

std::vector<std::string> RustEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* content_cache) const {
  std::vector<const std::string*> changed_rust;
  for (const std::string& c : changed)
    if (rust_lang::is_rust_file(c)) changed_rust.push_back(&c);
  if (changed_rust.empty()) return {};

  auto module_of = [&](std::string_view p) { return rust_lang::module_name(root_relative_text(p, root)); };
  struct Candidate {
    const std::string* path;
    std::string key;
    StringSet uses;          // lower-cased segments of its use paths
    StringSet declarations;  // as written
  };
  std::vector<Candidate> rust;
  StringMap<std::vector<std::size_t>> by_module;
  StringMap<std::size_t> by_key;
  for (const std::string& c : candidates) {
    if (!rust_lang::is_rust_file(c)) continue;
    Candidate x{&c, discovery_path_key(c, root), {}, {}};
    by_module[module_of(c)].push_back(rust.size());
    if (auto text = discovery_text(c, root, content_cache)) {
      for (const std::string& use : rust_lang::use_paths(*text))
        for (std::string_view segment : segments(use)) x.uses.insert(unicode_lowercase(segment));
      x.declarations = rust_lang::mod_declarations(*text);
    }
    by_key.insert_or_assign(x.key, rust.size());
    rust.push_back(std::move(x));
  }
  // A changed file is not a candidate, yet its own use and mod lines name
  // what it needs: they are read as well, for the forward rule only.
  struct Names {
    StringSet uses;
    StringSet declarations;
  };
  StringMap<Names> changed_names;
  for (const std::string* c : changed_rust) {
    std::string key = discovery_path_key(*c, root);
    if (by_key.contains(key) || changed_names.contains(key)) continue;
    Names n;
    if (auto text = discovery_text(*c, root, content_cache)) {
      for (const std::string& use : rust_lang::use_paths(*text))
        for (std::string_view segment : segments(use)) n.uses.insert(unicode_lowercase(segment));
      n.declarations = rust_lang::mod_declarations(*text);
    }
    changed_names.emplace(std::move(key), std::move(n));
  }

  StringSet excluded;
  for (const std::string& c : changed) excluded.insert(discovery_path_key(c, root));
  std::vector<std::string> found;
  std::vector<const std::string*> frontier = changed_rust;
  for (int hop = 0; hop < 2; ++hop) {
    StringSet frontier_modules, wanted;
    for (const std::string* f : frontier) {
      frontier_modules.insert(module_of(*f));
      const std::string key = discovery_path_key(*f, root);
      const StringSet* uses = nullptr;
      const StringSet* declarations = nullptr;
      if (auto it = by_key.find(key); it != by_key.end()) {
        uses = &rust[it->second].uses;
        declarations = &rust[it->second].declarations;
      } else if (auto c = changed_names.find(key); c != changed_names.end()) {
        uses = &c->second.uses;
        declarations = &c->second.declarations;
      }
      if (uses) {
        wanted.insert(uses->begin(), uses->end());
        for (const std::string& d : *declarations) wanted.insert(unicode_lowercase(d));
      }
    }
    std::vector<const std::string*> fresh;
    auto add = [&](const Candidate& x) {
      if (excluded.insert(x.key).second) fresh.push_back(x.path);
    };
    for (const std::string& name : wanted)
      if (const auto* xs = find_value(by_module, name))
        for (std::size_t i : *xs) add(rust[i]);
    for (const Candidate& x : rust) {
      bool tied = false;
      for (const std::string& d : x.declarations) tied = tied || frontier_modules.contains(d);
      for (const std::string& u : x.uses) tied = tied || frontier_modules.contains(u);
      if (tied) add(x);
    }
    if (fresh.empty()) break;
    for (const std::string* p : fresh) found.push_back(*p);
    frontier = std::move(fresh);
  }
  sort_paths(found);
  return found;
}

}  // namespace vornask
