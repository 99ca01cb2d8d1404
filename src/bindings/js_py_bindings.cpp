/*
 * Answers which repository file a JavaScript, TypeScript or Python import specifier names, by
 * building path spellings and looking them up among the known paths. A question goes first to the
 * memos, then by the importing file's language to a resolver: JS/TS tries tsconfig aliases,
 * baseUrl and repository packages in turn, Python matches dotted names against path endings. The
 * indexes behind this are built on first need and then kept in the context. On a worker thread new
 * finds go into that worker's own memo, and an answer that would require building an index or a
 * read that is not quiet is given up by throwing JsPyNeedsOwner.
 */
#include "bindings/js_py_bindings.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/paths.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "bindings/repo_text.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A bare "." or ".." counts, but a name such as ".config" does not and takes the route of bare
// specifiers.
bool is_relative_specifier(std::string_view s) {
  return s.starts_with("./") || s.starts_with("../") || s == "." || s == "..";
}

// ---------------------------------------------------------------------------
// Configuration files

// Commented JSON made plain: comments removed outside strings, then commas
// that only white space separates from a closing brace or bracket.
std::string clean_commented_json(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < text.size()) {
        char d = text[i++];
        out += d;
        // The character after a backslash is copied unseen, so an escaped quote does not end the
        // string and a "//" behind it is not taken for a comment.
        if (d == '\\' && i < text.size()) {
          out += text[i++];
        } else if (d == '"') {
          break;
        }
      }
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      std::size_t nl = text.find('\n', i);
      // The newline itself stays in the output. A block comment that is never closed swallows the
      // rest of the text.
      i = nl == std::string_view::npos ? text.size() : nl;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      std::size_t close = text.find("*/", i + 2);
      i = close == std::string_view::npos ? text.size() : close + 2;
    } else {
      out += c;
      ++i;
    }
  }
  static const Regex trailing_comma(R"(,(\s*[}\]]))");
  std::string result;
  result.reserve(out.size());
  std::size_t copied = 0;
  trailing_comma.for_each(out, [&](const RegexCaptures& m) {
    // Copies the stretch since the last match and then group 1, the white space and the closing
    // character, so only the comma is lost.
    result.append(out, copied, m.whole().begin - copied);
    result += m.str(1);
    copied = m.whole().end;
    return true;
  });
  result.append(out, copied, std::string::npos);
  return result;
}

