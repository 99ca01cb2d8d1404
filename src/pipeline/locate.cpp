/*
 * Builds the locate document, a JSON listing of where a change and its selected context lie, with
 * line ranges, scores, reasons and coverage in place of fragment text. run_locate prepares the
 * run, scores and selects, lets select_locate_items turn the selection into a document, trims that
 * to the token budget and writes it out. The trim edits the document in place and measures it with
 * the same JSON writer that makes the final text, so the counters have to be kept in step while
 * items go. The reasons come from the project graph, whose evidence is worked out per node on
 * request and stops growing at the run's deadline.
 */
#include "pipeline/locate.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <unordered_set>

#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/json_text.hpp"
#include "base/numbers.hpp"
#include "base/core.hpp"
#include "edges/base.hpp"
#include "lang/extension_sets.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"
#include "select/budget.hpp"
#include "select/postpass.hpp"
#include "lang/tokens.hpp"

namespace vornask {

namespace {

using json = nlohmann::ordered_json;

// Starts from an array, so an empty list gives [] and not null.
json string_list(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The kind's upper-camel display name, lower-cased: "functionsignature".
std::string kind_display_lower(FragmentKind kind) {
  std::string out;
  for (char c : fragment_kind_name(kind))
    if (c != '_') out.push_back(c);
  return out;
}

// The token measure and the final text both go through here, so the budget is checked against the
// form that is written.
std::string dump_compact(const json& j) { return compact_json_text(j); }

// The score mass each category brings a node, worked out for the nodes the
// document asks about only: a few hundred items and changed fragments
// against a graph of hundreds of thousands of edges.
class NodeEvidenceOnDemand {
 public:
  // Without scores no source could bring mass, so the object then answers with nothing and
  // allocates nothing.
  NodeEvidenceOnDemand(const ProjectGraph& graph, const ScoreMap& scores, bool weighed)
      : graph_(graph), scores_(scores), weighed_(weighed && !scores.empty()) {}

  // Works a node's evidence out on the first question and answers later ones from made_. Asking
  // for nodes 7, 2 and 7 makes two entries, and the third answer is entry 0 again. A node outside
  // the graph gives an empty span.
  std::span<const NodeCategoryEvidence> of(std::uint32_t node) {
    if (!weighed_ || node >= graph_.node_count()) return {};
    if (slot_.empty()) slot_.assign(graph_.node_count(), kUnknown);
    // The early return leaves the slot unknown, so a refused node is not recorded as one without
    // evidence.
    if (slot_[node] == kUnknown) {
      // Past the deadline a node not weighed yet has no evidence.
      if (!governor_checkpoint(asked_++, 64, 0)) return {};
      slot_[node] = static_cast<std::uint32_t>(made_.size());
      made_.push_back(incoming_evidence_of(graph_, [this](std::uint32_t u) { return score_of(u); }, node));
    }
    return made_[slot_[node]];
  }

 private:
  // Marks a slot with no entry yet; 0 could not, being the index of the first entry.
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFFu;

  // A source's score, looked up once however many of the asked nodes it
  // sends mass to: a changed fragment's in-edges come from much of the graph.
  double score_of(std::uint32_t u) {
    if (score_.empty()) score_.assign(graph_.node_count(), kScoreUnknown);
    double& s = score_[u];
    // NaN stands for "not looked up", since 0.0 is a real answer. A missing, negative or NaN score
    // is stored as 0.0, so a filled cell is not NaN and the map is not searched for it twice.
    if (std::isnan(s)) {
      auto found = scores_.find(graph_.node(u));
      s = found != scores_.end() && found->second > 0.0 ? found->second : 0.0;
    }
    return s;
  }
  static constexpr double kScoreUnknown = std::numeric_limits<double>::quiet_NaN();

  // Graph and scores are held by reference and must outlive this object.
  const ProjectGraph& graph_;
  const ScoreMap& scores_;
  const bool weighed_;
  std::vector<std::uint32_t> slot_;
  // Spans and pointers handed out stay valid while this grows: moving an inner vector keeps its
  // buffer, and a finished entry is not changed again.
  std::vector<std::vector<NodeCategoryEvidence>> made_;
  std::vector<double> score_;
  std::size_t asked_ = 0;
};

}  // namespace

// Files are counted by distinct path, the rest by item. "changed" and "context" exclude each
// other, while "tests" overlaps both: three items of one file, one of them changed, plus a test
// item without a role in another file give 2 files, 1 changed, 3 context and 1 test.
LocateSummary locate_summary(const std::vector<LocateItem>& items) {
  LocateSummary s;
  std::set<std::string> paths;
  for (const auto& it : items) {
    paths.insert(it.path);
    if (it.role && *it.role == "changed") ++s.changed;
    if (!it.role) ++s.context;
    if (it.group && *it.group == "test") ++s.tests;
  }
  s.files = paths.size();
  return s;
}

// The confidence is not part of the test, because the shares that lower it in select_locate_items
// come from fields that are tested here.
bool locate_coverage_is_empty(const LocateCoverage& c) {
  return c.unparsed_files.empty() && c.zero_edge_files.empty() && c.limit_reasons.empty() &&
         c.unrepresented_changed_files.empty() && c.no_fragment_changed_files.empty() && c.next_up == 0 &&
         !c.ppr_truncated;
}

// The JSON type keeps insertion order, so the order of these assignments is the order of the keys
// in the output. Most empty lists and zero counts are left out, which means a missing key has to
// be read as empty or zero.
json locate_document_json(const LocateDocument& d, bool with_overflow) {
  json o;
  o["schema"] = d.schema;
  o["name"] = shown_path_json(d.name);
  if (d.commit_message) o["commit_message"] = *d.commit_message;
  if (!d.commit_messages.empty()) o["commit_messages"] = string_list(d.commit_messages);
  if (d.commit_count != 0) o["commit_count"] = d.commit_count;
  if (!d.changed_files.empty()) json_entry_path_list(o, "changed_files", d.changed_files);
  if (!d.deleted_files.empty()) json_entry_path_list(o, "deleted_files", d.deleted_files);
  if (!d.renamed_files.empty()) {
    json a = json::array();
    for (const auto& [from, to] : d.renamed_files) {
      json r;
      r["from"] = shown_path_json(from);
      r["to"] = shown_path_json(to);
      a.push_back(std::move(r));
    }
    o["renamed_files"] = std::move(a);
  }
  if (!d.lockfile_changes.empty()) json_entry_path_list(o, "lockfile_changes", d.lockfile_changes);
  if (!d.ignored_changes.empty()) json_entry_path_list(o, "ignored_changes", d.ignored_changes);
  if (d.policy_excluded_count != 0) o["policy_excluded_count"] = d.policy_excluded_count;
  o["budget_tokens"] = d.budget_tokens;
  json summary;
  summary["files"] = d.summary.files;
  summary["changed"] = d.summary.changed;
  summary["context"] = d.summary.context;
  summary["tests"] = d.summary.tests;
  o["summary"] = std::move(summary);
  o["item_count"] = d.item_count;
  serialize_items_entry(o, d.items);
  if (!locate_coverage_is_empty(d.coverage)) serialize_locate_coverage_entry(o, d.coverage);
  if (d.provenance) o["provenance"] = d.provenance->to_json();
  if (with_overflow && !d.overflow.empty()) serialize_overflow_entry(o, d.overflow);
  // Stands outside the condition above, so the number is still written, and measured, when the
  // list itself is left out.
  if (d.overflow_count != 0) o["overflow_count"] = d.overflow_count;
  if (d.redactions) {
    json r;
    r["count"] = d.redactions->count;
    r["categories"] = string_list(d.redactions->categories);
    o["redactions"] = std::move(r);
  }
  return o;
}

std::string locate_document_text(const LocateDocument& doc) { return dump_compact(locate_document_json(doc, true)); }

// The overflow list is not measured, so the candidates named there cost no budget. Each call
// writes the whole document out again, which makes it a costly question to ask in a loop.
std::uint32_t locate_document_tokens(const LocateDocument& doc) {
  return estimate_tokens(dump_compact(locate_document_json(doc, false)));
}

namespace {

// The document's items as the budget's trim sees them; the counters and the
// coverage follow each round, since they are part of what is measured.
class LocateTrim final : public TrimmableList {
 public:
  explicit LocateTrim(LocateDocument& doc) : doc_(doc) {}
  std::uint32_t document_tokens() const override { return locate_document_tokens(doc_); }
  std::size_t size() const override { return doc_.items.size(); }
  std::string_view path(std::size_t i) const override { return doc_.items[i].path; }
  bool has_role(std::size_t i) const override { return doc_.items[i].role.has_value(); }
  // Measured on the item's JSON alone, so the sum over the items need not equal the document's
  // total.
  std::uint32_t item_tokens(std::size_t i) const override {
    return estimate_tokens(dump_compact(locate_item_json(doc_.items[i])));
  }
  // Later items move down by one index, and the counters stay stale until dropped() is called.
  void erase(std::size_t i) override { doc_.items.erase(doc_.items.begin() + static_cast<std::ptrdiff_t>(i)); }
  // Needs the erasures done first, since it counts what is left. With 12 items, 3 of them erased
  // and an overflow count of 120, the item count becomes 9 and the overflow count 123. The dropped
  // items add to that count but not to the overflow list.
  void dropped(std::size_t count) override {
    doc_.overflow_count += count;
    doc_.item_count = doc_.items.size();
    doc_.summary = locate_summary(doc_.items);
    auto& reasons = doc_.coverage.limit_reasons;
    // There can be several rounds, so the reason is added once, and the sort restores the order
    // the list had before.
    if (std::find(reasons.begin(), reasons.end(), LimitReason::SelectionBudgetExceeded) == reasons.end()) {
      reasons.push_back(LimitReason::SelectionBudgetExceeded);
      std::sort(reasons.begin(), reasons.end());
    }
  }

