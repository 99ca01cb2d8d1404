/*
 * Checks the links from configuration keys to the code that mentions them. Keys and their variants
 * are read per syntax, filtered by how many files hold them, and then searched for in code as
 * whole words without regard to case. The middle tests set those filters at their exact limits.
 * Later ones run the builder under a resource governor, where hitting a limit, being cancelled or
 * failing to set up the search has to leave a recorded reason. Discovery closes the file by
 * applying the same search to files on disk or in a cache.
 */
#include "edges/config_edges/generic.hpp"

#include <gtest/gtest.h>

#include <set>

#include "run/resource.hpp"
#include "support/edge_fixtures.hpp"
#include "support/temp_repo.hpp"

namespace vornask {
namespace {

using testing::fid;
using testing::make_fragment;

// The way back weighs half: 0.35 / 2 = 0.175. Tests compare with EXPECT_EQ, so both must equal the
// builder's doubles exactly.
constexpr double kForward = 0.35;
constexpr double kBack = 0.175;

// Splits the key table by its flag: true marks a key as written, false a variant made from it. The
// sorted set makes comparisons independent of the table's own order.
std::set<std::string> keys_of(const generic::ConfigKeyTable& t, bool full) {
  std::set<std::string> out;
  for (const auto& [k, f] : t)
    if (f == full) out.insert(k);
  return out;
}

TEST(ConfigKeys, EachSyntaxGivesItsKeysAndVariants) {
  struct Case {
    const char* ext;
    const char* text;
    std::set<std::string> full;
    std::set<std::string> partial;
  };
  // Variants are the parts of a key plus the parts joined: MAX_RETRY_COUNT gives retry, count and
  // maxretrycount, while the three-letter max is dropped, as are key and url. Keys are lowered in
  // case. Only top-level .env lines count, without export; YAML list items, JSON array strings,
  // TOML sections and dotted keys, and XML tags with a namespace prefix give nothing. Dotted names
  // in XML and properties files stay whole, without parts.
  const Case cases[] = {
      {".env", "DATABASE_URL=x\n  INDENTED=1\nexport SHELL_VAR=2\n", {"database_url"}, {"database", "databaseurl"}},
      {".yaml", "MAX_RETRY_COUNT: 3\n  nested-key: 1\n- listed: 2\nid: 7\n",
       {"max_retry_count", "nested-key", "id"}, {"retry", "count", "maxretrycount", "nested", "nestedkey"}},
      {".json", R"({"outer": {"innerKey": 1}, "list": ["notakey"]})", {"outer", "innerkey", "list"}, {}},
      {".toml", "[section]\nport = 80\ndotted.key = 1\n", {"port"}, {}},
      {".xml", "<?xml version='1.0'?><root><db.host>x</db.host><ns:tag/><empty/></root>", {"root", "db.host", "empty"},
       {}},
      {".properties", "spring.datasource.url=jdbc\nserver.port: 80\n", {"spring.datasource.url", "server.port"}, {}},
      {".md", "title: x\n", {}, {}},
  };
  for (const Case& c : cases) {
    auto t = generic::config_keys(c.ext, c.text);
    EXPECT_EQ(keys_of(t, true), c.full) << c.ext;
    EXPECT_EQ(keys_of(t, false), c.partial) << c.ext;
  }
  // A one-letter key is no key; a term once seen as a whole key stays one.
  auto t = generic::config_keys(".yaml", "a: 1\nretry_count: 2\nretry: 3\n");
  EXPECT_FALSE(t.contains("a"));
  // retry first arrives as a part of retry_count, with flag false, and the later line with retry
  // as its own key raises it to true. count has no such line and stays false.
  EXPECT_TRUE(t.at("retry"));
  EXPECT_FALSE(t.at("count"));
}

TEST(ConfigPaths, ExtensionDecides) {
  // Extensions match in either case. A bare .env is not a configuration path here, though
  // deploy/production.env is; a file with neither kind of extension takes no part on either side.
  const std::tuple<const char*, bool, bool> cases[] = {
      {".env", false, false},         {"deploy/production.env", true, false}, {"SETTINGS.YAML", true, false},
      {"app/settings.properties", true, false}, {"src/main.RS", false, true}, {"web/app.tsx", false, true},
      {"Makefile", false, false},     {"README.md", false, false},
  };
  for (auto [path, config, code] : cases) {
    EXPECT_EQ(generic::is_config_path(path), config) << path;
    EXPECT_EQ(generic::is_code_path(path), code) << path;
  }
}

TEST(ConfigToCode, LiteralOccurrencesNeedWordBoundaries) {
  struct Case {
    const char* config_path;
    const char* config;
    const char* code;
    bool linked;
  };
  // Code is compared in lower case, so databaseUrl meets the joined variant databaseurl. A letter,
  // underscore or accented letter beside the term blocks the match, as in read_timeout, while
  // curly quotes do not. id and config are read as keys but link nothing. In the last row the key
  // ends in a dot, and the letter after it is no obstacle.
  const Case cases[] = {
      {"prod.env", "DATABASE_URL=postgres://x\n", "const u = process.env.DATABASE_URL;", true},
      {"prod.env", "DATABASE_URL=postgres://x\n", "const u = config.databaseUrl;", true},
      {"prod.env", "DATABASE_URL=postgres://x\n", "const u = env.db_database_url;", false},
      {"app.yaml", "timeout: 5\n", "x = cfg.timeout", true},
      {"app.yaml", "timeout: 5\n", "TIMEOUT = 5", true},
      {"app.yaml", "timeout: 5\n", "timeouts = read_timeout", false},
      {"app.yaml", "timeout: 5\n", "x = timeout\u00e9", false},
      {"app.yaml", "timeout: 5\n", "x = \u00e9timeout", false},
      {"app.yaml", "timeout: 5\n", "s = \u201ctimeout\u201d", true},
      {"app.yaml", "id: 5\nconfig: 1\n", "x = id + config", false},
      {"app.xml", "<gr\u00f6\u00dfe>3</gr\u00f6\u00dfe>\n", "x = GR\u00d6\u00dfE", true},
      {"app.xml", "<gr\u00f6\u00dfe>3</gr\u00f6\u00dfe>\n", "\u00fcbergr\u00f6\u00dfe = 2", false},
      {"app.xml", "<queue.>3</queue.>\n", "take(queue.size)", true},
  };
  for (const Case& c : cases) {
    std::vector<Fragment> fs = {make_fragment(c.config_path, 1, 3, c.config),
                                make_fragment("src/app.js", 1, 5, c.code)};
    EdgeMap m = ConfigToCodeEdgeBuilder().build(fs, "/repo");
    if (c.linked) {
      // One edge each way. Matches through a variant weigh the same as matches on the whole key.
      EXPECT_EQ(m.size(), 2u) << c.code;
      EXPECT_EQ(m.weight(fs[0].id, fs[1].id), kForward) << c.code;
      EXPECT_EQ(m.weight(fs[1].id, fs[0].id), kBack) << c.code;
    } else {
      EXPECT_TRUE(m.empty()) << c.code;
    }
  }
}

TEST(ConfigToCode, OverlappingTermsAreBothFound) {
  // The second key lies inside the first, so one stretch of code holds both terms. A search that
  // stopped at the longer match, or skipped past it, would lose the edge from b.properties.
  std::vector<Fragment> fs = {
      make_fragment("a.properties", 1, 1, "spring.datasource.url=jdbc:x\n"),
      make_fragment("b.properties", 1, 1, "datasource.url=jdbc:y\n"),
      make_fragment("Main.java", 1, 3, "String u = props.get(\"SPRING.DATASOURCE.URL\");"),
  };
  EdgeMap m = ConfigToCodeEdgeBuilder().build(fs, "/repo");
  EXPECT_EQ(m.weight(fs[0].id, fs[2].id), kForward);
  EXPECT_EQ(m.weight(fs[1].id, fs[2].id), kForward);
  EXPECT_FALSE(m.contains(fs[0].id, fs[1].id));  // configuration never links to configuration
  // Two linked pairs, each counted in both directions.
  EXPECT_EQ(m.size(), 4u);
}

// `code_files` code files name `database_url`; 8 is still specific, 9 is not.
TEST(ConfigToCode, TermsInNineCodeFilesLinkNothing) {
  for (std::size_t code_files : {8u, 9u}) {
    std::vector<Fragment> fs = {make_fragment("prod.env", 1, 1, "DATABASE_URL=x\n")};
    for (std::size_t i = 0; i < code_files; ++i)
      fs.push_back(make_fragment("src/m" + std::to_string(i) + ".py", 1, 2, "url = DATABASE_URL"));
    // A second fragment of one file adds no new code file.
    fs.push_back(make_fragment("src/m0.py", 3, 4, "again(DATABASE_URL)"));
    EdgeMap m = ConfigToCodeEdgeBuilder().build(fs, "/repo");
    // With 8 files there are 9 code fragments, because src/m0.py has two, and each is linked both
    // ways: 18 edges. With 9 files the term is dropped altogether.
    EXPECT_EQ(m.size(), code_files == 8 ? 2 * 9u : 0u) << code_files;
  }
}

TEST(ConfigToCode, FrequencyFiltersOverConfigurationFiles) {
  struct Case {
    std::size_t files;        // configuration files in the run
    std::size_t holding;      // of them, how many hold the key
    const char* key_line;     // the key as written
    const char* code;         // what the code names
    bool linked;
  };
  // Code that says retry() can match only the part, and retry_count() only the whole key, since
  // the underscore stops the part from matching inside it. That keeps the two rules apart: 8 of 12
  // files is far above a quarter, yet the whole key still links.
  const Case cases[] = {
      {4, 1, "retry_count: 1\n", "retry()", true},    // a part in 1 of 4 files
      {4, 2, "retry_count: 1\n", "retry()", false},   // in 2 of 4: more than a quarter
      {3, 2, "retry_count: 1\n", "retry()", true},    // fewer than 4 files: no quarter rule
      {12, 8, "retry_count: 1\n", "retry_count()", true},  // full keys: only the 9-file rule
      {12, 9, "retry_count: 1\n", "retry_count()", false},
  };
  for (const Case& c : cases) {
    std::vector<Fragment> fs;
    // The remaining files hold an unrelated key. They raise the number of configuration files
    // without being able to match the code themselves.
    for (std::size_t i = 0; i < c.files; ++i)
      fs.push_back(make_fragment("conf/c" + std::to_string(i) + ".yaml", 1, 1,
                                 i < c.holding ? c.key_line : "unrelated_setting: 1\n"));
    fs.push_back(make_fragment("src/app.py", 1, 3, c.code));
    EdgeMap m = ConfigToCodeEdgeBuilder().build(fs, "/repo");
    EXPECT_EQ(!m.empty(), c.linked) << c.files << "/" << c.holding << " " << c.code;
  }
}

TEST(ConfigToCode, FragmentsOfOneFileCountOnceAndAllLink) {
  // Nine fragments of one file hold the key: one configuration file, so it
  // survives, and every fragment gets its edge.
  std::vector<Fragment> fs;
  // Each fragment has its own line, so the nine stay distinct while sharing one path.
  for (std::uint32_t i = 0; i < 9; ++i) fs.push_back(make_fragment("big.yaml", i + 1, i + 1, "cache_size: 1\n"));
  fs.push_back(make_fragment("src/cache.go", 1, 9, "n := cfg.CacheSize + cache_size"));
  EdgeMap m = ConfigToCodeEdgeBuilder().build(fs, "/repo");
  // Nine pairs, both ways. The code matches twice, through CacheSize and cache_size, but two
  // matches in one pair still make one edge of the usual weight, not a sum.
  EXPECT_EQ(m.size(), 18u);
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(m.weight(fs[i].id, fs[9].id), kForward);
}

TEST(ConfigToCode, NeedsBothSides) {
  // Both files hold the same key, and that alone links nothing.
  std::vector<Fragment> only_config = {make_fragment("a.yaml", 1, 1, "timeout: 1\n"),
                                       make_fragment("b.yaml", 1, 1, "timeout: 2\n")};
  EXPECT_TRUE(ConfigToCodeEdgeBuilder().build(only_config, "/repo").empty());
  std::vector<Fragment> only_code = {make_fragment("a.py", 1, 1, "timeout = 1")};
  EXPECT_TRUE(ConfigToCodeEdgeBuilder().build(only_code, "/repo").empty());
}

// Returns one configuration fragment at index 0 and n code fragments that all name its key. The
// code fragments share one path, so however large n is, they count as a single code file and the
// term is not dropped as too common. The builder should therefore give 2 * n edges when nothing
// stops it.
std::vector<Fragment> many_code_fragments(std::size_t n) {
  std::vector<Fragment> fs = {make_fragment("prod.env", 1, 1, "DATABASE_URL=x\n")};
  for (std::size_t i = 0; i < n; ++i)
    fs.push_back(make_fragment("src/m.py", static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(i + 1),
                               "DATABASE_URL"));
  return fs;
}

TEST(ConfigToCode, ChargesItsEdgesEverySixtyFourFragments) {
  // 70 passes the 64 mark once and leaves six fragments after it, which separates what was charged
  // from what was built.
  auto fs = many_code_fragments(70);
  {
    // The inner block ends this governor's scope before the limited one is installed below.
    GovernorScope scope(new_resource_governor(ResourceLimits::unlimited(), UNLIMITED));
    EdgeMap m = ConfigToCodeEdgeBuilder().build(fs, "/repo");
    EXPECT_EQ(m.size(), 140u);
    // Charged at fragment 64: the pairs of the 64 fragments before it.
    EXPECT_EQ(builder_edge_charge(), 128u);
  }
  ResourceLimits limits = ResourceLimits::unlimited();
  // Lower than the first charge of 128, so the limit is passed at the first check.
  limits.max_edge_contributions = 100;
  auto gov = new_resource_governor(limits, UNLIMITED);
  GovernorScope scope(gov);
  EdgeMap m = ConfigToCodeEdgeBuilder().build(fs, "/repo");
  // The limit is not a hard cap on the result: edges are counted only at the charge, so the 128
  // already made are kept, 28 over the limit, and the last six fragments are not linked.
  EXPECT_EQ(m.size(), 128u);
  EXPECT_TRUE(gov->has_reason(LimitReason::EdgeContributionLimit));
}

TEST(ConfigToCode, StopsAtOnceWhenTheRunIsCancelled) {
  auto fs = many_code_fragments(3);
  auto gov = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  // Set before the build begins. Three fragments are far fewer than 64, so the empty result shows
  // that cancellation does not wait for the first charge.
  gov->cancel_flag()->store(true);
  GovernorScope scope(gov);
  EXPECT_TRUE(ConfigToCodeEdgeBuilder().build(fs, "/repo").empty());
  EXPECT_TRUE(gov->has_reason(LimitReason::Cancelled));
}

TEST(ConfigToCode, AMatcherThatCannotBeBuiltIsRecorded) {
  auto gov = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(gov);
  // The empty term makes the whole set unusable, including the valid term before it. The caller
  // gets no matcher, and the governor holds the reason.
  std::vector<std::string> bad = {"ok_term", ""};
  EXPECT_FALSE(generic::term_matcher_or_record(bad).has_value());
  EXPECT_TRUE(gov->has_reason(LimitReason::EdgeLimit));
  std::vector<std::string> good = {"ok_term"};
  EXPECT_TRUE(generic::term_matcher_or_record(good).has_value());
}

TEST(ConfigToCode, AScanSpaceThatCannotBeAllocatedIsRecorded) {
  std::vector<std::string> terms = {"ok_term"};
  auto matcher = LiteralMatcher::build(terms);
  ASSERT_TRUE(matcher.has_value());
  {
    // Each half has its own governor, because a reason recorded by one would hide what the other
    // did.
    auto gov = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    GovernorScope scope(gov);
    EXPECT_TRUE(generic::term_scratch_or_record(matcher->make_scratch()).has_value());
    EXPECT_FALSE(gov->has_reason(LimitReason::EdgeLimit));
  }
  auto gov = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
  GovernorScope scope(gov);
  // Hands over the error directly, in the form a failed make_scratch would return, so no real
  // allocation has to fail.
  EXPECT_FALSE(generic::term_scratch_or_record(std::unexpected(Error::engine("out of memory"))).has_value());
  EXPECT_TRUE(gov->has_reason(LimitReason::EdgeLimit));
}

// Discovery gets root-joined paths from the pipeline and root-relative ones
// from other callers; both find the same files.
TEST(ConfigToCodeDiscovery, FindsCodeFilesNamingChangedKeys) {
  testing::TempDir dir;
  // Of the files below, only src/pay.py should match on disk: the one in docs is no code file, and
  // payment_gateways continues past the end of the key.
  dir.write("conf/app.yaml", "payment_gateway: x\nid: 1\n");
  dir.write("src/pay.py", "url = settings.PAYMENT_GATEWAY\n");
  dir.write("src/other.py", "nothing here\n");
  dir.write("docs/pay.md", "payment_gateway\n");
  dir.write("src/gateway.py", "g = payment_gateways\n");
  const std::string root = dir.path();
  // src/pay.py is listed twice, yet the results below hold it once.
  const std::vector<std::string> rel = {"conf/app.yaml", "src/pay.py", "src/other.py", "docs/pay.md",
                                        "src/gateway.py", "src/pay.py"};
  auto full = [&](const std::vector<std::string>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(root + "/" + p);
    return out;
  };
  ConfigToCodeEdgeBuilder b;
  // Results come back in the form the candidates had, so full paths give full paths and relative
  // ones stay relative.
  EXPECT_EQ(b.discover_related_files(full({"conf/app.yaml"}), full(rel), root, nullptr), full({"src/pay.py"}));
  EXPECT_EQ(b.discover_related_files({"conf/app.yaml"}, rel, root, nullptr),
            (std::vector<std::string>{"src/pay.py"}));
  // The cache answers before the disk, under either form of the path.
  ContentCache cache;
  // The cached text differs from the text on disk, which lacks the key. src/other.py can therefore
  // appear only if the cache was read, and it is stored under the relative path while the call
  // passes full ones.
  cache.emplace("src/other.py", std::make_shared<const std::string>("x = PAYMENT_GATEWAY"));
  EXPECT_EQ(b.discover_related_files(full({"conf/app.yaml"}), full(rel), root, &cache),
            full({"src/pay.py", "src/other.py"}));
  EXPECT_TRUE(b.discover_related_files({"src/pay.py"}, rel, root, nullptr).empty());
  // A changed configuration file that cannot be read gives no keys, so the result is empty and not
  // an error.
  EXPECT_TRUE(b.discover_related_files({"conf/missing.yaml"}, rel, root, nullptr).empty());
}

}  // namespace
}  // namespace vornask
