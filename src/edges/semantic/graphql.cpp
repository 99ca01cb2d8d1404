/*
 * Regular expressions pull type names out of GraphQL text, with no parser behind them, and
 * fragments are then linked by name. The table handed to build_by_name_scan says which paths
 * count, what a fragment declares and how its text is scanned for links. File discovery reuses the
 * same extraction functions, so a changed pattern alters both the edges and the related files.
 */
#include "edges/semantic/graphql.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& graphql_type_def_re() {
  static const Regex re(R"((?m)^\s*(?:type|input|interface|enum|union|scalar)\s+(\w+))");
  return re;
}
// An "extend type User" line matches here and not in the definition pattern, which wants the
// keyword first on the line, so an extension does not count as a declaration.
const Regex& extend_re() {
  static const Regex re(R"((?m)^\s*extend\s+(?:type|input|interface|enum|union)\s+(\w+))");
  return re;
}
// For "posts: [Post!]!" the optional bracket is skipped and "Post" is captured. The name needs a
// capital and at least one more word character.
const Regex& graphql_field_type_re() {
  static const Regex re(R"(:\s*\[?([A-Z]\w+))");
  return re;
}
// The lists stop at their line's end: running on would swallow the keyword
// and name of the next definition into the last member.
const Regex& implements_re() {
  static const Regex re(R"(implements\s+([\w\h&]+))");
  return re;
}
// The white space after "=" may cross a line, so the list can start on the next one.
const Regex& union_re() {
  static const Regex re(R"(union\s+\w+\s*=\s*([\w\h|]+))");
  return re;
}

const StringSet& builtin_scalars() {
  static const StringSet set{"String", "Int", "Float", "Boolean", "ID"};
  return set;
}

bool graphql_is_schema_file(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".graphql" || ext == ".gql";
}

// Empty pieces are dropped: "| User | Post" split at the bar gives "", "User" and "Post", and two
// names go in.
void add_pieces(StringSet& out, std::string_view list, char separator) {
  for (std::string_view piece : split_at_char(list, separator)) {
    std::string_view trimmed = trim_unicode_white_space(piece);
    if (!trimmed.empty()) out.insert(std::string(trimmed));
  }
}

}  // namespace

namespace graphql {

StringSet type_definitions(std::string_view text) { return group_set(graphql_type_def_re(), text); }
StringSet extended_types(std::string_view text) { return group_set(extend_re(), text); }

// Built-in scalars are filtered from field types alone; implements and union names go in as they
// are.
StringSet type_references(std::string_view text) {
  StringSet out;
  for (std::string& s : collect_group_strings(graphql_field_type_re(), text))
    if (!builtin_scalars().contains(s)) out.insert(std::move(s));
  for (const std::string& list : collect_group_strings(implements_re(), text)) add_pieces(out, list, '&');
  for (const std::string& list : collect_group_strings(union_re(), text)) add_pieces(out, list, '|');
  return out;
}

}  // namespace graphql

namespace {

void graphql_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double type_weight = file.weight(edge_kind::GRAPHQL_TYPE_REF);
  const double extend_weight = file.weight(edge_kind::GRAPHQL_EXTEND);
  for (const std::string& name : graphql::extended_types(text)) file.link_name(name, extend_weight);
  for (const std::string& name : graphql::type_references(text))
    file.link_foreign_name(name, type_weight);
}

constexpr NameScan kGraphqlScan{.owns = graphql_is_schema_file,
                                .declarations = graphql::type_definitions,
                                .scan = graphql_scan,
                                .links_paths = false};

}  // namespace

EdgeMap GraphqlEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kGraphqlScan, fragments, root);
}

std::vector<std::string> GraphqlEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                    const std::vector<std::string>& candidates,
                                                                    std::string_view root,
                                                                    const ContentCache* content_cache) const {
  // Names the text uses or extends are gathered, not those it defines.
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return graphql_is_schema_file(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(graphql::type_references(text));
                             names.merge(graphql::extended_types(text));
                           });
}

}  // namespace vornask
