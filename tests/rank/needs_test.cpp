/*
 * Pins which needs extract_needs draws from changed fragments and a diff. A need is a name with a
 * kind and a weight, and the weight reflects how direct the evidence is: 1.0 for a call, 0.9 for a
 * local import, down to 0.2 for words in a configuration file. Diffs are built by diff_of,
 * fragments by needs_frag, and results are looked up by kind and lower-case name. Plain
 * identifiers of changed lines act as a fallback when nothing better is found, so several tests
 * tell a real need from a fallback by weight alone. The remaining tests cover the diff reader, the
 * import splitter, the cap on the list and the stop lists.
 */
#include "rank/needs.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "run/resource.hpp"
#include "support/scoped_env.hpp"

namespace vornask {
namespace {

// The path goes into the id together with the line range, so two fragments of one file need
// different ranges to count as two.
Fragment needs_frag(std::string_view path, std::uint32_t start, std::uint32_t end,
                    std::optional<std::string> symbol = {}, std::string content = "x") {
  Fragment f;
  f.symbol = std::move(symbol);
  f.id = fragment_id(path, start, end);
  // Has to run before the next line, which moves the content away.
  f.identifiers = collect_regex_matches(content, TOKEN_LENGTH_LIMITS.identifier_min_len);
  f.content = make_shared_str(std::move(content));
  return f;
}

// A one-file diff whose hunk holds the given body lines.
std::string diff_of(std::vector<std::string> body) {
  // A context line belongs to both sides of the hunk, so {"+a", "-b", " c"} gives 2 added and 2
  // removed and the header "@@ -1,2 +1,2 @@".
  std::size_t added = 0, removed = 0;
  for (const auto& l : body) {
    added += l.starts_with("+") || l.starts_with(" ");
    removed += l.starts_with("-") || l.starts_with(" ");
  }
  std::string d = "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n";
  d += "@@ -1," + std::to_string(removed) + " +1," + std::to_string(added) + " @@\n";
  for (const auto& l : body) d += l + "\n";
  return d;
}

// Gives the first match, or null if there is none. The pointer leads into the given list, so that
// list must outlive it and stay unchanged.
const Need* find(const Needs& needs, std::string_view kind, std::string_view name) {
  auto it = std::find_if(needs.begin(), needs.end(), [&](const Need& n) { return n.kind == kind && n.name == name; });
  return it == needs.end() ? nullptr : &*it;
}

// Unlike find, this gathers every entry of the name whatever its kind, which is how a test can
// show that a name was listed only once.
std::vector<std::string> kinds_named(const Needs& needs, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& n : needs) {
    if (n.name == name) out.push_back(n.kind);
  }
  return out;
}

// Inside a hunk only the first character is the marker, so "---- old comment" is a removed line
// reading "--- old comment" and not a file header. The next "diff --git" line returns to header
// reading, and its "---" and "+++" lines yield nothing.
TEST(DiffChangedLines, HeadersOnlyBeforeTheFirstHunk) {
  const std::string diff =
      "diff --git a/x.c b/x.c\n"
      "--- a/x.c\n"
      "+++ b/x.c\n"
      "@@ -1,3 +1,3 @@\n"
      " int i;\n"
      "---- old comment\r\n"
      "+++i;\n"
      "-\n"
      "\\ No newline at end of file\n"
      "diff --git a/y.sql b/y.sql\n"
      "--- a/y.sql\n"
      "+++ b/y.sql\n"
      "@@ -4 +4 @@\n"
      "--- removed note\n"
      "+select 1";
  EXPECT_EQ(diff_changed_lines(diff),
            (std::vector<std::string>{"--- old comment", "++i;", "", "-- removed note", "select 1"}));
  // Works without a "diff --git" line as well; a hunk holding only context has no changed lines.
  EXPECT_TRUE(diff_changed_lines("--- a/x\n+++ b/x\n@@ -1 +1 @@\n context\n").empty());
  EXPECT_TRUE(diff_changed_lines("").empty());
}

TEST(ExtractNeeds, EmptyInputsGiveNothing) {
  EXPECT_TRUE(extract_needs({}, {}, "").empty());
  // The call stands on a context line, and those give no needs, not even by the fallback.
  EXPECT_TRUE(extract_needs({}, {}, diff_of({" unchanged_call(x)"})).empty());
}

TEST(ExtractNeeds, IncrementAndSqlCommentInsideAHunkAreChangedLines) {
  // Once the marker is off, the first line is "++i; bump_counter(i);", code with a call in it,
  // while the second begins with "--".
  Needs needs = extract_needs({}, {}, diff_of({"+++i; bump_counter(i);", "---- drop_customer_rows(x)"}));
  ASSERT_TRUE(find(needs, "definition", "bump_counter"));
  EXPECT_EQ(find(needs, "definition", "bump_counter")->weight, 1.0);
  // "-- ..." is a comment line: no call need, its identifiers are background.
  EXPECT_FALSE(find(needs, "definition", "drop_customer_rows"));
  ASSERT_TRUE(find(needs, "background", "drop_customer_rows"));
  EXPECT_EQ(find(needs, "background", "drop_customer_rows")->weight, 0.3);
}

TEST(ExtractNeeds, ExternalAndLocalImports) {
  // The call of an outside import is no call need; only the identifier fallback names it.
  Needs ext = extract_needs({}, {}, diff_of({"+import { useThing } from 'react'", "+useThing(x)"}));
  ASSERT_TRUE(find(ext, "definition", "usething"));
  EXPECT_EQ(find(ext, "definition", "usething")->weight, 0.5);

  // A path starting with "./" is local, so the call now counts in full: 1.0, above the 0.9 that a
  // local import earns without a call.
  Needs local = extract_needs({}, {}, diff_of({"+import { useThing } from './thing'", "+useThing(x)"}));
  ASSERT_TRUE(find(local, "definition", "usething"));
  EXPECT_EQ(find(local, "definition", "usething")->weight, 1.0);

  // The "@/" prefix is treated as local too, which lifts the name from the fallback's 0.5 to 0.9.
  Needs widget = extract_needs({}, {}, diff_of({"+import Widget from '@/ui/widget'"}));
  ASSERT_TRUE(find(widget, "definition", "widget"));
  EXPECT_EQ(find(widget, "definition", "widget")->weight, 0.9);
  // Only the fallback of plain identifiers is left for an outside module.
  Needs lodash = extract_needs({}, {}, diff_of({"+import Widget from 'lodash'"}));
  ASSERT_TRUE(find(lodash, "definition", "widget"));
  EXPECT_EQ(find(lodash, "definition", "widget")->weight, 0.5);

  // The original name is the need, not the alias: Cart is listed although the code calls it C.
  Needs py = extract_needs({}, {}, diff_of({"+from .billing import Invoice, Cart as C"}));
  EXPECT_EQ(find(py, "definition", "invoice")->weight, 0.9);
  EXPECT_EQ(find(py, "definition", "cart")->weight, 0.9);
  // "user" and "order" are on the code stop list, so even a local import of them gives no
  // definition need.
  Needs stop = extract_needs({}, {}, diff_of({"+from .models import User, Order"}));
  EXPECT_FALSE(find(stop, "definition", "user"));
  EXPECT_FALSE(find(stop, "definition", "order"));
  Needs os = extract_needs({}, {}, diff_of({"+from os import path", "+x: Path = 1"}));
  EXPECT_FALSE(find(os, "signature", "path"));  // an external import, not a signature
}

TEST(ExtractNeeds, SignaturesCallsCommentsAndAssertions) {
  // Signature needs come from parameter annotations, return types and generic arguments, down to a
  // one-letter "t". The "f(" of the definition itself is not taken for a call.
  Needs sig = extract_needs({}, {}, diff_of({"+def f(x: Config) -> Result[Item]:", "+List<T> xs;"}));
  EXPECT_TRUE(find(sig, "signature", "config"));
  EXPECT_TRUE(find(sig, "signature", "result"));
  EXPECT_TRUE(find(sig, "signature", "item"));
  EXPECT_TRUE(find(sig, "signature", "t"));
  EXPECT_FALSE(find(sig, "definition", "f"));

  // A commented-out call sinks to background, but an assertion in a comment still states an
  // invariant and keeps its 0.85.
  Needs comment = extract_needs({}, {}, diff_of({"+// compute_total(x)", "+// assert(total > 0)"}));
  EXPECT_FALSE(find(comment, "definition", "compute_total"));
  EXPECT_TRUE(find(comment, "background", "compute_total"));
  ASSERT_TRUE(find(comment, "invariant", "total"));
  EXPECT_EQ(find(comment, "invariant", "total")->weight, 0.85);

  // "require" is on the code stop list, so it is no call, and its argument adds neither an
  // invariant nor a fallback need.
  Needs require = extract_needs({}, {}, diff_of({"+require(ok)"}));
  EXPECT_TRUE(require.empty());
}

TEST(ExtractNeeds, ImpactNamesAndStems) {
  std::vector<Fragment> fr{needs_frag("src/FooService.kt", 1, 10), needs_frag("src/FooService.kt", 11, 20),
                           needs_frag("src/Ab.java", 1, 5), needs_frag("src/a.py", 1, 5, "Compute_Total")};
  FragmentIdSet core{fr[0].id, fr[1].id, fr[2].id, fr[3].id};
  Needs needs = extract_needs(fr, core, "");
  const Need* foo = find(needs, "impact", "fooservice");
  ASSERT_TRUE(foo);
  ASSERT_TRUE(foo->path);
  // Two stars, one for the optional and one for the shared string in it. The path keeps its case
  // while the name is lowered.
  EXPECT_EQ(**foo->path, "src/FooService.kt");
  EXPECT_EQ(foo->weight, 0.8);
  EXPECT_FALSE(find(needs, "impact", "ab"));
  EXPECT_TRUE(find(needs, "impact", "compute_total"));
  EXPECT_EQ(std::count_if(needs.begin(), needs.end(), [](const Need& n) { return n.kind == "impact"; }), 2);
}

TEST(ExtractNeeds, TestNeedsFollowChangedOrNeededNames) {
  std::vector<Fragment> fr{needs_frag("src/config.py", 1, 5, "parse_config"),
                           needs_frag("tests/test_config.py", 1, 5, "test_parse_config"),
                           needs_frag("tests/test_other.py", 1, 5, "test_unrelated")};
  // "test_parse_config" loses its prefix and matches the symbol of the changed fragment.
  // "unrelated" is neither changed nor called here, so its test is not wanted.
  Needs needs = extract_needs(fr, FragmentIdSet{fr[0].id}, "");
  ASSERT_TRUE(find(needs, "test", "parse_config"));
  EXPECT_EQ(find(needs, "test", "parse_config")->weight, 0.6);
  EXPECT_FALSE(find(needs, "test", "unrelated"));

  // A called name qualifies as well.
  Needs called = extract_needs({fr[2]}, {}, diff_of({"+unrelated(x)"}));
  EXPECT_TRUE(find(called, "test", "unrelated"));
}

TEST(ExtractNeeds, TestNeedsOfManyFragmentsComeInFragmentOrder) {
  // Thousands of fragments, files of tests and of code taking turns (a plain
  // symbol is a test in a test file only), the needed names changed in
  // descending order so that the answer's order is the fragments' own.
  std::vector<Fragment> fr;
  FragmentIdSet changed;
  std::vector<std::string> want;
  constexpr int kNames = 1200;
  for (int i = kNames - 1; i >= 0; --i) {
    fr.push_back(needs_frag("src/m" + std::to_string(i) + ".py", 1, 5, "name" + std::to_string(i)));
    changed.insert(fr.back().id);
  }
  for (int i = 0; i < kNames; ++i) {
    const std::string name = "name" + std::to_string(i);
    // The two conditions overlap differently over six values: 0 has both, 2 and 4 only the test
    // file, 3 only the prefix, 1 and 5 neither. Four in six are wanted, 800 of the 1200.
    const bool prefixed = i % 3 == 0;
    const bool test_file = i % 2 == 0;
    const std::string path = (test_file ? "tests/t" : "src/u") + std::to_string(i / 7) + ".py";
    fr.push_back(needs_frag(path, 10 + 10 * i, 15 + 10 * i, prefixed ? "test_" + name : name));
    if (prefixed || test_file) want.push_back(name);
  }
  Needs needs = extract_needs(fr, changed, "");
  std::vector<std::string> got;
  for (const Need& n : needs)
    if (n.kind == "test") got.push_back(n.name);
  // Comparing whole lists checks order, completeness and the absence of duplicates at once.
  EXPECT_EQ(got, want);
}

TEST(ExtractNeeds, TestPathRuleSeesOnlyTheRepositoryPart) {
  // A clone that lives under a directory named "tests": its own source files
  // are not tests, so a plain symbol there is no test need.
  std::vector<Fragment> fr{needs_frag("/home/u/tests/repo/src/config.py", 1, 5, "parse_config"),
                           needs_frag("/home/u/tests/repo/src/use.py", 1, 5, "parse_config")};
  Needs rooted = extract_needs(fr, FragmentIdSet{fr[0].id}, "", "/home/u/tests/repo");
  EXPECT_FALSE(find(rooted, "test", "parse_config"));
  // With no root given the whole path is judged, and the "tests" directory above the clone makes
  // the plain symbol a test.
  Needs unrooted = extract_needs(fr, FragmentIdSet{fr[0].id}, "");
  EXPECT_TRUE(find(unrooted, "test", "parse_config"));
}

TEST(ExtractNeeds, Terraform) {
  std::vector<Fragment> fr{needs_frag("infra/main.tf", 1, 20)};
  // A variable is named without its "var." prefix, a resource by type and name without the
  // trailing attribute, so aws_instance.web.id becomes "aws_instance.web". A module reference
  // gives no definition need.
  Needs needs =
      extract_needs(fr, FragmentIdSet{fr[0].id},
                    diff_of({"+  ami = var.ami_id", "+  subnet = aws_instance.web.id", "+  vpc = module.vpc.id"}));
  ASSERT_TRUE(find(needs, "definition", "ami_id"));
  EXPECT_EQ(find(needs, "definition", "ami_id")->weight, 1.0);
  ASSERT_TRUE(find(needs, "definition", "aws_instance.web"));
  EXPECT_EQ(find(needs, "definition", "aws_instance.web")->weight, 0.9);
  EXPECT_FALSE(find(needs, "definition", "module.vpc"));
}

TEST(ExtractNeeds, ConfigurationBackgroundOnlyForAllConfigCores) {
  std::vector<Fragment> fr{
      needs_frag("deploy/app.yaml", 1, 10, std::nullopt, "replicas: 3\ntag: registry_host/webapp")};
  // registry_host and webapp occur only in the fragment's content, not in the diff, so finding
  // them shows that the content was read.
  Needs needs = extract_needs(fr, FragmentIdSet{fr[0].id}, diff_of({"+replicas: 3"}));
  ASSERT_TRUE(find(needs, "background", "registry_host"));
  EXPECT_EQ(find(needs, "background", "registry_host")->weight, 0.2);
  EXPECT_TRUE(find(needs, "background", "webapp"));
  EXPECT_TRUE(find(needs, "background", "replicas"));  // no stop list here
  EXPECT_FALSE(find(needs, "background", "tag"));      // shorter than 5 bytes

  // One changed source file beside the YAML is enough to turn the reading of configuration content
  // off.
  fr.push_back(needs_frag("src/app.py", 1, 5));
  Needs mixed = extract_needs(fr, FragmentIdSet{fr[0].id, fr[1].id}, diff_of({"+replicas: 3"}));
  EXPECT_FALSE(find(mixed, "background", "registry_host"));
}

TEST(ExtractNeeds, ChangedLineIdentifiersAsBackgroundOrFallback) {
  // No call, import or type is on the line, so both identifiers are raised to definitions at 0.5,
  // and nothing else is listed.
  Needs fallback = extract_needs({}, {}, diff_of({"+total_amount = price_value"}));
  ASSERT_EQ(fallback.size(), 2u);
  for (const auto& n : fallback) {
    EXPECT_EQ(n.kind, "definition");
    EXPECT_EQ(n.weight, 0.5);
  }
  // A single call changes how the rest of the line is treated: total_amount is now background at
  // 0.3 instead of a definition at 0.5.
  Needs bg = extract_needs({}, {}, diff_of({"+total_amount = compute_price(x)"}));
  EXPECT_EQ(find(bg, "definition", "compute_price")->weight, 1.0);
  EXPECT_EQ(find(bg, "background", "total_amount")->weight, 0.3);
  EXPECT_FALSE(find(bg, "background", "compute_price"));  // already the name of a need
  EXPECT_EQ(kinds_named(bg, "compute_price").size(), 1u);
}

// A deadline that has passed stops the extraction where it stands: the
// changed file's fragments and lines are not worked, nor does the fallback
// turn every changed-line identifier into a need. Without a governor, or
// with time left, the same inputs give their needs.
TEST(ExtractNeeds, StopsAtThePassedDeadline) {
  std::vector<Fragment> fr;
  FragmentIdSet core;
  for (std::uint32_t i = 0; i < 600; ++i) {
    // Ranges 1-2, 3-4, 5-6 and so on never overlap, giving 600 distinct ids within one file.
    fr.push_back(needs_frag("src/a.py", 2 * i + 1, 2 * i + 2, "handler_" + std::to_string(i)));
    core.insert(fr.back().id);
  }
  const std::string diff = diff_of({"+compute_total(x)", "+assert ready_flag"});
  // This run has no governor of its own and shows that the inputs yield more needs than there are
  // fragments, so an empty answer below can only come from the deadline.
  EXPECT_GT(extract_needs(fr, core, diff).size(), 600u);
  using testing::ScopedEnv;
  for (const char* expired : std::initializer_list<const char*>{"1", nullptr}) {
    ScopedEnv env{{"VORNASK_TEST_DEADLINE_EXPIRED", expired}, {"VORNASK_TEST_DEADLINE_AFTER_POLLS", nullptr}};
    // Created while the variables are in force, since the governor takes its settings from the
    // environment.
    auto g = governor_from_env(300);
    GovernorScope scope(g);
    Needs needs = extract_needs(fr, core, diff);
    if (expired) {
      EXPECT_TRUE(needs.empty());
      // The whole list is compared: the deadline is recorded once, and no other limit with it.
      EXPECT_EQ(g->reasons(), std::vector<LimitReason>{LimitReason::Deadline});
    } else {
      EXPECT_GT(needs.size(), 600u);
      EXPECT_TRUE(g->reasons().empty());
    }
  }
}

TEST(ParseImportNames, SplitsTrimsAndDropsAliases) {
  // The part after " as " is dropped and names are lowered, so "a as b, C" gives a and c.
  EXPECT_EQ(parse_import_names("a as b, C"), (StringSet{"a", "c"}));
  // Parentheses are not removed, so a caller has to strip them before the call.
  EXPECT_EQ(parse_import_names("(Foo, Bar)"), (StringSet{"(foo", "bar)"}));
  // Parts left empty by stray commas vanish, and the no-break space is trimmed like an ordinary
  // one.
  EXPECT_EQ(parse_import_names(" , \u00a0X\u00a0,"), (StringSet{"x"}));
}

TEST(CapNeeds, KeepsTheHeaviestAndReportsTheCut) {
  Needs needs;
  for (int i = 0; i < 4000; ++i) needs.push_back(Need{"definition", "n" + std::to_string(i), std::nullopt, 1.0});
  needs.push_back(Need{"background", "zz", std::nullopt, 0.3});
  // Without "zz" the copy holds exactly 4000 needs: a list at the limit is not cut and the answer
  // is false. The original has one more, and its lightest entry goes.
  Needs same = needs;
  same.pop_back();
  EXPECT_FALSE(cap_needs(same, 4000));
  EXPECT_EQ(same.front().name, "n0");
  EXPECT_TRUE(cap_needs(needs, 4000));
  EXPECT_EQ(needs.size(), 4000u);
  EXPECT_EQ(std::count_if(needs.begin(), needs.end(), [](const Need& n) { return n.name == "zz"; }), 0);

  // At equal weight, name and kind decide instead of input order: the "test" need comes first in
  // the list and is still the one cut.
  Needs ties{
      {"test", "b", std::nullopt, 0.6}, {"definition", "b", std::nullopt, 0.6}, {"definition", "a", std::nullopt, 0.6}};
  EXPECT_TRUE(cap_needs(ties, 2));
  EXPECT_EQ(ties[0].name, "a");
  EXPECT_EQ(ties[1].kind, "definition");
}

// The sizes are exact, so adding or removing a word means changing the count here, and the overlap
// too if the word is on both lists.
TEST(StopLists, Members) {
  const auto& code = code_stopwords();
  const auto& builtin = needs_words();
  EXPECT_EQ(code.size(), 821u);
  EXPECT_EQ(builtin.size(), 126u);
  for (auto w : {"user", "order", "config", "require", "helper", "__init__", "zone"})
    EXPECT_TRUE(code.contains(w)) << w;
  // Lookups do not fold case: "user" is a member and "User" is not, so a word must be lowered
  // before it is looked up.
  for (auto w : {"widget", "invoice", "total", "User"}) EXPECT_FALSE(code.contains(w)) << w;
  for (auto w : {"usestate", "assert"}) {
    EXPECT_TRUE(code.contains(w));
    EXPECT_TRUE(builtin.contains(w));
  }
  for (auto w : {"enumerate", "unwrap", "array.from"}) {
    EXPECT_TRUE(builtin.contains(w));
    EXPECT_FALSE(code.contains(w));
  }
  // With 51 words shared, the two lists hold 821 + 126 - 51 = 896 different words.
  std::size_t both = 0;
  for (const auto& w : builtin) both += code.contains(w);
  EXPECT_EQ(both, 51u);
}

}  // namespace
}  // namespace vornask
