#include "edges/semantic/rust_lang.hpp"

#include <cstdint>
#include <set>
#include <unordered_set>

#include "base/text.hpp"
#include "edges/kinds.hpp"
#include "edges/sharded.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// More definers (or files of one module name or stem) than this: too common to link.
constexpr std::size_t kRustMaxFiles = 8;
constexpr std::size_t kRustCheckpointInterval = 256;
constexpr std::uint32_t kRustNone = UINT32_MAX;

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
  std::vector<const Fragment*> kept;
  for (const Fragment& f : fragments)
    if (rust_lang::is_rust_file(f.id.path())) kept.push_back(&f);
  if (kept.empty()) return EdgeMap();
  const std::size_t n = kept.size();

  const double w_mod = edge_kind_weights(edge_kind::RUST_MOD).forward;
  const double w_use = edge_kind_weights(edge_kind::RUST_USE).forward;
  const double w_type = edge_kind_weights(edge_kind::RUST_TYPE).forward;
  const double w_fn = edge_kind_weights(edge_kind::RUST_FN).forward;
  const double w_crate = edge_kind_weights(edge_kind::RUST_SAME_CRATE).forward;
  const double reverse = edge_kind_weights(edge_kind::RUST_MOD).reverse_factor;

  EdgeMap edges(fragments);
  std::vector<std::uint32_t> number(n);
  for (std::size_t i = 0; i < n; ++i) number[i] = edges.number(*kept[i]);
  const FragmentFiles files = number_fragment_files(kept);
  const std::size_t n_files = files.size();
  const std::vector<char> is_rep = representative_flags(kept, files);

  // What each fragment declares: text scans of one fragment each, so they
  // run in parallel. Module names are those of the root-relative paths, so
  // that a crate root at the top of the tree is named alike in both forms.
  struct Scan {
    StringSet types, fns, mods;
    std::vector<std::pair<std::string, std::string>> impls;
    std::vector<std::string> pub_uses;
  };
  std::vector<Scan> scans(n);
  struct FileNames {
    std::string stem, module, dir;
  };
  std::vector<FileNames> file_names(n_files);
  if (!sharded_for_each(n_files, 64, [&](std::size_t f) {
    const std::string& path = *files.paths[f];
    file_names[f] = {unicode_lowercase(file_stem_of(path)), rust_lang::module_name(root_relative_text(path, root)),
                     path_key(path_parent(path).value_or(std::string{}))};
  })) return edges;
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    const std::string& text = *kept[i]->content;
    Scan& s = scans[i];
    add_group_strings(rust_type_def_re(), text, s.types);
    add_group_strings(fn_def_re(), text, s.fns);
    s.mods = rust_lang::mod_declarations(text);
    s.impls = capture_group_strings(impl_re(), text);
    s.pub_uses = collect_group_strings(pub_use_re(), text);
  })) return edges;

  // Stems, modules and declared names share one numbering of lower-cased
  // names, in order of first appearance.
  StringMap<std::uint32_t> name_number;
  struct Name {
    std::uint32_t stem_files = 0, module_files = 0, definition_files = 0;
    std::vector<std::uint32_t> stem_targets, module_targets, type_definers, fn_definers;
  };
  std::vector<Name> names;
  auto intern = [&](const std::string& key) {
    auto [it, fresh] = name_number.try_emplace(key, static_cast<std::uint32_t>(names.size()));
    if (fresh) names.emplace_back();
    return it->second;
  };
  auto find_name = [&](std::string_view key) {
    auto it = name_number.find(key);
    return it == name_number.end() ? kRustNone : it->second;
  };
  std::vector<std::uint32_t> file_stem(n_files), file_module(n_files);
  for (std::size_t f = 0; f < n_files; ++f) {
    file_stem[f] = intern(file_names[f].stem);
    file_module[f] = intern(file_names[f].module);
  }
  // (name, file) pairs met so far, one set for each way a file counts.
  std::unordered_set<std::uint64_t> stem_pairs, module_pairs, definition_pairs;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t file = files.file_of[i];
    const auto at = static_cast<std::uint32_t>(i);
    const bool rep = is_rep[i];
    if (stem_pairs.insert(name_file_pair(file_stem[file], file)).second) ++names[file_stem[file]].stem_files;
    if (rep) names[file_stem[file]].stem_targets.push_back(at);
    if (module_pairs.insert(name_file_pair(file_module[file], file)).second) ++names[file_module[file]].module_files;
    if (rep) names[file_module[file]].module_targets.push_back(at);
    Scan& s = scans[i];
    for (const std::string& name : s.types) {
      const std::uint32_t k = intern(unicode_lowercase(name));
      if (definition_pairs.insert(name_file_pair(k, file)).second) ++names[k].definition_files;
      names[k].type_definers.push_back(at);
    }
    for (const std::string& name : s.fns) {
      const std::uint32_t k = intern(unicode_lowercase(name));
      if (definition_pairs.insert(name_file_pair(k, file)).second) ++names[k].definition_files;
      names[k].fn_definers.push_back(at);
    }
    // A declared module counts its file once, the first fragment that names
    // it being the target.
    for (const std::string& name : s.mods) {
      const std::uint32_t k = intern(unicode_lowercase(name));
      if (module_pairs.insert(name_file_pair(k, file)).second) {
        ++names[k].module_files;
        names[k].module_targets.push_back(at);
      }
    }
    s.types.clear();
    s.fns.clear();
    s.mods.clear();
  }

  auto link = [&](EdgeMap& out, std::uint32_t from, std::uint32_t d, double w) {
    if (number[d] != number[from]) add_weighted_edge_numbers(out, number[from], number[d], w, reverse);
  };
  auto link_all = [&](EdgeMap& out, std::uint32_t from, const std::vector<std::uint32_t>& targets, double w) {
    for (std::uint32_t d : targets) link(out, from, d, w);
  };
  auto too_many = [](std::uint32_t files_count) { return files_count > kRustMaxFiles; };

  // Re-exports make their fragment a target of the re-exported name, as if it
  // were a file of that stem, unless such a file exists.
  auto other_definer = [&](std::uint32_t k, std::uint32_t self) {
    for (const auto* definers : {&names[k].type_definers, &names[k].fn_definers})
      for (std::uint32_t d : *definers)
        if (number[d] != number[self]) return true;
    return false;
  };
  for (std::size_t i = 0; i < n; ++i)
    for (const std::string& path : scans[i].pub_uses) {
      const std::uint32_t k = find_name(unicode_lowercase(after_last(path, "::")));
      if (k == kRustNone || names[k].stem_files > 0) continue;
      if (other_definer(k, static_cast<std::uint32_t>(i))) names[k].stem_targets.push_back(static_cast<std::uint32_t>(i));
    }

  // Trait implementations and re-exports, before the reference pass.
  for (std::size_t i = 0; i < n; ++i) {
    const auto from = static_cast<std::uint32_t>(i);
    for (const auto& [trait, type] : scans[i].impls)
      if (std::uint32_t k = find_name(unicode_lowercase(trait)); k != kRustNone)
        link_all(edges, from, names[k].type_definers, w_type);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto from = static_cast<std::uint32_t>(i);
    for (const std::string& path : scans[i].pub_uses)
      if (std::uint32_t k = find_name(unicode_lowercase(after_last(path, "::"))); k != kRustNone) {
        link_all(edges, from, names[k].type_definers, w_use);
        link_all(edges, from, names[k].fn_definers, w_use);
      }
  }
  scans.clear();

  // Crate roots link their directory's other files: representatives by directory.
  StringMap<std::uint32_t> dir_number;
  std::vector<std::uint32_t> file_dir(n_files);
  for (std::size_t f = 0; f < n_files; ++f)
    file_dir[f] = dir_number.try_emplace(file_names[f].dir, static_cast<std::uint32_t>(dir_number.size())).first->second;
  std::vector<std::vector<std::uint32_t>> reps_by_dir(dir_number.size());
  for (std::size_t i = 0; i < n; ++i)
    if (is_rep[i]) reps_by_dir[file_dir[files.file_of[i]]].push_back(static_cast<std::uint32_t>(i));

  const WordSet& keywords = rust_keywords();
  EdgeChargeCheckpoint checkpoint(kRustCheckpointInterval);
  sharded_edge_steps(edges, checkpoint, 0, n, [&](std::size_t begin, std::size_t end, EdgeMap& out) {
    for (std::size_t at = begin; at < end; ++at) {
      const auto i = static_cast<std::uint32_t>(at);
      const std::uint32_t file = files.file_of[i];
      const std::string& text = *kept[i]->content;

      StringSet type_refs;
      capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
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
          const std::uint32_t k = find_name(unicode_lowercase(segment));
          if (k == kRustNone) continue;
          if (!too_many(names[k].module_files)) link_all(out, i, names[k].module_targets, w_use);
          if (!too_many(names[k].stem_files)) link_all(out, i, names[k].stem_targets, w_use);
        }
      for (const std::string& name : rust_lang::mod_declarations(text))
        if (std::uint32_t k = find_name(unicode_lowercase(name)); k != kRustNone)
          link_all(out, i, names[k].stem_targets, w_mod);
      for (const std::string& name : type_refs)
        if (std::uint32_t k = find_name(unicode_lowercase(name)); k != kRustNone && !too_many(names[k].definition_files))
          link_all(out, i, names[k].type_definers, w_type);
      for (const std::string& name : calls)
        if (std::uint32_t k = find_name(unicode_lowercase(name)); k != kRustNone && !too_many(names[k].definition_files))
          link_all(out, i, names[k].fn_definers, w_fn);
      for (const std::string& name : methods)
        if (std::uint32_t k = find_name(unicode_lowercase(name)); k != kRustNone)
          for (std::uint32_t d : names[k].fn_definers)
            if (files.file_of[d] == file) link(out, i, d, w_fn);

      const std::uint32_t own = file_module[file];
      for (const auto& [q, name] : pairs) {
        const bool local_only = q == "self" || q == "super";
        const std::uint32_t qk = find_name(q);
        if (qk == kRustNone && !local_only) continue;  // names no module, no definer's module
        bool linked = false;
        if (const std::uint32_t k = find_name(name); k != kRustNone)
          for (const auto* definers : {&names[k].fn_definers, &names[k].type_definers})
            for (std::uint32_t d : *definers) {
              const bool same_file = files.file_of[d] == file;
              const bool hit = local_only ? same_file : (file_module[files.file_of[d]] == qk || (own == qk && same_file));
              if (hit && number[d] != number[i]) {
                link(out, i, d, w_use);
                linked = true;
              }
            }
        if (!linked && qk != kRustNone) link_all(out, i, names[qk].module_targets, w_use);
      }

      const std::string& stem = file_names[file].stem;
      if ((stem == "lib" || stem == "mod") && is_rep[i])
        for (std::uint32_t d : reps_by_dir[file_dir[file]])
          if (files.file_of[d] != file) link(out, i, d, w_crate);
    }
    return true;
  });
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
