#include "render/render.hpp"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rank/modes.hpp"
#include "support/fragment_fixtures.hpp"

namespace vornask {
namespace {

using testing::FragmentSpec;
using testing::make_fragment;
using testing::ScopedEnv;

const std::filesystem::path kRoot = "/work/repo";

std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

Fragment text_frag(const std::string& rel, std::uint32_t s, std::uint32_t e, std::string content,
                   FragmentKind kind = FragmentKind::Function, std::optional<std::string> symbol = std::nullopt) {
  return make_fragment(FragmentSpec{kRoot.string() + "/" + rel, s, e, 10, kind, std::move(symbol), std::move(content), {}});
}

Json render(const std::vector<Fragment>& frags, const FragmentIdSet& changed = {}, const ScoreMap& scores = {},
            const ChangeListing& listing = {}, bool no_content = false) {
  auto r = build_context_document(kRoot, frags, no_content, changed, {}, scores, listing);
  return context_document_json(r, std::nullopt);
}

TEST(ContextDocument, EmptyInputKeepsMandatoryKeys) {
  ChangeListing listing;
  listing.changed_files = {"a.py"};
  listing.change_entries = {{"a.py", ChangeClass::Content}};
  auto doc = render({}, {}, {}, listing);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"schema", "name", "type", "changed_files", "changes",
                                                     "fragment_count", "fragments", "latency"}));
  EXPECT_EQ(doc["schema"], "vornask.context.v1");
  EXPECT_EQ(doc["name"], "repo");
  EXPECT_EQ(doc["type"], "diff_context");
  EXPECT_EQ(doc["fragment_count"], 0);
  EXPECT_TRUE(doc["fragments"].is_array() && doc["fragments"].empty());
  EXPECT_EQ(doc["changes"][0]["represented"], false);
  EXPECT_FALSE(doc["changes"][0].contains("no_fragments"));
  EXPECT_EQ(doc["latency"], Json::object());
}

TEST(ContextDocument, RunsMergeAbsorbAndSplit) {
  struct Case {
    const char* name;
    std::vector<Fragment> frags;
    std::vector<std::pair<std::string, std::string>> expect;  // (lines, kind)
    std::vector<std::string> contents;
  };
  std::vector<Case> cases = {
      // A class head ending on a blank line, then its first method. The
      // head's text is its lines with one final break, which the blank line
      // already supplies; the range still names three lines, and the joined
      // text has them all.
      {"adjacent, two kinds",
       {text_frag("a.py", 1, 3, "class A:\n    \"\"\"Doc.\"\"\"\n", FragmentKind::Class),
        text_frag("a.py", 4, 5, "    def f(self):\n        pass\n", FragmentKind::Function)},
       {{"1-5", "chunk"}},
       {"class A:\n    \"\"\"Doc.\"\"\"\n\n    def f(self):\n        pass"}},
      {"adjacent, blank lines at both ends of the join",
       {text_frag("a.py", 1, 3, "one\n\n"), text_frag("a.py", 4, 5, "\ntwo\n")},
       {{"1-5", "function"}},
       {"one\n\n\n\ntwo"}},
      {"adjacent, same kind",
       {text_frag("a.py", 11, 20, "two\n"), text_frag("a.py", 1, 10, "one\n")},
       {{"1-20", "function"}},
       {"one\ntwo"}},
      {"inner absorbed",
       {text_frag("a.py", 1, 20, "outer\n"), text_frag("a.py", 5, 12, "inner\n")},
       {{"1-20", "function"}},
       {"outer"}},
      {"same start, longer first",
       {text_frag("a.py", 3, 8, "short"), text_frag("a.py", 3, 15, "long")},
       {{"3-15", "function"}},
       {"long"}},
      {"gap of one line",
       {text_frag("a.py", 1, 10, "one\n"), text_frag("a.py", 12, 20, "two\n")},
       {{"1-10", "function"}, {"12-20", "function"}},
       {"one\n", "two\n"}},
  };
  for (const auto& c : cases) {
    auto doc = render(c.frags);
    ASSERT_EQ(doc["fragments"].size(), c.expect.size()) << c.name;
    for (std::size_t i = 0; i < c.expect.size(); ++i) {
      EXPECT_EQ(doc["fragments"][i]["lines"], c.expect[i].first) << c.name;
      EXPECT_EQ(doc["fragments"][i]["kind"], c.expect[i].second) << c.name;
      EXPECT_EQ(doc["fragments"][i]["content"], c.contents[i]) << c.name;
    }
    EXPECT_EQ(doc["fragment_count"], c.expect.size());
  }
}

