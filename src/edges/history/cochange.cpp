/*
 * Counts how often two paths appear in the same commit of the git log and turns frequent pairs
 * into edges between one representative fragment per file. The log is parsed first, then fragment
 * paths are brought to the log's form, and last the counts are matched against them. A missing
 * root, a rejected revision or a failed git call gives no edges.
 */
#include "edges/history/cochange.hpp"

#include <algorithm>
#include <cmath>

#include "git/git.hpp"
#include "edges/weights.hpp"

namespace vornask {

const CochangeParams& cochange_params() {
  static const CochangeParams params{2, 30, 500, 0.1};
  return params;
}

std::optional<std::string> current_run_revision() {
  GovernorHandle governor = current_governor();
  if (!governor) return std::nullopt;
  return governor->base_label();
}

EdgeMap CochangeEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  if (root.empty()) return edges;
  const CochangeParams& params = cochange_params();
  const auto w = edge_kind_weights(edge_kind::COCHANGE);
  std::string revision = current_run_revision().value_or("HEAD");
  // The revision reaches a command line: it must read as a revision, nothing else.
  if (!validate_rev_arg(revision)) return edges;
  // Each commit starts with the byte 0x1e, and -z ends names with a zero byte so that git does not
  // quote unusual ones. The closing "--" keeps the revision from being read as a path.
  auto out = run_git(std::filesystem::path(root),
                     {"log", "--name-only", "-z", "--format=%x1e", "-n" + std::to_string(params.max_commits),
                      "--end-of-options", revision, "--"});
  if (!out) return edges;

  // Intern the paths; count pairs of path numbers, the byte-wise smaller path first.
  StringMap<std::uint32_t> path_ids;
  // These views point at the keys of path_ids, so a key must not move while that map grows.
  std::vector<std::string_view> paths;
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  std::vector<std::uint32_t> commit;
  std::string_view text = *out;
  // Commits with one path have no pair. Those above the limit are skipped whole, as pairs grow
  // with the square: 30 paths already make 435.
  auto flush = [&] {
    if (commit.size() >= 2 && commit.size() <= params.max_files_per_commit) {
      for (std::size_t i = 0; i < commit.size(); ++i)
        for (std::size_t j = i + 1; j < commit.size(); ++j) {
          std::uint32_t a = commit[i], b = commit[j];
          if (paths[b] < paths[a]) std::swap(a, b);
          // The first number fills the upper 32 bits and the second the lower; the swap above
          // makes both orders of a pair share one count.
          ++counts[(static_cast<std::uint64_t>(a) << 32) | b];
        }
    }
    commit.clear();
  };
  // Steps: a listed path, then a counted pair.
  EdgeChargeCheckpoint checkpoint(256);
  std::size_t step = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // No edge exists yet at this point, so a stop while parsing returns an empty map.
    if (!checkpoint.go_on(step++, edges)) return edges;
    // The explicit length 3 keeps the zero byte among the separators; a plain C string would end
    // before it.
    std::size_t j = text.find_first_of(std::string_view("\x1e\n\0", 3), i);
    if (j == std::string_view::npos) j = text.size();
    if (j > i) {
      std::string_view p = text.substr(i, j - i);
      auto it = path_ids.find(p);
      if (it == path_ids.end()) {
        it = path_ids.emplace(std::string(p), static_cast<std::uint32_t>(paths.size())).first;
        paths.push_back(it->first);
      }
      commit.push_back(it->second);
    }
    if (j < text.size() && text[j] == '\x1e') flush();
    i = j + 1;
  }
  // No marker follows the last commit, so its pairs are counted here.
  flush();

  RepresentativeMap reps;
  for (auto& [p, id] : representative_fragment_by_path(fragments)) {
    std::optional<std::string> rel;
    // Git lists relative paths, so absolute fragment paths must lose the root before they can
    // match.
    if (!p.empty() && p[0] == '/') rel = path_relative_to(p, root);
    reps.emplace(rel ? std::move(*rel) : p, id);
  }
  for (auto& [key, count] : counts) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    if (count < params.min_cochanges) continue;
    // Growth is logarithmic: 2 shared commits give about 0.11 and 10 about 0.24, before the cap at
    // the kind's forward weight.
    double weight = std::min(params.weight_scale * std::log(1.0 + static_cast<double>(count)), w.forward);
    auto a = reps.find(paths[key >> 32]);
    auto b = reps.find(paths[key & 0xffffffffu]);
    // History also names files that have no fragment in this run; such pairs are dropped.
    if (a == reps.end() || b == reps.end() || a->second == b->second) continue;
    add_weighted_edge(edges, a->second, b->second, weight, w.reverse_factor);
  }
  return edges;
}

}  // namespace vornask
