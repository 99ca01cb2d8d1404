/*
 * Scans build files with regular expressions, without parsing the language, and turns the labels,
 * load calls and srcs entries it finds into weighted edges. The edge pass picks out the build-file
 * fragments, indexes the whole fragment set by path and file name, and resolves each reference
 * against that index. Discovery runs the same scanners over the changed files to collect names,
 * adds candidates that load one of those files, and leaves the step from names to paths to a
 * shared resolver. The scanners share no mutable state, so their order does not matter.
 */
#include "edges/semantic/bazel.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// The first character inside the quotes must be "/" or "@", which leaves out package-local targets
// such as ":lib" and plain file names.
const Regex& quoted_label_re() {
  static const Regex re(R"re(["']([/@][^"']{1,300})["'])re");
  return re;
}
const Regex& load_re() {
  static const Regex re(R"re(load\(\s*["']([^"']{1,300})["']\s*,)re");
  return re;
}
// The text must end in a dot and one to ten word characters right before the closing quote, so
// "main.cc" counts and ":lib" does not.
const Regex& bazel_source_re() {
  static const Regex re(R"re(["']([^"']{1,300}\.\w{1,10})["'])re");
  return re;
}
// Group 1 is the package and group 2 the target: "//app/core:lib" gives "app/core" and "lib". The
// package needs at least one character, so "//:lib" does not match.
const Regex& label_re() {
  static const Regex re(R"re(//([^:"']{1,200}):([^"'\s,\]]{1,200}))re");
  return re;
}

std::string lossy_file_name(std::string_view path) {
  auto name = file_name_component(path);
  return name ? utf8_lossy(*name) : std::string();
}

// Reduces a load target to a lowercased file name for the index lookup. "//tools:defs.bzl" is cut
// after the last slash to "tools:defs.bzl", then after the colon to "defs.bzl". Trailing slashes
// go first, or the slash cut would leave nothing.
std::string load_name(std::string_view target) {
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  if (auto slash = target.rfind('/'); slash != std::string_view::npos) target.remove_prefix(slash + 1);
  if (auto colon = target.rfind(':'); colon != std::string_view::npos) target.remove_prefix(colon + 1);
  return unicode_lowercase(target);
}

std::string load_stem(const std::string& name) {
  return name.ends_with(".bzl") ? name.substr(0, name.size() - 4) : name;
}

// Whole-name components; empty and interior "." components do not count.
std::vector<std::string_view> name_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view c : path_components(path))
    if (c != "." || out.empty()) out.push_back(c);
  return out;
}

// Compares whole components from the end backwards, so app/src/a.cc ends with src/a.cc, but
// mylib/a.cc does not end with lib/a.cc. The size check must come first: std::equal reads as many
// elements of the longer list as the shorter one has.
bool component_suffix(const std::vector<std::string_view>& longer, const std::vector<std::string_view>& shorter) {
  if (shorter.size() > longer.size()) return false;
  return std::equal(shorter.rbegin(), shorter.rend(), longer.rbegin());
}

}  // namespace

namespace bazel {

// The fixed names are matched in their exact case, the extensions in any case: "build" is refused
// while "Defs.BZL" is accepted.
bool is_bazel_file(std::string_view path) {
  static const StringSet names{"BUILD", "BUILD.bazel", "WORKSPACE", "WORKSPACE.bazel"};
  if (names.contains(lossy_file_name(path))) return true;
  std::string ext = lowercase_extension(path);
  return ext == ".bazel" || ext == ".bzl";
}

StringSet quoted_labels(std::string_view text) {
  StringSet out;
  add_group_strings(quoted_label_re(), text, out);
  return out;
}

StringSet load_targets(std::string_view text) {
  StringSet out;
  add_group_strings(load_re(), text, out);
  return out;
}

// Works line by line with one flag. A line holding both "srcs" and "=" opens a list, and the list
// stays open until a line contains "]". A list written on one line therefore opens and closes at
// once, and its names are still collected because the scan runs before the flag is updated.
StringSet srcs_files(std::string_view text) {
  StringSet out;
  bool open = false;
  for (std::string_view raw : split_at_char(text, '\n')) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = trim_unicode_white_space(raw);
    const bool opens = line.find("srcs") != std::string_view::npos && line.find('=') != std::string_view::npos;
    if (!opens && !open) continue;
    add_group_strings(bazel_source_re(), line, out);
    open = line.find(']') == std::string_view::npos;
  }
  return out;
}

