/*
 * Holds the steps the scorers have in common: building the run's graph, looking up and scaling
 * scores, and choosing the candidates that go on to selection. A scorer builds the graph first,
 * computes its scores, and then filters the fragments by seeds, scores and graph. The filter works
 * on pointers and flags and copies fragments only at the end, after the per-file cap. Long steps
 * ask the governor whether to go on, and a stopped run yields a partial or empty result rather
 * than an error.
 */
#include "rank/scoring.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <compare>
#include <optional>

#include "base/text.hpp"
#include "edges/base.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// Fragments per path, for the per-file tests of the candidate filter.
struct PathNameParts {
  std::optional<std::string> extension;  // lower-cased, without the dot
  std::string stem;                      // lower-cased
  bool ordinary = false;
};

// Splits the last path component at its final dot. "src/Foo.Test.CPP" gives stem "foo.test" and
// extension "cpp"; ".bashrc" has its only dot in front, so it is all stem and has no extension.
PathNameParts name_parts(std::string_view path) {
  PathNameParts parts;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // An empty name, "." or ".." names no file, so the stem stays empty and the extension unset.
  if (name.empty() || name == "." || name == "..") return parts;
  parts.ordinary = true;
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    parts.extension = unicode_lowercase(name.substr(dot + 1));
    parts.stem = unicode_lowercase(name.substr(0, dot));
  } else {
    parts.stem = unicode_lowercase(name);
  }
  return parts;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d <= std::chrono::steady_clock::duration::zero()) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Only the remainder below one second is taken as nanoseconds, so 1.5 s becomes 1 + 5e8 / 1e9,
  // times 1000, which is 1500 ms.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace

// A run without a governor has no limits and always goes on.
bool scoring_going(const GovernorHandle& governor) { return !governor || poll_governor(*governor); }

// ---------------------------------------------------------------------------
// Pieces the scorers share
// ---------------------------------------------------------------------------

SeedMap ego_seed_map(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds) {
  // Seeds weigh 1.0. For each changed file, the fragment that represents it best joins them at the
  // containment weight, so a walk can also start from the file as a whole.
  SeedMap map;
  for (const auto& s : seeds) map[s] = 1.0;
  if (seeds.empty()) return map;
  // Only the changed files need their representative: the run's other files
  // are passed over by one pointer test for each run of fragments that share
  // a path, not hashed one by one into a table of every path.
  std::unordered_map<std::string_view, const Fragment*, StringHash, std::equal_to<>> best;
  // A slot stays null when no fragment of that file is in the run, and the last loop then adds
  // nothing for it.
  for (const auto& s : seeds) best.try_emplace(s.path(), nullptr);
  const std::string* last_path = nullptr;
  const Fragment** slot = nullptr;
  for (const Fragment& f : fragments) {
    const std::string& p = f.id.path();
    // Comparing addresses is only a shortcut: equal paths held in different strings cost another
    // lookup but lead to the same slot.
    if (&p != last_path) {
      last_path = &p;
      auto it = best.find(p);
      slot = it == best.end() ? nullptr : &it->second;
    }
    if (slot && (!*slot || better_representative(f, **slot))) *slot = &f;
  }
  const double containment = containment_weights().forward;
  for (const auto& s : seeds) {
    // The lookup cannot fail, since the path of every seed was entered above.
    const Fragment* rep = best.find(s.path())->second;
    // A representative that is itself a seed keeps its 1.0, and several seeds in one file add
    // their shared representative once.
    if (rep && !seeds.contains(rep->id)) map.try_emplace(rep->id, containment);
  }
  return map;
}

RunGraph build_run_graph(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds, const std::string& root,
                         const GovernorHandle& governor) {
  // The limit itself still counts as a normal run; only a fragment count above it is large.
  const bool large_run = fragments.size() > operating_limits().heavy_builder_fragment_limit;
  const auto start = std::chrono::steady_clock::now();
  RunGraph out;
  // Past the deadline a step that has not begun is left out: the graph keeps
  // the edges finished before it, or none.
  if (!scoring_going(governor)) {
    out.graph = project_graph_from_edges({}, BuiltEdges{});
    out.graph_build_ms = elapsed_ms(start);
    return out;
  }
  BuiltEdges built = build_edges(fragments, root, large_run, governor);
  if (scoring_going(governor)) {
    const SeedMap seed_map = ego_seed_map(fragments, seeds);
    // The admission reads the built edges, so it has to come before they are moved into the graph.
    // If the run stops first, it keeps its default value.
    if (scoring_going(governor)) out.admission = file_admission(built, seed_map);
  }
  // A named empty vector lets the conditional below choose between two existing objects; a
  // temporary there would force a copy of all fragments.
  static const std::vector<Fragment> kNoFragments;
  out.graph = project_graph_from_edges(scoring_going(governor) ? fragments : kNoFragments, std::move(built));
  out.graph_build_ms = elapsed_ms(start);
  return out;
}

