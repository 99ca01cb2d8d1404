// Kubernetes manifests rebuilt from the run's YAML fragments, and the builder
// that links them: references to ConfigMaps, Secrets, Services and volume
// claims, Service selectors to the workloads they pick, shared images.
// Nothing here parses YAML: recognition, identity and labels are pattern
// matches over a document's text with line rules for a block's extent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace kubernetes {

struct FragmentSpan {
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  FragmentId id;
};

// One "---"-separated document of a YAML file that reads as a manifest.
struct ManifestDocument {
  std::uint32_t start_line = 1;  // of its first line in the file, 1-based
  std::string text;              // every line followed by one line feed
  std::vector<std::size_t> line_starts;
  std::vector<FragmentSpan> spans;  // fragments overlapping it, in id order
  FragmentId primary;               // the one with most tokens
};

struct ResourceIdentity {
  std::optional<std::string> kind;
  std::optional<std::string> name;
};

// A key: value line of a label block and the byte range of its block.
struct LabelEntry {
  std::string key;
  std::string value;
  std::size_t block_start = 0;
  std::size_t block_end = 0;
};

struct LabelValue {
  std::string value;
  std::size_t block_start = 0;
  std::size_t block_end = 0;
};
using LabelMap = StringMap<LabelValue>;

using ResourceIndex = StringMap<std::vector<FragmentId>>;

bool looks_like_manifest(std::string_view path, std::string_view text);
ResourceIdentity resource_identity(std::string_view text);
// The documents of every YAML file of the fragments, files in path order.
std::vector<ManifestDocument> manifest_documents(std::span<const Fragment> fragments);
// The smallest span covering the lines of offsets a..b of the document's
// text; the primary when none covers both.
FragmentId fragment_at(const ManifestDocument& doc, std::size_t a, std::size_t b);
// Bytes of the block's leading run of lines indented at least as deep as its
// first entry, blank lines among them included.
std::size_t block_extent(std::string_view block);
std::vector<LabelEntry> label_entries(std::string_view block, std::size_t start, std::size_t end);
// The label lines of every block the pattern finds; a later key wins.
LabelMap collect_label_map(std::string_view text, const Regex& block_pattern);
// A YAML file whose text (cache first, then the snapshot) is a manifest.
bool is_manifest_file(std::string_view path, std::string_view root, const ContentCache* content_cache);
// The directories whose manifests a change to these manifests concerns:
// each parent, and its parent too when it is a base/overlays/templates/
// manifests folder. Root-relative texts; "" is the repository root.
std::vector<std::string> kustomize_dirs(const std::vector<std::string>& changed_manifests);

const Regex& labels_block_re();
const Regex& match_labels_re();
const Regex& selector_block_re();

// Links every reference that one of `patterns` finds in the document to the
// primaries the index holds for the referenced name, unless more than eight
// documents define that name. `go_on` is asked before each reference; false
// when it answered false.
bool link_named_references(const ManifestDocument& doc, std::span<const Regex* const> patterns,
                           const ResourceIndex& index, EdgeMap& edges, double weight,
                           const std::function<bool()>& go_on);

}  // namespace kubernetes

}  // namespace vornask
