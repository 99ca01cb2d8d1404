#include "edges/semantic/zig.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& zig_import_re() {
  static const Regex re(R"re(@import\s*\(\s*['"]([^'"]+)['"])re");
  return re;
}
const Regex& fn_re() {
  static const Regex re(R"((?m)^\s*(?:pub\s+)?fn\s+(\w+))");
  return re;
}
const Regex& container_re() {
  static const Regex re(R"((?m)^\s*(?:pub\s+)?const\s+(\w+)\s*=\s*(?:struct|union|enum|packed struct))");
  return re;
}
const Regex& zig_type_ref_re() {
  static const Regex re(R"(\b([A-Z]\w+)\b)");
  return re;
}
const Regex& zig_call_re() {
  static const Regex re(R"(\b(\w+)\s*\()");
  return re;
}

const StringSet& zig_keywords() {
  static const StringSet set = word_set_from_text(
      "if else while for switch return break continue fn pub const var struct enum union error try catch "
      "unreachable undefined null true false comptime inline extern export test defer errdefer ");
  return set;
}

}  // namespace

namespace zig {

bool is_zig_path(std::string_view path) { return lowercase_extension(path) == ".zig"; }

StringSet declarations(std::string_view text) {
  StringSet out;
  add_group_strings(fn_re(), text, out);
  add_group_strings(container_re(), text, out);
  return out;
}

StringSet import_targets(std::string_view text) {
  StringSet out;
  add_group_strings(zig_import_re(), text, out);
  return out;
}

}  // namespace zig

EdgeMap ZigEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (zig::is_zig_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights import = edge_kind_weights(edge_kind::ZIG_IMPORT);
  const double type_weight = edge_kind_weights(edge_kind::ZIG_TYPE).forward;
  const double fn_weight = edge_kind_weights(edge_kind::ZIG_FN).forward;
  const double reverse = import.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex declared;
  for (const Fragment* f : files) index_names_for_fragment(declared, zig::declarations(*f->content), f->id);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = zig::declarations(text);
    auto link_name = [&](std::string_view name, double weight) {
      link_to_listed(f->id, declared, unicode_lowercase(name), edges, weight, reverse);
    };
    for (const std::string& target : zig::import_targets(text))
      link_reference_to_file(f->id, target, index, edges, import.forward, reverse);
    StringSet types;
    add_group_strings(zig_type_ref_re(), text, types);
    for (const std::string& name : types)
      if (!own.contains(name)) link_name(name, type_weight);
    StringSet calls;
    add_group_strings(zig_call_re(), text, calls);
    for (const std::string& name : calls)
      if (!own.contains(name) && !zig_keywords().contains(name)) link_name(name, fn_weight);
  }
  return edges;
}

std::vector<std::string> ZigEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, zig::is_zig_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(zig::import_targets(text)); });
}

}  // namespace vornask
