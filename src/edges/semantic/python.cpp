#include "edges/semantic/python.hpp"

#include <algorithm>

#include "bindings/imports.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

constexpr double kStrongFactor = 1.5;
constexpr double kWeakFactor = 0.2;
constexpr double kPythonImportWeight = 0.75;
constexpr double kPythonReverseFactor = 0.5;
// A name defined in more files than this is too common to link by name.
constexpr std::size_t kPythonMaxDefiningFiles = 8;
// A name used in more files than this keeps only its strong links; counting
// stops one past it.
constexpr std::size_t kMaxWeakUserFiles = 64;
constexpr std::size_t kPythonCheckpointInterval = 256;

const Regex& python_def_re() {
  static const Regex re(R"((?m)^\s*(?:def|class|async\s+def)\s+([A-Za-z_]\w*))");
  return re;
}
const Regex& python_call_re() {
  static const Regex re(R"(\b([A-Za-z_]\w*)\s*\()");
  return re;
}
const Regex& python_type_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*)\b)");
  return re;
}
const Regex& python_import_re() {
  static const Regex re(R"((?m)^\s*import\s+([\w.]+))");
  return re;
}
const Regex& python_from_import_re() {
  static const Regex re(R"((?m)^\s*from\s+([\w.]+)\s+import\s+(.+))");
  return re;
}

const WordSet& python_keywords() {
  static const WordSet set = word_set_from_text(
      "if for while return def class import from as with try except finally raise pass break continue yield "
      "lambda assert del elif else global nonlocal and or not is in async await True False None print len range "
      "type list dict set tuple str int float bool super isinstance hasattr getattr setattr property staticmethod "
      "classmethod");
  return set;
}


// The names after `import` on a `from` line: `(a, b as c)` gives a and b.
std::vector<std::string> imported_names(std::string_view rest) {
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  auto trimmed = [](char c) { return c == ' ' || c == '(' || c == ')'; };
  while (!rest.empty() && trimmed(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && trimmed(rest.back())) rest.remove_suffix(1);
  std::vector<std::string> out;
  for (std::string_view piece : split_at_char(rest, ',')) {
    std::size_t b = 0;
    while (b < piece.size() && is_ascii_space(piece[b])) ++b;
    std::size_t e = b;
    while (e < piece.size() && !is_ascii_space(piece[e])) ++e;
    std::string_view word = piece.substr(b, e - b);
    if (word.empty() || word == "*") continue;
    out.emplace_back(word);
  }
  return out;
}

struct LineSpanLess {
  static std::uint32_t span(const FragmentId& id) {
    return id.end_line() > id.start_line() ? id.end_line() - id.start_line() : 0;
  }
};

}  // namespace

namespace python {

bool is_python_path(std::string_view path) { return PYTHON_EXTENSIONS().contains(lowercase_extension(path)); }

void insert_module_prefixes(StringSet& modules, std::string_view module) {
  std::size_t at = 0;
  while (true) {
    std::size_t dot = module.find('.', at);
    if (dot == std::string_view::npos) {
      modules.emplace(module);
      return;
    }
    modules.emplace(module.substr(0, dot));
    at = dot + 1;
  }
}

std::optional<std::string> absolute_module_name(std::string_view module, std::string_view importing_path,
                                                std::string_view root) {
  if (!module.starts_with('.')) return std::string(module);
  std::size_t dots = 0;
  while (dots < module.size() && module[dots] == '.') ++dots;
  std::string_view rest = module.substr(dots);
  // Climb on the root-relative form, so that a file at the top of the tree has
  // no directory above it whichever form its path came in.
  std::optional<std::string> dir = root_relative_text(importing_path, root);
  for (std::size_t i = 0; i < dots && dir; ++i) dir = path_parent(*dir);
  if (!dir) return std::nullopt;
  std::string base = module_name_for_path(*dir, root);
  if (!base.empty()) return rest.empty() ? base : base + "." + std::string(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

PythonImports imported_modules(std::string_view text, std::string_view importing_path, std::string_view root) {
  PythonImports out;
  python_import_re().for_each(text, [&](const RegexCaptures& c) {
    insert_module_prefixes(out.modules, c.str(1));
    return true;
  });
  python_from_import_re().for_each(text, [&](const RegexCaptures& c) {
    auto module = absolute_module_name(c.str(1), importing_path, root);
    if (!module) return true;
    insert_module_prefixes(out.modules, *module);
    out.from_imports.emplace_back(std::move(*module), imported_names(c.str(2)));
    return true;
  });
  return out;
}

StringSet call_names(std::string_view text) {
  const WordSet& keywords = python_keywords();
  StringSet out;
  python_call_re().for_each(text, [&](const RegexCaptures& c) {
    std::string_view name = c.str(1);
    if (!keywords.contains(name)) out.emplace(name);
    return true;
  });
  return out;
}

StringSet type_refs(std::string_view text) {
  StringSet out;
  add_group_strings(python_type_ref_re(), text, out);
  return out;
}

}  // namespace python

EdgeMap PythonEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> pys;
  for (const Fragment& f : fragments)
    if (python::is_python_path(f.id.path())) pys.push_back(&f);
  if (pys.empty()) return edges;

  const LanguageWeights& weights = required_language_weights("python", "python weights");
  const std::size_t n = pys.size();

  // Definitions.
  std::vector<StringSet> own(n);
  StringMap<std::vector<std::size_t>> definers;  // name -> positions in pys
  StringMap<StringSet> defining_files;
  for (std::size_t i = 0; i < n; ++i) {
    add_group_strings(python_def_re(), *pys[i]->content, own[i]);
    for (const std::string& name : own[i]) {
      definers[name].push_back(i);
      defining_files[name].insert(pys[i]->id.path());
    }
  }

  // Imports and module names. Module names depend on the path only.
  std::vector<python::PythonImports> imports(n);
  StringMap<StringSet> file_imports;
  StringMap<std::string> path_module;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& path = pys[i]->id.path();
    imports[i] = python::imported_modules(*pys[i]->content, path, root);
    if (!path_module.contains(path)) path_module.emplace(path, module_name_for_path(path, root));
  }
  for (std::size_t i = 0; i < n; ++i) {
    StringSet& into = file_imports[pys[i]->id.path()];
    into.insert(imports[i].modules.begin(), imports[i].modules.end());
  }

