#include "edges/semantic/erlang.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& erlang_module_re() {
  static const Regex re(R"((?m)^-module\((\w+)\))");
  return re;
}
const Regex& function_head_re() {
  static const Regex re(R"((?m)^([a-z]\w*)\s*\()");
  return re;
}
const Regex& erlang_include_re() {
  static const Regex re(R"re((?m)^-include(?:_lib)?\(\s*"([^"]+)")re");
  return re;
}
const Regex& erlang_behaviour_re() {
  static const Regex re(R"((?m)^-behaviou?r\((\w+)\))");
  return re;
}
const Regex& erlang_import_re() {
  static const Regex re(R"((?m)^-import\((\w+),)");
  return re;
}
const Regex& remote_call_re() {
  static const Regex re(R"(\b([a-z]\w*):(\w+)\s*\()");
  return re;
}

}  // namespace

namespace erlang {

bool is_erlang_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".erl" || ext == ".hrl";
}

StringSet function_heads(std::string_view text) {
  StringSet out;
  add_group_strings(function_head_re(), text, out);
  return out;
}

StringSet referenced_names(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&erlang_include_re(), &erlang_behaviour_re(), &erlang_import_re(), &remote_call_re()})
    add_group_strings(*re, text, out);
  return out;
}

}  // namespace erlang

EdgeMap ErlangEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (erlang::is_erlang_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights include = edge_kind_weights(edge_kind::ERLANG_INCLUDE);
  const double behaviour_weight = edge_kind_weights(edge_kind::ERLANG_BEHAVIOUR).forward;
  const double call_weight = edge_kind_weights(edge_kind::ERLANG_CALL).forward;
  const double reverse = include.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex modules;
  NameIndex functions;
  for (const Fragment* f : files) {
    StringSet declared;
    add_group_strings(erlang_module_re(), *f->content, declared);
    index_names_for_fragment(modules, std::move(declared), f->id);
    index_names_for_fragment(functions, erlang::function_heads(*f->content), f->id);
  }

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = erlang::function_heads(text);
    auto link = [&](const NameIndex& names, std::string_view name, double weight) {
      link_to_listed(f->id, names, unicode_lowercase(name), edges, weight, reverse);
    };
    auto each = [&](const Regex& re, auto&& fn) {
      re.for_each(text, [&](const RegexCaptures& c) {
        fn(c.str(1));
        return true;
      });
    };
    each(erlang_include_re(), [&](std::string_view path) {
      link_reference_to_file(f->id, path, index, edges, include.forward, reverse);
    });
    each(erlang_behaviour_re(), [&](std::string_view m) { link(modules, m, behaviour_weight); });
    each(erlang_import_re(), [&](std::string_view m) { link(modules, m, include.forward); });
    each(remote_call_re(), [&](std::string_view m) { link(modules, m, call_weight); });
    for (const std::string& token : f->identifiers)
      if (!own.contains(token)) link(functions, token, call_weight);
  }
  return edges;
}

std::vector<std::string> ErlangEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                   const std::vector<std::string>& candidates,
                                                                   std::string_view root,
                                                                   const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, erlang::is_erlang_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(erlang::referenced_names(text)); });
}

}  // namespace vornask
