#include "edges/semantic/swift.hpp"

#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// The kind keyword of a single-declaration import is followed by blanks, so
// it is skipped and the module is captured.
const Regex& swift_import_re() {
  static const Regex re(R"((?m)^\s*import\s+(?:(?:class|struct|enum|protocol|func)\s+)?(\w+))");
  return re;
}
// One access modifier and then "final" at most, in that order.
const Regex& swift_type_decl_re() {
  static const Regex re(
      R"((?m)^\s*(?:public|open|internal|private|fileprivate)?\s*(?:final\s+)?(?:class|struct|protocol|enum|actor)\s+([A-Z]\w*))");
  return re;
}
const Regex& func_decl_re() {
  static const Regex re(
      R"((?m)^\s*(?:public|open|internal|private|fileprivate|static|class)?\s*func\s+([a-zA-Z_]\w*))");
  return re;
}
// The list ends at the first character that is no word character, blank or
// comma: a brace, an angle bracket or a where clause's colon.
const Regex& conformance_re() {
  static const Regex re(R"((?:class|struct|enum|actor)\s+\w+\s*:\s*([\w\s,]+))");
  return re;
}
// The keyword must open the line: an access modifier before it declares nothing.
const Regex& swift_extension_decl_re() {
  static const Regex re(R"((?m)^\s*extension\s+([A-Z]\w*))");
  return re;
}
const Regex& swift_type_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*)\b)");
  return re;
}

}  // namespace

namespace swift {

bool is_swift_path(std::string_view path) { return SWIFT_EXTENSIONS().contains(lowercase_extension(path)); }

StringSet imported_modules(std::string_view text) {
  StringSet out;
  add_group_strings(swift_import_re(), text, out);
  return out;
}

StringSet declarations(std::string_view text) {
  StringSet out;
  add_group_strings(swift_type_decl_re(), text, out);
  add_group_strings(func_decl_re(), text, out);
  return out;
}

}  // namespace swift

EdgeMap SwiftEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> swifts;
  for (const Fragment& f : fragments)
    if (swift::is_swift_path(f.id.path())) swifts.push_back(&f);
  if (swifts.empty()) return edges;

  const double import_w = edge_kind_weights(edge_kind::SWIFT_IMPORT).forward;
  const double conformance_w = edge_kind_weights(edge_kind::SWIFT_CONFORMANCE).forward;
  const double extension_w = edge_kind_weights(edge_kind::SWIFT_EXTENSION).forward;
  const double type_w = edge_kind_weights(edge_kind::SWIFT_TYPE).forward;
  const double rf = edge_kind_weights(edge_kind::SWIFT_IMPORT).reverse_factor;

  FragmentPathIndex path_index = index_fragments_by_path(fragments, root);
  // Declared names in lower case: a type and a function whose names differ
  // only in case share one entry.
  NameIndex declared;
  for (const Fragment* f : swifts) index_names_for_fragment(declared, swift::declarations(*f->content), f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : swifts) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string& text = *f->content;
    auto link = [&](std::string_view name, double w) {
      auto it = declared.find(unicode_lowercase(name));
      if (it == declared.end()) return;
      for (const FragmentId& g : it->second)
        if (!(g == f->id)) add_weighted_edge(edges, f->id, g, w, rf);
    };
    for (const std::string& module : swift::imported_modules(text))
      link_reference_to_file(f->id, module, path_index, edges, import_w, rf);
    StringSet conformances;
    conformance_re().for_each(text, [&](const RegexCaptures& c) {
      for (std::string_view piece : split_at_char(c.str(1), ',')) {
        piece = trim_unicode_white_space(piece);
        std::size_t at = 0;
        if (!piece.empty() && is_unicode_uppercase(code_point_at(piece, at))) conformances.emplace(piece);
      }
      return true;
    });
    for (const std::string& name : conformances) link(name, conformance_w);
    StringSet extended;
    add_group_strings(swift_extension_decl_re(), text, extended);
    for (const std::string& name : extended) link(name, extension_w);
    // A fragment's references to what it declares itself link nowhere.
    StringSet own = swift::declarations(text), refs;
    swift_type_ref_re().for_each(text, [&](const RegexCaptures& c) {
      if (!own.contains(c.str(1))) refs.emplace(c.str(1));
      return true;
    });
    for (const std::string& name : refs) link(name, type_w);
  }
  return edges;
}

std::vector<std::string> SwiftEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, swift::is_swift_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(swift::imported_modules(text));
                           });
}

}  // namespace vornask