  // `from M import O as A`: the local name A stands for O of module M.
  StringMap<StringMap<std::pair<std::string, std::string>>> aliases;
  for (std::size_t i = 0; i < n; ++i) {
    FileImports bound = parse_python_imports(*pys[i]->content);
    for (auto& [local, binding] : bound.bindings) {
      if (!binding.is_named() || binding.module.empty() || local == binding.imported) continue;
      auto module = python::absolute_module_name(binding.module, pys[i]->id.path(), root);
      if (!module) continue;
      aliases[pys[i]->id.path()].insert_or_assign(local, std::make_pair(std::move(*module), binding.imported));
    }
  }

  // Per-fragment relation sets, in the order they are linked.
  std::vector<StringSet> calls(n), references(n), capitalised(n);
  for (std::size_t i = 0; i < n; ++i) {
    calls[i] = python::call_names(*pys[i]->content);
    capitalised[i] = python::type_refs(*pys[i]->content);
    for (const std::string& ident : pys[i]->identifiers)
      if (!own[i].contains(ident)) references[i].insert(ident);
  }

  // How many files use each defined name, counted up to one past the cap.
  StringMap<StringSet> users;
  for (std::size_t i = 0; i < n; ++i) {
    auto count = [&](const StringSet& names) {
      for (const std::string& name : names) {
        if (own[i].contains(name) || !definers.contains(name)) continue;
        StringSet& files = users[name];
        if (files.size() <= kMaxWeakUserFiles) files.insert(pys[i]->id.path());
      }
    };
    count(calls[i]);
    count(pys[i]->identifiers);
    count(capitalised[i]);
  }

  // Module files (the first file of a module name) and the narrowest
  // definition of each name per module.
  RepresentativeMap reps = representative_fragment_by_path_refs(pys);
  StringMap<FragmentId> module_file;
  StringMap<StringMap<const Fragment*>> module_defs;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& module = path_module.at(pys[i]->id.path());
    if (module.empty()) continue;
    if (!module_file.contains(module)) module_file.emplace(module, reps.at(pys[i]->id.path()));
    StringMap<const Fragment*>& defs = module_defs[module];
    for (const std::string& name : own[i]) {
      auto [it, fresh] = defs.try_emplace(name, pys[i]);
      if (!fresh && LineSpanLess::span(it->second->id) > LineSpanLess::span(pys[i]->id)) it->second = pys[i];
    }
  }

  const std::pair<const std::vector<StringSet>*, double> relations[] = {
      {&calls, weights.relation_weight_1},
      {&references, weights.relation_weight_2},
      {&capitalised, weights.relation_weight_3},
  };
  EdgeChargeCheckpoint checkpoint(kPythonCheckpointInterval);
  for (std::size_t i = 0; i < n; ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    const Fragment& s = *pys[i];
    const std::string& path = s.id.path();
    const StringSet& imported = file_imports.at(path);
    auto alias_it = aliases.find(path);
    for (const auto& [sets, w] : relations) {
      for (const std::string& name : (*sets)[i]) {
        if (own[i].contains(name)) continue;
        if (alias_it != aliases.end()) {
          if (auto a = alias_it->second.find(name); a != alias_it->second.end()) {
            const auto& [module, original] = a->second;
            if (auto m = module_defs.find(module); m != module_defs.end())
              if (auto t = m->second.find(original); t != m->second.end() && !(t->second->id == s.id))
                add_weighted_edge(edges, s.id, t->second->id, w * kStrongFactor, kPythonReverseFactor);
            continue;
          }
        }
        auto files = defining_files.find(name);
        if (files == defining_files.end() || files->second.size() > kPythonMaxDefiningFiles) continue;
        auto used = users.find(name);
        const bool popular = used != users.end() && used->second.size() > kMaxWeakUserFiles;
        for (std::size_t d : definers.at(name)) {
          const Fragment& t = *pys[d];
          if (t.id == s.id) continue;
          const std::string& target_module = path_module.at(t.id.path());
          if (!target_module.empty() && imported.contains(target_module))
            add_weighted_edge(edges, s.id, t.id, w * kStrongFactor, kPythonReverseFactor);
          else if (!popular)
            add_weighted_edge(edges, s.id, t.id, w * kWeakFactor, kPythonReverseFactor);
        }
      }
    }
    for (const std::string& module : imports[i].modules)
      if (auto t = module_file.find(module); t != module_file.end() && !(t->second == s.id))
        add_weighted_edge(edges, s.id, t->second, kPythonImportWeight, kPythonReverseFactor);
    for (const auto& [module, names] : imports[i].from_imports) {
      if (names.empty()) continue;
      auto m = module_defs.find(module);
      if (m == module_defs.end() || m->second.empty()) continue;
      for (const std::string& name : names)
        if (auto t = m->second.find(name); t != m->second.end() && !(t->second->id == s.id))
          add_weighted_edge(edges, s.id, t->second->id, kPythonImportWeight, kPythonReverseFactor);
    }
  }
  return edges;
}

