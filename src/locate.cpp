/*
 * Renders a ranked list of locations as compact JSON and cuts the list until the estimated tokens
 * fit the budget. One builder makes both the emitted text and the text that is measured, which
 * differ only in the overflow entries. Trimming edits the document in place and brings its counts
 * and summary up to date, so it has to run before the text is taken.
 */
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

// The replace handler turns invalid UTF-8, as a path may hold, into U+FFFD; the default handler
// would throw.
std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

LocateSummary locate_summary(const std::vector<LocateItem>& items) {
  LocateSummary s;
  std::set<std::string> paths;
  // The role and group tests are independent: a changed test file raises both `changed` and
  // `tests`. Two items with one path count as one file.
  for (const auto& it : items) {
    paths.insert(it.path);
    if (it.role && *it.role == "changed") ++s.changed;
    if (!it.role) ++s.context;
    if (it.group && *it.group == "test") ++s.tests;
  }
  s.files = paths.size();
  return s;
}

// A coverage field missing from this test would not be written when it is the only one set, since
// the builder skips the whole entry.
bool locate_coverage_is_empty(const LocateCoverage& c) {
  return c.unparsed_files.empty() && c.zero_edge_files.empty() && c.limit_reasons.empty() &&
         c.unrepresented_changed_files.empty() && c.no_fragment_changed_files.empty() && c.next_up == 0 &&
         !c.ppr_truncated;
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
  serialize_items_entry(o, d.items);
  if (!locate_coverage_is_empty(d.coverage)) serialize_locate_coverage_entry(o, d.coverage);
  if (d.provenance) o["provenance"] = d.provenance->to_json();
  if (with_overflow && !d.overflow.empty()) serialize_overflow_entry(o, d.overflow);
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
  // The overflow entries are left out of the measure, so the emitted text can exceed the budget by
  // their size.
  return estimate_tokens(dump_compact(locate_document_json(doc, false)));
}

void trim_locate_to_budget(LocateDocument& doc) {
  const std::uint32_t budget = doc.budget_tokens;
  if (budget == 0) return;
  for (;;) {
    // Each round measures the whole document again, because summed item estimates only approximate
    // its size and the count and limit reason added below lengthen it.
    std::uint32_t tokens = locate_document_tokens(doc);
    if (tokens <= budget) return;
    std::uint64_t excess = tokens - budget;
    std::size_t removed = 0;
    // With budget 1000 and 1100 tokens the excess is 100; dropping items of 60 and 50 tokens takes
    // it to 40, then to 0.
    while (excess > 0) {
      std::optional<std::size_t> pick;
      for (std::size_t i = doc.items.size(); i-- > 0;) {
        if (!doc.items[i].role) {
          pick = i;
          break;
        }
      }
      // Once no item without a role is left, the last item whose path also occurs earlier goes, so
      // every path with a role keeps an entry.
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
    // Nothing more may be dropped, so the document stays over budget; this return also ends the
    // outer loop.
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
