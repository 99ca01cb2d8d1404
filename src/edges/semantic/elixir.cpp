/*
 * Links Elixir fragments by the names in their text, without parsing the language. Line patterns
 * pick out modules, directives and functions; elixir_index records what a fragment declares, and
 * elixir_scan turns what it mentions into weighted links. The builder passes both to
 * build_by_name_scan through kElixirScan, while the search for related files relies on module_refs
 * alone.
 */
#include "edges/semantic/elixir.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& defmodule_re() {
  static const Regex re(R"((?m)^\s*defmodule\s+([\w.]+))");
  return re;
}
// The name ends at its last word character, so `def valid?(x)` yields valid, and arity is not
// kept. A defmodule line does not match, because white space must follow the keyword.
const Regex& elixir_def_re() {
  static const Regex re(R"((?m)^\s*(?:def|defp|defmacro|defmacrop|defguard|defdelegate)\s+([a-z_]\w*))");
  return re;
}
const Regex& alias_re() {
  static const Regex re(R"((?m)^\s*alias\s+([\w.]+))");
  return re;
}
const Regex& elixir_import_re() {
  static const Regex re(R"((?m)^\s*import\s+([\w.]+))");
  return re;
}
const Regex& elixir_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w.]+))");
  return re;
}
const Regex& elixir_require_re() {
  static const Regex re(R"((?m)^\s*require\s+([\w.]+))");
  return re;
}
const Regex& elixir_behaviour_re() {
  static const Regex re(R"((?m)^\s*@behaviour\s+([\w.]+))");
  return re;
}
// A dotted run stops before a lower-case part: `MyApp.Repo.get` yields MyApp.Repo.
const Regex& elixir_module_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*(?:\.[A-Z]\w*)*)\b)");
  return re;
}

}  // namespace

namespace elixir {

bool is_elixir_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".ex" || ext == ".exs";
}

StringSet module_refs(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&alias_re(), &elixir_import_re(), &elixir_use_re(), &elixir_require_re(), &elixir_behaviour_re()})
    add_group_strings(*re, text, out);
  return out;
}

StringSet def_names(std::string_view text) { return group_set(elixir_def_re(), text); }

}  // namespace elixir

namespace {

// Index 0: modules, by their last segment and their whole name; index 1:
// functions.
void elixir_index(const Fragment& file, const StringSet& functions, std::span<NameIndex> indexes) {
  // Each module is filed under two keys, so that a short and a full mention can both find it:
  // MyApp.Repo goes in as repo and as myapp.repo.
  for (const std::string& m : group_set(defmodule_re(), *file.content)) {
    indexes[0][unicode_lowercase(std::string(after_last(m, ".")))].push_back(file.id);
    indexes[0][unicode_lowercase(m)].push_back(file.id);
  }
  index_names_for_fragment(indexes[1], functions, file.id);
}

void elixir_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double use_weight = file.weight(edge_kind::ELIXIR_USE);
  const double alias_weight = file.weight(edge_kind::ELIXIR_ALIAS);
  const double behaviour_weight = file.weight(edge_kind::ELIXIR_BEHAVIOUR);
  const double fn_weight = file.weight(edge_kind::ELIXIR_FN);
  const StringSet behaviours = group_set(elixir_behaviour_re(), text);
  const StringSet uses = group_set(elixir_use_re(), text);
  for (const std::string& name : elixir::module_refs(text)) {
    // A module named by several directives gets a single weight, with behaviour ahead of use.
    // Names from import and require have no weight of their own and share that of alias.
    const double weight = behaviours.contains(name) ? behaviour_weight
                          : uses.contains(name)      ? use_weight
                                                     : alias_weight;
    file.link_name(std::string(after_last(name, ".")), weight);
    file.link_name(name, weight);
  }
  StringSet qualified;
  // Names in directives match here too, so their last segment is linked again at the function
  // weight. Cutting to the last segment before the set removes duplicates means A.Repo and B.Repo
  // lead to one link for Repo.
  for (const std::string& name : collect_group_strings(elixir_module_ref_re(), text))
    qualified.insert(std::string(after_last(name, ".")));
  for (const std::string& name : qualified) file.link_name(name, fn_weight);
  for (std::string_view token : file.fragment().identifiers)
    file.link_foreign_name(token, fn_weight, 1);
}

constexpr NameScan kElixirScan{.owns = elixir::is_elixir_path,
                               .declarations = elixir::def_names,
                               .index_names = elixir_index,
                               .scan = elixir_scan,
                               .links_paths = false};

}  // namespace

EdgeMap ElixirEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kElixirScan, fragments, root);
}

std::vector<std::string> ElixirEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                   const std::vector<std::string>& candidates,
                                                                   std::string_view root,
                                                                   const ContentCache* content_cache) const {
  // Only directives supply names here: a changed file that calls `MyApp.Repo.get` without a
  // directive for that module adds nothing for it.
  return discover_by_names(
      changed, candidates, root, content_cache, elixir::is_elixir_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(elixir::module_refs(text)); });
}

}  // namespace vornask
