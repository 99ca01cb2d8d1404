/*
 * Builds weighted edges between OCaml fragments from regex matches on their text. A first pass
 * files declared names under the fragment that holds them. A second pass looks up opened modules,
 * qualifying modules and identifiers in that index, so the index has to be complete before linking
 * starts. Opened modules are also resolved to files through a path index, and discovery reuses the
 * same scanners on file text.
 */
#include "edges/semantic/ocaml.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& val_re() {
  static const Regex re(R"((?m)^\s*val\s+(\w+))");
  return re;
}
const Regex& let_re() {
  static const Regex re(R"((?m)^\s*let\s+(\w+))");
  return re;
}
const Regex& ocaml_module_re() {
  static const Regex re(R"((?m)^\s*module\s+([A-Z]\w*))");
  return re;
}
const Regex& type_re() {
  static const Regex re(R"((?m)^\s*type\s+(\w+))");
  return re;
}
// The capture stops at the first dot, so "open Core.List" gives "Core".
const Regex& open_re() {
  static const Regex re(R"((?m)^\s*open\s+([A-Z]\w*))");
  return re;
}
const Regex& ocaml_include_re() {
  static const Regex re(R"((?m)^\s*include\s+([A-Z]\w*))");
  return re;
}
// Matches do not overlap, so in "Stdlib.List.map" the match takes "Stdlib.List" and only "Stdlib"
// is captured.
const Regex& ocaml_module_ref_re() {
  static const Regex re(R"(\b([A-Z]\w*)\.\w+)");
  return re;
}

// Index entries of the files that implement (".ml") or declare (".mli") a
// module, implementations first.
std::vector<std::uint32_t> module_files(const FragmentPathIndex& index, const std::string& module) {
  std::vector<std::uint32_t> out;
  for (const char* ext : {".ml", ".mli"}) {
    const std::string name = module + ext;
    auto it = index.by_segment.find(name);
    if (it == index.by_segment.end()) continue;
    // The segment index can hit an entry through another part of its path, so the last segment
    // must equal the file name too.
    for (std::uint32_t e : it->second)
      if (after_last(index.entries[e].first, "/") == name) out.push_back(e);
  }
  return out;
}

}  // namespace

namespace ocaml {

bool is_ocaml_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".ml" || ext == ".mli";
}

StringSet declarations(std::string_view text) {
  StringSet out;
  // The list holds pointers because an initializer list cannot hold references.
  for (const Regex* re : {&val_re(), &let_re(), &ocaml_module_re(), &type_re()}) add_group_strings(*re, text, out);
  return out;
}

StringSet opened_modules(std::string_view text) {
  StringSet out;
  add_group_strings(open_re(), text, out);
  add_group_strings(ocaml_include_re(), text, out);
  return out;
}

StringSet module_refs(std::string_view text) {
  StringSet out;
  add_group_strings(ocaml_module_ref_re(), text, out);
  return out;
}

}  // namespace ocaml

EdgeMap OCamlEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files = fragments_on_paths(fragments,
      [](const std::string& path) { return ocaml::is_ocaml_path(path); });
  if (files.empty()) return edges;
  const EdgeKindWeights open = edge_kind_weights(edge_kind::OCAML_OPEN);
  const double fn_weight = edge_kind_weights(edge_kind::OCAML_FN).forward;
  const double ref_weight = edge_kind_weights(edge_kind::OCAML_MODULE_REF).forward;
  // The reverse factor of the open kind serves all three kinds of edge; only the forward weights
  // differ.
  const double reverse = open.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex declared;
  // Declarations of all files are indexed before linking, so a fragment can link to one that comes
  // later in the list.
  for (const Fragment* f : files) index_names_for_fragment(declared, ocaml::declarations(*f->content), f->id);
  const RepresentativeMap anchors = representative_fragment_by_path(fragments);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    // When the checkpoint says stop, the edges gathered so far are returned as the result.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = ocaml::declarations(text);
    auto link_name = [&](std::string_view name, double weight) {
      link_to_listed(f->id, declared, unicode_lowercase(name), edges, weight, reverse);
    };
    auto anchor_it = anchors.find(f->id.path());
    // File-level edges start at the file's representative fragment, or at this fragment if the
    // path has none. Both operands are lvalues, so the reference binds without a copy.
    const FragmentId& anchor = anchor_it == anchors.end() ? f->id : anchor_it->second;
    for (const std::string& module : ocaml::opened_modules(text)) {
      // Source files are looked up in lower case: "open List" searches for list.ml and list.mli.
      const std::string lower = unicode_lowercase(module);
      const std::vector<std::uint32_t> targets = module_files(index, lower);
      // The limit counts both extensions together: five .ml and four .mli files make nine, so no
      // file edge is added. The lookup by declared name below still runs.
      if (!targets.empty() && targets.size() <= 8)
        for (std::uint32_t e : targets) {
          const FragmentId& target = index.entries[e].second;
          // Paths are compared, not fragment ids, so a file gets no edge to another fragment of
          // itself.
          if (target.path() != anchor.path()) add_weighted_edge(edges, anchor, target, open.forward, reverse);
        }
      link_name(lower, open.forward);
    }
    // A name this fragment declares is not looked up elsewhere. The test uses the spelling as
    // written; link_name lowercases afterwards.
    for (const std::string& module : ocaml::module_refs(text))
      if (!own.contains(module)) link_name(module, ref_weight);
    for (std::string_view token : f->identifiers)
      if (!own.contains(token)) link_name(token, fn_weight);
  }
  return edges;
}

std::vector<std::string> OCamlEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  // Identifiers are left out here: only opened and qualifying modules supply names to search for.
  return discover_by_names(changed, candidates, root, content_cache, ocaml::is_ocaml_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(ocaml::opened_modules(text));
                             names.merge(ocaml::module_refs(text));
                           });
}

}  // namespace vornask
