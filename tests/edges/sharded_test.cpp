#include "edges/sharded.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <random>
#include <tuple>

#include "edges/builders.hpp"
#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/governor_fixtures.hpp"
#include "support/language_edges.hpp"

namespace vornask {
namespace {

using testing::make_fragment;

using Listed = std::vector<std::tuple<FragmentId, FragmentId, double>>;

Listed listed(const EdgeMap& m) {
  Listed out;
  for (const auto& e : m) out.emplace_back(m.id(e.source), m.id(e.target), e.weight);
  return out;
}

// What `loop(map, went_on)` leaves when it runs on `threads` threads under a
// governor with the edge limit, over a map of `fs`: the pairs, the charge,
// whether it went on and whether the limit was recorded.
template <class Loop>
auto governed_loop(const std::vector<Fragment>& fs, std::uint64_t limit, int threads, const Loop& loop) {
  auto gov = testing::governor_with_edge_limit(limit);
  tbb::task_arena arena(threads);
  EdgeMap m(fs);
  std::uint64_t charged = 0;
  bool went_on = true;
  arena.execute([&] {
    GovernorScope scope(gov);
    loop(m, went_on);
    charged = builder_edge_charge();
  });
  return std::make_tuple(listed(m), charged, went_on, gov->has_reason(LimitReason::EdgeContributionLimit));
}

// A builder's whole loop over the fragments, polled every `chunk` items.
template <class Shard>
EdgeMap one_sharded_loop(std::span<const Fragment> fragments, std::size_t chunk, const Shard& shard) {
  EdgeMap edges(fragments);
  EdgeChargeCheckpoint checkpoint(chunk);
  sharded_edge_steps(edges, checkpoint, 0, fragments.size(), shard);
  return edges;
}

TEST(ShardedEdgeSteps, SameMapOnOneThreadAndOnManyWhateverTheChunk) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 300; ++i) fs.push_back(make_fragment("f" + std::to_string(i % 120) + ".py", 1 + i / 120, 1));
  // Pairs repeat across chunks with changing weights, so both the order and
  // the largest-weight rule are exercised at chunk borders.
  auto body = [&](std::size_t begin, std::size_t end, EdgeMap& edges) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j : {(i * 7) % fs.size(), (i * 13 + 5) % fs.size(), i / 3})
        add_weighted_edge(edges, fs[i % 97], fs[j], 0.1 + static_cast<double>((i * j) % 17) / 20.0, 0.5);
    return true;
  };
  EdgeMap serial(fs);
  body(0, fs.size(), serial);
  for (std::size_t chunk : {1u, 7u, 64u, 1000u}) {
    for (int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      EdgeMap sharded;
      arena.execute([&] { sharded = one_sharded_loop(fs, chunk, body); });
      EXPECT_EQ(listed(sharded), listed(serial)) << "chunk " << chunk << ", threads " << threads;
    }
  }
}

TEST(ShardedEdgeSteps, PollsAndChargesAsOneLoopWould) {
  // One pair an item, polled every ten items against a limit of 25: one loop
  // charges 10 at item 10, 20 at item 20 and stops at item 30 with 30 pairs.
  std::vector<Fragment> fs;
  for (int i = 0; i < 80; ++i) fs.push_back(make_fragment("f" + std::to_string(i), 1, 1));
  for (int threads : {1, 4}) {
    auto gov = testing::governor_with_edge_limit(25);
    tbb::task_arena arena(threads);
    EdgeMap m;
    std::uint64_t charged = 0;
    arena.execute([&] {
      GovernorScope scope(gov);
      m = one_sharded_loop(fs, 10, [&](std::size_t begin, std::size_t end, EdgeMap& edges) {
        for (std::size_t i = begin; i < end; ++i) edges.offer(fs[i], fs[(i + 1) % fs.size()], 0.5);
        return true;
      });
      charged = builder_edge_charge();
    });
    EXPECT_EQ(m.size(), 30u) << threads;
    EXPECT_TRUE(m.contains(fs[29].id, fs[30].id));
    EXPECT_FALSE(m.contains(fs[30].id, fs[31].id));
    EXPECT_EQ(charged, 30u);
    EXPECT_TRUE(gov->has_reason(LimitReason::EdgeContributionLimit));
  }
}

