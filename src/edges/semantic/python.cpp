#include "edges/semantic/python.hpp"

#include <algorithm>
#include <cstdint>

#include "bindings/imports.hpp"
#include "base/text.hpp"
#include "edges/sharded.hpp"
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
  auto add = [&](std::string_view name) {
    if (!keywords.contains(name)) out.emplace(name);
  };
  if (!is_ascii_text(text)) {
    python_call_re().for_each(text, [&](const RegexCaptures& c) {
      add(c.str(1));
      return true;
    });
    return out;
  }
  // A whole word that does not start with a digit, then optional space and
  // "(", as the pattern matches it; the scan goes on after the parenthesis.
  for (std::size_t i = 0; i < text.size();) {
    if (!is_ascii_word_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t end = ascii_word_run_end(text, i);
    std::size_t next = end;
    if (!(text[i] >= '0' && text[i] <= '9')) {
      std::size_t k = end;
      while (k < text.size() && is_ascii_space(text[k])) ++k;
      if (k < text.size() && text[k] == '(') {
        add(text.substr(i, end - i));
        next = k + 1;
      }
    }
    i = next;
  }
  return out;
}

StringSet type_refs(std::string_view text) {
  StringSet out;
  add_capitalised_words(text, out, LoneCapital::Kept);
  return out;
}

}  // namespace python

