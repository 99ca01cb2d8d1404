#include "edges/semantic/php.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

const Regex& php_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w\\]+))");
  return re;
}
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
const Regex& php_type_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*)\b)");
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
  for (const std::string& list : collect_group_strings(extends_re(), text))
    for (std::string_view piece : split_at_char(list, ',')) {
      std::string_view name = trim_unicode_white_space(after_last(trim_unicode_white_space(piece), "\\"));
      if (!name.empty()) out.emplace(name);
    }
  return out;
}

}  // namespace php

EdgeMap PhpEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (php::is_php_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights use = edge_kind_weights(edge_kind::PHP_USE);
  const double require_weight = edge_kind_weights(edge_kind::PHP_REQUIRE).forward;
  const double parent_weight = edge_kind_weights(edge_kind::PHP_INHERITANCE).forward;
  const double type_weight = edge_kind_weights(edge_kind::PHP_TYPE).forward;
  const double reverse = use.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex declared;
  for (const Fragment* f : files) index_names_for_fragment(declared, php::declarations(*f->content), f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = php::declarations(text);
    auto link_name = [&](std::string_view name, double weight) {
      link_to_listed(f->id, declared, unicode_lowercase(name), edges, weight, reverse);
    };
    for (const std::string& target : php::include_targets(text))
      link_reference_to_file(f->id, target, index, edges, require_weight, reverse);
    for (const std::string& name : php::use_names(text)) link_name(name, use.forward);
    for (const std::string& name : php::parent_names(text)) link_name(name, parent_weight);
    StringSet mentioned;
    add_group_strings(php_type_ref_re(), text, mentioned);
    for (const std::string& name : mentioned)
      if (!own.contains(name)) link_name(name, type_weight);
  }
  return edges;
}

std::vector<std::string> PhpEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, php::is_php_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(php::include_targets(text));
                             names.merge(php::use_names(text));
                           });
}

}  // namespace vornask