bool is_seeded_or_scored(const Fragment& f, const FragmentIdSet& seeds, const ScoreMap& scores) {
  if (seeds.contains(f.id)) return true;
  auto it = scores.find(f.id);
  // An entry with a score of zero counts the same as no entry.
  return it != scores.end() && it->second > 0.0;
}

double score_or_zero(const ScoreMap& scores, const FragmentId& id) {
  auto it = scores.find(id);
  return it == scores.end() ? 0.0 : it->second;
}

// Divides by the largest score, so 2 and 4 become 0.5 and 1.0. If no score is positive, the map
// stays as it is.
void scale_scores_to_max(ScoreMap& scores) {
  double m = 0.0;
  for (const auto& [id, s] : scores) {
    if (s > m) m = s;
  }
  if (m > 0.0) {
    for (auto& [id, s] : scores) s /= m;
  }
}

std::vector<Fragment> copy_fragments(const std::vector<const Fragment*>& picked) {
  // The result has its full size from the start, so each copy has its own slot and the parallel
  // path keeps the order of the pointers, none of which may be null.
  std::vector<Fragment> out(picked.size());
  if (picked.size() < 2048) {
    for (std::size_t i = 0; i < picked.size(); ++i) out[i] = *picked[i];
    return out;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, picked.size(), [&](std::size_t i) { out[i] = *picked[i]; });
  });
  return out;
}

// ---------------------------------------------------------------------------
// Candidates and subsets
// ---------------------------------------------------------------------------