TEST(ContextDocument, ChangedFirstThenByFileScore) {
  auto changed = text_frag("z.py", 11, 20, "changed");
  auto beside = text_frag("z.py", 1, 10, "beside");
  auto strong = text_frag("m.py", 1, 5, "strong");
  auto weak = text_frag("b.py", 1, 5, "weak");
  FragmentIdSet changed_ids{changed.id};
  ScoreMap scores{{strong.id, 0.9}, {weak.id, 0.1}, {beside.id, std::numeric_limits<double>::quiet_NaN()}};
  auto doc = render({weak, beside, strong, changed}, changed_ids, scores);
  ASSERT_EQ(doc["fragments"].size(), 4u);
  EXPECT_EQ(doc["fragments"][0]["content"], "changed");
  EXPECT_EQ(doc["fragments"][0]["role"], "changed");
  // The unchanged fragment of z.py is not merged with its changed neighbour.
  EXPECT_EQ(doc["fragments"][1]["content"], "strong");
  EXPECT_EQ(doc["fragments"][2]["content"], "weak");
  EXPECT_EQ(doc["fragments"][3]["content"], "beside");  // NaN counts as no score
  EXPECT_FALSE(doc["fragments"][1].contains("role"));
}

TEST(ContextDocument, SymbolFallbacks) {
  std::string heading(80, 'h');
  struct Case {
    FragmentKind kind;
    std::string text;
    std::optional<std::string> symbol;
  } cases[] = {
      {FragmentKind::Section, "## " + heading + "\nbody\n", std::string(50, 'h')},
      {FragmentKind::Section, "## Grüße und " + std::string(60, 'x') + "\n",
       "Grüße und " + std::string(40, 'x')},  // 50 scalar values, not bytes
      {FragmentKind::MethodSignature, "void run()", std::nullopt},
      {FragmentKind::Chunk, "def f(x):\n", std::nullopt},
      {FragmentKind::Function, "  async def handler(req):\n", "handler"},
      {FragmentKind::Function, "export const go = async (a) => a\n", "go"},
      {FragmentKind::Function, "func (s *Server) Start(ctx) {\n", "Start"},
      {FragmentKind::FunctionSignature, "pub fn parse<T>(x: T)", "parse"},
      {FragmentKind::Function, "public static int count(List<X> xs) {", "count"},
      {FragmentKind::Class, "class Widget(Base):\n", "Widget"},
      {FragmentKind::Struct, "type Point struct {\n", "Point"},
      {FragmentKind::Interface, "pub trait Reader {", "Reader"},
      {FragmentKind::Enum, "class Color(enum.Enum):\n", "Color"},
      {FragmentKind::Impl, "impl<T: Clone> Stack<T> {", "Stack"},
      {FragmentKind::Type, "export type Id = string;", "Id"},
      {FragmentKind::Module, "package main\n", "main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallback_symbol(c.kind, c.text), c.symbol) << c.text;
  }
  auto doc = render({text_frag("r.md", 1, 3, "## Title\n", FragmentKind::Section),
                     text_frag("s.java", 1, 1, "void run()", FragmentKind::MethodSignature),
                     text_frag("t.py", 1, 2, "def f():\n", FragmentKind::Function, "own_name")});
  std::map<std::string, Json> by_path;
  for (const auto& f : doc["fragments"]) by_path[f["path"]] = f;
  EXPECT_EQ(by_path["r.md"]["symbol"], "Title");
  EXPECT_FALSE(by_path["s.java"].contains("symbol"));
  EXPECT_EQ(by_path["t.py"]["symbol"], "own_name");
}

TEST(ContextDocument, NoContentAndRedaction) {
  const std::string key = "AKIAABCDEFGHIJKLMNOP";
  ChangeListing listing;
  listing.commit_message = "add " + key;
  listing.commit_messages = {"add " + key, "second"};
  listing.commit_count = 2;
  auto frag = text_frag("a.py", 1, 2, "token = '" + key + "'\n");

  auto doc = render({frag}, {}, {}, listing, /*no_content=*/true);
  EXPECT_FALSE(doc["fragments"][0].contains("content"));
  EXPECT_EQ(doc["fragments"][0]["lines"], "1-2");
  EXPECT_EQ(doc["commit_message"], "add [REDACTED:aws_access_key]");
  EXPECT_EQ(doc["redactions"]["count"], 2);
  EXPECT_FALSE(doc.contains("commit_count"));  // equal to the number of messages

  auto full = render({frag}, {}, {}, listing);
  EXPECT_EQ(full["fragments"][0]["content"], "token = '[REDACTED:aws_access_key]'\n");
  EXPECT_EQ(full["redactions"]["count"], 3);
  EXPECT_EQ(full["redactions"]["categories"], Json::array({"aws_access_key"}));
  auto keys = keys_of(full);
  EXPECT_EQ(keys.back(), "latency");
  EXPECT_EQ(keys[keys.size() - 2], "redactions");
}

TEST(ContextDocument, KeyOrderWithEveryMember) {
  ChangeListing l;
  l.commit_message = "head";
  l.commit_messages = {"one"};
  l.commit_count = 3;
  l.changed_files = {"a.py", "gone.py"};
  l.change_entries = {{"a.py", ChangeClass::Mechanical}, {"gone.py", ChangeClass::Layout}};
  l.deleted_files = {"old.py"};
  l.renamed_files = {{"x.py", "y.py"}};
  l.lockfile_changes = {"Cargo.lock"};
  l.ignored_changes = {"skip.py"};
  l.policy_excluded_count = 1;
  l.no_fragment_paths = {"gone.py"};
  auto r = build_context_document(kRoot, {text_frag("a.py", 1, 2, "x")}, false, {}, {}, {}, l);
  ProvenanceHeader header;
  header.effective_config_hash = "0000000000000001";
  r.provenance = header;
  r.coverage = RunStatus{};
  r.coverage->status = "complete";
  auto doc = context_document_json(r, 12.34);
  EXPECT_EQ(keys_of(doc),
            (std::vector<std::string>{"schema", "name", "type", "commit_message", "commit_messages", "commit_count",
                                      "changed_files", "changes", "deleted_files", "renamed_files",
                                      "lockfile_changes", "ignored_changes", "policy_excluded_count",
                                      "fragment_count", "fragments", "provenance", "coverage", "latency"}));
  EXPECT_EQ(doc["commit_count"], 3);
  EXPECT_EQ(doc["changes"][0], Json::parse(R"({"path":"a.py","class":"mechanical","represented":true})"));
  EXPECT_EQ(doc["changes"][1].dump(),
            R"({"path":"gone.py","class":"layout","represented":false,"no_fragments":true})");
  EXPECT_EQ(doc["renamed_files"][0].dump(), R"({"from":"x.py","to":"y.py"})");
  EXPECT_EQ(doc["latency"].dump(), R"({"total_ms":12.3})");
  EXPECT_EQ(doc["coverage"].dump(),
            R"({"status":"complete","resource":{"source_bytes":0,"parsed_files":0,"candidate_files":0,"edge_contributions":0,"final_edges":0}})");
}

// A file or folder named like a credential is redacted wherever a document
// shows a path, while the real path still joins the fragments to the listing.
TEST(ContextDocument, KeyShapedPathsAreRedactedWhereShown) {
  const std::string key = "AKIAQWERTYUIOPASDFGH";
  const std::string file = "dir_" + key + "/" + key + ".py";
  const std::string shown = "dir_[REDACTED:aws_access_key]/[REDACTED:aws_access_key].py";
  ChangeListing l;
  l.changed_files = {file};
  l.change_entries = {{file, ChangeClass::Content}};
  l.deleted_files = {key + ".txt"};
  l.renamed_files = {{key + ".old", key + ".new"}};
  l.lockfile_changes = {key + "/Cargo.lock"};
  l.ignored_changes = {key + ".log"};
  auto f = text_frag(file, 1, 2, "x = 1\n");
  auto r = build_context_document(kRoot, {f}, false, {f.id}, {}, {}, l);
  r.coverage = RunStatus{};
  r.coverage->status = "partial";
  r.coverage->limited_files = {{file, LimitReason::FileTooLarge}};
  r.coverage->lossy_files = {file};
  auto doc = context_document_json(r, std::nullopt);
  const std::string text = doc.dump();
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_EQ(doc["changed_files"], Json::array({shown}));
  EXPECT_EQ(doc["changes"][0]["path"], shown);
  EXPECT_EQ(doc["changes"][0]["represented"], true);
  EXPECT_EQ(doc["fragments"][0]["path"], shown);
  EXPECT_EQ(doc["fragments"][0]["role"], "changed");
  EXPECT_EQ(doc["renamed_files"][0]["to"], "[REDACTED:aws_access_key].new");
  EXPECT_EQ(doc["coverage"]["limited_files"][0]["path"], shown);
  // Paths are not file text: the redaction summary counts only the latter.
  EXPECT_FALSE(doc.contains("redactions"));

  Json o = Json::object();
  LocateItem item{file, "1-2", "function", std::nullopt, std::nullopt, std::nullopt, 0.5, 3, {}};
  item.reasons.push_back({LocateReason::Type::Edge, "semantic", file, 0.5, 0});
  serialize_items_entry(o, {item});
  serialize_overflow_entry(o, {OverflowItem{file, "3-4", 0.1, 2, "semantic from " + file}});
  LocateCoverage c;
  c.unparsed_files = c.zero_edge_files = c.unrepresented_changed_files = c.no_fragment_changed_files = {file};
  serialize_locate_coverage_entry(o, c);
  EXPECT_EQ(o.dump().find(key), std::string::npos) << o.dump();
  EXPECT_EQ(o["overflow"][0]["why"], "semantic from " + shown);
}

TEST(ContextDocument, NameOfTheFileSystemRoot) {
  EXPECT_EQ(document_name("/"), "/");
  EXPECT_EQ(document_name("/no/such/dir/proj"), "proj");
}

TEST(Writers, NumbersAndTimings) {
  Json o = Json::object();
  json_entry_f64(o, "nan", std::nan(""));
  json_entry_f64(o, "inf", std::numeric_limits<double>::infinity());
  json_entry_f64(o, "tiny", 1e-9);
  json_entry_timing(o, "a", 12.34);
  json_entry_timing(o, "b", 0.25);
  json_entry_timing(o, "c", -0.05);
  json_entry_timing(o, "d", std::numeric_limits<double>::infinity());
  json_entry_timing(o, "e", 2.0);
  EXPECT_EQ(o.dump(), R"({"nan":null,"inf":null,"tiny":1e-09,"a":12.3,"b":0.3,"c":-0.1,"d":null,"e":2.0})");
}

TEST(Writers, FragmentsCoverageAndEmissions) {
  Json o = Json::object();
  serialize_fragments_entry(o, {ContextFragment{"a.py", "1-2", std::nullopt, "chunk", std::nullopt, nullptr}});
  EXPECT_EQ(o["fragments"][0].dump(), R"({"path":"a.py","lines":"1-2","kind":"chunk"})");

  RunStatus st;
  st.status = "partial";
  st.limit_reasons = {LimitReason::Deadline};
  st.capped = {LimitReason::EdgeLimit};
  st.limited_files = {{"big.py", LimitReason::FileTooLarge}};
  st.lossy_files = {"bin.dat"};
  serialize_context_coverage_entry(o, st);
  EXPECT_EQ(keys_of(o["coverage"]), (std::vector<std::string>{"status", "limit_reasons", "capped", "limited_files",
                                                              "resource", "lossy_files"}));
  EXPECT_EQ(o["coverage"]["limited_files"].dump(), R"([{"path":"big.py","reason":"file_too_large"}])");
  EXPECT_EQ(o["coverage"]["limit_reasons"].dump(), R"(["deadline"])");
  serialize_context_coverage_entry(o, std::nullopt);
  EXPECT_TRUE(o["coverage"].is_null());

  serialize_edge_emissions_entry(o, {{"similarity", 10, 7}, {"semantic", 1, 1}});
  EXPECT_EQ(o["edge_emissions_by_category"].dump(),
            R"({"similarity":{"deduped":7,"raw":10},"semantic":{"deduped":1,"raw":1}})");
}

TEST(Writers, DiagnosticsLatencyHas24KeysInOrder) {
  RunResult r = new_context_document(kRoot);
  RunDiagnostics d;
  d.graph_build_ms = 1.26;
  d.stopping_certificate = std::numeric_limits<double>::quiet_NaN();
  d.edge_emissions_by_category = {{"semantic", 3, 2}};
  r.diagnostics = d;
  auto lat = context_document_json(r, 99.0)["latency"];
  EXPECT_EQ(keys_of(lat),
            (std::vector<std::string>{"pre_phase_ms", "parse_changed_ms", "universe_walk_ms", "discovery_ms",
                                      "parse_discovered_ms", "tokenization_ms", "graph_build_ms",
                                      "scoring_selection_ms", "total_ms", "scoring_ms", "selection_ms",
                                      "candidate_count", "edge_count", "greedy_iters", "edges_before_cap",
                                      "edges_dropped_by_cap", "nodes_capped", "max_out_edges_per_node",
                                      "ppr_truncated", "ppr_forward_pushes", "ppr_backward_pushes",
                                      "stopping_certificate", "peak_rss_bytes", "edge_emissions_by_category"}));
  EXPECT_EQ(lat["graph_build_ms"], 1.3);
  EXPECT_TRUE(lat["stopping_certificate"].is_null());
  EXPECT_EQ(lat["total_ms"], 0.0);  // the diagnostics win over the caller's measurement
}

TEST(Writers, LocateRecords) {
  Json o = Json::object();
  LocateCoverage c;
  c.confidence = 0.5;
  serialize_locate_coverage_entry(o, c);
  EXPECT_EQ(o["coverage"].dump(), R"({"confidence":0.5})");

  LocateItem item{"a.py", "1-4", "function", "f", "changed", std::nullopt, 0.25, 12, {}};
  item.reasons.emplace_back().type = LocateReason::Type::Changed;
  item.reasons.push_back({LocateReason::Type::Edge, "semantic", "b.py:1-2", 0.5, 0});
  item.reasons.push_back({LocateReason::Type::Proximity, "", "", 0, 2});
  item.reasons.emplace_back().type = LocateReason::Type::PostPass;
  EXPECT_EQ(locate_item_json(item).dump(),
            R"({"path":"a.py","lines":"1-4","kind":"function","symbol":"f","role":"changed","score":0.25,"tokens":12,)"
            R"("reasons":[{"type":"changed"},{"type":"edge","category":"semantic","from":"b.py:1-2","mass":0.5},)"
            R"({"type":"proximity","seed_hops":2},{"type":"post_pass"}]})");
  serialize_overflow_entry(o, {OverflowItem{"b.py", "3-9", 0.1, 40, "budget"}});
  EXPECT_EQ(o["overflow"].dump(), R"([{"path":"b.py","lines":"3-9","score":0.1,"tokens":40,"why":"budget"}])");
}

TEST(Provenance, PlainAndFullModes) {
  auto config =
      effective_config_from_env(op_params_for_mode(kDefaultScoringMode), scoring_mode_name(kDefaultScoringMode), 300);
  ProvenanceInput input;
  input.working_tree = true;
  input.base = "abc";
  SelectionSummary sel{8000, std::nullopt, 0.12, "none"};
  struct Case {
    std::optional<std::string> env;
    bool full;
  } cases[] = {{std::nullopt, false}, {"FULL", false}, {"full ", false}, {"full", true}};
  for (const auto& c : cases) {
    ScopedEnv env{{"VORNASK_PROVENANCE", testing::env_value(c.env)}};
    Json o = Json::object();
    serialize_provenance_entry(o, provenance_header(config, input, sel));
    const auto& p = o["provenance"];
    if (c.full) {
      EXPECT_EQ(keys_of(p), (std::vector<std::string>{"schema", "engine", "input", "effective_config_hash",
                                                      "effective_config", "selection", "resource_limits"}));
      EXPECT_EQ(keys_of(p["effective_config"]),
                (std::vector<std::string>{"schema", "scoring", "objective", "alpha", "graph_depth",
                                          "bm25_discovery_top_k", "file_admission", "commit_signal", "resources",
                                          "selection", "rescue", "boltzmann", "ego", "rrf_k", "pit", "ppr",
                                          "utility", "filtering", "needs", "tokenizer", "profiles", "overrides"}));
    } else {
      EXPECT_EQ(keys_of(p), (std::vector<std::string>{"schema", "engine", "input", "effective_config_hash",
                                                      "selection"}))
          << (c.env ? *c.env : "unset");
    }
    EXPECT_EQ(p["schema"], "vornask.provenance.v1");
    EXPECT_EQ(p["input"].dump(), R"({"base":"abc","working_tree":true})");
    EXPECT_EQ(p["selection"].dump(), R"({"budget_tokens":8000,"tau":0.12,"gate":"none"})");
    EXPECT_EQ(p["effective_config_hash"].get<std::string>().size(), 16u);
  }
  Json o = Json::object();
  serialize_provenance_entry(o, provenance_header(config, input, std::nullopt));
  EXPECT_FALSE(o["provenance"].contains("selection"));
  serialize_provenance_entry(o, std::nullopt);
  EXPECT_TRUE(o["provenance"].is_null());
}

}  // namespace
}  // namespace vornask