TEST(ShardedEdgeSteps, ALoopGoingOnFromAnyStepPollsAndChargesAsOneLoopWould) {
  // Forty pairs charged by an earlier loop, then one pair an item, polled
  // every ten steps against a limit of 75: wherever the second loop starts,
  // its chunks must stop where the one loop stops, with what it charged.
  std::vector<Fragment> fs;
  for (int i = 0; i < 120; ++i) fs.push_back(make_fragment("f" + std::to_string(i), 1, 1));
  auto pair_of = [&](std::size_t first_step, std::size_t item) {
    return std::make_pair(&fs[first_step + item], &fs[(first_step + item + 1) % fs.size()]);
  };
  for (std::size_t first_step : {40u, 43u, 49u, 50u}) {
    auto run = [&](int threads, bool sharded) {
      return governed_loop(fs, 75, threads, [&](EdgeMap& m, bool& went_on) {
        EdgeChargeCheckpoint checkpoint(10);
        for (std::size_t s = 0; s < first_step; ++s) {
          EXPECT_TRUE(checkpoint.go_on(s, m));
          m.offer(fs[s], fs[s + 1], 0.25);
        }
        if (sharded) {
          went_on = sharded_edge_steps(m, checkpoint, first_step, 60, [&](std::size_t begin, std::size_t end, EdgeMap& out) {
            for (std::size_t i = begin; i < end; ++i) {
              auto [a, b] = pair_of(first_step, i);
              out.offer(*a, *b, 0.5);
            }
            return true;
          });
        } else {
          for (std::size_t i = 0; i < 60 && went_on; ++i) {
            went_on = checkpoint.go_on(first_step + i, m);
            if (!went_on) break;
            auto [a, b] = pair_of(first_step, i);
            m.offer(*a, *b, 0.5);
          }
        }
      });
    };
    const auto one_loop = run(1, false);
    EXPECT_FALSE(std::get<2>(one_loop)) << first_step;
    for (int threads : {1, 4}) EXPECT_EQ(run(threads, true), one_loop) << "from " << first_step << ", " << threads;
  }
}

// Gathering two-way links per source gives the pairs, weights, charges and
// stop of one loop that offers each link and its reverse into the map, pairs
// held before the loop included: fragments listed twice, links to a
// position's own fragment and links of no weight among them.
TEST(TwoWayLinks, WhatOneLoopOfferingBothWaysGivesOnAnyNumberOfThreads) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 90; ++i) fs.push_back(make_fragment("f" + std::to_string(i % 75) + ".rs", 1, 1));
  const double weights[] = {0.3, 0.6, 0.0, 0.9};
  const double reverse = 0.5;
  auto links_of = [&](std::size_t i) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::size_t t : {(i * 7) % fs.size(), (i * 13 + 5) % fs.size(), i / 3, i, (i + 75) % fs.size()})
      out.emplace_back(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>((i + t) % 4));
    return out;
  };
  auto sorted = [](Listed l) {
    std::sort(l.begin(), l.end());
    return l;
  };
  for (std::uint64_t limit : {std::uint64_t{1} << 40, std::uint64_t{120}, std::uint64_t{5}}) {
    auto run = [&](int threads, bool gathered) {
      auto [pairs, charged, went_on, limited] = governed_loop(fs, limit, threads, [&](EdgeMap& m, bool& went_on) {
        std::vector<std::uint32_t> number(fs.size());
        for (std::size_t i = 0; i < fs.size(); ++i) number[i] = m.number(fs[i]);
        // Held: one pair the loop raises, one it lowers, one it never makes.
        m.offer(fs[1], fs[7], 0.1);
        m.offer(fs[7], fs[1], 2.0);
        m.offer(fs[60], fs[61], 0.2);
        EdgeChargeCheckpoint checkpoint(16);
        if (gathered) {
          went_on = gather_two_way_links(m, checkpoint, number, weights, reverse,
                                         [&](std::size_t begin, std::size_t end, TwoWayLinks& links) {
                                           for (std::size_t i = end; i-- > begin;) {
                                             links.from(i);
                                             for (auto [t, code] : links_of(i)) links.add(t, code);
                                           }
                                         });
        } else {
          for (std::size_t i = 0; i < fs.size() && went_on; ++i) {
            went_on = checkpoint.go_on(i, m);
            if (!went_on) break;
            for (auto [t, code] : links_of(i))
              if (number[t] != number[i]) add_weighted_edge_numbers(m, number[i], number[t], weights[code], reverse);
          }
        }
      });
      return std::make_tuple(sorted(std::move(pairs)), charged, went_on, limited);
    };
    const auto one_loop = run(1, false);
    EXPECT_GT(std::get<0>(one_loop).size(), 3u);
    for (int threads : {1, 4}) EXPECT_EQ(run(threads, true), one_loop) << "limit " << limit << ", " << threads;
  }
}