std::optional<std::string> label_package(std::string_view label) {
  if (auto m = label_re().captures(label)) return std::string(m->str(1));
  // Reached by labels without a target part: "//app/core" gives "app/core". For "//:lib" nothing
  // is left once the text from the colon on is cut, so there is no package.
  if (label.size() >= 2 && label.starts_with("//")) {
    std::string_view rest = label;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(':'));
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace bazel

EdgeMap BazelEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files = fragments_on_paths(fragments,
      [](const std::string& p) { return bazel::is_bazel_file(p); });
  if (files.empty()) return edges;
  const double deps = edge_kind_weights(edge_kind::BAZEL_DEPS).forward;
  const double load = edge_kind_weights(edge_kind::BAZEL_LOAD).forward;
  const double srcs = edge_kind_weights(edge_kind::BAZEL_SRCS).forward;
  // The reverse factor of the deps kind serves load and srcs edges as well; only the forward
  // weights differ.
  const double reverse = edge_kind_weights(edge_kind::BAZEL_DEPS).reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  // Returns the first fragment filed under the name other than the asking one, so a build file
  // never links to itself through its own name.
  auto first_named = [&](const std::string& name, const FragmentId& not_this) -> const FragmentId* {
    auto it = index.by_file_name.find(name);
    if (it == index.by_file_name.end()) return nullptr;
    for (const FragmentId& id : it->second)
      if (id != not_this) return &id;
    return nullptr;
  };
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* b : files) {
    // A refusal ends the build with the edges gathered so far.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *b->content;
    const std::string dir = path_parent(b->id.path()).value_or(std::string());
    for (const std::string& label : bazel::quoted_labels(text)) {
      auto p = bazel::label_package(label);
      if (!p) continue;
      for (const std::string& ref : {*p + "/BUILD", *p + "/BUILD.bazel", *p})
        link_relative_path_reference(b->id, ref, index, edges, deps, reverse);
    }
    for (const std::string& target : bazel::load_targets(text)) {
      const std::string name = load_name(target);
      // Three attempts in falling precision: the full file name, the name without ".bzl", and only
      // then the package path taken from the label.
      const FragmentId* hit = first_named(name, b->id);
      if (!hit) hit = first_named(load_stem(name), b->id);
      if (hit) {
        add_weighted_edge(edges, b->id, *hit, load, reverse);
      } else if (auto p = bazel::label_package(target)) {
        link_relative_path_reference(b->id, *p, index, edges, load, reverse);
      }
    }
    for (const std::string& entry : bazel::srcs_files(text)) {
      // The entry is read relative to the build file's directory. The joined text stays in a named
      // variable because the components below are views.
      const std::string joined = root_joined_text(entry, dir);
      const auto want = name_components(joined);
      bool linked = false;
      if (auto it = index.by_file_name.find(unicode_lowercase(lossy_file_name(entry))); it != index.by_file_name.end()) {
        for (const FragmentId& id : it->second) {
          if (id == b->id) continue;
          const auto have = name_components(id.path());
          // Either path may be the longer one, since one side can carry leading directories that
          // the other lacks. The first fragment that fits is linked and ends the search.
          if (component_suffix(want, have) || component_suffix(have, want)) {
            add_weighted_edge(edges, b->id, id, srcs, reverse);
            linked = true;
            break;
          }
        }
      }
      if (!linked) link_relative_path_reference(b->id, joined, index, edges, srcs, reverse);
    }
  }
  return edges;
}

std::vector<std::string> BazelEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  std::vector<const std::string*> own;
  for (const std::string& p : changed)
    if (bazel::is_bazel_file(p)) own.push_back(&p);
  if (own.empty()) return {};
  StringSet names, changed_names, changed_texts;
  for (const std::string* p : own) {
    // The file's own names are recorded before its text is read, so a changed file whose text
    // cannot be had still draws in the files that load it.
    changed_names.insert(unicode_lowercase(lossy_file_name(*p)));
    changed_texts.insert(*p);
    // The stem is needed because "//tools:defs.bzl" does not contain the path tools/defs.bzl,
    // though it does contain "defs". An empty stem must stay out: it would be found in every
    // target.
    if (lowercase_extension(std::string_view(*p)) == ".bzl" && !file_stem_of(*p).empty()) changed_texts.insert(file_stem_of(*p));
    auto text = discovery_text(*p, root, content_cache);
    if (!text) continue;
    for (const std::string& label : bazel::quoted_labels(*text))
      if (auto pkg = bazel::label_package(label)) {
        names.insert(*pkg + "/BUILD");
        names.insert(*pkg + "/BUILD.bazel");
        names.insert(*pkg);
      }
    for (const std::string& target : bazel::load_targets(*text)) {
      if (auto pkg = bazel::label_package(target)) names.insert(*pkg);
      names.insert(load_name(target));
    }
    const std::string dir = path_parent(*p).value_or(std::string());
    for (const std::string& entry : bazel::srcs_files(*text)) {
      names.insert(root_joined_text(entry, dir));
      names.insert(entry);
    }
  }
  // Build files that load a changed extension file come along with it.
  for (const std::string& c : candidates) {
    if (!bazel::is_bazel_file(c)) continue;
    auto text = discovery_text(c, root, content_cache);
    if (!text) continue;
    for (const std::string& target : bazel::load_targets(*text)) {
      bool hit = changed_names.contains(load_name(target));
      // This is a plain substring test, so the stem "defs" also hits a target named "mydefs.bzl".
      for (const std::string& t : changed_texts) hit = hit || target.find(t) != std::string::npos;
      if (hit) {
        names.insert(unicode_lowercase(lossy_file_name(c)));
        break;
      }
    }
  }
  return resolve_names_to_candidate_paths(names, changed, candidates, root);
}

}  // namespace vornask
