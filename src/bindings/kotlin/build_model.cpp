// The Gradle/Maven module graph as far as call resolution needs it: the
// module root of a file, the project dependencies named in Gradle build
// files, and whether an unqualified name can bind to a declaration through
// imports, packages and that graph. Build files are read as text only.
#include <algorithm>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "bindings/repo_text.hpp"

namespace vornask {

namespace {

// A directory as a memo key: "" is the root, no empty or "." components,
// no trailing slash. None when ".." would climb above the root.
std::optional<std::string> normal_dir(std::string_view dir) { return collapse_dot_segments(dir, DotDotAtTop::Refuse); }

std::string_view parent_dir(std::string_view dir) { return repo_dir_of(dir); }

// The project paths named by "project(" in one build file's text.
std::vector<std::string_view> project_references(std::string_view text) {
  std::vector<std::string_view> out;
  static constexpr std::string_view kOpen = "project(";
  for (std::size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    std::string_view rest = trim_unicode_white_space_front(text.substr(at + kOpen.size()));
    while (rest.starts_with("path =")) rest.remove_prefix(6);
    rest = trim_unicode_white_space_front(rest);
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) continue;
    rest.remove_prefix(1);
    std::size_t close = rest.find_first_of("\"'");
    if (close == std::string_view::npos) continue;
    out.push_back(rest.substr(0, close));
  }
  return out;
}

}  // namespace

std::optional<std::string> gradle_project_dir(std::string_view settings_dir, std::string_view project_path) {
  std::string dir(settings_dir);
  for (std::string_view piece : split_at_char(project_path, ':')) {
    if (piece.empty()) continue;
    // An absolute piece would name a directory outside the repository.
    if (piece.front() == '/') return std::nullopt;
    dir = root_joined_text(piece, dir);
  }
  return normal_dir(dir);
}

bool KotlinBindings::file_exists(std::string_view rel) {
  // Most build files probed for are absent, and reading an absent one waits
  // for git in turn with every other thread's reads: the revision's listing
  // answers first.
  if (!snapshot_may_hold(source_, root_ / std::filesystem::path(std::string(rel)))) return false;
  return read_repo_bytes(source_, root_, rel).has_value();
}

std::optional<std::string> KotlinBindings::module_root(std::string_view file_path) {
  return kept_module_root(file_path);
}

const std::optional<std::string>& KotlinBindings::kept_module_root(std::string_view file_path) {
  static const std::optional<std::string> none;
  if (file_path.empty()) return none;
  // Asked for both ends of most binding checks: kept by the directory as
  // the path writes it, before it is normalised.
  const std::string_view written = repo_dir_of(file_path);
  if (auto it = written_dir_roots_.find(written); it != written_dir_roots_.end()) return it->second;
  std::optional<std::string> found = module_root_of_dir(written);
  return written_dir_roots_.emplace(std::string(written), std::move(found)).first->second;
}

std::optional<std::string> KotlinBindings::module_root_of_dir(std::string_view written) {
  auto start = normal_dir(written);
  if (!start) return std::nullopt;
  std::vector<std::string> visited;
  std::optional<std::string> found;
  std::string dir = *start;
  for (;;) {
    if (auto it = module_roots_.find(dir); it != module_roots_.end()) {
      found = it->second;
      break;
    }
    visited.push_back(dir);
    if (file_exists(root_joined_text("build.gradle.kts", dir)) || file_exists(root_joined_text("build.gradle", dir)) ||
        file_exists(root_joined_text("pom.xml", dir))) {
      found = dir;
      break;
    }
    if (dir.empty()) break;
    dir = std::string(parent_dir(dir));
  }
  for (auto& v : visited) module_roots_.insert_or_assign(std::move(v), found);
  return found;
}

std::optional<std::string> KotlinBindings::settings_dir(std::string_view module_dir) {
  std::string dir(module_dir);
  for (;;) {
    if (file_exists(root_joined_text("settings.gradle.kts", dir)) || file_exists(root_joined_text("settings.gradle", dir))) return dir;
    if (dir.empty()) return std::string{};
    dir = std::string(parent_dir(dir));
  }
}