// Enough links that they are turned round in blocks of positions on the
// pool: the pairs come in the order one block gives, and are those of one loop.
TEST(TwoWayLinks, ManyLinksGiveTheOrderOfOneBlockOnAnyNumberOfThreads) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 6000; ++i) fs.push_back(make_fragment("g" + std::to_string(i % 5000) + ".rs", 1, 1));
  const double weights[] = {0.3, 0.6, 0.9};
  auto links_of = [&](std::size_t i) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    // Popular targets among the links, as a hub's are.
    for (std::size_t k = 0; k < 50; ++k)
      out.emplace_back(static_cast<std::uint32_t>(k < 5 ? k * 11 : (i * 31 + k * 977) % fs.size()),
                       static_cast<std::uint32_t>((i + k) % 3));
    return out;
  };
  auto run = [&](int threads, bool gathered) {
    return governed_loop(fs, std::uint64_t{1} << 40, threads, [&](EdgeMap& m, bool& went_on) {
      std::vector<std::uint32_t> number(fs.size());
      for (std::size_t i = 0; i < fs.size(); ++i) number[i] = m.number(fs[i]);
      EdgeChargeCheckpoint checkpoint(512);
      if (gathered) {
        went_on = gather_two_way_links(m, checkpoint, number, weights, 0.5,
                                       [&](std::size_t begin, std::size_t end, TwoWayLinks& links) {
                                         for (std::size_t i = begin; i < end; ++i) {
                                           links.from(i);
                                           for (auto [t, code] : links_of(i)) links.add(t, code);
                                         }
                                       });
      } else {
        for (std::size_t i = 0; i < fs.size(); ++i)
          for (auto [t, code] : links_of(i))
            if (number[t] != number[i]) add_weighted_edge_numbers(m, number[i], number[t], weights[code], 0.5);
      }
    });
  };
  const auto one_block = run(1, true);
  EXPECT_EQ(run(8, true), one_block);
  Listed pairs = std::get<0>(one_block), loop = std::get<0>(run(1, false));
  std::sort(pairs.begin(), pairs.end());
  std::sort(loop.begin(), loop.end());
  EXPECT_EQ(pairs, loop);
}

// Merging a list of maps at once gives what merging them one after the
// other gives: the order of first insertion, the largest weight of a pair met
// in the map already, in an earlier map or in a later one, the sizes a step
// is told and where a step ends it; a map with ids of its own takes the
// one-by-one path and must agree too.
TEST(EdgeMapMergeInOrder, AgreesWithOneMergeAfterAnother) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 40; ++i) fs.push_back(make_fragment("m" + std::to_string(i) + ".py", 1, 1));
  const Fragment stranger = make_fragment("elsewhere.py", 1, 1);
  FragmentNumbering numbering(fs);
  FragmentNumberingScope scope(&numbering);
  auto make_maps = [&](bool with_stranger) {
    std::vector<EdgeMap> maps(5);
    for (std::size_t k = 0; k < maps.size(); ++k)
      for (std::size_t i = 0; i < 30; ++i)
        maps[k].offer(fs[(i * (k + 2)) % 40], fs[(i + k) % 40], 0.05 * static_cast<double>(1 + (i * 7 + k * 3) % 19));
    if (with_stranger) maps[3].offer(stranger.id, fs[1].id, 0.7);
    return maps;
  };
  auto start = [&] {
    EdgeMap m(fs);
    for (std::size_t i = 0; i < 25; ++i) m.offer(fs[i * 2 % 40], fs[i % 40], 0.5);
    return m;
  };
  using Step = EdgeMap::MergeStep;
  for (bool with_stranger : {false, true}) {
    for (std::size_t end = 0; end <= 5; ++end) {
      for (Step last : {Step::kStop, Step::kTakeLast}) {
        // One after the other, ending at map `end` as `last` says.
        EdgeMap want = start();
        std::vector<std::size_t> want_sizes;
        {
          std::vector<EdgeMap> maps = make_maps(with_stranger);
          for (std::size_t k = 0; k < maps.size(); ++k) {
            want_sizes.push_back(want.size());
            if (k == end && last == Step::kStop) break;
            want.merge(maps[k]);
            if (k == end) break;
          }
        }
        EdgeMap got = start();
        std::vector<std::size_t> sizes;
        std::vector<EdgeMap> maps = make_maps(with_stranger);
        got.merge_in_order(maps, [&](std::size_t k, std::size_t size) {
          sizes.push_back(size);
          return k == end ? last : Step::kTake;
        });
        const std::string where = "end " + std::to_string(end) + (last == Step::kStop ? " stop" : " take-last") +
                                  (with_stranger ? ", stranger" : "");
        EXPECT_EQ(listed(got), listed(want)) << where;
        EXPECT_EQ(sizes, want_sizes) << where;
        for (const EdgeMap& m : maps) EXPECT_TRUE(m.empty()) << where;
        // The merged map still finds and raises its pairs.
        for (const auto& [s, t, w] : listed(want)) EXPECT_EQ(got.weight(s, t), w) << where;
        got.offer(fs[0], fs[39], 9.0);
        EXPECT_EQ(got.weight(fs[0].id, fs[39].id), 9.0) << where;
      }
    }
  }
}

