#include "edges/weights.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace vornask {
namespace {

using Row = std::pair<std::string_view, EdgeKindWeights>;

constexpr Row lang(std::string_view kind, double forward) { return {kind, {forward, 0.4}}; }
constexpr Row shell(std::string_view kind, double forward) { return {kind, {forward, 0.35}}; }

constexpr std::array<Row, 119> kEdgeRows{{
    {"containment", {0.5, 0.7}},
    {"test_direct", {0.6, 0.5}},
    {"test_naming", {0.5, 0.5}},
    {"test_reverse", {0.3, 1.0}},
    {"config_code", {0.35, 0.5}},
    {"sibling", {0.05, 1.0}},
    {"cochange", {0.4, 1.0}},
    {"doc_structure", {0.3, 0.83}},
    {"anchor_link", {0.55, 0.64}},
    {"citation", {0.25, 1.0}},
    lang("go_import", 0.7), lang("go_type", 0.65), lang("go_func", 0.6), lang("go_same_package", 0.05),
    lang("rust_mod", 0.7), lang("rust_use", 0.65), lang("rust_type", 0.65), lang("rust_fn", 0.6),
    lang("rust_same_crate", 0.05),
    lang("jvm_import", 0.75), lang("jvm_inheritance", 0.8), lang("jvm_type", 0.6), lang("jvm_member", 0.65),
    lang("jvm_same_package", 0.05), lang("jvm_annotation", 0.5),
    lang("c_include", 0.65), lang("c_call", 0.55), lang("c_type", 0.5), lang("c_inheritance", 0.7),
    lang("dotnet_using", 0.65), lang("dotnet_inheritance", 0.75), lang("dotnet_type", 0.6),
    lang("dotnet_member", 0.65), lang("dotnet_same_namespace", 0.05), lang("dotnet_attribute", 0.5),
    lang("dotnet_partial", 0.8),
    lang("ruby_require", 0.65), lang("ruby_include", 0.6), lang("ruby_const", 0.55),
    lang("php_use", 0.65), lang("php_require", 0.6), lang("php_inheritance", 0.75), lang("php_type", 0.55),
    shell("shell_source", 0.6), shell("shell_script", 0.5), shell("shell_call", 0.55),
    lang("swift_import", 0.65), lang("swift_conformance", 0.7), lang("swift_extension", 0.65),
    lang("swift_type", 0.6),
    lang("zig_import", 0.65), lang("zig_type", 0.6), lang("zig_fn", 0.55),
    lang("haskell_import", 0.7), lang("haskell_type", 0.65), lang("haskell_fn", 0.6),
    lang("haskell_instance", 0.55),
    lang("clojure_require", 0.65), lang("clojure_fn", 0.6), lang("clojure_protocol", 0.55),
    lang("proto_import", 0.65), lang("proto_message_ref", 0.6), lang("proto_service_rpc", 0.55),
    lang("graphql_type_ref", 0.65), lang("graphql_extend", 0.55),
    lang("sql_fk", 0.7), lang("sql_table_ref", 0.6),
    lang("css_import", 0.55),
    lang("lua_require", 0.65), lang("lua_fn", 0.55), lang("lua_method", 0.5),
    lang("openapi_internal_ref", 0.65), lang("openapi_external_ref", 0.6),
    lang("erlang_include", 0.65), lang("erlang_behaviour", 0.6), lang("erlang_call", 0.55),
    lang("elixir_use", 0.65), lang("elixir_alias", 0.6), lang("elixir_behaviour", 0.55), lang("elixir_fn", 0.5),
    lang("dart_import", 0.65), lang("dart_type", 0.6), lang("dart_fn", 0.55), lang("dart_inheritance", 0.7),
    lang("cargo_workspace", 0.6), lang("cargo_path_dep", 0.65), lang("cargo_entry_point", 0.55),
    lang("ocaml_open", 0.65), lang("ocaml_type", 0.6), lang("ocaml_fn", 0.55), lang("ocaml_module_ref", 0.6),
    lang("r_source", 0.6), lang("r_fn", 0.5), lang("r_s4", 0.55),
    lang("perl_use", 0.65), lang("perl_fn", 0.55), lang("perl_method", 0.5), lang("perl_inheritance", 0.65),
    lang("nim_import", 0.65), lang("nim_type", 0.6), lang("nim_fn", 0.55),
    lang("julia_using", 0.65), lang("julia_include", 0.6), lang("julia_type", 0.6), lang("julia_fn", 0.55),
    lang("ansible_include", 0.6), lang("ansible_role", 0.55),
    lang("bazel_deps", 0.65), lang("bazel_load", 0.6), lang("bazel_srcs", 0.55),
    lang("nix_import", 0.6),
    lang("dbt_ref", 0.65), lang("dbt_source", 0.6), lang("dbt_macro", 0.55),
    lang("latex_input", 0.65), lang("latex_package", 0.55), lang("latex_bib", 0.55),
    lang("prisma_schema", 0.65), lang("prisma_client", 0.55),
}};

using LangRow = std::pair<std::string_view, LanguageWeights>;

constexpr std::array<LangRow, 18> kLanguageRows{{
    {"python", {0.65, 0.7, 0.5, 0.1, 0.2}},
    {"javascript", {0.5, 0.55, 0.45, 0.1, 0.2}},
    {"jsx", {0.5, 0.55, 0.45, 0.1, 0.2}},
    {"typescript", {0.7, 0.75, 0.65, 0.1, 0.18}},
    {"tsx", {0.7, 0.75, 0.65, 0.1, 0.18}},
    {"rust", {0.9, 0.95, 0.85, 0.05, 0.1}},
    {"java", {0.85, 0.9, 0.8, 0.05, 0.1}},
    {"kotlin", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"scala", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"go", {0.8, 0.85, 0.75, 0.05, 0.12}},
    {"c", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"cpp", {0.65, 0.7, 0.6, 0.08, 0.15}},
    {"csharp", {0.75, 0.8, 0.7, 0.05, 0.12}},
    {"fsharp", {0.7, 0.75, 0.65, 0.05, 0.12}},
    {"ruby", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"php", {0.6, 0.65, 0.55, 0.08, 0.15}},
    {"shell", {0.4, 0.45, 0.35, 0.1, 0.18}},
    {"swift", {0.75, 0.8, 0.7, 0.05, 0.1}},
}};

template <class Map, class Rows>
Map map_from_rows(const Rows& rows) {
  Map map;
  map.reserve(rows.size());
  for (const auto& [name, value] : rows) map.emplace(name, value);
  return map;
}

}  // namespace