 private:
  LocateDocument& doc_;
};

}  // namespace

// Wants a finished document: a field filled in later would add tokens that were not measured.
void trim_locate_to_budget(LocateDocument& doc) {
  LocateTrim items(doc);
  trim_to_budget(doc.budget_tokens, items);
}

// Ranks the candidates left out first, then makes the items with their reasons, then the redacted
// messages, the coverage with its confidence, and last the remaining listings. Paths are made
// relative to the root on the way into the document. The result may still exceed the budget, as
// the trim is the caller's next step.
LocateDocument select_locate_items(const PreparedRun& run, const ScoredSelection& sel) {
  namespace fs = std::filesystem;
  LocateDocument doc;
  const std::string root = run.root.string();
  auto strip = [&](const std::string& p) { return relative_path_string(run.root, p); };
  const ProjectGraph& graph = run.scoring.graph;
  const ScoreMap& scores = run.scoring.scores;
  auto score_of = [&](const FragmentId& id) {
    auto it = scores.find(id);
    return it == scores.end() ? 0.0 : it->second;
  };

  // Past the deadline the reasons that walk the graph are left out. The
  // walk from the seeds is made on the first item that needs it.
  const bool walked = governor_checkpoint(0, 1, 0);
  std::optional<std::vector<std::uint32_t>> walk;
  NodeEvidenceOnDemand evidence(graph, scores, governor_checkpoint(0, 1, 0));
  // A node that no seed reaches has no distance. An id the graph does not hold can still be a
  // changed fragment, and then counts as 0 hops.
  auto hops_of = [&](const FragmentId& id) -> std::optional<std::uint32_t> {
    if (!walked) return std::nullopt;
    if (auto v = graph.node_of(id)) {
      if (!walk) walk = seed_hops_by_node(graph, run.changed_ids);
      const std::vector<std::uint32_t>& hops = *walk;
      if (hops[*v] != NO_HOPS) return hops[*v];
      return std::nullopt;
    }
    if (run.changed_ids.contains(id)) return 0;
    return std::nullopt;
  };
  // A fragment's edge reason: the category that brought it the most mass,
  // the first name of equal masses.
  auto edge_reason = [&](const FragmentId& id) -> const NodeCategoryEvidence* {
    auto v = graph.node_of(id);
    if (!v) return nullptr;
    // Points into the evidence object's storage, so it can be returned and used after the loop.
    // The tie rule makes the choice independent of the order in which the categories come.
    const NodeCategoryEvidence* top = nullptr;
    for (const auto& ev : evidence.of(*v)) {
      if (!top || ev.total > top->total ||
          (!(ev.total < top->total) && edge_category_name(ev.category) < edge_category_name(top->category)))
        top = &ev;
    }
    return top;
  };
  auto source_path = [&](const NodeCategoryEvidence& ev) -> const std::string& {
    return graph.node(ev.best_source).path();
  };

  FragmentIdSet selected_ids;
  for (const auto& f : sel.fragments) selected_ids.insert(f.id);
  // Each score is looked up once, not at every comparison; the total order
  // key keeps a NaN score from breaking the sort.
  std::vector<std::pair<std::int64_t, const Fragment*>> ranked;
  // Changed fragments stay out even when they were not selected, so the overflow holds context
  // candidates alone.
  for (const auto& f : run.scoring.candidates)
    if (!selected_ids.count(f.id) && !run.changed_ids.count(f.id)) ranked.emplace_back(total_order_key(score_of(f.id)), &f);
  // Highest score first. The id decides between equal scores, because std::sort does not keep
  // their order and the output has to be the same on each run.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;
  });
  std::vector<const Fragment*> overflow;
  overflow.reserve(ranked.size());
  for (const auto& r : ranked) overflow.push_back(r.second);
  ranked = {};

