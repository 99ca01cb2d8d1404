#include "edges/semantic/python.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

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

constexpr std::size_t kNone = std::string_view::npos;

std::size_t skip_ascii_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_ascii_space(text[at])) ++at;
  return at;
}

// Where a pattern that begins "(?m)^\s*" can begin its match, over ASCII
// text: `at` is called with the first character that is not space after the
// start of the text or after a line feed, in text order, and answers where
// its match ended (kNone for none). A match ends after a character other
// than a line feed, so the next line is looked for from its end, as the
// pattern's next search starts there; lines that the same run of space
// reaches are tried once, since they all fail or match alike.
template <class At>
void for_each_line_head(std::string_view text, const At& at) {
  std::size_t p = skip_ascii_space(text, 0);
  while (p < text.size()) {
    const std::size_t end = at(p);
    const std::size_t nl = text.find('\n', end == kNone ? p : end);
    if (nl == kNone) return;
    p = skip_ascii_space(text, nl + 1);
  }
}

// After `word` at `at` and the space that must follow it (line feeds
// included): the next character's position, or kNone.
std::size_t after_keyword(std::string_view text, std::size_t at, std::string_view word) {
  // Most line heads fail on their first byte: tested before the compare.
  if (at >= text.size() || text[at] != word.front() || text.compare(at, word.size(), word) != 0) return kNone;
  const std::size_t k = at + word.size();
  if (k >= text.size() || !is_ascii_space(text[k])) return kNone;
  return skip_ascii_space(text, k);
}

bool is_module_char(char c) { return is_ascii_word_char(c) || c == '.'; }

std::size_t module_run_end(std::string_view text, std::size_t at) {
  while (at < text.size() && is_module_char(text[at])) ++at;
  return at;
}

// The name a definition line defines, as python_def_re reads ASCII text.
std::size_t definition_at(std::string_view text, std::size_t p, std::string_view& name) {
  std::size_t q = after_keyword(text, p, "def");
  if (q == kNone) q = after_keyword(text, p, "class");
  if (q == kNone) q = after_keyword(text, after_keyword(text, p, "async"), "def");
  if (q == kNone || q >= text.size()) return kNone;
  const char c = text[q];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_')) return kNone;
  const std::size_t e = ascii_word_run_end(text, q);
  name = text.substr(q, e - q);
  return e;
}

// `import M`, as python_import_re reads ASCII text.
std::size_t import_at(std::string_view text, std::size_t p, std::string_view& module) {
  const std::size_t q = after_keyword(text, p, "import");
  if (q == kNone || q >= text.size() || !is_module_char(text[q])) return kNone;
  const std::size_t e = module_run_end(text, q);
  module = text.substr(q, e - q);
  return e;
}