TEST(FragmentFiles, FilesInOrderOfFirstFragmentWithTheRepresentativeRule) {
  std::vector<Fragment> fs = {make_fragment("b.c", 40, 50, "", FragmentKind::Function, 120),
                              make_fragment("a.c", 1, 9, "", FragmentKind::Function, 5),
                              make_fragment("b.c", 10, 30, "", FragmentKind::Function, 120),
                              make_fragment("b.c", 10, 20, "", FragmentKind::Function, 120),
                              make_fragment("a.c", 1, 9, "", FragmentKind::Function, 5),
                              make_fragment("b.c", 90, 99, "", FragmentKind::Function, 119)};
  std::vector<const Fragment*> refs;
  for (const Fragment& f : fs) refs.push_back(&f);
  FragmentFiles files = number_fragment_files(refs);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(*files.paths[0], "b.c");
  EXPECT_EQ(*files.paths[1], "a.c");
  EXPECT_EQ(files.file_of, (std::vector<std::uint32_t>{0, 1, 0, 0, 1, 0}));
  // Most tokens, then the earlier start, then the earlier end; a full tie
  // keeps the first.
  EXPECT_EQ(files.representative, (std::vector<std::uint32_t>{3, 1}));
}

// Files of one language that name each other's packages, modules, types and
// functions at random, enough of them for many chunks of every builder.
std::vector<Fragment> linked_tree(std::string_view language) {
  std::mt19937 rng(3);
  const int files = 420;
  std::uniform_int_distribution<int> pick(0, files - 1);
  std::vector<Fragment> out;
  for (int i = 0; i < files; ++i) {
    const std::string n = std::to_string(i), a = std::to_string(pick(rng)), b = std::to_string(pick(rng)),
                      c = std::to_string(pick(rng)), pkg = std::to_string(i % 37), other = std::to_string(pick(rng) % 37);
    if (language == "go") {
      const std::string path = "p" + pkg + "/f" + n + ".go";
      out.push_back(make_fragment(path, 1, 4, "package p" + pkg + "\nimport \"x/p" + other + "\"\ntype T" + n +
                                                 " struct{}\n"));
      out.push_back(make_fragment(path, 5, 9, "func F" + n + "() {\n  p" + other + ".F" + a + "()\n  var t T" + b +
                                                 "\n  F" + c + "()\n}\n"));
    } else if (language == "rust") {
      const std::string path = i % 9 == 0 ? "src/m" + n + "/mod.rs" : "src/m" + n + ".rs";
      out.push_back(make_fragment(path, 1, 4, "mod m" + a + ";\nuse crate::m" + b + "::S" + b + ";\npub struct S" + n +
                                                 ";\nimpl Show for S" + c + " {}\n"));
      out.push_back(make_fragment(path, 5, 9, "fn f" + n + "() {\n  f" + a + "();\n  let s: S" + c + ";\n  m" + b +
                                                 "::f" + b + "();\n  self::f" + n + "();\n}\n"));
    } else if (language == "cfamily") {
      const std::string stem = "src/u" + std::to_string(i / 2);
      const std::string path = stem + (i % 2 == 0 ? ".h" : ".c");
      out.push_back(make_fragment(path, 1, 3, "#include \"u" + std::to_string(std::stoi(a) / 2) + ".h\"\nstruct Shape" +
                                                 n + " : public Shape" + b + " {};\n"));
      out.push_back(make_fragment(path, 4, 8, "int compute" + n + "(int x) {\n  Shape" + c + " s;\n  return compute" + a +
                                                 "(x);\n}\n"));
    } else if (language == "javascript") {
      const std::string path = "src/m" + n + (i % 2 ? ".ts" : ".js");
      out.push_back(make_fragment(path, 1, 2, "import { f" + a + " } from './m" + a + "';\nexport class C" + n + " {}\n"));
      out.push_back(make_fragment(path, 3, 6, "export function f" + n + "() {\n  return f" + b + "() + new C" + c +
                                                 "();\n}\n"));
    } else if (language == "jvm") {
      // Java and Kotlin in turn: imports, supertypes, packages and member uses.
      const bool java = i % 2 == 0;
      const std::string path = "src/main/app/pkg" + pkg + "/Type" + n + (java ? ".java" : ".kt");
      out.push_back(testing::make_symbol_fragment(
          path, 1, 6,
          "package app.pkg" + pkg + (java ? ";" : "") + "\nimport app.pkg" + other + ".Type" + a + (java ? ";" : "") +
              "\nimport app.pkg" + other + ".*" + (java ? ";" : "") + "\n@Marker" + b + "\npublic class Type" + n +
              " extends Type" + a + " {\n  Type" + c + " field;\n",
          FragmentKind::Class, "Type" + n));
      out.push_back(testing::make_symbol_fragment(path, 7, 10,
                                                  "  int compute" + n + "() {\n    return field.compute" + c +
                                                      "() + other.compute" + b + "();\n  }\n",
                                                  FragmentKind::Function, "compute" + n));
    } else if (language == "python") {
      // Modules that import each other, call each other's functions and
      // name each other's classes.
      const std::string path = "app/m" + n + ".py";
      out.push_back(make_fragment(path, 1, 4, "from app.m" + a + " import f" + a + "\nimport app.m" + b +
                                                 "\nclass C" + n + ":\n    pass\n"));
      out.push_back(make_fragment(path, 5, 7, "def f" + n + "():\n    return f" + a + "() + app.m" + b + ".f" + b +
                                                 "() + f" + c + "() + C" + c + "()\n"));
    } else {
      const std::string path = "src/w" + n + ".py";
      out.push_back(make_fragment(path, 1, 3, "def word" + n + "():\n    return shared" + std::to_string(i / 3) +
                                                 " + other" + std::to_string(std::stoi(a) / 4) + "\n"));
    }
  }
  return out;
}

