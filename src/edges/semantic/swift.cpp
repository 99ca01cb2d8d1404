#include "edges/semantic/swift.hpp"

#include "edges/name_scan.hpp"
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

namespace {

void swift_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double conformance_w = file.weight(edge_kind::SWIFT_CONFORMANCE);
  const double extension_w = file.weight(edge_kind::SWIFT_EXTENSION);
  const double type_w = file.weight(edge_kind::SWIFT_TYPE);
  for (const std::string& module : swift::imported_modules(text))
    file.link_file(module, file.weight(edge_kind::SWIFT_IMPORT));
  StringSet conformances;
  conformance_re().for_each(text, [&](const RegexCaptures& c) {
    for (std::string_view piece : split_at_char(c.str(1), ',')) {
      piece = trim_unicode_white_space(piece);
      std::size_t at = 0;
      if (!piece.empty() && is_unicode_uppercase(code_point_at(piece, at))) conformances.emplace(piece);
    }
    return true;
  });
  for (const std::string& name : conformances) file.link_name(name, conformance_w);
  StringSet extended;
  add_group_strings(swift_extension_decl_re(), text, extended);
  for (const std::string& name : extended) file.link_name(name, extension_w);
  // A fragment's references to what it declares itself link nowhere.
  StringSet refs;
  capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
    if (!file.own().contains(c.str(1))) refs.emplace(c.str(1));
    return true;
  });
  for (const std::string& name : refs) file.link_name(name, type_w);
}

constexpr NameScan kSwiftScan{.owns = swift::is_swift_path, .declarations = swift::declarations, .scan = swift_scan};

}  // namespace

EdgeMap SwiftEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kSwiftScan, fragments, root);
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
