#include "edges/semantic/r_lang.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const StringSet& r_keywords() {
  static const StringSet set = word_set_from_text(
      "if else for while repeat function return next break in TRUE FALSE NULL NA Inf NaN library require source "
      "print cat paste c list data.frame matrix length nrow ncol which apply sapply lapply");
  return set;
}
const Regex& r_function_re() {
  static const Regex re(R"((?m)^\s*(\w+)\s*<-\s*function\s*\()");
  return re;
}
const Regex& setclass_re() {
  static const Regex re(R"re((?m)setClass\s*\(\s*['"](\w+)['"])re");
  return re;
}
const Regex& setmethod_re() {
  static const Regex re(R"re((?m)setMethod\s*\(\s*['"](\w+)['"])re");
  return re;
}
const Regex& r_call_re() {
  static const Regex re(R"(\b([a-zA-Z_.]\w*)\s*\()");
  return re;
}
const Regex& r_source_re() {
  static const Regex re(R"re((?m)source\s*\(\s*['"]([^'"]+)['"])re");
  return re;
}

}  // namespace

namespace r_lang {

bool is_r_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".r" || ext == ".rmd";
}

StringSet definitions(std::string_view text) {
  StringSet out;
  add_group_strings(r_function_re(), text, out);
  add_group_strings(setclass_re(), text, out);
  add_group_strings(setmethod_re(), text, out);
  return out;
}

StringSet source_targets(std::string_view text) {
  StringSet out;
  add_group_strings(r_source_re(), text, out);
  return out;
}

}  // namespace r_lang

EdgeMap RLangEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (r_lang::is_r_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights source = edge_kind_weights(edge_kind::R_SOURCE);
  const double fn_weight = edge_kind_weights(edge_kind::R_FN).forward;
  const double s4_weight = edge_kind_weights(edge_kind::R_S4).forward;
  const double reverse = source.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex defined;
  for (const Fragment* f : files) index_names_for_fragment(defined, r_lang::definitions(*f->content), f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = r_lang::definitions(text);
    for (const std::string& target : r_lang::source_targets(text))
      link_reference_to_file(f->id, target, index, edges, source.forward, reverse);
    // The caller's S4 code, not the callee's kind, sets the weight of its calls.
    const bool s4 = setclass_re().is_match(text) || setmethod_re().is_match(text);
    const double weight = s4 ? s4_weight : fn_weight;
    StringSet calls;
    add_group_strings(r_call_re(), text, calls);
    for (const std::string& name : calls) {
      if (r_keywords().contains(name) || own.contains(name)) continue;
      link_to_listed(f->id, defined, unicode_lowercase(name), edges, weight, reverse);
    }
  }
  return edges;
}

std::vector<std::string> RLangEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, r_lang::is_r_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(r_lang::source_targets(text)); });
}

}  // namespace vornask