std::vector<std::string> PythonEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                   const std::vector<std::string>& candidates,
                                                                   std::string_view root,
                                                                   const ContentCache* content_cache) const {
  std::vector<std::string> changed_py;
  for (const std::string& c : changed)
    if (python::is_python_path(c)) changed_py.push_back(c);
  if (changed_py.empty()) return {};


  std::vector<const std::string*> scan;
  StringSet scanned_keys;
  if (candidates.empty()) {
    for (const std::string& c : changed_py) scan.push_back(&c);
  } else {
    for (const std::string& c : candidates) {
      scan.push_back(&c);
      scanned_keys.insert(discovery_path_key(c, root));
    }
    for (const std::string& c : changed_py)
      if (!scanned_keys.contains(discovery_path_key(c, root))) scan.push_back(&c);
  }

  struct File {
    const std::string* path;
    std::string module;
    std::optional<StringSet> modules;  // absent when the text could not be had
  };
  std::vector<File> files;
  StringMap<std::size_t> file_of;  // key -> the latest entry for the path
  StringMap<std::vector<std::size_t>> by_module;
  for (const std::string* p : scan) {
    if (!python::is_python_path(*p)) continue;
    File f{p, module_name_for_path(*p, root), std::nullopt};
    if (auto text = discovery_text(*p, root, content_cache))
      f.modules = python::imported_modules(*text, *p, root).modules;
    const std::size_t at = files.size();
    if (!f.module.empty()) by_module[f.module].push_back(at);
    file_of.insert_or_assign(discovery_path_key(*p, root), at);
    files.push_back(std::move(f));
  }

  // Module -> the files whose imports name it (or a module below it).
  StringMap<std::vector<std::size_t>> importers;
  for (std::size_t q = 0; q < files.size(); ++q)
    if (files[q].modules)
      for (const std::string& m : *files[q].modules) importers[m].push_back(q);

  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(discovery_path_key(c, root));
  StringSet found_keys;
  std::vector<const std::string*> found;
  std::vector<const std::string*> frontier;
  for (const std::string& c : changed_py) frontier.push_back(&c);

  for (int pass = 0; pass < 2 && !frontier.empty(); ++pass) {
    std::vector<const std::string*> next;
    auto take = [&](const std::string* q) {
      std::string k = discovery_path_key(*q, root);
      if (changed_keys.contains(k) || !found_keys.insert(std::move(k)).second) return;
      found.push_back(q);
      next.push_back(q);
    };
    for (const std::string* f : frontier) {
      auto entry = file_of.find(discovery_path_key(*f, root));
      const File* own = entry == file_of.end() ? nullptr : &files[entry->second];
      if (own && own->modules)
        for (const std::string& m : *own->modules)
          if (auto it = by_module.find(m); it != by_module.end())
            for (std::size_t q : it->second) take(files[q].path);
      std::string module = own ? own->module : module_name_for_path(*f, root);
      if (module.empty()) continue;
      if (auto it = importers.find(module); it != importers.end())
        for (std::size_t q : it->second) take(files[q].path);
    }
    frontier = std::move(next);
  }

  std::vector<std::string> out;
  out.reserve(found.size());
  for (const std::string* p : found) out.push_back(*p);
  sort_paths(out);
  return out;
}

}  // namespace vornask