  // Counted over the whole ranking, before the listing below is cut to its first 50 entries, and
  // against what the selected fragments leave of the budget.
  const std::uint64_t next_up =
      next_up_count(overflow, budget_left(sel.fragment_budget, sel.fragments), sel.fragment_budget);
  for (std::size_t i = 0; i < overflow.size() && i < 50; ++i) {
    const Fragment& f = *overflow[i];
    OverflowItem o;
    o.path = strip(f.id.path());
    o.lines = f.id.lines().text();
    // Rounded for display after the ranking, so two entries that show the same score may still
    // have been told apart by it.
    o.score = round_places(score_of(f.id), 4);
    o.tokens = f.token_count;
    if (const NodeCategoryEvidence* r = edge_reason(f.id)) {
      o.why = std::string(edge_category_name(r->category)) + " from " + strip(source_path(*r));
    } else if (auto h = hops_of(f.id)) {
      o.why = std::to_string(*h) + " hop(s) from a change";
    } else {
      o.why = "post-pass candidate";
    }
    doc.overflow.push_back(std::move(o));
  }
  // The full number, not the length of the list: 120 candidates left out give 50 entries and a
  // count of 120.
  doc.overflow_count = overflow.size();

  static const std::set<std::string> config_ext = {"yml", "ini", "cfg", "env", "properties",
                                                   "yaml", "json", "toml", "conf"};
  Redactions red;
  for (const auto& f : sel.fragments) {
    LocateItem it;
    it.path = strip(f.id.path());
    it.lines = f.id.lines().text();
    it.kind = kind_display_lower(f.kind);
    it.symbol = f.symbol;
    // A symbol name is taken from source text and could carry a secret, so it is redacted before
    // it reaches the JSON, and the finding is added to the document's total.
    if (it.symbol) merge_redactions(red, sanitize_in_place(*it.symbol));
    bool changed = run.changed_ids.count(f.id) || sel.core_ids.count(f.id);
    if (changed) it.role = "changed";
    // The first match wins: a struct in a test file is grouped as "test", not "type", and the
    // extension is looked at last.
    if (is_test_path(it.path)) {
      it.group = "test";
    } else if (f.kind == FragmentKind::Struct || f.kind == FragmentKind::Interface || f.kind == FragmentKind::Enum ||
               f.kind == FragmentKind::Type || f.kind == FragmentKind::Record ||
               f.kind == FragmentKind::ClassSignature || f.kind == FragmentKind::StructSignature) {
      it.group = "type";
    } else {
      // The last dot is sought in the whole path, so "app.d/Makefile" yields "d/makefile", which
      // is in no group, while "App.YAML" yields "yaml" and becomes config.
      auto dot = it.path.rfind('.');
      if (dot != std::string::npos && config_ext.count(unicode_lowercase(it.path.substr(dot + 1)))) it.group = "config";
    }
    it.score = round_places(score_of(f.id), 4);
    it.tokens = f.token_count;
    // A changed fragment is its own reason, so the graph is not asked about it. Others get the
    // strongest edge followed by the seed distance if there is one, or the distance alone, or else
    // the post-pass reason: an edge and 2 hops make two reasons.
    if (changed) {
      LocateReason r;
      r.type = LocateReason::Type::Changed;
      it.reasons.push_back(std::move(r));
    } else {
      const NodeCategoryEvidence* r = edge_reason(f.id);
      auto h = hops_of(f.id);
      if (r) {
        LocateReason e;
        e.type = LocateReason::Type::Edge;
        e.category = std::string(edge_category_name(r->category));
        e.from = strip(source_path(*r));
        e.mass = round_places(r->total, 3);
        it.reasons.push_back(std::move(e));
        if (h) {
          LocateReason p;
          p.type = LocateReason::Type::Proximity;
          p.seed_hops = *h;
          it.reasons.push_back(p);
        }
      } else if (h) {
        LocateReason p;
        p.type = LocateReason::Type::Proximity;
        p.seed_hops = *h;
        it.reasons.push_back(p);
      } else {
        LocateReason p;
        p.type = LocateReason::Type::PostPass;
        it.reasons.push_back(std::move(p));
      }
    }
    doc.items.push_back(std::move(it));
  }

