/*
 * Reads manifests with regular expressions instead of a TOML parser and links each one to its
 * entry point sources and to the manifests of its path dependencies and workspace members. The
 * edge pass files manifests by directory and Rust files by path, then joins each reference to the
 * directory of the manifest that holds it and looks up the result. Discovery uses the same
 * extractors but only produces names, which a shared helper matches with the candidates.
 */
#include "edges/semantic/cargo_edges.hpp"

#include <optional>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// No "[" may stand between the header and the members key, which keeps the match from running on
// into the next table. The lazy group ends at the first "]".
const Regex& workspace_re() {
  static const Regex re(R"((?s)\[workspace\][^\[]*?members\s*=\s*\[(.*?)\])");
  return re;
}
const Regex& quoted_re() {
  static const Regex re(R"re(["']([^"']{1,300})["'])re");
  return re;
}
// Group 1 is the dependency name and group 2 its path: core = { path = "../core" } gives "core"
// and "../core". The search for the path key cannot pass a "}", so it stays within one inline
// table.
const Regex& path_dependency_re() {
  static const Regex re(R"re((?m)^\s*(\w[\w-]{0,100})\s*=\s*\{[^}]*?path\s*=\s*["']([^"']{1,300})["'])re");
  return re;
}
// As the gap cannot contain "[", a bin table without a path does not borrow the path of the table
// after it.
const Regex& bin_re() {
  static const Regex re(R"re((?s)\[\[bin\]\][^\[]*?path\s*=\s*["']([^"']{1,300})["'])re");
  return re;
}
const Regex& lib_re() {
  static const Regex re(R"re((?s)\[lib\][^\[]*?path\s*=\s*["']([^"']{1,300})["'])re");
  return re;
}

// For crates/cli/Cargo.toml this is crates/cli; a path without a parent gives the empty string.
// The result is both the key of the directory table and the base for joining references, so the
// two uses must keep the same form.
std::string manifest_directory(std::string_view path) {
  auto parent = path_parent(path);
  return parent ? utf8_lossy(*parent) : std::string();
}

// A manifest's reference joined to its directory with "." and ".." resolved,
// since fragment paths never carry them: "../core" beside crates/cli is
// crates/core. An absolute result keeps its leading "/"; a reference that
// climbs above where the joined text starts names nothing.
std::optional<std::string> cargo_joined(std::string_view reference, std::string_view dir) {
  // The join has to come before the collapse: "../core" taken alone would climb above its start
  // and be refused.
  const std::string joined = root_joined_text(reference, dir);
  auto collapsed = collapse_dot_segments(joined, DotDotAtTop::Refuse);
  if (!collapsed) return std::nullopt;
  return utf8_lossy(joined.starts_with('/') ? "/" + *collapsed : *collapsed);
}

}  // namespace

namespace cargo_edges {

bool is_cargo_manifest(std::string_view path) {
  auto name = file_name_component(path);
  return name && unicode_lowercase(utf8_lossy(*name)) == "cargo.toml";
}

// The array is cut out first and the quoted strings are then read from that piece alone, so
// strings elsewhere in the manifest are not taken for members.
std::vector<std::string> workspace_members(std::string_view text) {
  auto block = workspace_re().captures(text);
  if (!block) return {};
  return collect_group_strings(quoted_re(), block->str(1));
}

std::vector<std::pair<std::string, std::string>> path_dependencies(std::string_view text) {
  return capture_group_strings(path_dependency_re(), text);
}

std::vector<std::string> entry_points(std::string_view text) {
  std::vector<std::string> out = collect_group_strings(bin_re(), text);
  if (auto lib = lib_re().captures(text)) out.emplace_back(lib->str(1));
  // The two conventional paths are added even when the manifest names others, so the list is never
  // empty. The check avoids listing a path twice; a guess without a matching file is dropped at
  // the lookup in the edge pass.
  for (std::string_view fallback : {"src/lib.rs", "src/main.rs"})
    if (std::find(out.begin(), out.end(), fallback) == out.end()) out.emplace_back(fallback);
  return out;
}

}  // namespace cargo_edges