TEST(ShardedForEach, ARunThatStoppedSkipsTheTasksNotBegun) {
  std::atomic<std::size_t> ran{0};
  auto count = [&](std::size_t) { ran.fetch_add(1, std::memory_order_relaxed); };
  EXPECT_TRUE(sharded_for_each(1000, 16, count));
  EXPECT_EQ(ran.load(), 1000u);
  ran = 0;
  {
    GovernorScope scope(new_resource_governor(ResourceLimits::unlimited(), UNLIMITED));
    EXPECT_TRUE(sharded_for_each(1000, 16, count));
    EXPECT_EQ(ran.load(), 1000u);
  }
  ran = 0;
  auto late = testing::expired_governor();
  GovernorScope scope(late);
  EXPECT_FALSE(sharded_for_each(1000, 16, count));
  EXPECT_EQ(ran.load(), 0u);
  EXPECT_TRUE(late->has_reason(LimitReason::Deadline));
}

TEST(HeavyBuilders, TheSameEdgesInTheSameOrderOnOneThreadAndOnMany) {
  const std::pair<const char*, std::shared_ptr<EdgeBuilder>> builders[] = {
      {"go", std::make_shared<GoEdgeBuilder>()},
      {"rust", std::make_shared<RustEdgeBuilder>()},
      {"cfamily", std::make_shared<CFamilyEdgeBuilder>()},
      {"javascript", std::make_shared<JavaScriptEdgeBuilder>()},
      {"tags", std::make_shared<TagsEdgeBuilder>()},
      {"jvm", std::make_shared<JVMEdgeBuilder>()},
      {"python", std::make_shared<PythonEdgeBuilder>()},
  };
  for (const auto& [language, builder] : builders) {
    const std::vector<Fragment> fs = linked_tree(language);
    auto built = [&](int threads) {
      tbb::task_arena arena(threads);
      Listed out;
      arena.execute([&] { out = listed(builder->build(fs, testing::kTestRoot)); });
      return out;
    };
    const Listed one = built(1);
    EXPECT_GT(one.size(), 500u) << language;
    EXPECT_EQ(built(4), one) << language;
    // Past the deadline every builder stops at its first scan, whole.
    GovernorScope scope(testing::expired_governor());
    EXPECT_TRUE(listed(builder->build(fs, testing::kTestRoot)).empty()) << language;
  }
}

