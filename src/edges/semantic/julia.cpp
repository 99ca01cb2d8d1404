/*
 * Line-anchored regular expressions pull declared names and module or file references out of Julia
 * text, with no parse of the language. Building edges hands the shared name scan a path test, a
 * declaration reader and a per-fragment scan that offers references and mentioned names, each with
 * its own weight. The related-file search reuses the path test and the references alone, so it
 * adds no type or function names.
 */
#include "edges/semantic/julia.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& julia_using_re() {
  static const Regex re(R"((?m)^\s*using\s+([\w.,\s]+))");
  return re;
}
const Regex& julia_import_re() {
  static const Regex re(R"((?m)^\s*import\s+([\w.,:\s]+))");
  return re;
}
const Regex& julia_include_re() {
  static const Regex re(R"re((?m)^\s*include\s*\(\s*['"]([^'"]+)['"])re");
  return re;
}
const Regex& julia_function_re() {
  static const Regex re(R"((?m)^\s*(?:function|macro)\s+(\w+))");
  return re;
}
// Unlike the other patterns this one allows no leading white space: `f(x) = x + 1` gives `f` only
// at the very start of a line.
const Regex& short_function_re() {
  static const Regex re(R"((?m)^(\w+)\s*\(.*\)\s*=)");
  return re;
}
const Regex& struct_re() {
  static const Regex re(R"((?m)^\s*(?:mutable\s+)?struct\s+(\w+))");
  return re;
}
const Regex& abstract_type_re() {
  static const Regex re(R"((?m)^\s*abstract\s+type\s+(\w+))");
  return re;
}

StringSet include_targets(std::string_view text) {
  StringSet out;
  add_group_strings(julia_include_re(), text, out);
  return out;
}

}  // namespace

namespace julia {

bool is_julia_path(std::string_view path) { return lowercase_extension(path) == ".jl"; }

StringSet declarations(std::string_view text) {
  StringSet out;
  // Taking addresses is sound because each pattern is a function-local static, built on first use
  // and kept until exit.
  for (const Regex* re : {&julia_function_re(), &short_function_re(), &struct_re(), &abstract_type_re()})
    add_group_strings(*re, text, out);
  return out;
}

StringSet module_refs(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&julia_using_re(), &julia_import_re()})
    for (const std::string& list : collect_group_strings(*re, text))
      for (std::string_view piece : split_at_char(list, ',')) {
        // Cuts a piece at its first colon, so `Foo: bar` gives `Foo`; without a colon, find
        // returns npos and the whole piece stays.
        std::string_view name = trim_unicode_white_space(piece.substr(0, piece.find(':')));
        if (!name.empty()) out.emplace(name);
      }
  // Include targets join the module names in one set, so a caller that must tell them apart has to
  // ask include_targets again.
  out.merge(include_targets(text));
  return out;
}

}  // namespace julia

namespace {

void julia_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double use_weight = file.weight(edge_kind::JULIA_USING);
  const double include_weight = file.weight(edge_kind::JULIA_INCLUDE);
  const double type_weight = file.weight(edge_kind::JULIA_TYPE);
  const double fn_weight = file.weight(edge_kind::JULIA_FN);
  // Read separately to pick the weight below: a reference that is both an include target and a
  // module name is linked once, as an include.
  const StringSet includes = include_targets(text);
  for (const std::string& m : julia::module_refs(text))
    file.link_file(m, includes.contains(m) ? include_weight : use_weight);
  // The set offers each capitalised word once, however often it occurs; one that is also among the
  // identifiers is offered again with the function weight.
  StringSet types;
  add_capitalised_words(text, types, LoneCapital::Skipped);
  for (const std::string& name : types) file.link_foreign_name(name, type_weight);
  for (std::string_view token : file.fragment().identifiers) file.link_foreign_name(token, fn_weight);
}

constexpr NameScan kJuliaScan{.owns = julia::is_julia_path, .declarations = julia::declarations, .scan = julia_scan};

}  // namespace

EdgeMap JuliaEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kJuliaScan, fragments, root);
}

std::vector<std::string> JuliaEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, julia::is_julia_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(julia::module_refs(text)); });
}

}  // namespace vornask