EdgeMap CargoEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> manifests = fragments_on_paths(fragments,
      [](const std::string& path) { return cargo_edges::is_cargo_manifest(path); });
  if (manifests.empty()) return edges;
  const double workspace = edge_kind_weights(edge_kind::CARGO_WORKSPACE).forward;
  const double path_dep = edge_kind_weights(edge_kind::CARGO_PATH_DEP).forward;
  const double entry = edge_kind_weights(edge_kind::CARGO_ENTRY_POINT).forward;
  // The workspace kind supplies the reverse factor for all three kinds of edge.
  const double reverse = edge_kind_weights(edge_kind::CARGO_WORKSPACE).reverse_factor;

  const FragmentPathIndex index = index_fragments_by_path(fragments, root);
  StringMap<std::vector<FragmentId>> by_directory;
  // One manifest can be split into several fragments, so a directory maps to a list.
  for (const Fragment* m : manifests) by_directory[manifest_directory(m->id.path())].push_back(m->id);
  std::vector<const Fragment*> rust_files = fragments_on_paths(fragments,
      [](const std::string& path) { return lowercase_extension(std::string_view(path)) == ".rs"; });
  // One fragment stands for each Rust file, so an entry point yields a single edge however many
  // fragments its file has.
  const RepresentativeMap anchors = representative_fragment_by_path_refs(rust_files);

  // Links to every manifest fragment in the directory except the asking one, which matters when a
  // reference resolves to the manifest's own directory. An unknown directory adds nothing.
  auto link_directory = [&](const Fragment& m, const std::string& dir, double weight) {
    auto it = by_directory.find(dir);
    if (it == by_directory.end()) return;
    for (const FragmentId& t : it->second)
      if (t != m.id) add_weighted_edge(edges, m.id, t, weight, reverse);
  };
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* m : manifests) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string dir = manifest_directory(m->id.path());
    const std::string_view text = *m->content;
    for (const std::string& e : cargo_edges::entry_points(text)) {
      auto target = cargo_joined(e, dir);
      if (!target) continue;
      auto it = anchors.find(*target);
      if (it != anchors.end() && it->second != m->id) add_weighted_edge(edges, m->id, it->second, entry, reverse);
    }
    // The dependency's name plays no part; only its path decides the target. With "../core" in
    // crates/cli, the manifests filed under crates/core are linked.
    for (const auto& [name, path] : cargo_edges::path_dependencies(text))
      if (auto target = cargo_joined(path, dir)) link_directory(*m, *target, path_dep);
    for (const std::string& member : cargo_edges::workspace_members(text)) {
      // A member is tried in two ways: through the directory table after joining, and as a file
      // reference built from the text as written.
      if (auto target = cargo_joined(member, dir)) link_directory(*m, *target, workspace);
      link_reference_to_file(m->id, member + "/Cargo.toml", index, edges, workspace, reverse);
    }
  }
  return edges;
}

std::vector<std::string> CargoEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  // The helper takes a predicate that selects manifests and a callback that adds the names found
  // in one manifest's text.
  return discover_by_names(
      changed, candidates, root, content_cache, [](std::string_view p) { return cargo_edges::is_cargo_manifest(p); },
      [](std::string_view path, const std::string& text, StringSet& names) {
        const std::string dir = manifest_directory(path);
        for (const std::string& e : cargo_edges::entry_points(text)) names.insert(root_joined_text(e, dir));
        for (const auto& [name, value] : cargo_edges::path_dependencies(text))
          names.insert(root_joined_text("Cargo.toml", root_joined_text(value, dir)));
        for (const std::string& member : cargo_edges::workspace_members(text))
          names.insert(root_joined_text("Cargo.toml", root_joined_text(member, dir)));
      });
}

}  // namespace vornask
