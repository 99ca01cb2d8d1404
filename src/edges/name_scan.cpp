/*
 * Links files in two passes over the same list: the first gathers the names each file declares and
 * fills the indexes, the second hands the files to the scan callback one at a time. Finishing the
 * first pass before the second starts lets a file link to a name declared in a file that comes
 * later.
 */
#include "edges/name_scan.hpp"

#include <stdexcept>
#include <utility>

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

double NameScanFile::weight(std::string_view kind) const {
  for (const auto& [name, forward] : weights_)
    if (name == kind) return forward;
  throw std::out_of_range("no entry found for key");
}

void NameScanFile::link_file(std::string_view reference, double weight) {
  link_reference_to_file(fragment_->id, reference, *paths_, *edges_, weight, reverse_);
}

void NameScanFile::link_name(std::string_view name, double weight, std::size_t index) {
  link_to_listed(fragment_->id, (*indexes_)[index], unicode_lowercase(name), *edges_, weight, reverse_);
}

EdgeMap build_by_name_scan(const EdgeBuilder& builder, const NameScan& scan, std::span<const Fragment> fragments,
                           std::string_view root) {
  EdgeMap edges;
  std::vector<const Fragment*> files = fragments_on_paths(fragments,
      [&](const std::string& path) { return scan.owns(path); });
  if (files.empty()) return edges;

  std::vector<std::pair<std::string_view, double>> weights;
  double reverse = 0.0;
  for (const BuilderKind& kind : builder.row().kinds) {
    const EdgeKindWeights& w = edge_kind_weights(kind.name);
    // The list is empty on the first turn alone, so the first kind sets the reverse factor for all
    // links; a builder without kinds keeps 0.0.
    if (weights.empty()) reverse = w.reverse_factor;
    weights.emplace_back(kind.name, w.forward);
  }
  const FragmentPathIndex paths = scan.links_paths ? index_fragments_by_path(fragments, root) : FragmentPathIndex{};

  // A file's declarations serve the other files' lookups and its own scan.
  std::array<NameIndex, NAME_SCAN_INDEXES> indexes;
  std::vector<StringSet> own;
  own.reserve(files.size());
  for (const Fragment* f : files) {
    StringSet names = scan.declarations ? scan.declarations(*f->content) : StringSet{};
    if (scan.index_names)
      scan.index_names(*f, names, indexes);
    else if (!names.empty())
      index_names_for_fragment(indexes[0], names, f->id);
    // Moved only after the index steps above have read the names. One entry per file keeps own[i]
    // matched to files[i] for the second pass.
    own.push_back(std::move(names));
  }

  // One object serves all files and points into this function's locals, so a scan callback must
  // not keep it.
  NameScanFile file;
  file.weights_ = weights;
  file.reverse_ = reverse;
  file.paths_ = &paths;
  file.indexes_ = &indexes;
  file.edges_ = &edges;
  EdgeChargeCheckpoint checkpoint(64);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    file.fragment_ = files[i];
    file.own_ = &own[i];
    scan.scan(file);
  }
  return edges;
}

}  // namespace vornask
