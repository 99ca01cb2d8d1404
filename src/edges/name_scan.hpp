// The shared body of the builders whose work is "scan each of my files with a
// few patterns, link what they name": the files a reference names, through
// the run's path index, and the files that declare a name, through name
// indexes filled from every file first. A builder hands build_by_name_scan a
// NameScan (which files, what a file declares, how one file is scanned); the
// skeleton owns the rest: selecting the files, the weights, the indexes, the
// governor polls and the edge map.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "edges/base.hpp"

namespace vornask {

class NameScanFile;

struct NameScan {
  // Whether a fragment of this path is one of the builder's files.
  bool (*owns)(std::string_view path);
  // The names a file declares: the file's own() names, and the names of name
  // index 0 unless index_names is given. None for a builder that links paths only.
  StringSet (*declarations)(std::string_view text) = nullptr;
  // Fills the name indexes from one file and what it declares instead, for a
  // builder whose indexes hold other keys than its declarations.
  void (*index_names)(const Fragment& file, const StringSet& declared, std::span<NameIndex> indexes) = nullptr;
  // Links one file.
  void (*scan)(NameScanFile& file);
  // False when scan() never links a path reference: the path index is not built.
  bool links_paths = true;
};

inline constexpr std::size_t NAME_SCAN_INDEXES = 2;

// One file as scan() sees it. Every edge goes out from the file with the
// forward weight given and comes back with the reverse factor of the
// builder's first kind.
class NameScanFile {
 public:
  const Fragment& fragment() const noexcept { return *fragment_; }
  const FragmentId& id() const noexcept { return fragment_->id; }
  std::string_view text() const noexcept { return *fragment_->content; }
  // What the file declares itself: its references to these link nowhere
  // when scan() says so.
  const StringSet& own() const noexcept { return *own_; }
  // The forward weight of one of the builder's kinds; a kind that is not its
  // own is a programming fault (std::out_of_range).
  double weight(std::string_view kind) const;
  double reverse() const noexcept { return reverse_; }

  // Links to the file the reference names (link_reference_to_file).
  void link_file(std::string_view reference, double weight);
  // Links to every other file listed in name index `index` under the
  // lower-cased name.
  void link_name(std::string_view name, double weight, std::size_t index = 0);
  // link_name for a name the file does not declare itself: a use of one's
  // own name says nothing about the other files that declare it too.
  void link_foreign_name(std::string_view name, double weight, std::size_t index = 0) {
    if (!own().contains(name)) link_name(name, weight, index);
  }

  const FragmentPathIndex& paths() const noexcept { return *paths_; }
  const NameIndex& names(std::size_t index = 0) const { return (*indexes_)[index]; }
  EdgeMap& edges() noexcept { return *edges_; }

 private:
  friend EdgeMap build_by_name_scan(const EdgeBuilder& builder, const NameScan& scan,
                                    std::span<const Fragment> fragments, std::string_view root);
  const Fragment* fragment_ = nullptr;
  const StringSet* own_ = nullptr;
  std::span<const std::pair<std::string_view, double>> weights_;
  double reverse_ = 0.0;
  const FragmentPathIndex* paths_ = nullptr;
  const std::array<NameIndex, NAME_SCAN_INDEXES>* indexes_ = nullptr;
  EdgeMap* edges_ = nullptr;
};

// The builder's edges: nothing without a file of its own; else its kinds'
// weights read from the weight table, the path index (when scan() links
// paths) and the name indexes built from every file in run order, then each
// file scanned in run order, the governor polled every 64 files.
EdgeMap build_by_name_scan(const EdgeBuilder& builder, const NameScan& scan, std::span<const Fragment> fragments,
                           std::string_view root);

}  // namespace vornask
