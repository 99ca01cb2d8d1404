/*
 * Describes PHP to the shared name scan, which builds the edges. Function and class-like names
 * form the declarations; the scan links include targets as files, and imported, inherited and
 * mentioned names by name. Namespaces are cut off before lookup, so names meet by their last
 * segment alone. Discovery uses a smaller set of clues than the build: include targets and
 * imported names.
 */
#include "edges/semantic/php.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// Leading blanks are allowed, so a trait's "use" inside a class body matches as well as an import
// at the top.
const Regex& php_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w\\]+))");
  return re;
}
// A quoted string must follow the keyword directly; a target computed as __DIR__ . '/a.php' gives
// no match.
const Regex& php_include_re() {
  static const Regex re(R"re((?m)^\s*(?:require_once|require|include_once|include)\s+['"]([^'"]+)['"])re");
  return re;
}
const Regex& php_function_re() {
  static const Regex re(R"((?m)^\s*(?:public|protected|private|static)?\s*function\s+([a-zA-Z_]\w*))");
  return re;
}
const Regex& php_class_re() {
  static const Regex re(R"((?m)^\s*(?:abstract\s+)?(?:class|interface|trait|enum)\s+([A-Z]\w*))");
  return re;
}
// The list after one keyword ends where the other keyword starts, so
// `extends Base implements Countable` gives two lists, not one run of words.
const Regex& extends_re() {
  static const Regex re(R"((?:extends|implements)\s+((?:(?!\b(?:extends|implements)\b)[\w\\,\s])+))");
  return re;
}

}  // namespace

namespace php {

bool is_php_path(std::string_view path) { return PHP_EXTENSIONS().contains(lowercase_extension(path)); }

StringSet declarations(std::string_view text) {
  StringSet out;
  add_group_strings(php_function_re(), text, out);
  add_group_strings(php_class_re(), text, out);
  return out;
}

StringSet use_names(std::string_view text) {
  StringSet out;
  // "use App\Models\User as Account" gives "User": the capture ends at the blank, so the alias is
  // not read.
  for (const std::string& s : collect_group_strings(php_use_re(), text)) out.emplace(after_last(s, "\\"));
  return out;
}

StringSet include_targets(std::string_view text) {
  StringSet out;
  add_group_strings(php_include_re(), text, out);
  return out;
}

StringSet parent_names(std::string_view text) {
  StringSet out;
  // "class A extends B implements C, D {" gives the lists "B " and "C, D ", which the split and
  // the trims turn into B, C and D.
  for (const std::string& list : collect_group_strings(extends_re(), text))
    for (std::string_view piece : split_at_char(list, ',')) {
      // The piece is trimmed before the namespace is cut and again after it: " \App\Base " becomes
      // "Base". Empty pieces, as after a trailing comma, are dropped.
      std::string_view name = trim_unicode_white_space(after_last(trim_unicode_white_space(piece), "\\"));
      if (!name.empty()) out.emplace(name);
    }
  return out;
}

}  // namespace php

namespace {

void php_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double use_weight = file.weight(edge_kind::PHP_USE);
  const double parent_weight = file.weight(edge_kind::PHP_INHERITANCE);
  const double type_weight = file.weight(edge_kind::PHP_TYPE);
  for (const std::string& target : php::include_targets(text))
    file.link_file(target, file.weight(edge_kind::PHP_REQUIRE));
  // Imports and parents go through link_name, while plain mentions below go through
  // link_foreign_name.
  for (const std::string& name : php::use_names(text)) file.link_name(name, use_weight);
  for (const std::string& name : php::parent_names(text)) file.link_name(name, parent_weight);
  StringSet mentioned;
  // One-letter words are kept because the class pattern also accepts one-letter names, which would
  // otherwise be declared but not linked from mentions.
  add_capitalised_words(text, mentioned, LoneCapital::Kept);
  // Imported and inherited names are mentioned in the text too, so one name can be passed on under
  // several weights.
  for (const std::string& name : mentioned)
    file.link_foreign_name(name, type_weight);
}

// No index step is given, so that member keeps its default, unlike in the Perl scan.
constexpr NameScan kPhpScan{.owns = php::is_php_path, .declarations = php::declarations, .scan = php_scan};

}  // namespace

EdgeMap PhpEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kPhpScan, fragments, root);
}

std::vector<std::string> PhpEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, php::is_php_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             // Include targets stay as written, while imported names arrive
                             // without their namespace.
                             names.merge(php::include_targets(text));
                             names.merge(php::use_names(text));
                           });
}

}  // namespace vornask
