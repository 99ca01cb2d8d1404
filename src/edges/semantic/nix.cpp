/*
 * Links a Nix text to the files and directories whose paths it writes out. Three patterns feed one
 * set of references, and each reference is resolved with the same suffixes in both uses. The scan
 * adds links of a single weight, whichever pattern found the path. Discovery looks the resolved
 * paths up among the candidates and returns those that are not changed files.
 */
#include "edges/semantic/nix.hpp"

#include <array>

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

// The path must start with "." or "/", so a search-path import such as "import <nixpkgs>" is left
// out.
const Regex& nix_import_re() {
  static const Regex re(R"(import\s+([\./][\w./-]+))");
  return re;
}
const Regex& call_package_re() {
  static const Regex re(R"(callPackage\s+([\./][\w./-]+))");
  return re;
}
// Finds relative paths that follow no keyword, as in "imports = [ ./disk.nix ];".
const Regex& nix_path_re() {
  static const Regex re(R"(\./[\w./-]+)");
  return re;
}

// A directory stands for the default.nix inside it.
constexpr std::array<std::string_view, 2> kSuffixes = {"", "/default.nix"};

bool is_nix_path(std::string_view path) { return lowercase_extension(path) == ".nix"; }

}  // namespace

namespace nix {

StringSet path_references(std::string_view text) {
  StringSet out;
  add_group_strings(nix_import_re(), text, out);
  add_group_strings(call_package_re(), text, out);
  // This pattern has no group, so the whole match is taken. A path already found by the patterns
  // above, as in "import ./a.nix", stays a single entry in the set.
  for (const RegexMatch& m : nix_path_re().find_all(text)) out.insert(std::string(m.view(text)));
  return out;
}

}  // namespace nix

namespace {

void nix_scan(NameScanFile& file) {
  for (const std::string& ref : nix::path_references(file.text()))
    link_resolved_reference(file.id(), ref, kSuffixes, file.paths(), file.edges(), file.weight(edge_kind::NIX_IMPORT),
                            file.reverse());
}

// No declarations are given: Nix files are linked by path and not by names they define.
constexpr NameScan kNixScan{.owns = is_nix_path, .scan = nix_scan};

}  // namespace

EdgeMap NixEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kNixScan, fragments, root);
}

std::vector<std::string> NixEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  // The values point into candidates; a path is copied only when it goes into the result.
  StringMap<const std::string*> by_key;
  for (const std::string& c : candidates) by_key[path_match_key(c, root)] = &c;
  std::vector<std::string> out;
  // Compares by same_path and not by plain text, as the check for repeats below does too.
  auto is_changed = [&](std::string_view p) {
    for (const std::string& c : changed)
      if (same_path(c, p)) return true;
    return false;
  };
  for (const std::string& path : changed) {
    if (!is_nix_path(path)) continue;
    auto text = discovery_text(path, root, content_cache);
    // A changed file whose text cannot be had is skipped, and the others still count.
    if (!text) continue;
    const std::string key = path_match_key(path, root);
    for (const std::string& ref : nix::path_references(*text)) {
      for (const std::string& candidate : candidate_paths_for_reference(key, ref, kSuffixes)) {
        auto it = by_key.find(unicode_lowercase(candidate));
        if (it == by_key.end()) continue;
        const std::string& target = *it->second;
        bool seen = false;
        for (const std::string& o : out) seen = seen || same_path(o, target);
        if (!seen && !is_changed(target)) out.push_back(target);
        // One reference leads to at most one file: the search ends at the first candidate path
        // found, whether or not it was added.
        break;
      }
    }
  }
  return out;
}

}  // namespace vornask