  if (run.commit_message) {
    auto r = redact_secrets(*run.commit_message);
    doc.commit_message = r.text;
    merge_redactions(red, Redactions{r.count, r.kinds});
  }
  for (const auto& m : sel.commit_messages) {
    auto r = redact_secrets(m);
    doc.commit_messages.push_back(r.text);
    merge_redactions(red, Redactions{r.count, r.kinds});
  }
  // Covers the symbols of all selected items and the messages. The trim does not lower it when it
  // drops an item.
  if (red.count > 0) doc.redactions = red;

  for (const auto& c : run.changed_files) doc.changed_files.push_back(strip(c));
  StringSet no_fragment = changed_files_without_fragments(run.root, run.changed_files, run.fragments);

  // Grouped by the stored path first, so each file's path is made relative
  // once rather than once per fragment.
  std::unordered_map<const std::string*, std::vector<const Fragment*>> by_stored;
  // The groups are keyed by the address of the path string, so their map order says nothing and
  // first-seen order is kept here. Fragments of one file with separate copies of the path form
  // several groups, which are joined under the relative path below.
  std::vector<const std::string*> stored_order;
  for (const auto& f : run.fragments) {
    auto [g, inserted] = by_stored.try_emplace(&f.id.path());
    if (inserted) stored_order.push_back(&f.id.path());
    g->second.push_back(&f);
  }
  StringMap<std::vector<const Fragment*>> by_path;
  for (const std::string* p : stored_order) {
    auto& group = by_path[strip(*p)];
    const auto& mine = by_stored[p];
    group.insert(group.end(), mine.begin(), mine.end());
  }
  auto source = run.governor ? current_source_snapshot(*run.governor) : nullptr;
  std::set<std::string> unparsed, zero_edge;
  // A changed file is judged by its extension's grammar, which need not be
  // the one its fragments were cut with (a header of C++ code is still a C
  // file here), so the parse the run made cannot always answer; the files
  // whose status is not kept from it are parsed side by side.
  std::vector<const std::string*> to_parse;
  // Files without fragments and files that are not code are passed over. Code with no grammar to
  // parse it counts as unparsed at once.
  for (const auto& c : doc.changed_files) {
    if (!by_path.contains(c) || !code_extensions().count(lowercase_extension(std::string_view(c)))) continue;
    const auto* row = language_for_extension(c);
    if (!row || !tree_sitter_language(row->language)) {
      unparsed.insert(c);
    } else {
      // Keeps a pointer into doc.changed_files, which must not grow or be reordered until the
      // parse results are read.
      to_parse.push_back(&c);
    }
  }
  // Bytes and not bools: a vector of bool packs its elements into shared words, and the parallel
  // tasks would then race when writing neighbouring entries.
  std::vector<std::uint8_t> parsed_with_errors(to_parse.size(), 0);
  // A file that cannot be read, or a parse that gives no status, leaves the 0 in place and is not
  // reported as unparsed.
  auto judge = [&](std::size_t i) {
    const std::string& c = *to_parse[i];
    if (auto text = read_snapshot_file(source, run.root, join_path(run.root, c))) {
      auto status = parse_for_language(c, *text);
      parsed_with_errors[i] = status && status->kind != ParseStatus::Kind::Clean;
    }
  };
  if (to_parse.size() < 2) {
    for (std::size_t i = 0; i < to_parse.size(); ++i) judge(i);
  } else {
    tbb::parallel_for(std::size_t{0}, to_parse.size(), [&](std::size_t i) {
      // Isolated, and under the run's governor: the parse stops at the run's
      // deadline as it would on the calling thread.
      tbb::this_task_arena::isolate([&] {
        // Isolation keeps a thread that waits inside this parse from taking up another file's task
        // while this scope is installed.
        RunScope installed(run.governor, run.timeout_secs);
        judge(i);
      });
    });
  }
  // Gathered after the loop on one thread, because a std::set does not allow concurrent inserts.
  for (std::size_t i = 0; i < to_parse.size(); ++i)
    if (parsed_with_errors[i]) unparsed.insert(*to_parse[i]);
  for (const auto& c : doc.changed_files) {
    auto g = by_path.find(c);
    if (g == by_path.end()) continue;
    // One fragment with an edge in either direction is enough. Incoming edges show as evidence;
    // outgoing ones as the distance between neighbouring offsets, so 10 and 13 mean three edges
    // and 10 and 10 mean none. A file whose fragments have no node counts as having no edge.
    bool any_edge = false;
    for (const auto* f : g->second) {
      auto v = graph.node_of(f->id);
      if (!v) continue;
      if (!evidence.of(*v).empty()) any_edge = true;
      if (graph.forward && graph.forward->offsets[*v + 1] > graph.forward->offsets[*v]) any_edge = true;
      if (any_edge) break;
    }
    if (!any_edge) zero_edge.insert(c);
  }
  doc.coverage.unparsed_files.assign(unparsed.begin(), unparsed.end());
  doc.coverage.zero_edge_files.assign(zero_edge.begin(), zero_edge.end());

