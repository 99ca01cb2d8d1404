/*
 * Links fragments of OpenAPI documents by the schema names and files their references point to.
 * The build first decides per file whether it is a document, then gathers all fragments of those
 * files, indexes the schemas they declare and finally resolves references against that index and a
 * path index. The text scanners work on lines and indentation, not on a parsed tree, so the layout
 * of the text matters to them.
 */
#include "edges/semantic/openapi.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// Captures the component kind and the name: "#/components/schemas/Pet" gives "schemas" and "Pet".
const Regex& internal_ref_re() {
  static const Regex re(R"re(\$ref:\s*['"]?#/components/(\w+)/(\w+))re");
  return re;
}
// Needs text between the quote and the "#". './common.yaml#/components/schemas/Error' gives
// "./common.yaml", while a quoted reference that starts with "#" does not match.
const Regex& external_ref_re() {
  static const Regex re(R"re(\$ref:\s*['"]?([^#'"]+)#)re");
  return re;
}

// Calls `f` with each line (a "\r" before its "\n" dropped) until it returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  // The bound includes the end of the text, so empty text gives one empty line and "a\n" gives "a"
  // and then an empty line. A newline found at nl puts pos at most at the size, which keeps substr
  // in range.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line) || nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

}  // namespace

namespace openapi {

bool is_openapi_path(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".yaml" || ext == ".yml" || ext == ".json";
}

bool is_openapi_document(std::string_view text) {
  bool found = false;
  int seen = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.find("openapi:") != std::string_view::npos || line.find("swagger:") != std::string_view::npos)
      found = true;
    // The first four lines return true and the fifth returns false, so five lines are read at
    // most. Blank lines count towards the five.
    return !found && ++seen < 5;
  });
  return found;
}

// Two flags track the position: "components:" at indent 0 opens the section, "schemas:" at indent
// 2 opens the list, and "Pet:" at indent 4 is then a name. Deeper lines such as "type: object" at
// indent 6 change nothing.
StringSet component_schema_names(std::string_view text) {
  StringSet out;
  bool in_components = false, in_schemas = false;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t indent = leading_unicode_white_space(line);
    const std::string_view rest = line.substr(indent);
    // Blank lines are skipped before the indent is judged; an empty line has indent 0 and would
    // otherwise close the section.
    if (rest.empty()) return true;
    if (indent == 0) {
      // "components:" has 11 characters, so a shorter top-level line such as "paths:" cannot open
      // the section and closes it instead.
      if (line.size() < 11) {
        in_components = in_schemas = false;
      } else {
        in_components = line.starts_with("components:");
        in_schemas = false;
      }
    } else if (indent == 2 && in_components) {
      // Another key at this level, such as "responses:", clears the flag and ends the list of
      // schemas.
      in_schemas = rest.size() >= 8 && rest.starts_with("schemas:");
    } else if (indent == 4 && in_schemas && rest.ends_with(':')) {
      std::string_view name = trim_unicode_white_space(rest.substr(0, rest.size() - 1));
      if (!name.empty()) out.insert(std::string(name));
    }
    return true;
  });
  return out;
}

StringSet external_ref_files(std::string_view text) {
  StringSet out;
  for (const std::string& s : collect_group_strings(external_ref_re(), text))
    out.insert(std::string(trim_unicode_white_space(s)));
  return out;
}

}  // namespace openapi

EdgeMap OpenapiEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  // Whether a file is a document is read from the file's own first lines, the
  // first lines of its earliest fragment, and holds for all its fragments:
  // a test per fragment would keep only the one holding the version key.
  StringMap<const Fragment*> first_of_file;
  for_each_by_path(fragments, [](const std::string& path) { return openapi::is_openapi_path(path); },
                   [&](const Fragment& f, bool owned) {
                     if (!owned) return;
                     auto [it, fresh] = first_of_file.try_emplace(f.id.path(), &f);
                     // Fragments may come in any order, so the lowest start line wins: starts of
                     // 40, 1 and 20 leave the fragment at 1.
                     if (!fresh && f.id.start_line() < it->second->id.start_line()) it->second = &f;
                   });
  StringSet documents;
  for (const auto& [path, first] : first_of_file)
    if (openapi::is_openapi_document(*first->content)) documents.insert(path);
  std::vector<const Fragment*> docs;
  // Selecting by path brings in the later fragments of a document, which do not hold the version
  // key themselves.
  if (!documents.empty())
    docs = fragments_on_paths(fragments, [&](const std::string& path) { return documents.contains(path); });
  if (docs.empty()) return edges;
  const EdgeKindWeights internal = edge_kind_weights(edge_kind::OPENAPI_INTERNAL_REF);
  const double external_weight = edge_kind_weights(edge_kind::OPENAPI_EXTERNAL_REF).forward;
  // The path index covers all fragments, so an external reference is not limited to files
  // recognised as documents.
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex schemas;
  // Schemas of all documents are indexed first, so a reference can point to a fragment further
  // down the list.
  for (const Fragment* d : docs) index_names_for_fragment(schemas, openapi::component_schema_names(*d->content), d->id);
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* d : docs) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *d->content;
    StringSet names;
    // Collecting into a set means that ten references to Pet in one fragment lead to one lookup.
    // The captured kind is not used.
    for (auto& [kind, name] : capture_group_strings(internal_ref_re(), text)) names.insert(std::move(name));
    for (const std::string& name : names) {
      auto it = schemas.find(unicode_lowercase(name));
      if (it == schemas.end()) continue;
      // A name may be declared in several fragments; each gets an edge, except the referring
      // fragment itself.
      for (const FragmentId& t : it->second)
        if (t != d->id) add_weighted_edge(edges, d->id, t, internal.forward, internal.reverse_factor);
    }
    // External references have their own forward weight but share the reverse factor of internal
    // ones.
    for (const std::string& file : openapi::external_ref_files(text))
      link_reference_to_file(d->id, file, index, edges, external_weight, internal.reverse_factor);
  }
  return edges;
}

std::vector<std::string> OpenapiEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                    const std::vector<std::string>& candidates,
                                                                    std::string_view root,
                                                                    const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return openapi::is_openapi_path(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             // Only external references name files to search for, and only if this
                             // text passes the document test.
                             if (openapi::is_openapi_document(text)) names.merge(openapi::external_ref_files(text));
                           });
}

}  // namespace vornask
