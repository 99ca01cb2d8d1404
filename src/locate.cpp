#include "locate.hpp"

#include <algorithm>
#include <set>

#include "pipeline.hpp"
#include "tokens.hpp"

namespace vornask {

namespace {

using json = nlohmann::ordered_json;

json string_list(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

json reason_list(const std::vector<LimitReason>& v) {
  json a = json::array();
  for (auto r : v) a.push_back(std::string(limit_reason_name(r)));
  return a;
}

std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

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

bool locate_coverage_is_empty(const LocateCoverage& c) {
  return c.unparsed_files.empty() && c.zero_edge_files.empty() && c.limit_reasons.empty() &&
         c.unrepresented_changed_files.empty() && c.no_fragment_changed_files.empty() && c.next_up == 0 &&
         !c.ppr_truncated;
}

json locate_item_json(const LocateItem& item) {
  json o;
  o["path"] = item.path;
  o["lines"] = item.lines;
  o["kind"] = item.kind;
  if (item.symbol) o["symbol"] = *item.symbol;
  if (item.role) o["role"] = *item.role;
  if (item.group) o["group"] = *item.group;
  o["score"] = item.score;
  o["tokens"] = item.tokens;
  json reasons = json::array();
  for (const auto& r : item.reasons) {
    json x;
    switch (r.tag) {
      case LocateReason::Tag::Changed:
        x["type"] = "changed";
        break;
      case LocateReason::Tag::Edge:
        x["type"] = "edge";
        x["category"] = r.category;
        x["from"] = r.from;
        x["mass"] = r.mass;
        break;
      case LocateReason::Tag::Proximity:
        x["type"] = "proximity";
        x["seed_hops"] = r.seed_hops;
        break;
      case LocateReason::Tag::PostPass:
        x["type"] = "post_pass";
        break;
    }
    reasons.push_back(std::move(x));
  }
  o["reasons"] = std::move(reasons);
  return o;
}

json locate_document_json(const LocateDocument& d, bool with_overflow) {
  json o;
  o["schema"] = d.schema;
  o["name"] = d.name;
  if (d.commit_message) o["commit_message"] = *d.commit_message;
  if (!d.commit_messages.empty()) o["commit_messages"] = string_list(d.commit_messages);
  if (d.commit_count != 0) o["commit_count"] = d.commit_count;
  if (!d.changed_files.empty()) o["changed_files"] = string_list(d.changed_files);
  if (!d.deleted_files.empty()) o["deleted_files"] = string_list(d.deleted_files);
  if (!d.renamed_files.empty()) {
    json a = json::array();
    for (const auto& [from, to] : d.renamed_files) {
      json r;
      r["from"] = from;
      r["to"] = to;
      a.push_back(std::move(r));
    }
    o["renamed_files"] = std::move(a);
  }
  if (!d.lockfile_changes.empty()) o["lockfile_changes"] = string_list(d.lockfile_changes);
  if (!d.ignored_changes.empty()) o["ignored_changes"] = string_list(d.ignored_changes);
  if (d.policy_excluded_count != 0) o["policy_excluded_count"] = d.policy_excluded_count;
  o["budget_tokens"] = d.budget_tokens;
  json summary;
  summary["files"] = d.summary.files;
  summary["changed"] = d.summary.changed;
  summary["context"] = d.summary.context;
  summary["tests"] = d.summary.tests;
  o["summary"] = std::move(summary);
  o["item_count"] = d.item_count;
  json items = json::array();
  for (const auto& it : d.items) items.push_back(locate_item_json(it));
  o["items"] = std::move(items);
  if (!locate_coverage_is_empty(d.coverage)) {
    const auto& c = d.coverage;
    json cov = json::object();
    if (!c.unparsed_files.empty()) cov["unparsed_files"] = string_list(c.unparsed_files);
    if (!c.zero_edge_files.empty()) cov["zero_edge_files"] = string_list(c.zero_edge_files);
    if (c.ppr_truncated) cov["ppr_truncated"] = true;
    if (c.next_up != 0) cov["next_up"] = c.next_up;
    if (!c.limit_reasons.empty()) cov["limit_reasons"] = reason_list(c.limit_reasons);
    if (!c.capped.empty()) cov["capped"] = reason_list(c.capped);
    if (!c.limited_files.empty()) {
      json a = json::array();
      for (const auto& f : c.limited_files) {
        json x;
        x["path"] = f.path;
        x["reason"] = std::string(limit_reason_name(f.reason));
        a.push_back(std::move(x));
      }
      cov["limited_files"] = std::move(a);
    }
    if (!c.unrepresented_changed_files.empty()) {
      cov["unrepresented_changed_files"] = string_list(c.unrepresented_changed_files);
    }
    if (!c.no_fragment_changed_files.empty()) cov["no_fragment_changed_files"] = string_list(c.no_fragment_changed_files);
    cov["confidence"] = c.confidence;
    o["coverage"] = std::move(cov);
  }
  if (d.provenance) o["provenance"] = d.provenance->to_json();
  if (with_overflow && !d.overflow.empty()) {
    json a = json::array();
    for (const auto& e : d.overflow) {
      json x;
      x["path"] = e.path;
      x["lines"] = e.lines;
      x["score"] = e.score;
      x["tokens"] = e.tokens;
      x["why"] = e.why;
      a.push_back(std::move(x));
    }
    o["overflow"] = std::move(a);
  }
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

std::uint32_t locate_document_tokens(const LocateDocument& doc) {
  return estimate_tokens(dump_compact(locate_document_json(doc, false)));
}

void trim_locate_to_budget(LocateDocument& doc) {
  const std::uint32_t budget = doc.budget_tokens;
  if (budget == 0) return;
  for (;;) {
    std::uint32_t tokens = locate_document_tokens(doc);
    if (tokens <= budget) return;
    std::uint64_t excess = tokens - budget;
    std::size_t removed = 0;
    while (excess > 0) {
      std::optional<std::size_t> pick;
      for (std::size_t i = doc.items.size(); i-- > 0;) {
        if (!doc.items[i].role) {
          pick = i;
          break;
        }
      }
      if (!pick) {
        for (std::size_t i = doc.items.size(); i-- > 0 && !pick;) {
          for (std::size_t j = 0; j < i; ++j) {
            if (doc.items[j].path == doc.items[i].path) {
              pick = i;
              break;
            }
          }
        }
      }
      if (!pick) break;
      std::uint32_t item_tokens = estimate_tokens(dump_compact(locate_item_json(doc.items[*pick])));
      doc.items.erase(doc.items.begin() + static_cast<std::ptrdiff_t>(*pick));
      ++removed;
      excess = excess > item_tokens ? excess - item_tokens : 0;
    }
    if (removed == 0) return;
    doc.overflow_count += removed;
    doc.item_count = doc.items.size();
    doc.summary = locate_summary(doc.items);
    auto& reasons = doc.coverage.limit_reasons;
    if (std::find(reasons.begin(), reasons.end(), LimitReason::SelectionBudgetExceeded) == reasons.end()) {
      reasons.push_back(LimitReason::SelectionBudgetExceeded);
      std::sort(reasons.begin(), reasons.end());
    }
  }
}

Result<std::string> run_locate(const LocateRequest& request) {
  if (auto t = check_tau(request.tau); !t) return std::unexpected(t.error());
  return fail("the locate run is not available in this build yet");
}

}  // namespace vornask
