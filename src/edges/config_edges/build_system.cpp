/*
 * Recognises Make and CMake files by name and reads out of their text the files and directories
 * they refer to. The file name picks one of two rule sets in referenced_files, and both the edge
 * builder and the discovery step go through that function, so they agree on what counts as a
 * reference. Edges are made per fragment, from the names in that fragment's own text, and a stop
 * from the checkpoint returns those made so far.
 */
#include "edges/config_edges/build_system.hpp"


#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// The optional dash also admits make's -include form. The capture is the whole rest of the line,
// since one directive may name several files.
const Regex& make_include_re() {
  static const Regex re(R"((?m)^(?:-)?include\s+(.+)$)");
  return re;
}
const Regex& make_recipe_line_re() {
  static const Regex re(R"((?m)^\t(.+)$)");
  return re;
}
const Regex& cmake_include_re() {
  static const Regex re(R"(include\s*\(\s*([^)]+)\))");
  return re;
}
// The capture ends at white space, so add_subdirectory(lib out) yields lib and leaves the binary
// directory out.
const Regex& cmake_add_subdirectory_re() {
  static const Regex re(R"(add_subdirectory\s*\(\s*([^\)\s]+))");
  return re;
}
// The closing word boundary makes the alternation go on past c to cpp for main.cpp. A slash is no
// word character, so src/main.cpp yields the bare name main.cpp.
const Regex& source_name_re() {
  static const Regex re(R"(\b([a-zA-Z_]\w*\.(?:c|cpp|cc|cxx|h|hpp|hxx|py|sh|go|rs|java))\b)");
  return re;
}

void add_source_names(std::string_view text, StringSet& out) {
  source_name_re().for_each(text, [&](const RegexCaptures& c) {
    out.insert(std::string(c.str(1)));
    return true;
  });
}

}  // namespace

namespace build_system {

// CMakeLists.txt is matched in its exact case, while the .cmake suffix and the make names of
// is_build_file are matched in lower case.
bool is_cmake_file(std::string_view path) {
  auto name = file_name_component(path);
  return name && (*name == "CMakeLists.txt" || unicode_lowercase(utf8_lossy(*name)).ends_with(".cmake"));
}

bool is_build_file(std::string_view path) {
  auto name = file_name_component(path);
  if (!name) return false;
  std::string n = unicode_lowercase(utf8_lossy(*name));
  if (n == "makefile" || n == "gnumakefile" || n.ends_with(".mk") || n.ends_with(".mak") || n.ends_with(".make"))
    return true;
  return is_cmake_file(path);
}

StringSet referenced_files(std::string_view path, std::string_view text) {
  StringSet out;
  // Only a leading $ rules a reference out: ${DIR}/a.cmake is dropped, while lib/$(ARCH).mk is
  // kept.
  auto keep = [&](std::string_view r) {
    r = trim_unicode_white_space(r);
    if (!r.empty() && !r.starts_with('$')) out.insert(std::string(r));
  };
  if (is_cmake_file(path)) {
    cmake_include_re().for_each(text, [&](const RegexCaptures& c) {
      keep(c.str(1));
      return true;
    });
    cmake_add_subdirectory_re().for_each(text, [&](const RegexCaptures& c) {
      keep(c.str(1));
      return true;
    });
    // CMake source lists can stand in many commands, so the whole text is searched, whereas the
    // make rules below look for source names in recipe lines alone.
    add_source_names(text, out);
    return out;
  }
  make_include_re().for_each(text, [&](const RegexCaptures& c) {
    for (std::string_view piece : split_unicode_white_space(c.str(1))) keep(piece);
    return true;
  });
  make_recipe_line_re().for_each(text, [&](const RegexCaptures& c) {
    add_source_names(c.str(1), out);
    return true;
  });
  return out;
}

}  // namespace build_system

EdgeMap BuildSystemEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> build_files = fragments_on_paths(fragments,
      [](const std::string& p) { return build_system::is_build_file(p); });
  // Returning here spares the path index when nothing would use it.
  if (build_files.empty()) return edges;
  FragmentPathIndex index = index_fragments_by_path(fragments, root);
  EdgeChargeCheckpoint checkpoint(64);
  for (std::size_t i = 0; i < build_files.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    const Fragment* f = build_files[i];
    for (const std::string& ref : build_system::referenced_files(f->id.path(), *f->content))
      link_reference_to_file(f->id, ref, index, edges, edge_weight::BUILD_SYSTEM_REFERENCE.forward,
                             edge_weight::BUILD_SYSTEM_REFERENCE.reverse_factor);
  }
  return edges;
}

std::vector<std::string> BuildSystemEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                        const std::vector<std::string>& candidates,
                                                                        std::string_view root,
                                                                        const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, build_system::is_build_file,
                           [](std::string_view path, const std::string& text, StringSet& names) {
                             names.merge(build_system::referenced_files(path, text));
                           });
}

}  // namespace vornask
