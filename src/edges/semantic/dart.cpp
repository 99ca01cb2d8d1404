/*
 * Links Dart fragments through their directives and through the names they share. build first
 * collects the names each Dart fragment defines into one map, then goes over the fragments again
 * and looks up the types, calls and identifiers each one uses. The first pass has to be complete
 * before any lookup, since a name may be defined in a later fragment than the one using it. Names
 * match in exact case and are not checked against the imports. Discovery relies on the directive
 * URIs alone.
 */
#include "edges/semantic/dart.hpp"

#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& dart_import_re() {
  static const Regex re(R"re((?m)^\s*import\s+['"]([^'"]+)['"])re");
  return re;
}
const Regex& export_re() {
  static const Regex re(R"re((?m)^\s*export\s+['"]([^'"]+)['"])re");
  return re;
}
// The quote must come right after "part", so a "part of" line is left to part_of_re.
const Regex& part_re() {
  static const Regex re(R"re((?m)^\s*part\s+['"]([^'"]+)['"])re");
  return re;
}
// Covers the form that quotes a URI; a "part of" followed by a bare library name does not match.
const Regex& part_of_re() {
  static const Regex re(R"re((?m)^\s*part\s+of\s+['"]([^'"]+)['"])re");
  return re;
}
const Regex& dart_class_re() {
  static const Regex re(R"((?m)^\s*(?:abstract\s+)?class\s+(\w+))");
  return re;
}
const Regex& dart_mixin_re() {
  static const Regex re(R"((?m)^\s*mixin\s+(\w+))");
  return re;
}
const Regex& dart_extension_decl_re() {
  static const Regex re(R"((?m)^\s*extension\s+(\w+))");
  return re;
}
// Also the first name of a statement line that calls something: the pattern
// does not tell a declaration from a call at the start of a line.
const Regex& dart_function_def_re() {
  // The leading words are skipped greedily, so "int add(" yields "add". A line such as "if
  // (ready)" yields "if", which build removes with dart_keywords.
  static const Regex re(R"((?m)^\s*(?:\w+\s+)*(\w+)\s*[<(])");
  return re;
}
// Needs a lower-case letter or underscore first and at least two characters. Constructor calls
// such as "Widget(" are therefore not calls here; they are picked up as capitalised words instead.
const Regex& dart_call_re() {
  static const Regex re(R"(\b([a-z_]\w+)\s*\()");
  return re;
}

// Keywords and core library names: never a definition by the function
// pattern, never a type or call reference.
const StringSet& dart_keywords() {
  static const StringSet set = word_set_from_text(
      "if else for while do switch case break continue return var final const void null true false new this super "
      "class extends implements with abstract import export library part typedef enum mixin extension async await "
      "yield try catch finally throw rethrow assert in is as dynamic Function String int double bool List Map Set "
      "Future Stream Iterable Object Null Never Type print ");
  return set;
}

}  // namespace

namespace dart {

bool is_dart_path(std::string_view path) { return lowercase_extension(path) == ".dart"; }

StringSet uri_directives(std::string_view text) {
  StringSet out;
  for (const Regex* re : {&dart_import_re(), &export_re(), &part_re(), &part_of_re()}) add_group_strings(*re, text, out);
  return out;
}

}  // namespace dart

EdgeMap DartEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> darts = fragments_on_paths(fragments,
      [](const std::string& path) { return dart::is_dart_path(path); });
  // Without Dart fragments the path index is never built.
  if (darts.empty()) return edges;

  const double import_w = edge_kind_weights(edge_kind::DART_IMPORT).forward;
  const double type_w = edge_kind_weights(edge_kind::DART_TYPE).forward;
  const double fn_w = edge_kind_weights(edge_kind::DART_FN).forward;
  // The inheritance weight is what plain identifier matches carry; no separate step looks for base
  // classes.
  const double identifier_w = edge_kind_weights(edge_kind::DART_INHERITANCE).forward;
  // One reverse factor, that of imports, applies to the import, type, call and identifier links
  // alike.
  const double rf = edge_kind_weights(edge_kind::DART_IMPORT).reverse_factor;

  FragmentPathIndex path_index = index_fragments_by_path(fragments, root);

  // Defined name (exact case) -> the Dart fragments that define it.
  StringMap<std::vector<std::uint32_t>> definers;
  // own[i] and the numbers stored in definers both refer to positions in darts, so that list must
  // not be reordered or filtered after this point.
  std::vector<StringSet> own(darts.size());
  for (std::uint32_t i = 0; i < darts.size(); ++i) {
    const std::string& text = *darts[i]->content;
    StringSet& names = own[i];
    // Class, mixin and extension names count even when they are keywords.
    add_group_strings(dart_class_re(), text, names);
    add_group_strings(dart_mixin_re(), text, names);
    add_group_strings(dart_extension_decl_re(), text, names);
    dart_function_def_re().for_each(text, [&](const RegexCaptures& c) {
      if (!dart_keywords().contains(c.str(1))) names.emplace(c.str(1));
      return true;
    });
    // names is a set, so a fragment is listed once per name even if it declares the name several
    // times.
    for (const std::string& n : names) definers[n].push_back(i);
  }

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (std::uint32_t i = 0; i < darts.size(); ++i) {
    // When the checkpoint says stop, the edges gathered so far are returned as the result.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const Fragment& f = *darts[i];
    const std::string& text = *f.content;
    auto link = [&](std::string_view name, double w) {
      // A name the fragment defines itself is taken to mean its own definition, so same-named
      // definitions elsewhere get no link from it.
      if (own[i].contains(name)) return;
      auto it = definers.find(name);
      if (it == definers.end()) return;
      // Every other fragment defining the name gets a link, with no limit on how many there are.
      for (std::uint32_t g : it->second)
        if (g != i) add_weighted_edge(edges, f.id, darts[g]->id, w, rf);
    };
    for (const std::string& uri : dart::uri_directives(text))
      link_reference_to_file(f.id, uri, path_index, edges, import_w, rf);
    StringSet types, calls;
    add_capitalised_words(text, types, LoneCapital::Skipped);
    add_group_strings(dart_call_re(), text, calls);
    for (const std::string& t : types)
      if (!dart_keywords().contains(t)) link(t, type_w);
    for (const std::string& c : calls)
      if (!dart_keywords().contains(c)) link(c, fn_w);
    // Identifiers skip the keyword test that types and calls pass through, so a class whose name
    // is on the keyword list can still be reached this way.
    for (std::string_view id : f.identifiers) link(id, identifier_w);
  }
  return edges;
}

std::vector<std::string> DartEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* content_cache) const {
  // URIs go as written, scheme included.
  return discover_by_names(changed, candidates, root, content_cache, dart::is_dart_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             // The URIs of the directives are the only names offered; defined or
                             // called names are not.
                             names.merge(dart::uri_directives(text));
                           });
}

}  // namespace vornask
