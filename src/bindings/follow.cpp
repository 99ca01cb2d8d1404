/*
 * Decides whether a name or dotted receiver used in a JavaScript/TypeScript or Python file leads
 * to a given target file and definition. Specifiers are resolved to modules through the shared
 * context, and the outcome becomes a BindingState relative to the target path. Names are chased
 * through import tables by mutual recursion between named bindings and star re-exports, with a
 * depth count that ends cycles. Receivers are instead turned into one module specifier and
 * resolved in a single step. Source text is read only to match a default import against the name
 * in an `export default` line.
 */
#include "bindings/follow.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "bindings/repo_text.hpp"

namespace vornask {
namespace {


// Counts the import tables opened beyond the starting file. With 3, a chain may end at the fourth
// module, which is still compared with the target but not opened.
constexpr int MAX_REEXPORT_DEPTH = 3;

BindingState state_of_module(const ModuleResolution& r, std::string_view target_path) {
  switch (r.kind) {
    case ModuleResolution::Kind::Found:
      return *r.found_path() == target_path ? BindingState::resolved() : BindingState::not_target();
    case ModuleResolution::Kind::Candidates:
      // Several paths fit the specifier. The target among them is a possible match, so it ranks
      // above NotTarget but below Resolved.
      return std::find(r.paths.begin(), r.paths.end(), target_path) != r.paths.end()
                 ? BindingState::unresolved("ambiguous_module")
                 : BindingState::not_target();
    case ModuleResolution::Kind::External: return BindingState::not_target();
    case ModuleResolution::Kind::NotFound: return BindingState::unresolved("import_unresolved");
  }
  return BindingState::not_target();
}

// The best state over the star re-exports of `file`, each followed as a named
// import of `name` from that module.
BindingState follow_stars(JsPyBindings& ctx, std::string_view file, std::string_view name,
                          std::string_view target_path, std::string_view wanted, int depth) {
  // The table is shared and immutable, so holding it across the recursion is
  // safe even though the recursion adds entries to the memo.
  auto table = parse_import_bindings(ctx, file);
  BindingState best = BindingState::not_target();
  for (const std::string& star : table->star_modules) {
    // `depth` is passed on unchanged because the callee adds the hop. On equal ranks the earlier
    // star's label stays.
    best = better_binding(best, follow_import_binding(ctx, file, ImportBinding::named(star, std::string(name)),
                                                      target_path, wanted, depth));
    if (best.kind == BindingState::Kind::Resolved) break;
  }
  return best;
}

// Relative specifiers keep their dots: "pkg" and "mod" give "pkg.mod", while "." and "mod" give
// ".mod".
std::string python_submodule(std::string_view module, std::string_view name) {
  std::string text(module);
  if (!text.ends_with('.')) text += '.';
  text += name;
  return text;
}

}  // namespace

BindingState follow_reexports(JsPyBindings& ctx, std::string_view file, std::string_view name,
                              std::string_view target_path, std::string_view wanted) {
  if (file == target_path && name == wanted) return BindingState::resolved();
  auto table = parse_import_bindings(ctx, file);
  if (const ImportBinding* b = table->find(name)) return follow_import_binding(ctx, file, *b, target_path, wanted, 0);
  // A star passes names on unrenamed, so it is tried only when the name sought is already the
  // wanted one.
  if (name == wanted && file != target_path) return follow_stars(ctx, file, name, target_path, wanted, 0);
  return BindingState::not_target();
}

BindingState follow_import_binding(JsPyBindings& ctx, std::string_view file, const ImportBinding& binding,
                                   std::string_view target_path, std::string_view wanted, int depth) {
  if (!binding.is_named()) return BindingState::not_target();
  const std::string& n = binding.imported;
  if (binding_language_of_path(file) == BindingLanguage::Python) {
    // from pkg import mod names a submodule, not a definition inside pkg.
    auto sub = resolve_module_specifier(ctx, file, python_submodule(binding.module, n));
    if (sub.kind == ModuleResolution::Kind::Found) return BindingState::not_target();
  }
  ModuleResolution r = resolve_module_specifier(ctx, file, binding.module);
  if (r.kind != ModuleResolution::Kind::Found) return state_of_module(r, target_path);
  const std::string& p = *r.found_path();
  if (p == target_path) {
    if (n == wanted) return BindingState::resolved();
    // A default import carries no definition name, so the target's own text must show that its
    // default export is `wanted`.
    if (n == "default")
      return module_defines_name(ctx, target_path, wanted) ? BindingState::resolved() : BindingState::not_target();
    return BindingState::not_target();
  }
  // Placed after the target comparison, so the last permitted hop can still match. Without this
  // limit, two modules that re-export each other would recurse forever.
  if (depth >= MAX_REEXPORT_DEPTH) return BindingState::not_target();
  auto table = parse_import_bindings(ctx, p);
  if (const ImportBinding* next = table->find(n))
    return follow_import_binding(ctx, p, *next, target_path, wanted, depth + 1);
  return follow_stars(ctx, p, n, target_path, wanted, depth + 1);
}

// Matches the receiver's module, not a definition in it. In Python, `from pkg import mod` with
// receiver `mod.sub` gives "pkg.mod.sub". In the other languages a named import is no module, and
// the part after the first dot is ignored.
BindingState resolve_relative_import(JsPyBindings& ctx, std::string_view file, std::string_view receiver,
                                     std::string_view target_path) {
  std::size_t dot = receiver.find('.');
  std::string_view head = receiver.substr(0, dot);
  std::string_view rest = dot == std::string_view::npos ? std::string_view{} : receiver.substr(dot + 1);
  auto table = parse_import_bindings(ctx, file);
  const ImportBinding* b = table->find(head);
  if (!b) return BindingState::not_target();
  bool python = binding_language_of_path(file) == BindingLanguage::Python;
  std::string module;
  if (b->is_named()) {
    if (!python) return BindingState::not_target();
    module = python_submodule(b->module, b->imported);
    if (!rest.empty()) module.append(".").append(rest);
  } else if (python && !rest.empty()) {
    module = b->module + "." + std::string(rest);
  } else {
    module = b->module;
  }
  return state_of_module(resolve_module_specifier(ctx, file, module), target_path);
}

namespace {

// The owner's read, which records why a file could not be read; a worker
// has only the quiet one, and leaves a file that needs more to the owner.
std::optional<std::string> module_text(const JsPyBindings& ctx, std::string_view path) {
  if (!js_py_worker_memo()) return read_repo_text(ctx.snapshot, ctx.root, path);
  std::optional<std::string> bytes = read_repo_bytes_quietly(ctx.snapshot, ctx.root, path);
  // Nothing here catches this, so it abandons the whole check instead of passing an unread file
  // off as one without the name.
  if (!bytes) throw JsPyNeedsOwner{};
  if (!is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

bool module_defines_name(JsPyBindings& ctx, std::string_view path, std::string_view name) {
  auto text = module_text(ctx, path);
  if (!text) return false;
  std::string_view all = *text;
  std::size_t pos = 0;
  while (pos <= all.size()) {
    std::size_t nl = all.find('\n', pos);
    std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line `pos` goes one past the size, which ends the loop; stopping at the size
    // itself would repeat an empty line forever.
    pos = nl == std::string_view::npos ? all.size() + 1 : nl + 1;
    line = trim_unicode_white_space_front(line);
    if (!line.starts_with("export default ")) continue;
    // 15 is the length of "export default " with its trailing space.
    std::string_view rest = line.substr(15);
    for (std::string_view word : {"async ", "function", "*", "class"})
      while (rest.starts_with(word)) rest.remove_prefix(word.size());
    rest = trim_unicode_white_space_front(rest);
    if (!rest.starts_with(name)) continue;
    std::string_view after = rest.substr(name.size());
    if (after.empty()) return true;
    std::size_t i = 0;
    char32_t c = code_point_at(after, i);
    // The name must end here: for `run`, "export default async function run(" matches at "(", but
    // "runner(" does not.
    if (c != '_' && !is_unicode_alphanumeric(c)) return true;
  }
  return false;
}

// Strict form of the check: an ambiguous specifier gives false even when the target is among its
// candidates.
bool specifier_resolves_to_target(JsPyBindings& ctx, std::string_view importing, std::string_view target_path,
                                  std::string_view specifier) {
  ModuleResolution r = resolve_module_specifier(ctx, importing, specifier);
  return r.kind == ModuleResolution::Kind::Found && *r.found_path() == target_path;
}

}  // namespace vornask
