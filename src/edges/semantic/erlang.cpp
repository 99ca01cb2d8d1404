/*
 * Links Erlang fragments through included paths, module names and function names found by pattern
 * in their text. erlang_index records the modules and function heads a fragment declares, and
 * erlang_scan links what it mentions, with includes going by path and the rest by name.
 * kErlangScan hands both to build_by_name_scan; the search for related files uses referenced_names
 * instead.
 */
#include "edges/semantic/erlang.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& erlang_module_re() {
  static const Regex re(R"((?m)^-module\((\w+)\))");
  return re;
}
// No leading white space is allowed, which keeps indented calls in function bodies from counting
// as heads.
const Regex& function_head_re() {
  static const Regex re(R"((?m)^([a-z]\w*)\s*\()");
  return re;
}
const Regex& erlang_include_re() {
  // The raw string needs its own delimiter because the pattern itself contains a parenthesis
  // followed by a quote, which would end a plain one.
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
// In `lists:map(F, L)` group 1 is lists and group 2 is map; the scan below reads only group 1.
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

// The clauses of one function collapse into one entry, and so do add/2 and add/3, since arity is
// not captured.
StringSet function_heads(std::string_view text) {
  StringSet out;
  add_group_strings(function_head_re(), text, out);
  return out;
}

// Paths and module names share one set: an include may give include/records.hrl beside a plain
// lists from a remote call.
StringSet referenced_names(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&erlang_include_re(), &erlang_behaviour_re(), &erlang_import_re(), &remote_call_re()})
    add_group_strings(*re, text, out);
  return out;
}

}  // namespace erlang

namespace {

// Index 0: modules; index 1: functions.
void erlang_index(const Fragment& file, const StringSet& functions, std::span<NameIndex> indexes) {
  // A header without a -module line leaves this set empty and so adds no module; the scan reaches
  // headers by path.
  StringSet declared;
  add_group_strings(erlang_module_re(), *file.content, declared);
  index_names_for_fragment(indexes[0], std::move(declared), file.id);
  index_names_for_fragment(indexes[1], functions, file.id);
}

void erlang_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double include_weight = file.weight(edge_kind::ERLANG_INCLUDE);
  const double behaviour_weight = file.weight(edge_kind::ERLANG_BEHAVIOUR);
  const double call_weight = file.weight(edge_kind::ERLANG_CALL);
  auto each = [&](const Regex& re, auto&& fn) {
    re.for_each(text, [&](const RegexCaptures& c) {
      fn(c.str(1));
      return true;
    });
  };
  each(erlang_include_re(), [&](std::string_view path) { file.link_file(path, include_weight); });
  each(erlang_behaviour_re(), [&](std::string_view m) { file.link_name(m, behaviour_weight); });
  // Imports are linked by module name but carry the include weight.
  each(erlang_import_re(), [&](std::string_view m) { file.link_name(m, include_weight); });
  each(remote_call_re(), [&](std::string_view m) { file.link_name(m, call_weight); });
  for (std::string_view token : file.fragment().identifiers)
    file.link_foreign_name(token, call_weight, 1);
}

constexpr NameScan kErlangScan{.owns = erlang::is_erlang_path,
                               .declarations = erlang::function_heads,
                               .index_names = erlang_index,
                               .scan = erlang_scan};

}  // namespace

EdgeMap ErlangEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kErlangScan, fragments, root);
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