const EdgeKindWeightMap& EDGE_KIND_WEIGHTS() {
  static const EdgeKindWeightMap map = map_from_rows<EdgeKindWeightMap>(kEdgeRows);
  return map;
}

std::span<const std::pair<std::string_view, EdgeKindWeights>> edge_kind_weight_rows() { return kEdgeRows; }

const EdgeKindWeights& edge_kind_weights(std::string_view kind) {
  const auto& map = EDGE_KIND_WEIGHTS();
  auto it = map.find(kind);
  if (it == map.end()) throw std::out_of_range("no entry found for key");
  return it->second;
}

const LanguageWeightMap& LANGUAGE_WEIGHTS() {
  static const LanguageWeightMap map = map_from_rows<LanguageWeightMap>(kLanguageRows);
  return map;
}

std::span<const std::pair<std::string_view, LanguageWeights>> language_weight_rows() { return kLanguageRows; }

const LanguageWeights* language_weights(std::string_view language) {
  const auto& map = LANGUAGE_WEIGHTS();
  auto it = map.find(language);
  return it == map.end() ? nullptr : &it->second;
}

const LanguageWeights& required_language_weights(std::string_view language, std::string_view fault_message) {
  const LanguageWeights* found = language_weights(language);
  if (!found) throw std::out_of_range(std::string(fault_message));
  return *found;
}

const LanguageWeights& lexical_language_weights(std::optional<std::string_view> language) {
  if (!language) return DEFAULT_LANGUAGE_WEIGHTS;
  std::string_view name = *language;
  if (name == "bash" || name == "zsh" || name == "fish" || name == "powershell") name = "shell";
  const LanguageWeights* found = language_weights(name);
  return found ? *found : DEFAULT_LANGUAGE_WEIGHTS;
}

std::optional<double> lexical_similarity_weight(const LanguageWeights& a, const LanguageWeights& b,
                                                double similarity, double threshold) {
  if (similarity < threshold) return std::nullopt;
  double floor = std::max(a.lexical_floor, b.lexical_floor);
  double ceiling = std::max(a.lexical_ceiling, b.lexical_ceiling);
  if (threshold >= 1.0) return ceiling;
  return floor + (ceiling - floor) * (similarity - threshold) / (1.0 - threshold);
}

}  // namespace vornask
