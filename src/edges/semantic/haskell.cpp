/*
 * Haskell text is read with regular expressions, and fragments are linked through two name
 * indexes, one of declarations and one of modules. haskell_index fills them from the declared
 * names and module clauses, and haskell_scan looks up imports, instance heads and plain words in
 * them, with a separate weight for each kind. The two functions must agree on the index numbers.
 * Discovery of related files goes by module names alone.
 */
#include "edges/semantic/haskell.hpp"

#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& data_re() {
  static const Regex re(R"((?m)^\s*(?:data|newtype|type)\s+([A-Z]\w+))");
  return re;
}
// The optional part skips a context: "class Eq a => Shape a" gives "Shape", where without it "Eq"
// would be captured.
const Regex& haskell_class_re() {
  static const Regex re(R"((?m)^\s*class\s+(?:.*?=>\s*)?([A-Z]\w+))");
  return re;
}
// With no leading white space allowed, indented signatures, such as those in class bodies or where
// blocks, are not declarations.
const Regex& signature_re() {
  static const Regex re(R"((?m)^([a-z_]\w*)\s*::)");
  return re;
}
// Takes the first two capitalised words with just white space between them. In "instance Eq a =>
// Container Box", "Eq" is followed by "a" and fails, so the pair is "Container" and "Box".
const Regex& instance_re() {
  static const Regex re(R"((?m)^\s*instance\s+.*?\b([A-Z]\w+)\s+([A-Z]\w+))");
  return re;
}
const Regex& value_word_re() {
  static const Regex re(R"(\b([a-z_]\w+)\b)");
  return re;
}
const Regex& haskell_import_re() {
  static const Regex re(R"((?m)^\s*import\s+(?:qualified\s+)?([A-Z][\w.]+))");
  return re;
}
const Regex& haskell_module_re() {
  static const Regex re(R"((?m)^\s*module\s+([A-Z][\w.]+))");
  return re;
}

// Language words and common library names share one set because haskell_scan tests both
// capitalised and lower-case words against it. Without it, a fragment declaring its own
// "lookup"-like common name, say "filter", would be linked from wherever that word appears.
const StringSet& haskell_keywords() {
  static const StringSet set = word_set_from_text(
      "module where import qualified as hiding data newtype type class instance deriving if then else case of let in "
      "do return where forall foreign default infixl infixr infix otherwise undefined error show read map filter "
      "foldl foldr head tail null length print putStrLn getLine main IO Maybe Just Nothing Either Left Right True "
      "False Bool Int Integer Float Double Char String");
  return set;
}

}  // namespace

namespace haskell {

bool is_haskell_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".hs" || ext == ".lhs";
}

StringSet imported_modules(std::string_view text) {
  StringSet out;
  add_group_strings(haskell_import_re(), text, out);
  return out;
}

StringSet module_name(std::string_view text) {
  StringSet out;
  add_group_strings(haskell_module_re(), text, out);
  return out;
}

// Types and signatures can share a set without clashing: the first two patterns want a leading
// capital, the third a lower-case letter or underscore.
StringSet declarations(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&data_re(), &haskell_class_re(), &signature_re()}) add_group_strings(*re, text, out);
  return out;
}

}  // namespace haskell

namespace {

// Keyed by the exact text: Haskell names are case-sensitive. Index 0:
// declarations; index 1: modules.
void haskell_index(const Fragment& file, const StringSet& declared, std::span<NameIndex> indexes) {
  // Both loops run over sets, so one call adds the fragment's id to a name's list at most once.
  for (const std::string& n : declared) indexes[0][n].push_back(file.id);
  for (const std::string& m : haskell::module_name(*file.content)) indexes[1][m].push_back(file.id);
}

void haskell_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double import_weight = file.weight(edge_kind::HASKELL_IMPORT);
  const double type_weight = file.weight(edge_kind::HASKELL_TYPE);
  const double fn_weight = file.weight(edge_kind::HASKELL_FN);
  const double instance_weight = file.weight(edge_kind::HASKELL_INSTANCE);
  auto link = [&](std::size_t index, const std::string& name, double weight) {
    link_to_listed(file.id(), file.names(index), name, file.edges(), weight, file.reverse());
  };
  for (const std::string& m : haskell::imported_modules(text)) {
    link(1, m, import_weight);
    // The module index lists just the fragments whose own text holds the module clause, so the
    // dotted name is also passed to link_file as a second route.
    file.link_file(m, import_weight);
  }
  // Instance names skip the keyword and own-name tests applied to plain words below, so "Maybe" in
  // an instance head is still looked up.
  for (const auto& [cls, type] : capture_group_strings(instance_re(), text)) {
    link(0, cls, instance_weight);
    link(0, type, instance_weight);
  }
  // A word the fragment declares itself is dropped altogether, so other fragments declaring the
  // same name get no link from it.
  auto link_words = [&](const StringSet& words, double weight) {
    for (const std::string& w : words)
      if (!haskell_keywords().contains(w) && !file.own().contains(w)) link(0, w, weight);
  };
  link_words(capitalised_words(text, LoneCapital::Skipped), type_weight);
  // Value words start with a lower-case letter or underscore, so they do not overlap the
  // capitalised words of the pass before, though both look in index 0.
  link_words(group_set(value_word_re(), text), fn_weight);
}

constexpr NameScan kHaskellScan{.owns = haskell::is_haskell_path,
                                .declarations = haskell::declarations,
                                .index_names = haskell_index,
                                .scan = haskell_scan};

}  // namespace

EdgeMap HaskellEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kHaskellScan, fragments, root);
}

std::vector<std::string> HaskellEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                    const std::vector<std::string>& candidates,
                                                                    std::string_view root,
                                                                    const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, haskell::is_haskell_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(haskell::imported_modules(text));
                             names.merge(haskell::module_name(text));
                           });
}

}  // namespace vornask