  if (run.governor) {
    // Assigned, not appended, so this has to come before the redaction and selection reasons are
    // added.
    LimitReport limits =
        limited_files_report(*run.governor, {}, relevance_filter(document_file_lists(run, sel.fragments), run.governor));
    doc.coverage.limit_reasons = std::move(limits.limit_reasons);
    doc.coverage.capped = std::move(limits.capped);
    doc.coverage.limited_files = std::move(limits.limited_files);
  }
  if (red.count > 0) doc.coverage.limit_reasons.push_back(LimitReason::SanitizationRedaction);
  // The selection's own reasons: a changed file the budget left out is said
  // here as the context document says it.
  doc.coverage.limit_reasons.insert(doc.coverage.limit_reasons.end(), sel.limit_reasons.begin(),
                                    sel.limit_reasons.end());
  // The governor and the selection can give the same reason, and std::unique removes neighbours
  // only, hence the sort before it.
  std::sort(doc.coverage.limit_reasons.begin(), doc.coverage.limit_reasons.end());
  doc.coverage.limit_reasons.erase(std::unique(doc.coverage.limit_reasons.begin(), doc.coverage.limit_reasons.end()),
                                   doc.coverage.limit_reasons.end());

  StringSet selected_paths;
  for (const auto& f : sel.fragments) selected_paths.insert(strip(f.id.path()));
  // A run cut short may not have reached a file's hunks: its lack of a
  // fragment says nothing of the file, which is then as unseen as any other.
  const bool cut_short = run.governor && (run.governor->has_reason(LimitReason::Deadline) ||
                                          run.governor->has_reason(LimitReason::Cancelled));
  // A file lands in at most one of the two lists. In a run cut short, a file without fragments
  // goes to the unrepresented ones, which lower the confidence, where the other list does not.
  for (const auto& c : doc.changed_files) {
    if (no_fragment.count(c) && !cut_short) {
      doc.coverage.no_fragment_changed_files.push_back(c);
    } else if (!selected_paths.count(c)) {
      doc.coverage.unrepresented_changed_files.push_back(c);
    }
  }
  doc.coverage.next_up = next_up;
  double context = 0;
  for (const auto& f : sel.fragments)
    if (run.changed_ids.empty() || !run.changed_ids.count(f.id)) context += 1;
  // The share of the wanted context that was selected: 30 context fragments with 10 more next up
  // give 0.75. With neither there is nothing to miss, and 1.0 avoids dividing zero by zero.
  double base = context + static_cast<double>(next_up) > 0 ? context / (context + static_cast<double>(next_up)) : 1.0;
  double n = doc.changed_files.empty() ? 1.0 : static_cast<double>(doc.changed_files.size());
  // A changed file with no item is as unseen by the reader as one that did
  // not parse, so it costs the confidence the same share.
  const double unrepresented = static_cast<double>(doc.coverage.unrepresented_changed_files.size());
  // The shares multiply, so several small gaps add up. With 10 changed files, 1 unparsed, 2
  // without edges, none unrepresented and a base of 0.75 this is 0.9 * 0.8 * 1 * 0.75 = 0.54, or
  // 0.44 when the scoring was truncated.
  double conf = (1 - static_cast<double>(unparsed.size()) / n) * (1 - static_cast<double>(zero_edge.size()) / n) *
                (1 - unrepresented / n) * base;
  if (run.scoring.truncated) conf -= 0.1;
  // Cut short before it learned what changed, the run knows nothing of the change.
  if (cut_short && doc.changed_files.empty()) conf = 0;
  // Has to come before the clamp, which would pass a NaN through. The clamp itself is needed
  // because the truncation penalty can push a small value below 0.
  if (std::isnan(conf)) conf = 0;
  conf = std::clamp(conf, 0.0, 1.0);
  doc.coverage.confidence = round_places(conf, 2);
  doc.coverage.ppr_truncated = run.scoring.truncated;