std::optional<ordered_json> read_json_file(const SnapshotHandle& snapshot, const fs::path& root, std::string_view rel) {
  auto text = read_repo_text(snapshot, root, rel);
  if (!text) return std::nullopt;
  // The last argument turns exceptions off: malformed JSON comes back as a discarded value, and
  // callers see it the same way as a file that could not be read.
  ordered_json doc = ordered_json::parse(clean_commented_json(*text), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

// A default record counts as complete, so a configuration that could not be read has to say
// otherwise, or bare specifiers under it would pass for external packages.
TsconfigPaths incomplete_record() {
  TsconfigPaths r;
  r.complete = false;
  return r;
}

// Keeps the order of the file, which decides between patterns of equal prefix length. A pattern
// whose value is not an array is kept without targets: it can still match, and the specifier is
// then not found.
std::vector<PathAlias> aliases_of(const ordered_json& paths) {
  std::vector<PathAlias> out;
  for (const auto& [pattern, value] : paths.items()) {
    PathAlias alias{pattern, {}};
    if (value.is_array())
      for (const auto& t : value)
        if (t.is_string()) alias.targets.push_back(t.get<std::string>());
    out.push_back(std::move(alias));
  }
  return out;
}

// ---------------------------------------------------------------------------
// JavaScript / TypeScript resolution

constexpr std::string_view JS_SUFFIXES[] = {"",         ".ts",        ".tsx",       ".js",       ".jsx",
                                            ".mjs",     ".cjs",       ".mts",       ".cts",      ".d.ts",
                                            "/index.ts", "/index.tsx", "/index.js", "/index.jsx", "/index.mjs",
                                            "/index.cjs"};

// Climbs from the importing file's directory to the root and takes the first record it meets
// whole, with nothing mixed in from directories above. For "a/b/c.ts" it asks for "a/b", "a" and
// "". Without any record the defaults apply, and they count as complete.
const TsconfigPaths& settings_for(const JsPyBindings& ctx, std::string_view importing) {
  static const TsconfigPaths defaults;
  std::string_view dir = repo_dir_of(importing);
  for (;;) {
    if (auto it = ctx.tsconfig_map.find(dir); it != ctx.tsconfig_map.end()) return it->second;
    if (dir.empty()) return defaults;
    dir = repo_dir_of(dir);
  }
}

std::optional<std::string> probe_normalized(const JsPyBindings& ctx, std::string_view path) {
  return probe_js_module(ctx, normalize_repo_path(path));
}

// The package whose name is the specifier or a "/"-bounded prefix of it, the
// longest such name.
const std::pair<const std::string, PackageEntry>* package_for(const PackageIndex& index, std::string_view spec) {
  // For "@a/b/c" the names tried are "@a/b/c", "@a/b" and "@a". The test for a length of zero ends
  // the loop for a specifier with a leading slash, where rfind would keep finding position 0.
  for (std::size_t len = spec.size();;) {
    if (auto it = index.find(spec.substr(0, len)); it != index.end()) return &*it;
    std::size_t slash = spec.rfind('/', len == 0 ? 0 : len - 1);
    if (slash == std::string_view::npos || len == 0) return nullptr;
    len = slash;
  }
}

// Each stage runs only when those before it left the question open. The package stage may throw
// JsPyNeedsOwner on a worker, so a specifier settled by an alias or baseUrl never needs the owner.
ModuleResolution resolve_bare_js(JsPyBindings& ctx, std::string_view importing, std::string_view spec) {
  const TsconfigPaths& settings = settings_for(ctx, importing);
  std::optional<AliasMatch> best;
  for (const PathAlias& alias : settings.paths)
    if (auto m = match_path_alias(spec, alias); m && (!best || m->prefix_len > best->prefix_len)) best = std::move(m);
  if (best) {
    // An alias that matched decides alone: where it points nowhere the
    // module is missing, not somewhere else.
    for (const std::string& target : *best->targets) {
      std::string filled;
      // Every "*" of a target is filled with the captured text, although only the first one of a
      // pattern is a wildcard.
      for (char c : target) {
        if (c == '*')
          filled += best->captured;
        else
          filled += c;
      }
      // Targets are taken from baseUrl where there is one, otherwise from the directory of the
      // configuration that declared the paths.
      const std::optional<std::string>& base = settings.base_url ? settings.base_url : settings.paths_base;
      std::string joined = base ? root_joined_text(filled, *base) : filled;
      if (auto hit = probe_normalized(ctx, joined)) return ModuleResolution::found(std::move(*hit));
    }
    return ModuleResolution::not_found();
  }
  // Unlike an alias, a baseUrl that leads to no file decides nothing, and the search goes on to
  // the packages.
  if (settings.base_url)
    if (auto hit = probe_normalized(ctx, root_joined_text(spec, *settings.base_url)))
      return ModuleResolution::found(std::move(*hit));

  const PackageIndex& index = build_package_index(ctx);
  if (const auto* pkg = package_for(index, spec)) {
    const auto& [name, entry] = *pkg;
    // The package name is a prefix of the specifier, so what follows it is the subpath: for a
    // package "pkg", "pkg/util" leaves "util", which is tried as "util" and then "src/util" below
    // the package directory.
    std::string_view rest = spec.substr(name.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::vector<std::string> probes;
    if (rest.empty()) {
      // The manifest's own entries come before the conventional index files, which serve packages
      // whose entries name nothing among the known paths, such as build output.
      for (const std::string& e : entry.entries) probes.push_back(root_joined_text(e, entry.dir));
      probes.push_back(root_joined_text("src/index", entry.dir));
      probes.push_back(root_joined_text("index", entry.dir));
    } else {
      probes.push_back(root_joined_text(rest, entry.dir));
      probes.push_back(root_joined_text("src/" + std::string(rest), entry.dir));
    }
    for (const std::string& p : probes)
      if (auto hit = probe_normalized(ctx, p)) return ModuleResolution::found(std::move(*hit));
  }

  // These spellings point into the project itself rather than at an installed package, so a miss
  // is reported as missing and never as external.
  if (spec.starts_with("@/") || spec.starts_with("~/")) return ModuleResolution::not_found();
  if (!spec.empty() && (spec.front() == '#' || spec.front() == '/')) return ModuleResolution::not_found();
  return settings.complete ? ModuleResolution::external() : ModuleResolution::not_found();
}

// A relative specifier consults neither settings nor packages, so it can be answered on a worker
// without the owner.
ModuleResolution resolve_js(JsPyBindings& ctx, std::string_view importing, std::string_view spec) {
  if (is_relative_specifier(spec)) {
    if (auto hit = probe_normalized(ctx, root_joined_text(spec, repo_dir_of(importing))))
      return ModuleResolution::found(std::move(*hit));
    return ModuleResolution::not_found();
  }
  return resolve_bare_js(ctx, importing, spec);
}

// ---------------------------------------------------------------------------
// Python resolution

// The key a path is indexed under: its file name, and for a package's
// __init__.py also the package directory's name in front of it.
std::string_view python_index_key(std::string_view path, bool with_package) {
  // With the package, "a/b/__init__.py" gives "b/__init__.py"; a path with fewer than two slashes
  // is its own key. The check for a slash at position 0 keeps slash - 1 from wrapping around.
  if (!with_package) return after_last(path, "/");
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  std::size_t before = slash == 0 ? std::string_view::npos : path.rfind('/', slash - 1);
  return before == std::string_view::npos ? path : path.substr(before + 1);
}

// The lists hold views into the strings of known_paths, so that set must not change once the index
// exists. Building it writes to the context, which is why a worker may only read a finished one.
const StringMap<std::vector<std::string_view>>& python_module_index(JsPyBindings& ctx) {
  if (!ctx.python_module_index) {
    if (js_py_worker_memo()) throw JsPyNeedsOwner{};
    StringMap<std::vector<std::string_view>> index;
    for (const std::string& p : ctx.known_paths) {
      index[std::string(python_index_key(p, false))].push_back(p);
      // An "__init__.py" at the root has the same key both ways and so is listed twice;
      // resolve_python_absolute removes such repeats.
      if (after_last(p, "/") == "__init__.py") index[std::string(python_index_key(p, true))].push_back(p);
    }
    ctx.python_module_index = std::move(index);
  }
  return *ctx.python_module_index;
}

// The slash test keeps matches on whole components: "src/a.py" ends with "a.py" in this sense,
// "src/data.py" does not.
bool equals_or_ends_with_component(std::string_view path, std::string_view tail) {
  return path == tail || (path.size() > tail.size() && path.ends_with(tail) && path[path.size() - tail.size() - 1] == '/');
}

// The module arrives with slashes, so "pkg/util" may be "pkg/util.py" or "pkg/util/__init__.py"
// below any directory. The index only narrows the search by the last components; consider then
// checks the full ending.
ModuleResolution resolve_python_absolute(JsPyBindings& ctx, std::string_view importing, const std::string& module) {
  const std::string a = module + ".py";
  const std::string b = module + "/__init__.py";
  std::vector<std::string> matches;
  auto consider = [&](std::string_view p) {
    if (equals_or_ends_with_component(p, a) || equals_or_ends_with_component(p, b)) matches.emplace_back(p);
  };
  // Keys cut from an empty module or one with stray slashes, as "a..b" or "a." produce, may not
  // line up with the index, so every known path is put to the same test.
  if (module.empty() || module.find("//") != std::string::npos || module.ends_with('/')) {
    for (const std::string& p : ctx.known_paths) consider(p);
  } else {
    const auto& index = python_module_index(ctx);
    if (auto it = index.find(python_index_key(a, false)); it != index.end())
      for (std::string_view p : it->second) consider(p);
    if (auto it = index.find(python_index_key(b, true)); it != index.end())
      for (std::string_view p : it->second) consider(p);
  }
  // Sorting brings repeats together for unique and also gives the byte order that a Candidates
  // result promises.
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  // An absolute module no known path matches is taken for an installed or standard one, whereas a
  // relative import that misses is NotFound.
  if (matches.empty()) return ModuleResolution::external();
  if (matches.size() == 1) return ModuleResolution::found(std::move(matches.front()));
  // Several source roots hold the module: prefer the one that contains the
  // importing file, the deepest match when more than one does.
  std::vector<const std::string*> inside;
  for (const std::string& m : matches) {
    // Cuts the module's own part off to get its source root: "src/pkg/util.py" leaves "src/",
    // which contains an importer "src/app/main.py". A match at the repository root leaves an empty
    // prefix, which contains every importer.
    std::size_t cut = m.ends_with(a) ? a.size() : b.size();
    std::string_view prefix = std::string_view(m).substr(0, m.size() - cut);
    if (importing.starts_with(prefix)) inside.push_back(&m);
  }
  std::size_t longest = 0;
  for (const std::string* m : inside) longest = std::max(longest, m->size());
  const std::string* only = nullptr;
  std::size_t count = 0;
  for (const std::string* m : inside)
    if (m->size() == longest) {
      only = m;
      ++count;
    }
  if (count == 1) return ModuleResolution::found(*only);
  // Without a single winner all matches are handed back, including those whose root does not
  // contain the importer.
  return ModuleResolution::candidates(std::move(matches));
}

// One leading dot means the importing file's directory and each further dot its parent. In
// "a/b/c.py" the specifier "..m.n" has two dots, so "a/b" becomes "a" and the files tried are
// "a/m/n.py" and "a/m/n/__init__.py".
ModuleResolution resolve_python(JsPyBindings& ctx, std::string_view importing, std::string_view spec) {
  std::size_t dots = 0;
  while (dots < spec.size() && spec[dots] == '.') ++dots;
  std::string module(spec.substr(dots));
  std::replace(module.begin(), module.end(), '.', '/');
  if (dots == 0) return resolve_python_absolute(ctx, importing, module);

  std::string_view dir = repo_dir_of(importing);
  for (std::size_t up = 1; up < dots; ++up) dir = repo_dir_of(dir);
  std::string path = module.empty() ? std::string(dir) : root_joined_text(module, dir);
  std::vector<std::string> candidates;
  // Dots alone that reach the root leave no name to extend; the usual two forms would be ".py" and
  // "/__init__.py".
  if (path.empty()) {
    candidates.push_back("__init__.py");
  } else {
    candidates.push_back(path + ".py");
    candidates.push_back(path + "/__init__.py");
  }
  for (std::string& c : candidates)
    if (ctx.known_paths.contains(c)) return ModuleResolution::found(std::move(c));
  return ModuleResolution::not_found();
}

}  // namespace

JsPyBindings::JsPyBindings(fs::path root_, SnapshotHandle snapshot_, StringSet known_paths_,
                           StringMap<TsconfigPaths> tsconfig_map_)
    : root(std::move(root_)),
      snapshot(std::move(snapshot_)),
      known_paths(std::move(known_paths_)),
      tsconfig_map(std::move(tsconfig_map_)) {}

namespace {

// Never returns null, so a null table from import_table_if_quietly_readable can only mean that the
// file was not readable that way.
std::shared_ptr<const FileImports> import_table_of(BindingLanguage lang, std::string_view text) {
  if (lang == BindingLanguage::NoBinding) return std::make_shared<const FileImports>();
  return std::make_shared<const FileImports>(lang == BindingLanguage::Python ? parse_python_imports(text)
                                                                               : parse_js_imports(text));
}

}  // namespace

namespace {

// Thread local, so a scope on one thread does not change how the others read or write the memos.
thread_local JsPyWorkerMemo* current_worker_memo = nullptr;

}  // namespace

// The former memo is put back on destruction, so scopes may nest, provided they end in reverse
// order on the thread that opened them. The memo must outlive its scope.
JsPyWorkerScope::JsPyWorkerScope(JsPyWorkerMemo& memo) : saved_(current_worker_memo) { current_worker_memo = &memo; }

JsPyWorkerScope::~JsPyWorkerScope() { current_worker_memo = saved_; }

JsPyWorkerMemo* js_py_worker_memo() noexcept { return current_worker_memo; }

// Call this outside a worker scope, before the workers start: inside one, an index not yet built
// makes it throw. The package index is not prepared here, so a JS/TS worker that reaches it
// unbuilt hands its question back.
void prepare_js_py_workers(JsPyBindings& ctx, BindingLanguage language) {
  // Only Python's absolute imports read the index; a JavaScript run never
  // makes it.
  if (language == BindingLanguage::Python) python_module_index(ctx);
}

void absorb_js_py_worker_memo(JsPyBindings& ctx, JsPyWorkerMemo& memo) {
  // A worker's find equals the one the owner would have made, so whichever
  // of two equal entries lands first makes no difference.
  for (auto& [path, table] : memo.import_memo) ctx.import_memo.try_emplace(path, std::move(table));
  for (auto& [key, resolution] : memo.resolution_memo) ctx.resolution_memo.try_emplace(key, std::move(resolution));
  // Also drops what the moves left behind, so the same memo can serve another round of work.
  memo.import_memo.clear();
  memo.resolution_memo.clear();
}

std::shared_ptr<const FileImports> parse_import_bindings(JsPyBindings& ctx, std::string_view path) {
  if (auto it = ctx.import_memo.find(path); it != ctx.import_memo.end()) return it->second;
  if (JsPyWorkerMemo* worker = js_py_worker_memo()) {
    if (auto it = worker->import_memo.find(path); it != worker->import_memo.end()) return it->second;
    std::shared_ptr<const FileImports> table = import_table_if_quietly_readable(ctx, path);
    // Nothing is memoised here: an empty table would hide imports that the owner's full read may
    // still find.
    if (!table) throw JsPyNeedsOwner{};
    worker->import_memo.emplace(std::string(path), table);
    return table;
  }
  const BindingLanguage lang = binding_language_of_path(path);
  std::string text;
  // A failed read becomes empty text and so an empty table, which is memoised like any other; the
  // file is not tried again.
  if (lang != BindingLanguage::NoBinding) text = read_repo_text(ctx.snapshot, ctx.root, path).value_or(std::string{});
  std::shared_ptr<const FileImports> table = import_table_of(lang, text);
  ctx.import_memo.emplace(std::string(path), table);
  return table;
}

std::shared_ptr<const FileImports> import_table_if_quietly_readable(const JsPyBindings& ctx, std::string_view path) {
  const BindingLanguage lang = binding_language_of_path(path);
  if (lang == BindingLanguage::NoBinding) return import_table_of(lang, {});
  const std::optional<std::string> bytes = read_repo_bytes_quietly(ctx.snapshot, ctx.root, path);
  if (!bytes) return nullptr;
  // Text that is not UTF-8 imports nothing, as the memo's own read finds.
  return import_table_of(lang, is_valid_utf8(*bytes) ? std::string_view(*bytes) : std::string_view{});
}

ModuleResolution resolve_module_specifier(JsPyBindings& ctx, std::string_view importing, std::string_view specifier) {
  std::string key;
  key.reserve(importing.size() + 1 + specifier.size());
  // The NUL keeps pairs apart: without it "a" with "bc" and "ab" with "c" would share one key.
  key.append(importing).push_back('\0');
  key.append(specifier);
  if (auto it = ctx.resolution_memo.find(key); it != ctx.resolution_memo.end()) return it->second;
  JsPyWorkerMemo* worker = js_py_worker_memo();
  if (worker)
    if (auto it = worker->resolution_memo.find(key); it != worker->resolution_memo.end()) return it->second;
  // The answer is worked out before anything is stored, so a JsPyNeedsOwner thrown by a resolver
  // leaves no entry behind and the owner can ask the same question afresh.
  ModuleResolution result;
  switch (binding_language_of_path(importing)) {
    case BindingLanguage::NoBinding: result = ModuleResolution::not_found(); break;
    case BindingLanguage::JsTs: result = resolve_js(ctx, importing, specifier); break;
    case BindingLanguage::Python: result = resolve_python(ctx, importing, specifier); break;
  }
  (worker ? worker->resolution_memo : ctx.resolution_memo).emplace(std::move(key), result);
  return result;
}

std::string normalize_repo_path(std::string_view path) {
  // A specifier that climbs above the repository still names a file in it,
  // as the resolution of a relative import at the top always has.
  return *collapse_dot_segments(path, DotDotAtTop::Stay);
}

// The result points at the alias's own target list, so the alias must outlive it.
std::optional<AliasMatch> match_path_alias(std::string_view specifier, const PathAlias& alias) {
  std::string_view pattern = alias.pattern;
  std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) {
    if (specifier != pattern) return std::nullopt;
    // The largest possible length lets an exact pattern beat any wildcard in resolve_bare_js.
    return AliasMatch{{}, std::numeric_limits<std::size_t>::max(), &alias.targets};
  }
  std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  if (specifier.size() < prefix.size() + suffix.size() || !specifier.starts_with(prefix) ||
      !specifier.ends_with(suffix))
    return std::nullopt;
  return AliasMatch{std::string(specifier.substr(prefix.size(), specifier.size() - prefix.size() - suffix.size())),
                    prefix.size(), &alias.targets};
}

// The candidate as written comes first, then files by suffix, then index files, so "lib/a.ts" is
// preferred to "lib/a/index.ts".
std::optional<std::string> probe_js_module(const JsPyBindings& ctx, std::string_view candidate) {
  std::string probe;
  for (std::string_view suffix : JS_SUFFIXES) {
    probe.assign(candidate).append(suffix);
    if (ctx.known_paths.contains(probe)) return probe;
  }
  // Sources written in TypeScript are imported by the name they compile to.
  for (std::string_view js : {std::string_view(".js"), std::string_view(".jsx"), std::string_view(".mjs")}) {
    if (!candidate.ends_with(js)) continue;
    // A missing "src/a.js" is looked for as "src/a.ts", "src/a.tsx" and "src/a.mts".
    std::string_view stem = candidate.substr(0, candidate.size() - js.size());
    for (std::string_view twin : {std::string_view(".ts"), std::string_view(".tsx"), std::string_view(".mts")}) {
      probe.assign(stem).append(twin);
      if (ctx.known_paths.contains(probe)) return probe;
    }
    // A candidate can end with only one of the three suffixes, so the others need no look.
    break;
  }
  return std::nullopt;
}

// Bases are applied first and the file's own options last, so the nearer setting wins. Outside
// callers start at depth 0; each "extends" step adds one.
TsconfigPaths resolve_tsconfig_paths(const SnapshotHandle& snapshot, const fs::path& root, const StringSet& known_paths,
                                     std::string_view config_path, std::uint8_t depth) {
  auto doc = read_json_file(snapshot, root, config_path);
  if (!doc) return incomplete_record();
  const std::string dir(repo_dir_of(config_path));
  TsconfigPaths record;

  std::vector<std::string> bases;
  if (doc->is_object()) {
    if (auto it = doc->find("extends"); it != doc->end()) {
      if (it->is_string()) {
        bases.push_back(it->get<std::string>());
      } else if (it->is_array()) {
        for (const auto& e : *it)
          if (e.is_string()) bases.push_back(e.get<std::string>());
      }
    }
  }
  for (const std::string& base : bases) {
    std::string path = normalize_repo_path(root_joined_text(base, dir));
    // Lets "./base" name "base.json", while a base already ending in ".json" stays as it is.
    if (!path.ends_with(".json")) path += ".json";
    // The depth limit also ends a chain that extends itself. A base without a leading dot, such as
    // one from a package, is not followed. Either way the record becomes incomplete and the
    // remaining bases are still read.
    if (depth >= 8 || !base.starts_with('.') || !known_paths.contains(path)) {
      record.complete = false;
      continue;
    }
    TsconfigPaths inherited = resolve_tsconfig_paths(snapshot, root, known_paths, path, depth + 1);
    record.complete = record.complete && inherited.complete;
    // A later base overrides an earlier one. Its paths were already resolved against its own
    // directory, so they can be taken over unchanged.
    if (inherited.base_url) record.base_url = std::move(inherited.base_url);
    if (inherited.paths_base) record.paths_base = std::move(inherited.paths_base);
    for (PathAlias& alias : inherited.paths) {
      // An alias declared again replaces the earlier one and moves to the end of the list, so each
      // pattern inherited this way stands once.
      std::erase_if(record.paths, [&](const PathAlias& a) { return a.pattern == alias.pattern; });
      record.paths.push_back(std::move(alias));
    }
  }

  if (doc->is_object()) {
    if (auto co = doc->find("compilerOptions"); co != doc->end() && co->is_object()) {
      if (auto base_url = co->find("baseUrl"); base_url != co->end() && base_url->is_string())
        record.base_url = normalize_repo_path(root_joined_text(base_url->get<std::string>(), dir));
      if (auto paths = co->find("paths"); paths != co->end() && paths->is_object()) {
        // The file's own paths replace the inherited list as a whole, and the directory their
        // targets start from changes with them.
        record.paths_base = normalize_repo_path(dir);
        record.paths = aliases_of(*paths);
      }
    }
  }
  return record;
}

StringMap<TsconfigPaths> build_tsconfig_map(const SnapshotHandle& snapshot, const fs::path& root,
                                            const StringSet& known_paths) {
  std::vector<std::string_view> configs;
  for (const std::string& p : known_paths) {
    std::string_view name = after_last(p, "/");
    if ((name.starts_with("tsconfig") || name.starts_with("jsconfig")) && name.ends_with(".json")) configs.push_back(p);
  }
  // The merge below keeps what it meets first, so this order sets the priority within a directory:
  // "tsconfig.json", then the others by bytes, with "jsconfig.json" before "tsconfig.build.json".
  std::sort(configs.begin(), configs.end(), [](std::string_view a, std::string_view b) {
    bool pa = after_last(a, "/") == "tsconfig.json", pb = after_last(b, "/") == "tsconfig.json";
    if (pa != pb) return pa;
    return a < b;
  });
  StringMap<TsconfigPaths> map;
  for (std::string_view config : configs) {
    TsconfigPaths file = resolve_tsconfig_paths(snapshot, root, known_paths, config, 0);
    // A new record starts complete and empty, so the first file of a directory fills it and one
    // incomplete file is enough to mark the directory incomplete.
    TsconfigPaths& record = map[std::string(repo_dir_of(config))];
    if (!record.base_url) record.base_url = std::move(file.base_url);
    if (!record.paths_base) record.paths_base = std::move(file.paths_base);
    for (PathAlias& alias : file.paths)
      if (std::none_of(record.paths.begin(), record.paths.end(),
                       [&](const PathAlias& a) { return a.pattern == alias.pattern; }))
        record.paths.push_back(std::move(alias));
    record.complete = record.complete && file.complete;
  }
  return map;
}

const PackageIndex& build_package_index(JsPyBindings& ctx) {
  if (ctx.package_index) return *ctx.package_index;
  // Its reads of the manifests may each leave a word to the run.
  if (js_py_worker_memo()) throw JsPyNeedsOwner{};
  std::vector<std::string_view> manifests;
  for (const std::string& p : ctx.known_paths)
    if ((p == "package.json" || p.ends_with("/package.json")) && p.find("node_modules/") == std::string::npos)
      manifests.push_back(p);
  // Byte order, so which of two packages of one name wins repeats from run to run.
  std::sort(manifests.begin(), manifests.end());
  PackageIndex index;
  for (std::string_view manifest : manifests) {
    auto doc = read_json_file(ctx.snapshot, ctx.root, manifest);
    // A manifest that cannot be read, is not an object or has no string name is passed over, since
    // specifiers find packages by name alone.
    if (!doc || !doc->is_object()) continue;
    auto name = doc->find("name");
    if (name == doc->end() || !name->is_string()) continue;
    // The "exports" field may be a string, an object of conditions, or an object of subpaths; for
    // the last, the "." entry is taken. With {".": {"import": "./a.js"}} the pointer ends at the
    // inner object, where "import" is then read.
    const ordered_json* exports = nullptr;
    if (auto e = doc->find("exports"); e != doc->end()) {
      exports = &*e;
      if (e->is_object())
        if (auto dot = e->find("."); dot != e->end()) exports = &*dot;
    }
    std::vector<const ordered_json*> values;
    // Gives null for a null or non-object parent, so a string "exports" can be asked for "import"
    // without a check at the call.
    auto field = [](const ordered_json* obj, const char* key) -> const ordered_json* {
      if (!obj || !obj->is_object()) return nullptr;
      auto it = obj->find(key);
      return it == obj->end() ? nullptr : &*it;
    };
    // The order is the order of probing: "source" leads, so original sources are preferred to
    // built files. Values that are not strings are skipped below, so "exports" itself counts only
    // in its string form.
    values = {field(&*doc, "source"), exports, field(exports, "import"), field(exports, "default"),
              field(&*doc, "module"), field(&*doc, "main")};
    PackageEntry entry{std::string(repo_dir_of(manifest)), {}};
    for (const ordered_json* v : values) {
      if (!v || !v->is_string()) continue;
      std::string_view file = v->get_ref<const std::string&>();
      while (file.starts_with("./")) file.remove_prefix(2);
      entry.entries.emplace_back(file);
    }
    // A later manifest replaces an earlier one of the same name: of "a/package.json" and
    // "b/package.json" the second stays.
    index.insert_or_assign(name->get<std::string>(), std::move(entry));
  }
  // Stored only when finished, so an exception on the way leaves no partial index that later calls
  // would take for the whole.
  ctx.package_index = std::move(index);
  return *ctx.package_index;
}

}  // namespace vornask