std::vector<Fragment> candidate_fragments(const std::vector<Fragment>& fragments, const FragmentIdSet& seeds,
                                          const ScoreMap& scores, const ProjectGraph& graph) {
  // Fragments pass four tests in turn: their file is not excluded as weakly linked, they are seeds
  // or have a positive score, they do not lie inside a seed, and they fit under the cap of their
  // file. Seeds pass them all.
  StringSet changed_files;
  StringSet changed_stems;
  for (const auto& s : seeds) {
    // The stem is worked out once per changed file, however many seeds it holds.
    if (changed_files.insert(s.path()).second) changed_stems.insert(name_parts(s.path()).stem);
  }

  // Once the run must stop there are no candidates: the selection does not
  // start either. Polls every 256 steps.
  std::size_t steps = 0;
  auto going = [&steps] { return governor_checkpoint(steps++, 256, 0); };
  // Per file of the graph, not per edge end: whether it changed, whether a
  // strong edge links it to a changed file, how many generic ones do.
  const NodeFiles files = node_files(graph);
  const std::size_t file_count = files.first_node.size();
  auto file_path = [&](std::uint32_t k) -> const std::string& { return graph.node(files.first_node[k]).path(); };
  std::vector<std::uint8_t> file_changed(file_count, 0);
  for (std::uint32_t k = 0; k < file_count; ++k) file_changed[k] = changed_files.contains(file_path(k)) ? 1 : 0;
  // Counted in blocks of edges side by side: the counts are integers and
  // strength is an or, so the blocks may meet in any order.
  struct PartnerCounts {
    std::vector<std::uint8_t> strong;
    std::vector<std::uint64_t> generic;
  };
  // Each thread counts into its own arrays, so the edge loop needs no locks; the totals are added
  // up afterwards.
  tbb::enumerable_thread_specific<PartnerCounts> partials([file_count] {
    return PartnerCounts{std::vector<std::uint8_t>(file_count, 0), std::vector<std::uint64_t>(file_count, 0)};
  });
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, graph.edges.size(), 1 << 14),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        PartnerCounts& mine = partials.local();
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          const auto& e = graph.edges[i];
                          const bool generic = e.category == EdgeCategory::ConfigGeneric;
                          // Edges of the remaining categories say nothing for this test and are
                          // passed over.
                          if (!generic && e.category != EdgeCategory::Semantic && e.category != EdgeCategory::Config)
                            continue;
                          const std::uint32_t a = files.file_of[e.source];
                          const std::uint32_t b = files.file_of[e.target];
                          const bool ca = file_changed[a] != 0;
                          const bool cb = file_changed[b] != 0;
                          // Only an edge between a changed and an unchanged file counts. This also
                          // drops edges within one file, where both ends agree.
                          if (ca == cb) continue;
                          const std::uint32_t partner = ca ? b : a;
                          if (generic) {
                            ++mine.generic[partner];
                          } else {
                            mine.strong[partner] = 1;
                          }
                        }
                      });
  });
  if (!governor_checkpoint(0, 1, 0)) return {};
  std::vector<std::uint8_t> strong(file_count, 0);
  std::vector<std::uint64_t> generic_count(file_count, 0);
  for (const PartnerCounts& p : partials) {
    for (std::uint32_t k = 0; k < file_count; ++k) {
      strong[k] |= p.strong[k];
      generic_count[k] += p.generic[k];
    }
  }
  StringSet excluded;
  const auto& code_ext = code_extensions();
  for (std::uint32_t k = 0; k < file_count; ++k) {
    // A file is at risk only if exactly one generic edge and no strong one ties it to the changed
    // files. Two generic edges, or none at all, leave it in.
    if (generic_count[k] != 1 || strong[k] || file_changed[k]) continue;
    const std::string& path = file_path(k);
    const PathNameParts parts = name_parts(path);
    if (!parts.extension) continue;
    // The extension is stored without its dot, while the set is looked up with it.
    if (!code_ext.contains("." + *parts.extension)) continue;
    // A shared stem is taken as a real link: with "conf/Server.yaml" changed, "src/server.cpp"
    // stays.
    if (changed_stems.contains(parts.stem)) continue;
    excluded.insert(path);
  }

  // Filter by reference and copy only the survivors. Each fragment is
  // judged on its own, side by side; the survivors keep fragment order.
  if (!governor_checkpoint(0, 1, 0)) return {};
  // One byte per fragment lets threads write neighbouring flags at once; the packed bits of a
  // vector<bool> would share bytes and race.
  std::vector<std::uint8_t> keep(fragments.size(), 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 256),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          const Fragment& f = fragments[i];
                          // Exclusion outweighs a positive score. It cannot hit a seed, because
                          // the files of seeds count as changed and are never excluded.
                          if (!excluded.empty() && excluded.contains(f.id.path())) continue;
                          keep[i] = is_seeded_or_scored(f, seeds, scores) ? 1 : 0;
                        }
                      });
  });
  if (!governor_checkpoint(0, 1, 0)) return {};
  std::vector<const Fragment*> kept;
  for (std::size_t i = 0; i < fragments.size(); ++i)
    if (keep[i]) kept.push_back(&fragments[i]);

  StringMap<std::vector<std::pair<std::uint32_t, std::uint32_t>>> spans;
  for (const Fragment* f : kept) {
    if (!going()) return {};
    if (seeds.contains(f->id)) spans[f->id.path()].emplace_back(f->id.start_line(), f->id.end_line());
  }
  if (!spans.empty()) {
    std::erase_if(kept, [&](const Fragment* f) {
      // Seeds are never dropped for lying inside another seed, and signatures stay although a seed
      // may cover their lines.
      if (seeds.contains(f->id) || is_signature_kind(f->kind)) return false;
      auto it = spans.find(f->id.path());
      if (it == spans.end()) return false;
      const auto s = f->id.start_line();
      const auto e = f->id.end_line();
      for (const auto& [a, b] : it->second) {
        // Drops a fragment whose lines a larger seed already covers. With a seed on 10 to 40, a
        // fragment on 15 to 20 goes, while one on exactly 10 to 40 or on 35 to 45 stays.
        if (a <= s && e <= b && (a < s || e < b)) return true;
      }
      return false;
    });
  }
  return copy_fragments(cap_fragment_pointers_per_file(std::move(kept), seeds, scores));
}

// Higher scores come first and ids break ties, so the order does not depend on where the fragments
// stood before. A fragment without a score ranks as zero.
bool score_order(const Fragment& x, const Fragment& y, const ScoreMap& scores) {
  auto c = std::strong_order(score_or_zero(scores, x.id), score_or_zero(scores, y.id));
  if (c != 0) return c > 0;
  return x.id < y.id;
}

