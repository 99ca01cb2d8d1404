#include "edges/name_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "edges/kinds.hpp"
#include "edges/mod.hpp"
#include "support/edge_fixtures.hpp"
#include "support/language_edges.hpp"

namespace vornask {
namespace {

using testing::edge_table;
using testing::make_fragment;
using Table = std::map<std::string, double>;

// A toy language: files ending in ".t" declare with "def NAME", use with
// "use NAME" and name files with "file PATH". It borrows the zig row for its
// kinds: zig_import 0.65 for files, zig_fn 0.55 for names, reverse 0.4.
std::atomic<int> toy_scans{0};

const Regex& toy_def_re() {
  static const Regex re(R"((?m)^def (\w+))");
  return re;
}
const Regex& toy_use_re() {
  static const Regex re(R"((?m)^use (\w+))");
  return re;
}
const Regex& toy_file_re() {
  static const Regex re(R"((?m)^file (\S+))");
  return re;
}

void toy_scan(NameScanFile& file) {
  ++toy_scans;
  toy_use_re().for_each(file.text(), [&](const RegexCaptures& c) {
    if (!file.own().contains(c.str(1))) file.link_name(c.str(1), file.weight(edge_kind::ZIG_FN));
    return true;
  });
  toy_file_re().for_each(file.text(), [&](const RegexCaptures& c) {
    file.link_file(c.str(1), file.weight(edge_kind::ZIG_IMPORT));
    return true;
  });
}

constexpr NameScan kToyScan{.owns = [](std::string_view path) { return path.ends_with(".t"); },
                            .declarations = [](std::string_view text) { return group_set(toy_def_re(), text); },
                            .scan = toy_scan};

class ToyBuilder final : public EdgeBuilder {
 public:
  explicit ToyBuilder(const NameScan& scan = kToyScan) : scan_(scan) {}
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override {
    return build_by_name_scan(*this, scan_, fragments, root);
  }
  const BuilderRow& row() const override {
    for (const BuilderRow& r : builder_registry())
      if (r.name == "zig") return r;
    throw std::logic_error("no zig row");
  }

 private:
  const NameScan& scan_;
};

TEST(NameScan, LinksNamesBetweenItsOwnFilesAndPathsToAnyFile) {
  const std::vector<Fragment> fs = {
      make_fragment("a.t", 1, 3, "def Parse\nuse Lex\nfile notes.x\n"),
      // Uses of its own declarations link nowhere, though d.t declares lex too.
      make_fragment("b.t", 1, 3, "def lex\nuse parse\nuse lex\n"),
      // Not a file of the builder: its declarations are not indexed, but a
      // path reference reaches it.
      make_fragment("notes.x", 1, 1, "def lex\n"),
      make_fragment("d.t", 1, 1, "def lex\n"),
  };
  const Table expected = {
      {"a.t:1 -> b.t:1", 0.55},  {"b.t:1 -> a.t:1", 0.55},  // each way, the larger weight kept
      {"a.t:1 -> d.t:1", 0.55},  {"d.t:1 -> a.t:1", 0.22000000000000003},
      {"a.t:1 -> notes.x:1", 0.65}, {"notes.x:1 -> a.t:1", 0.26},
  };
  EXPECT_EQ(edge_table(ToyBuilder().build(fs, "")), expected);
}

TEST(NameScan, NothingWithoutItsOwnFiles) {
  toy_scans = 0;
  const std::vector<Fragment> fs = {make_fragment("a.x", 1, 1, "def A\nuse A\nfile b.x\n"),
                                    make_fragment("b.x", 1, 1, "")};
  EXPECT_TRUE(ToyBuilder().build(fs, "").empty());
  EXPECT_EQ(toy_scans, 0);
}

TEST(NameScan, AKindThatIsNotTheBuildersIsAFault) {
  constexpr NameScan wrong{.owns = kToyScan.owns,
                           .scan = [](NameScanFile& file) { file.link_name("x", file.weight(edge_kind::R_FN)); }};
  const std::vector<Fragment> fs = {make_fragment("a.t", 1, 1, "")};
  EXPECT_THROW(ToyBuilder(wrong).build(fs, ""), std::out_of_range);
}

TEST(NameScan, PollsTheGovernorEvery64Files) {
  // 100 files using the name the first one declares: the poll before file 64
  // charges the 64 files' edges, over the limit, and the build stops there.
  std::vector<Fragment> fs = {make_fragment("f0.t", 1, 1, "def x\n")};
  for (int i = 1; i < 100; ++i) fs.push_back(make_fragment("f" + std::to_string(i) + ".t", 1, 1, "use x\n"));
  auto governor = testing::governor_with_edge_limit(10);
  GovernorScope scope(governor);
  set_builder_edge_charge(0);
  const EdgeMap m = ToyBuilder().build(fs, "");
  EXPECT_TRUE(m.contains(fs[63].id, fs[0].id));
  EXPECT_FALSE(m.contains(fs[64].id, fs[0].id));
  EXPECT_EQ(builder_edge_charge(), 2u * 63);
  EXPECT_TRUE(governor->has_reason(LimitReason::EdgeContributionLimit));
  set_builder_edge_charge(0);

  ResourceLimits limits = ResourceLimits::unlimited();
  limits.max_wall_secs = 0;  // already past its deadline
  auto late = new_resource_governor(limits, UNLIMITED);
  GovernorScope late_scope(late);
  toy_scans = 0;
  EXPECT_TRUE(ToyBuilder().build(fs, "").empty());
  EXPECT_EQ(toy_scans, 0);
}

}  // namespace
}  // namespace vornask