// Group links expand into the pairs offering each one gives, by source, and
// are counted without expanding: a number listed twice in its group, groups
// linked both ways at two weights, pairs held inside and outside the links.
// Links sharing a number between groups, linking a group to itself or
// weighing nothing are not well formed.
TEST(BuilderPairs, ExpandOffersEveryLinkedPairAndSizeCountsThem) {
  std::vector<Fragment> fs;
  for (int i = 0; i < 9; ++i) fs.push_back(make_fragment("g" + std::to_string(i / 3) + ".ts", i % 3 + 1, i % 3 + 1));
  fs.push_back(fs[4]);  // listed twice: one number at two positions
  auto make = [&] {
    BuilderPairs p{EdgeMap(fs), {}};
    auto k = [&](std::size_t i) { return p.map.number(fs[i]); };
    p.linked.groups = {{k(0), k(1), k(2)}, {k(3), k(4), k(9), k(5)}, {k(6), k(7)}};
    p.linked.links = {{0, 1, 0.55}, {1, 0, 0.275}, {2, 0, 0.4}, {0, 2, 0.1}, {1, 0, 0.2}};
    p.map.offer(fs[0], fs[3], 0.7);  // outweighs its link
    p.map.offer(fs[3], fs[0], 0.1);  // outweighed by its link
    p.map.offer(fs[8], fs[0], 0.3);  // from outside every group
    p.map.offer(fs[0], fs[1], 0.2);  // within one group
    return p;
  };
  BuilderPairs pairs = make();
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> want;
  for (const EdgeMap::Entry& e : pairs.map) want[{e.source, e.target}] = e.weight;
  for (const GroupLinks::Link& l : pairs.linked.links)
    for (std::uint32_t s : pairs.linked.groups[l.from])
      for (std::uint32_t t : pairs.linked.groups[l.to]) {
        double& w = want[{s, t}];
        w = std::max(w, l.weight);
      }
  ASSERT_TRUE(pairs.linked.well_formed());
  EXPECT_EQ(pairs.size(), want.size());
  pairs.expand();
  EXPECT_TRUE(pairs.linked.empty());
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> got;
  std::uint32_t last_source = 0;
  for (const EdgeMap::Entry& e : pairs.map) {
    EXPECT_TRUE(got.emplace(std::pair{e.source, e.target}, e.weight).second);
    EXPECT_GE(e.source, last_source);
    last_source = e.source;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pairs.map.size(), want.size());
  EXPECT_EQ(pairs.map.weight(fs[0].id, fs[3].id), 0.7);

  const std::pair<const char*, std::function<void(GroupLinks&)>> broken[] = {
      {"a number in two groups", [](GroupLinks& l) { l.groups[2].push_back(l.groups[0][0]); }},
      {"a group linked to itself", [](GroupLinks& l) { l.links.push_back({2, 2, 0.5}); }},
      {"a link of no weight", [](GroupLinks& l) { l.links.push_back({2, 1, 0.0}); }},
      {"a link to no group", [](GroupLinks& l) { l.links.push_back({2, 3, 0.5}); }},
  };
  for (const auto& [what, breaking] : broken) {
    BuilderPairs p = make();
    breaking(p.linked);
    EXPECT_FALSE(p.linked.well_formed()) << what;
  }
}

}  // namespace
}  // namespace vornask