  doc.name = document_name(run.root);
  std::uint64_t count = run.commit_count.value_or(0);
  // Set when there were more commits than messages listed: 12 commits with 5 messages give 12,
  // while 5 with 5 give 0, which the JSON leaves out.
  doc.commit_count = count > doc.commit_messages.size() ? count : 0;
  for (const auto& d : run.deleted_files) doc.deleted_files.push_back(strip(d));
  for (const auto& r : run.renamed_files) doc.renamed_files.emplace_back(strip(r.old_path), strip(r.new_path));
  for (const auto& p : run.lockfile_changes) doc.lockfile_changes.push_back(strip(p));
  for (const auto& p : run.ignored_changes) doc.ignored_changes.push_back(strip(p));
  doc.policy_excluded_count = run.policy_excluded_count;
  doc.budget_tokens = sel.budget_tokens;
  doc.provenance = provenance_header(run.config, run.header, selection_summary(sel));
  // Counted from the finished item list; the trim works both values out again after it removes
  // items.
  doc.summary = locate_summary(doc.items);
  doc.item_count = doc.items.size();
  return doc;
}

// Returns the document's JSON text, or the error of the tau check or of the preparation. The stage
// times are handed over on success alone, so a failed call leaves the caller's struct as it was.
Result<std::string> run_locate(const LocateRequest& request, LocateStages* stages) {
  if (auto t = check_tau(request.tau); !t) return std::unexpected(t.error());
  std::optional<double> tau = request.tau;
  if (tau && *tau == 0.0) tau = 0.0;  // a negative zero is written as the 0 it stands for
  LocateStages times;
  auto mark = RunClock::now();
  // Each stage runs from the end of the one before, so the laps join without gaps and their order
  // must follow the order of the work.
  auto lap = [&mark](double& stage) {
    const auto now = RunClock::now();
    stage = ms_between(mark, now);
    mark = now;
  };
  auto run = prepare_run(request.root_dir, PrepareTarget{PrepareTargetKind::Range, request.diff_range},
                         request.paths, request.alpha, request.scoring_mode, request.timeout_secs, false);
  if (!run) return std::unexpected(run.error());
  lap(times.prepare);
  // The governor comes back with the prepared run and is installed here for the scoring, the item
  // making and the trim that follow.
  RunScope installed(run->governor, run->timeout_secs);
  ScoredSelection sel;
  // With no fragments there is nothing to score, as when a change only deletes files. The
  // selection is filled by hand so that the document still carries the messages, the budget and
  // tau; a budget not asked for is written as 0.
  if (run->fragments.empty()) {
    sel.commit_messages = run->commit_messages;
    sel.budget_tokens = request.budget_tokens.value_or(0);
    sel.fragment_budget = sel.budget_tokens;
    sel.tau = tau.value_or(kDefaultTau);
    sel.requested_budget = request.budget_tokens;
  } else {
    sel = score_and_select(*run, request.budget_tokens, tau);
  }
  lap(times.selection);
  LocateDocument doc = select_locate_items(*run, sel);
  lap(times.items);
  trim_locate_to_budget(doc);
  std::string text = locate_document_text(doc);
  lap(times.text);
  // Released once the text is made, as the items are built from the run's fragments and graph. It
  // comes after the last lap, so its cost is in no stage.
  release_prepared_run(std::move(*run));
  if (stages) *stages = times;
  return text;
}

}  // namespace vornask