std::vector<std::string> KotlinBindings::module_dependencies(std::string_view module_dir) {
  auto key = normal_dir(module_dir);
  if (!key) return {};
  if (auto it = module_dependencies_.find(*key); it != module_dependencies_.end()) return it->second;
  std::string settings = settings_dir(*key).value_or("");
  std::vector<std::string> deps;
  for (std::string_view file : {"build.gradle.kts", "build.gradle"}) {
    auto text = read_repo_text(source_, root_, root_joined_text(file, *key));
    if (!text) continue;
    for (std::string_view project : project_references(*text))
      // A project path that leaves the repository names no module we can
      // know; the search then ends as an unknown dependency.
      if (auto dir = gradle_project_dir(settings, project)) deps.push_back(std::move(*dir));
  }
  module_dependencies_.insert_or_assign(*key, deps);
  return deps;
}

BindingState gradle_project_dependencies(KotlinBindings& bindings, std::string_view caller_path,
                                         std::string_view target_path) {
  const BindingState unknown = BindingState::unresolved("project_dependency_unknown");
  const std::optional<std::string>& rc = bindings.kept_module_root(caller_path);
  const std::optional<std::string>& rt = bindings.kept_module_root(target_path);
  if (!rc) return rt ? unknown : BindingState::resolved();
  if (!rt || *rc == *rt) return BindingState::resolved();
  StringSet visited;
  std::vector<std::string> level = {*rc};
  for (unsigned steps = 1;; ++steps) {
    std::vector<std::string> next;
    for (const auto& module : level) {
      if (!visited.insert(module).second) continue;
      for (auto& dep : bindings.module_dependencies(module)) {
        if (dep == *rt) return BindingState::resolved();
        next.push_back(std::move(dep));
      }
    }
    if (next.empty() || steps >= KOTLIN_MODULE_STEPS) return unknown;
    level = std::move(next);
  }
}

std::string kotlin_qualified_name(const LocatedKotlinDeclaration& target) {
  std::string out = target.package.value_or("");
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '.';
    out += part;
  };
  for (const auto& e : target.declaration.enclosing_types) add(e);
  add(target.declaration.name);
  return out;
}

BindingState kotlin_name_binding_state(KotlinBindings& bindings, std::string_view caller_path,
                                       const KotlinFileFacts& caller, std::string_view name,
                                       const LocatedKotlinDeclaration& target) {
  // Most files import nothing under the name: the set of their imported
  // names answers that before the imports are read one by one.
  static const std::vector<KotlinImport> none;
  for (const auto& imp : bindings.imports_name(caller_path, caller, name) ? caller.imports : none) {
    if (imp.is_wildcard) continue;
    std::string_view local = imp.path;
    if (imp.alias) {
      local = *imp.alias;
    } else if (auto dot = local.rfind('.'); dot != std::string_view::npos) {
      local = local.substr(dot + 1);
    }
    if (local == name) return imp.path == kotlin_qualified_name(target) ? BindingState::resolved() : BindingState::not_target();
  }
  if (target.path == caller_path) return BindingState::resolved();
  for (const auto& d : caller.declarations)
    if (d.enclosing_types.empty() && d.name == target.declaration.name && d.kind == target.declaration.kind)
      return BindingState::not_target();
  const auto& pc = caller.package;
  const auto& pt = target.package;
  if (pc == pt) return gradle_project_dependencies(bindings, caller_path, target.path);
  std::vector<std::string_view> wildcards;
  for (const auto& imp : caller.imports)
    if (imp.is_wildcard) wildcards.push_back(imp.path);
  // A declaration of the default package cannot be imported by a file of a named one.
  if (wildcards.empty() || (pc && !pt)) return BindingState::not_target();
  if (std::find(wildcards.begin(), wildcards.end(), *pt) != wildcards.end())
    return wildcards.size() == 1 ? BindingState::resolved() : BindingState::unresolved("wildcard_import");
  return BindingState::not_target();
}

}  // namespace vornask