// The score ranking decides only which fragments stay; the result comes back in id order, not in
// score order. Files that hold an id from keep_whole are exempt from the cap.
std::vector<const Fragment*> cap_fragment_pointers_per_file(std::vector<const Fragment*> fragments,
                                                           const FragmentIdSet& keep_whole, const ScoreMap& scores) {
  const std::size_t cap = filtering_params().per_file_fragment_cap;
  StringSet kept_files;
  for (const auto& id : keep_whole) kept_files.insert(id.path());
  // Each fragment's file as a number, in first-seen order; a file's
  // fragments mostly come together and share their path string, so a path
  // is hashed once per run of them.
  std::unordered_map<std::string_view, std::uint32_t> file_numbers;
  std::vector<std::uint32_t> file_of(fragments.size());
  std::vector<std::uint32_t> file_size;
  std::vector<std::uint8_t> file_whole;
  const std::string* last = nullptr;
  std::uint32_t last_file = 0;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const std::string& path = fragments[i]->id.path();
    if (&path != last) {
      // The new number is the current length of file_size, so it is also the index of the entries
      // pushed just below. The three per-file lists must grow together.
      auto [it, inserted] = file_numbers.try_emplace(path, static_cast<std::uint32_t>(file_size.size()));
      if (inserted) {
        file_size.push_back(0);
        file_whole.push_back(kept_files.contains(path) ? 1 : 0);
      }
      last = &path;
      last_file = it->second;
    }
    file_of[i] = last_file;
    ++file_size[last_file];
  }
  // A file over the cap keeps its best fragments: score descending, then id,
  // the earlier of equals first.
  std::vector<std::uint8_t> dropped(fragments.size(), 0);
  std::vector<std::vector<std::uint32_t>> over(file_size.size());
  bool any_over = false;
  for (std::size_t k = 0; k < file_size.size(); ++k) {
    // A file with exactly as many fragments as the cap is left whole.
    if (!file_whole[k] && file_size[k] > cap) any_over = true;
  }
  if (any_over) {
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const std::uint32_t k = file_of[i];
      if (!file_whole[k] && file_size[k] > cap) over[k].push_back(static_cast<std::uint32_t>(i));
    }
    // Scores are fetched once per fragment, so the sort compares plain numbers instead of hashing
    // ids at each comparison.
    std::vector<double> score(fragments.size(), 0.0);
    for (auto& group : over) {
      if (group.empty()) continue;
      for (std::uint32_t i : group) score[i] = score_or_zero(scores, fragments[i]->id);
      std::stable_sort(group.begin(), group.end(), [&](std::uint32_t a, std::uint32_t b) {
        auto c = std::strong_order(score[a], score[b]);
        if (c != 0) return c > 0;
        return fragments[a]->id < fragments[b]->id;
      });
      // Positions from the cap onward are dropped: with a cap of 3 and scores 9, 7, 7, 2, 1, the
      // last two go.
      for (std::size_t r = cap; r < group.size(); ++r) dropped[group[r]] = 1;
    }
  }
  std::vector<const Fragment*> out;
  out.reserve(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i)
    if (!dropped[i]) out.push_back(fragments[i]);
  // Equal ids share a file, so their order here is their given order, as a
  // stable sort keeps it.
  std::stable_sort(out.begin(), out.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });
  return out;
}

std::vector<Fragment> cap_fragments_per_file(std::vector<Fragment> fragments, const FragmentIdSet& keep_whole,
                                             const ScoreMap& scores) {
  std::vector<const Fragment*> picked;
  picked.reserve(fragments.size());
  // The pointers refer into the vector owned by this function, which must not grow or shrink until
  // the last one has been used.
  for (const auto& f : fragments) picked.push_back(&f);
  picked = cap_fragment_pointers_per_file(std::move(picked), keep_whole, scores);
  std::vector<Fragment> out;
  out.reserve(picked.size());
  // The distance from the start of the vector gives back the index, so the fragment can be moved
  // out through the vector itself. Each pointer occurs once, so nothing is moved twice.
  for (const Fragment* f : picked) out.push_back(std::move(fragments[static_cast<std::size_t>(f - fragments.data())]));
  return out;
}

std::vector<Fragment> retain_seeded_or_scored(std::vector<Fragment> fragments, const FragmentIdSet& seeds,
                                              const ScoreMap& scores) {
  // The survivors keep their relative order.
  std::erase_if(fragments, [&](const Fragment& f) { return !is_seeded_or_scored(f, seeds, scores); });
  return fragments;
}

// The result follows the order of the fragments, not of the set, and ids without a fragment are
// passed over silently.
std::vector<Fragment> fragments_in_set(const std::vector<Fragment>& fragments, const FragmentIdSet& ids) {
  std::vector<Fragment> out;
  if (ids.empty()) return out;
  for (const auto& f : fragments) {
    if (ids.contains(f.id)) out.push_back(f);
  }
  return out;
}


}  // namespace vornask