EdgeMap PythonEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  std::vector<const Fragment*> pys;
  for (const Fragment& f : fragments)
    if (python::is_python_path(f.id.path())) pys.push_back(&f);
  if (pys.empty()) return EdgeMap();

  const LanguageWeights& weights = required_language_weights("python", "python weights");
  const std::size_t n = pys.size();

  const FragmentFiles files = number_fragment_files(pys);
  const std::vector<std::uint32_t>& file_of = files.file_of;
  const std::size_t n_files = files.size();

  // What each fragment defines, imports and uses: text scans of one fragment
  // each, so they run in parallel.
  struct Alias {
    std::string local;
    std::string module;
    std::string original;
  };
  // Every fragment keeps these until its names are resolved to numbers, so
  // they are held frozen, at a fraction of a hash set's size.
  // The names a fragment uses but does not define are its identifiers less
  // its own names, read where they are resolved.
  std::vector<FrozenStringSet> own(n), calls(n), capitalised(n);
  std::vector<python::PythonImports> imports(n);
  std::vector<std::vector<Alias>> fragment_aliases(n);
  std::vector<std::string> file_module(n_files);
  if (!sharded_for_each(n_files, 64, [&](std::size_t f) {
    file_module[f] = module_name_for_path(*files.paths[f], root);
  })) return EdgeMap();
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    const Fragment& f = *pys[i];
    const std::string& text = *f.content;
    StringSet defined;
    add_group_strings(python_def_re(), text, defined);
    imports[i] = python::imported_modules(text, f.id.path(), root);
    FileImports bound = parse_python_imports(text);
    for (auto& [local, binding] : bound.bindings) {
      if (!binding.is_named() || binding.module.empty() || local == binding.imported) continue;
      auto module = python::absolute_module_name(binding.module, f.id.path(), root);
      if (!module) continue;
      fragment_aliases[i].push_back(Alias{local, std::move(*module), binding.imported});
    }
    calls[i] = python::call_names(text);
    capitalised[i] = python::type_refs(text);
    own[i] = defined;
  })) return EdgeMap();

  // Defined names by number, in order of first definition, with their
  // defining fragments and the number of files that define them.
  StringMap<std::uint32_t> name_number;
  std::vector<std::vector<std::uint32_t>> definers;  // name -> positions in pys
  std::vector<std::uint32_t> defining_file_count;
  {
    std::vector<std::uint64_t> defined;  // (name, file) of every definition
    for (std::size_t i = 0; i < n; ++i) {
      for (std::string_view name : own[i]) {
        auto it = name_number.find(name);
        if (it == name_number.end()) {
          it = name_number.emplace(std::string(name), static_cast<std::uint32_t>(definers.size())).first;
          definers.emplace_back();
        }
        definers[it->second].push_back(static_cast<std::uint32_t>(i));
        defined.push_back(name_file_pair(it->second, file_of[i]));
      }
    }
    defining_file_count = distinct_files_per_name({&defined, 1}, definers.size());
  }

  // Module names by number; each file's imported modules that name a file.
  StringMap<std::uint32_t> module_number;
  std::vector<std::uint32_t> module_of_file(n_files, UINT32_MAX);
  for (std::size_t f = 0; f < n_files; ++f) {
    if (file_module[f].empty()) continue;
    auto [it, fresh] = module_number.try_emplace(file_module[f], static_cast<std::uint32_t>(module_number.size()));
    module_of_file[f] = it->second;
  }
  std::vector<std::vector<std::uint32_t>> file_imported(n_files);
  for (std::size_t i = 0; i < n; ++i)
    for (const std::string& m : imports[i].modules)
      if (auto it = module_number.find(m); it != module_number.end()) file_imported[file_of[i]].push_back(it->second);
  for (auto& list : file_imported) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  // `from M import O as A`: the local name A stands for O of module M; a
  // later fragment of the file overrides an earlier one.
  std::vector<StringMap<std::pair<std::string, std::string>>> aliases(n_files);
  for (std::size_t i = 0; i < n; ++i)
    for (Alias& a : fragment_aliases[i])
      aliases[file_of[i]].insert_or_assign(std::move(a.local), std::make_pair(std::move(a.module), std::move(a.original)));
  fragment_aliases.clear();

  // Module files (the first file of a module name) and the narrowest
  // definition of each name per module.
  StringMap<const Fragment*> module_file;
  StringMap<StringMap<std::uint32_t>> module_defs;  // module -> name -> position in pys
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& module = file_module[file_of[i]];
    if (module.empty()) continue;
    if (!module_file.contains(module)) module_file.emplace(module, pys[files.representative[file_of[i]]]);
    StringMap<std::uint32_t>& defs = module_defs[module];
    for (std::string_view name : own[i]) {
      auto it = defs.find(name);
      if (it == defs.end())
        defs.emplace(std::string(name), static_cast<std::uint32_t>(i));
      else if (LineSpanLess::span(pys[it->second]->id) > LineSpanLess::span(pys[i]->id))
        it->second = static_cast<std::uint32_t>(i);
    }
  }

  // Each fragment's names, read once: an alias of its file stands for the
  // definition it names (or for nothing), another defined name for its
  // number; the rest link nothing. The edge loop below then works on numbers
  // only. How many files use each defined name (a fragment's own names
  // excepted) is counted on the way, aliases included.
  constexpr std::uint32_t kAliasTarget = 0x80000000u;
  struct NameLinks {
    std::vector<std::uint32_t> links;  // a name's number, or kAliasTarget | a position in pys
    std::uint32_t calls_end = 0, references_end = 0;
  };
  std::vector<NameLinks> name_links(n);
  std::vector<std::uint32_t> user_files;
  {
    std::vector<std::vector<std::uint64_t>> uses(n);
    if (!sharded_for_each(n, 16, [&](std::size_t i) {
      const auto& file_aliases = aliases[file_of[i]];
      NameLinks& out = name_links[i];
      auto resolve = [&](const FrozenStringSet& names) {
        for (std::string_view name : names) {
          if (own[i].contains(name)) continue;
          auto number = name_number.find(name);
          if (number != name_number.end()) uses[i].push_back(name_file_pair(number->second, file_of[i]));
          if (!file_aliases.empty()) {
            if (auto a = file_aliases.find(name); a != file_aliases.end()) {
              const auto& [module, original] = a->second;
              if (auto m = module_defs.find(module); m != module_defs.end())
                if (auto t = m->second.find(original); t != m->second.end())
                  out.links.push_back(kAliasTarget | t->second);
              continue;
            }
          }
          if (number != name_number.end()) out.links.push_back(number->second);
        }
      };
      resolve(calls[i]);
      out.calls_end = static_cast<std::uint32_t>(out.links.size());
      resolve(pys[i]->identifiers);
      out.references_end = static_cast<std::uint32_t>(out.links.size());
      resolve(capitalised[i]);
      out.links.shrink_to_fit();
      // Only the numbers are read from here on.
      for (FrozenStringSet* done : {&own[i], &calls[i], &capitalised[i]}) *done = FrozenStringSet();
    })) return EdgeMap();
    user_files = distinct_files_per_name(uses, definers.size());
  }

  EdgeMap edges(fragments);
  EdgeChargeCheckpoint checkpoint(kPythonCheckpointInterval);
  sharded_edge_steps(edges, checkpoint, 0, n, [&](std::size_t begin, std::size_t end, EdgeMap& out) {
    for (std::size_t i = begin; i < end; ++i) {
      const Fragment& s = *pys[i];
      const std::vector<std::uint32_t>& imported = file_imported[file_of[i]];
      const NameLinks& resolved = name_links[i];
      auto relate = [&](std::size_t first, std::size_t last, double w) {
        for (std::size_t at = first; at < last; ++at) {
          const std::uint32_t link = resolved.links[at];
          if (link & kAliasTarget) {
            const Fragment& t = *pys[link & ~kAliasTarget];
            if (!(t.id == s.id)) add_weighted_edge(out, s, t, w * kStrongFactor, kPythonReverseFactor);
            continue;
          }
          if (defining_file_count[link] > kPythonMaxDefiningFiles) continue;
          const bool popular = user_files[link] > kMaxWeakUserFiles;
          for (std::uint32_t d : definers[link]) {
            const Fragment& t = *pys[d];
            if (t.id == s.id) continue;
            const std::uint32_t target_module = module_of_file[file_of[d]];
            if (target_module != UINT32_MAX && std::binary_search(imported.begin(), imported.end(), target_module))
              add_weighted_edge(out, s, t, w * kStrongFactor, kPythonReverseFactor);
            else if (!popular)
              add_weighted_edge(out, s, t, w * kWeakFactor, kPythonReverseFactor);
          }
        }
      };
      relate(0, resolved.calls_end, weights.relation_weight_1);
      relate(resolved.calls_end, resolved.references_end, weights.relation_weight_2);
      relate(resolved.references_end, resolved.links.size(), weights.relation_weight_3);
      for (const std::string& module : imports[i].modules)
        if (auto t = module_file.find(module); t != module_file.end() && !(t->second->id == s.id))
          add_weighted_edge(out, s, *t->second, kPythonImportWeight, kPythonReverseFactor);
      for (const auto& [module, names] : imports[i].from_imports) {
        if (names.empty()) continue;
        auto m = module_defs.find(module);
        if (m == module_defs.end() || m->second.empty()) continue;
        for (const std::string& name : names)
          if (auto t = m->second.find(name); t != m->second.end() && !(pys[t->second]->id == s.id))
            add_weighted_edge(out, s, *pys[t->second], kPythonImportWeight, kPythonReverseFactor);
      }
    }
    return true;
  });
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
