#include "edges/semantic/haskell.hpp"

#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& data_re() {
  static const Regex re(R"((?m)^\s*(?:data|newtype|type)\s+([A-Z]\w+))");
  return re;
}
const Regex& haskell_class_re() {
  static const Regex re(R"((?m)^\s*class\s+(?:.*?=>\s*)?([A-Z]\w+))");
  return re;
}
const Regex& signature_re() {
  static const Regex re(R"((?m)^([a-z_]\w*)\s*::)");
  return re;
}
const Regex& instance_re() {
  static const Regex re(R"((?m)^\s*instance\s+.*?\b([A-Z]\w+)\s+([A-Z]\w+))");
  return re;
}
const Regex& type_word_re() {
  static const Regex re(R"(\b([A-Z]\w+)\b)");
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

StringSet declarations(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&data_re(), &haskell_class_re(), &signature_re()}) add_group_strings(*re, text, out);
  return out;
}

}  // namespace haskell

EdgeMap HaskellEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (haskell::is_haskell_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights import = edge_kind_weights(edge_kind::HASKELL_IMPORT);
  const double type_weight = edge_kind_weights(edge_kind::HASKELL_TYPE).forward;
  const double fn_weight = edge_kind_weights(edge_kind::HASKELL_FN).forward;
  const double instance_weight = edge_kind_weights(edge_kind::HASKELL_INSTANCE).forward;
  const double reverse = import.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  // Keyed by the exact text: Haskell names are case-sensitive.
  StringMap<std::vector<FragmentId>> declared;
  StringMap<std::vector<FragmentId>> modules;
  std::vector<StringSet> own_names;
  own_names.reserve(files.size());
  for (const Fragment* f : files) {
    StringSet names = haskell::declarations(*f->content);
    for (const std::string& n : names) declared[n].push_back(f->id);
    own_names.push_back(std::move(names));
    for (const std::string& m : haskell::module_name(*f->content)) modules[m].push_back(f->id);
  }

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const Fragment* f = files[i];
    const std::string_view text = *f->content;
    const StringSet& own = own_names[i];
    auto link = [&](const StringMap<std::vector<FragmentId>>& names, const std::string& name, double weight) {
      link_to_listed(f->id, names, name, edges, weight, reverse);
    };
    for (const std::string& m : haskell::imported_modules(text)) {
      link(modules, m, import.forward);
      link_reference_to_file(f->id, m, index, edges, import.forward, reverse);
    }
    for (const auto& [cls, type] : capture_group_strings(instance_re(), text)) {
      link(declared, cls, instance_weight);
      link(declared, type, instance_weight);
    }
    auto link_words = [&](const Regex& re, double weight) {
      StringSet words;
      add_group_strings(re, text, words);
      for (const std::string& w : words)
        if (!haskell_keywords().contains(w) && !own.contains(w)) link(declared, w, weight);
    };
    link_words(type_word_re(), type_weight);
    link_words(value_word_re(), fn_weight);
  }
  return edges;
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