// `from M import REST`, as python_from_import_re reads ASCII text. REST is
// the rest of the line after the space; where that space runs to the end
// of the text, the pattern gives back its last character that is not a
// line feed.
std::size_t from_import_at(std::string_view text, std::size_t p, std::string_view& module, std::string_view& rest) {
  const std::size_t q = after_keyword(text, p, "from");
  if (q == kNone || q >= text.size() || !is_module_char(text[q])) return kNone;
  const std::size_t r = module_run_end(text, q);
  if (r >= text.size() || !is_ascii_space(text[r])) return kNone;
  const std::size_t s = skip_ascii_space(text, r);
  if (text.compare(s, 6, "import") != 0) return kNone;
  const std::size_t a = s + 6;
  if (a >= text.size() || !is_ascii_space(text[a])) return kNone;
  std::size_t b = skip_ascii_space(text, a);
  if (b == text.size()) {
    while (b > a + 1 && text[b - 1] == '\n') --b;
    if (b <= a + 1) return kNone;
    --b;
  }
  std::size_t e = text.find('\n', b);
  if (e == kNone) e = text.size();
  module = text.substr(q, r - q);
  rest = text.substr(b, e - b);
  return e;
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

namespace {

// imported_modules over a text whose ASCII-ness is known and that holds
// the word "import", as every import line does.
PythonImports imported_modules_of(std::string_view text, bool ascii, std::string_view importing_path,
                                  std::string_view root) {
  PythonImports out;
  auto from_import = [&](std::string_view module_text, std::string_view rest) {
    auto module = absolute_module_name(module_text, importing_path, root);
    if (!module) return;
    insert_module_prefixes(out.modules, *module);
    out.from_imports.emplace_back(std::move(*module), imported_names(rest));
  };
  if (!ascii) {
    python_import_re().for_each(text, [&](const RegexCaptures& c) {
      insert_module_prefixes(out.modules, c.str(1));
      return true;
    });
    python_from_import_re().for_each(text, [&](const RegexCaptures& c) {
      from_import(c.str(1), c.str(2));
      return true;
    });
    return out;
  }
  for_each_line_head(text, [&](std::size_t p) {
    std::string_view module;
    const std::size_t end = import_at(text, p, module);
    if (end != kNone) insert_module_prefixes(out.modules, module);
    return end;
  });
  for_each_line_head(text, [&](std::size_t p) {
    std::string_view module, rest;
    const std::size_t end = from_import_at(text, p, module, rest);
    if (end != kNone) from_import(module, rest);
    return end;
  });
  return out;
}

// definition_names over a text whose ASCII-ness is known.
std::vector<std::string_view> definition_names_of(std::string_view text, bool ascii) {
  std::vector<std::string_view> out;
  if (!ascii) {
    python_def_re().for_each(text, [&](const RegexCaptures& c) {
      out.push_back(c.str(1));
      return true;
    });
    return out;
  }
  for_each_line_head(text, [&](std::size_t p) {
    std::string_view name;
    const std::size_t end = definition_at(text, p, name);
    if (end != kNone) out.push_back(name);
    return end;
  });
  return out;
}

}  // namespace

PythonImports imported_modules(std::string_view text, std::string_view importing_path, std::string_view root) {
  // Every import line holds the word; most fragments hold no import line.
  if (!holds_bytes(text, "import")) return {};
  return imported_modules_of(text, is_ascii_text(text), importing_path, root);
}

std::vector<std::string_view> definition_names(std::string_view text) {
  return definition_names_of(text, is_ascii_text(text));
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

namespace {

// Names of one run numbered in order of first insertion: filled once, then
// only read, from any thread. A name is hashed once where it is read and
// found by its hash and bytes; every later step works on its number. The
// builder looks up every call, capitalised word and identifier of every
// fragment here, most of them a few bytes long: those are hashed inline,
// and a slot carries half of its name's hash, so a probe that meets
// another name is told apart without reading that name.
class NameTable {
 public:
  static constexpr std::uint32_t kMissing = UINT32_MAX;

  static std::uint64_t hash(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n > 16) return fixed_string_hash(name);
    const auto [a, b] = name_end_words(name);
    std::uint64_t h = (a ^ 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull;
    h ^= (b + n) * 0x94d049bb133111ebull;
    h ^= h >> 31;
    h *= 0xd6e8feb86659fd93ull;
    return h ^ (h >> 32);
  }

  // The number of the name, a new one when it is new.
  std::uint32_t intern(std::string_view name, std::uint64_t h) {
    if ((names_.size() + 1) * 2 > slots_.size()) grow();
    std::size_t at = find_slot(name, h);
    if (slots_[at] != 0) return static_cast<std::uint32_t>(slots_[at]) - 1;
    names_.push_back(name);
    hashes_.push_back(h);
    slots_[at] = slot_of(h, names_.size());
    return static_cast<std::uint32_t>(names_.size() - 1);
  }
  std::uint32_t find(std::string_view name, std::uint64_t h) const {
    if (slots_.empty()) return kMissing;
    const std::uint64_t s = slots_[find_slot(name, h)];
    return s == 0 ? kMissing : static_cast<std::uint32_t>(s) - 1;
  }
  std::uint32_t find(std::string_view name) const { return find(name, hash(name)); }
  std::size_t size() const { return names_.size(); }
  std::string_view name(std::uint32_t id) const { return names_[id]; }

 private:
  // A slot: the high half of the hash over the name's number + 1; 0 = empty.
  static std::uint64_t slot_of(std::uint64_t h, std::size_t number) {
    return (h & 0xffffffff00000000ull) | static_cast<std::uint32_t>(number);
  }
  static bool same_bytes(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    const std::size_t n = a.size();
    if (n >= 8 && n <= 16) {
      std::uint64_t x0, x1, y0, y1;
      std::memcpy(&x0, a.data(), 8);
      std::memcpy(&y0, b.data(), 8);
      std::memcpy(&x1, a.data() + n - 8, 8);
      std::memcpy(&y1, b.data() + n - 8, 8);
      return ((x0 ^ y0) | (x1 ^ y1)) == 0;
    }
    return a == b;
  }
  std::size_t find_slot(std::string_view name, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = h & 0xffffffff00000000ull;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint64_t s = slots_[at];
      if (s == 0) return at;
      if ((s & 0xffffffff00000000ull) == tag && same_bytes(names_[static_cast<std::uint32_t>(s) - 1], name)) return at;
    }
  }
  void grow() {
    std::vector<std::uint64_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t id = 0; id < names_.size(); ++id) {
      std::size_t at = hashes_[id] & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = slot_of(hashes_[id], id + 1);
    }
    slots_ = std::move(slots);
  }
  std::vector<std::string_view> names_;  // views of texts that outlive the table
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint64_t> slots_;
};

void sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

EdgeMap PythonEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  std::vector<const Fragment*> pys = fragments_on_paths(fragments,
      [](const std::string& path) { return python::is_python_path(path); });
  if (pys.empty()) return EdgeMap();

  const LanguageWeights& weights = required_language_weights("python", "python weights");
  const std::size_t n = pys.size();
  constexpr std::uint32_t kNoModule = UINT32_MAX;

  const FragmentFiles files = number_fragment_files(pys);
  const std::vector<std::uint32_t>& file_of = files.file_of;
  const std::size_t n_files = files.size();

  // Module names by number, in file order; a module's file is the first
  // file of its name.
  std::vector<std::string> file_module(n_files);
  if (!sharded_for_each(n_files, 64, [&](std::size_t f) {
        file_module[f] = module_name_for_path(*files.paths[f], root);
      }))
    return EdgeMap();
  NameTable modules;
  std::vector<std::uint32_t> module_of_file(n_files, kNoModule);
  std::vector<std::uint32_t> module_file;  // by module: its file's representative, a position in pys
  for (std::size_t f = 0; f < n_files; ++f) {
    if (file_module[f].empty()) continue;
    const std::uint32_t m = modules.intern(file_module[f], NameTable::hash(file_module[f]));
    if (m == module_file.size()) module_file.push_back(files.representative[f]);
    module_of_file[f] = m;
  }
  auto module_number = [&](std::string_view name) { return modules.find(name); };

  // What each fragment defines and imports: text scans of one fragment
  // each, in parallel. Imports keep only the modules that are files here.
  struct FromImport {
    std::uint32_t module;
    std::vector<std::string> names;
  };
  struct Alias {
    std::string local;
    std::uint32_t module;  // kNoModule: the alias stands for nothing here
    std::string original;
  };
  struct Scan {
    std::vector<std::string_view> defined;
    std::vector<std::uint64_t> defined_hashes;
    std::vector<std::uint32_t> imported;  // module numbers, ascending
    std::vector<FromImport> from;
    std::vector<Alias> aliases;
    bool ascii = true;
  };
  BigVector<Scan> scans(n);
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    const Fragment& f = *pys[i];
    const std::string& text = *f.content;
    Scan& out = scans[i];
    out.ascii = is_ascii_text(text);
    out.defined = python::definition_names_of(text, out.ascii);
    out.defined_hashes.reserve(out.defined.size());
    for (std::string_view name : out.defined) out.defined_hashes.push_back(NameTable::hash(name));
    if (!holds_bytes(text, "import")) return;
    python::PythonImports imports = python::imported_modules_of(text, out.ascii, f.id.path(), root);
    for (const std::string& m : imports.modules)
      if (std::uint32_t k = module_number(m); k != NameTable::kMissing) out.imported.push_back(k);
    sort_unique(out.imported);
    for (auto& [module, names] : imports.from_imports) {
      if (names.empty()) continue;
      if (std::uint32_t k = module_number(module); k != NameTable::kMissing)
        out.from.push_back(FromImport{k, std::move(names)});
    }
    FileImports bound = parse_python_imports(text);
    for (auto& [local, binding] : bound.bindings) {
      if (!binding.is_named() || binding.module.empty() || local == binding.imported) continue;
      auto module = python::absolute_module_name(binding.module, f.id.path(), root);
      if (!module) continue;
      const std::uint32_t k = module_number(*module);
      out.aliases.push_back(Alias{local, k == NameTable::kMissing ? kNoModule : k, std::move(binding.imported)});
    }
  }))
    return EdgeMap();

  // Defined names by number, in order of first definition, then the alias
  // names that no fragment defines; each fragment's own names by number.
  NameTable names;
  std::vector<std::vector<std::uint32_t>> own(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Scan& sc = scans[i];
    own[i].reserve(sc.defined.size());
    for (std::size_t k = 0; k < sc.defined.size(); ++k)
      own[i].push_back(names.intern(sc.defined[k], sc.defined_hashes[k]));
  }
  const auto defined_count = static_cast<std::uint32_t>(names.size());
  for (std::size_t i = 0; i < n; ++i)
    for (const Alias& a : scans[i].aliases) names.intern(a.local, NameTable::hash(a.local));
  std::vector<char> keyword(names.size(), 0);
  {
    const WordSet& keywords = python_keywords();
    for (std::uint32_t id = 0; id < names.size(); ++id) keyword[id] = keywords.contains(names.name(id)) ? 1 : 0;
  }

  // Each defined name's defining fragments, in fragment order, and the
  // number of files that define it.
  std::vector<std::uint32_t> definer_begin(defined_count + 1, 0), definer_list;
  std::vector<std::uint32_t> defining_file_count;
  {
    std::vector<std::uint64_t> defined;  // (name, file) of every definition
    for (std::size_t i = 0; i < n; ++i) {
      sort_unique(own[i]);
      for (std::uint32_t id : own[i]) {
        ++definer_begin[id + 1];
        defined.push_back(name_file_pair(id, file_of[i]));
      }
    }
    for (std::size_t id = 0; id < defined_count; ++id) definer_begin[id + 1] += definer_begin[id];
    definer_list.resize(definer_begin[defined_count]);
    std::vector<std::uint32_t> next(definer_begin.begin(), definer_begin.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      for (std::uint32_t id : own[i]) definer_list[next[id]++] = static_cast<std::uint32_t>(i);
    defining_file_count = distinct_files_per_name({&defined, 1}, defined_count);
  }

  // The narrowest definition of each name in each module, the first of
  // equals: (module, name) keys ascending, with their fragment.
  std::vector<std::uint64_t> module_def_keys;
  std::vector<std::uint32_t> module_def_target;
  {
    struct Def {
      std::uint64_t key;
      std::uint32_t span;
      std::uint32_t at;
    };
    std::vector<Def> defs;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t m = module_of_file[file_of[i]];
      if (m == kNoModule) continue;
      for (std::uint32_t id : own[i])
        defs.push_back({name_file_pair(m, id), LineSpanLess::span(pys[i]->id), static_cast<std::uint32_t>(i)});
    }
    // Positions are distinct, so the order is total: the pool sorts alike.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_sort(defs.begin(), defs.end(), [](const Def& a, const Def& b) {
        if (a.key != b.key) return a.key < b.key;
        return a.span != b.span ? a.span < b.span : a.at < b.at;
      });
    });
    for (std::size_t k = 0; k < defs.size(); ++k) {
      if (k > 0 && defs[k].key == defs[k - 1].key) continue;
      module_def_keys.push_back(defs[k].key);
      module_def_target.push_back(defs[k].at);
    }
  }
  constexpr std::uint32_t kNoTarget = UINT32_MAX;
  auto module_definition = [&](std::uint32_t module, std::string_view name) {
    if (module == kNoModule) return kNoTarget;
    const std::uint32_t id = names.find(name);
    if (id == NameTable::kMissing || id >= defined_count) return kNoTarget;
    const std::uint64_t key = name_file_pair(module, id);
    auto it = std::lower_bound(module_def_keys.begin(), module_def_keys.end(), key);
    if (it == module_def_keys.end() || *it != key) return kNoTarget;
    return module_def_target[static_cast<std::size_t>(it - module_def_keys.begin())];
  };

  // Each file's imported modules; `from M import O as A`: the local name A
  // stands for the definition of O in M (or for nothing), a later fragment
  // of the file overriding an earlier one. By file, ascending name numbers.
  std::vector<std::vector<std::uint32_t>> file_imported(n_files);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> file_aliases(n_files);
  for (std::size_t i = 0; i < n; ++i) {
    auto& imported = file_imported[file_of[i]];
    imported.insert(imported.end(), scans[i].imported.begin(), scans[i].imported.end());
    auto& aliases = file_aliases[file_of[i]];
    for (const Alias& a : scans[i].aliases)
      aliases.emplace_back(names.find(a.local), module_definition(a.module, a.original));
  }
  for (auto& list : file_imported) sort_unique(list);
  for (auto& list : file_aliases) {
    if (list.empty()) continue;
    // The last binding of a name wins: keep the last of each run.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t k = 0; k < list.size(); ++k) {
      if (out > 0 && list[out - 1].first == list[k].first)
        list[out - 1] = list[k];
      else
        list[out++] = list[k];
    }
    list.resize(out);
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
    std::vector<std::uint32_t> from_targets;  // positions in pys
  };
  BigVector<NameLinks> name_links(n);
  // Files are read one a task: a name counts once for the file that uses it.
  std::vector<std::uint32_t> user_files(defined_count, 0);
  {
    std::vector<std::uint32_t> file_begin(n_files + 1, 0), file_fragments(n);
    for (std::size_t i = 0; i < n; ++i) ++file_begin[file_of[i] + 1];
    for (std::size_t f = 0; f < n_files; ++f) file_begin[f + 1] += file_begin[f];
    {
      std::vector<std::uint32_t> next(file_begin.begin(), file_begin.end() - 1);
      for (std::size_t i = 0; i < n; ++i) file_fragments[next[file_of[i]]++] = static_cast<std::uint32_t>(i);
    }
    // A word recurs in a fragment and a name in a file: each list takes a
    // name once, told by a mark of the list's own stamp per name number, so
    // only distinct names are sorted and no file's uses are sorted at all.
    struct Marks {
      std::vector<std::uint32_t> listed, used;  // by name number: the stamp that last took it
      std::uint32_t list_stamp = 0, file_stamp = 0;
      std::vector<std::uint32_t> links;  // the fragment's links, copied out at their size
    };
    tbb::enumerable_thread_specific<Marks> marks([&] {
      Marks m;
      m.listed.assign(names.size(), 0);
      m.used.assign(defined_count, 0);
      return m;
    });
    auto next_stamp = [](std::uint32_t& stamp, std::vector<std::uint32_t>& marked) {
      if (++stamp == 0) {
        std::fill(marked.begin(), marked.end(), 0);
        stamp = 1;
      }
      return stamp;
    };
    if (!sharded_for_each(n_files, 4, [&](std::size_t file) {
      Marks& mark = marks.local();
      const std::uint32_t file_stamp = next_stamp(mark.file_stamp, mark.used);
      std::vector<std::uint32_t> calls, references, types, used;
      std::vector<std::uint32_t>& links = mark.links;
      for (std::uint32_t k = file_begin[file]; k < file_begin[file + 1]; ++k) {
        const std::size_t i = file_fragments[k];
        const Fragment& f = *pys[i];
        const std::string_view text = *f.content;
        const auto& aliases = file_aliases[file_of[i]];
        const std::vector<std::uint32_t>& mine = own[i];
        NameLinks& out = name_links[i];
        calls.clear();
        references.clear();
        types.clear();
        links.clear();
        // Calls and types are gathered side by side, so their stamps differ.
        const std::uint32_t call_stamp = next_stamp(mark.list_stamp, mark.listed);
        const std::uint32_t type_stamp = next_stamp(mark.list_stamp, mark.listed);
        auto take = [&](std::uint32_t id, std::uint32_t stamp, std::vector<std::uint32_t>& into) {
          if (mark.listed[id] == stamp) return;
          mark.listed[id] = stamp;
          into.push_back(id);
        };
        auto look_up = [&](std::string_view name, std::uint32_t stamp, std::vector<std::uint32_t>& into) {
          const std::uint32_t id = names.find(name);
          if (id != NameTable::kMissing) take(id, stamp, into);
        };
        if (scans[i].ascii) {
          // One pass over the word runs finds both: a call is a whole word not
          // starting with a digit that optional space and "(" follow, a type a
          // whole word starting with a capital.
          for (std::size_t at = 0; at < text.size();) {
            if (!is_ascii_word_char(text[at])) {
              ++at;
              continue;
            }
            const std::size_t end = ascii_word_run_end(text, at);
            const std::string_view word = text.substr(at, end - at);
            const char c = text[at];
            std::uint32_t id = NameTable::kMissing;
            bool looked = false;
            if (!(c >= '0' && c <= '9')) {
              std::size_t after = end;
              while (after < text.size() && is_ascii_space(text[after])) ++after;
              if (after < text.size() && text[after] == '(') {
                id = names.find(word);
                looked = true;
                if (id != NameTable::kMissing && !keyword[id]) take(id, call_stamp, calls);
              }
            }
            if (c >= 'A' && c <= 'Z') {
              if (!looked) id = names.find(word);
              if (id != NameTable::kMissing) take(id, type_stamp, types);
            }
            at = end;
          }
        } else {
          for (const std::string& name : python::call_names(text)) look_up(name, call_stamp, calls);
          for (const std::string& name : python::type_refs(text)) look_up(name, type_stamp, types);
        }
        // Distinct words, so distinct numbers.
        for (std::string_view name : f.identifiers)
          if (const std::uint32_t id = names.find(name); id != NameTable::kMissing) references.push_back(id);
        // Each list holds distinct numbers: sorted, they are walked in order.
        auto resolve = [&](std::vector<std::uint32_t>& ids) {
          std::sort(ids.begin(), ids.end());
          for (std::uint32_t id : ids) {
            if (std::binary_search(mine.begin(), mine.end(), id)) continue;
            const bool defined = id < defined_count;
            if (defined && mark.used[id] != file_stamp) {
              mark.used[id] = file_stamp;
              used.push_back(id);
            }
            if (!aliases.empty()) {
              auto a = std::lower_bound(aliases.begin(), aliases.end(), std::make_pair(id, 0u));
              if (a != aliases.end() && a->first == id) {
                if (a->second != kNoTarget) links.push_back(kAliasTarget | a->second);
                continue;
              }
            }
            if (defined) links.push_back(id);
          }
        };
        resolve(calls);
        out.calls_end = static_cast<std::uint32_t>(links.size());
        resolve(references);
        out.references_end = static_cast<std::uint32_t>(links.size());
        resolve(types);
        out.links.assign(links.begin(), links.end());
        for (const FromImport& from : scans[i].from)
          for (const std::string& name : from.names)
            if (std::uint32_t t = module_definition(from.module, name); t != kNoTarget) out.from_targets.push_back(t);
      }
      for (std::uint32_t id : used)
        std::atomic_ref<std::uint32_t>(user_files[id]).fetch_add(1, std::memory_order_relaxed);
    }))
      return EdgeMap();
  }

  EdgeMap edges(fragments);
  EdgeChargeCheckpoint checkpoint(kPythonCheckpointInterval);
  // Every link is offered with its reverse, so the pairs are gathered per
  // source rather than offered one by one. A weight is one of a few
  // products, so a link carries its code.
  constexpr std::uint32_t kWeightCodes = 7, kWeakCode = 3, kImportCode = 6;
  const double forward_weight[kWeightCodes] = {
      weights.relation_weight_1 * kStrongFactor, weights.relation_weight_2 * kStrongFactor,
      weights.relation_weight_3 * kStrongFactor, weights.relation_weight_1 * kWeakFactor,
      weights.relation_weight_2 * kWeakFactor,   weights.relation_weight_3 * kWeakFactor,
      kPythonImportWeight};
  std::vector<std::uint32_t> number(n);
  for (std::size_t i = 0; i < n; ++i) number[i] = edges.number(*pys[i]);
  gather_two_way_links(edges, checkpoint, number, forward_weight, kPythonReverseFactor,
                       [&](std::size_t begin, std::size_t end, TwoWayLinks& links) {
    for (std::size_t i = begin; i < end; ++i) {
      links.from(i);
      const std::vector<std::uint32_t>& imported = file_imported[file_of[i]];
      const NameLinks& resolved = name_links[i];
      auto relate = [&](std::size_t first, std::size_t last, std::uint32_t code) {
        for (std::size_t at = first; at < last; ++at) {
          const std::uint32_t link = resolved.links[at];
          if (link & kAliasTarget) {
            links.add(link & ~kAliasTarget, code);
            continue;
          }
          if (defining_file_count[link] > kPythonMaxDefiningFiles) continue;
          const bool popular = user_files[link] > kMaxWeakUserFiles;
          for (std::uint32_t j = definer_begin[link]; j < definer_begin[link + 1]; ++j) {
            const std::uint32_t d = definer_list[j];
            const std::uint32_t target_module = module_of_file[file_of[d]];
            if (target_module != kNoModule && std::binary_search(imported.begin(), imported.end(), target_module))
              links.add(d, code);
            else if (!popular)
              links.add(d, code + kWeakCode);
          }
        }
      };
      relate(0, resolved.calls_end, 0);
      relate(resolved.calls_end, resolved.references_end, 1);
      relate(resolved.references_end, resolved.links.size(), 2);
      for (std::uint32_t m : scans[i].imported) links.add(module_file[m], kImportCode);
      for (std::uint32_t d : resolved.from_targets) links.add(d, kImportCode);
    }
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
  std::vector<const std::string*> own;
  for (const std::string* p : scan)
    if (python::is_python_path(*p)) own.push_back(p);
  // Reading and scanning the files is most of the work: done on the pool,
  // each file's imports in its own slot, then indexed in scan order.
  std::vector<std::optional<StringSet>> imports(own.size());
  for_each_discovery_text(own, root, content_cache, [&](std::size_t i, const std::string& text) {
    imports[i] = python::imported_modules(text, *own[i], root).modules;
  });
  files.reserve(own.size());
  for (std::size_t i = 0; i < own.size(); ++i) {
    const std::string* p = own[i];
    File f{p, module_name_for_path(*p, root), std::move(imports[i])};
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
