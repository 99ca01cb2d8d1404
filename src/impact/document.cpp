#include "impact/document.hpp"

#include "base/text.hpp"

namespace vornask {

namespace {

using Json = nlohmann::ordered_json;

// Paths and names come from repository content: a text that is not UTF-8
// would make the writer throw, so it is repaired first.
Json text(std::string_view s) { return is_valid_utf8(s) ? Json(s) : Json(utf8_lossy(s)); }

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(text(s));
  return out;
}

void put_text(Json& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = text(*value);
}

void put_count(Json& o, std::string_view key, std::uint64_t value) {
  if (value != 0) o[key] = value;
}

void put_texts(Json& o, std::string_view key, const std::vector<std::string>& list) {
  if (!list.empty()) o[key] = texts(list);
}

Json lines_array(const std::vector<std::uint32_t>& lines) {
  Json out = Json::array();
  for (auto l : lines) out.push_back(l);
  return out;
}

Json caller_json(const ImpactCaller& c) {
  Json o = Json::object();
  o["path"] = text(c.path);
  put_text(o, "symbol", c.symbol);
  o["lines"] = text(c.lines);
  // The writer prints a non-finite double as null and an integral one with ".0".
  o["weight"] = c.weight;
  put_text(o, "tested_by", c.tested_by);
  put_text(o, "tested_via", c.tested_via);
  if (c.file_tested) o["file_tested"] = true;
  put_text(o, "registered_by", c.registered_by);
  o["evidence"] = caller_evidence_name(c.evidence);
  put_text(o, "reason", c.reason);
  if (c.relation != CallerRelation::Call) o["relation"] = caller_relation_name(c.relation);
  if (!c.sites.empty()) o["sites"] = lines_array(c.sites);
  return o;
}

Json definition_json(const ChangedSymbol& d) {
  Json o = Json::object();
  o["path"] = text(d.path);
  put_text(o, "symbol", d.symbol);
  o["lines"] = text(d.lines);
  o["kind"] = text(d.kind);
  put_count(o, "commits", d.commits);
  Json callers = Json::array();
  for (const auto& c : d.callers) callers.push_back(caller_json(c));
  o["callers"] = std::move(callers);
  put_text(o, "unresolved", d.unresolved);
  if (d.untested) o["untested"] = true;
  put_count(o, "compatible_callers", d.compatible_callers);
  if (!d.missed_in.empty()) write_unanalysed_files(o, "missed_in", d.missed_in);
  return o;
}

}  // namespace

void write_unanalysed_files(Json& object, std::string_view key, const std::vector<UnanalysedFile>& files) {
  Json list = Json::array();
  for (const auto& f : files) {
    Json o = Json::object();
    o["path"] = text(f.path);
    put_text(o, "language", f.language);
    o["reason"] = unanalysed_reason_name(f.reason);
    if (!f.lines.empty()) o["lines"] = lines_array(f.lines);
    list.push_back(std::move(o));
  }
  object[key] = std::move(list);
}

std::string serialize_impact_report(const ImpactReport& r) {
  Json o = Json::object();
  o["schema"] = text(r.schema);
  o["name"] = text(r.name);
  put_text(o, "range", r.range);
  put_text(o, "index_tree", r.index_tree);
  put_text(o, "symbol", r.symbol);
  o["changed_files"] = texts(r.changed_files);
  put_texts(o, "untracked_files", r.untracked_files);
  put_texts(o, "deleted_files", r.deleted_files);
  if (!r.stale_references.empty()) {
    Json list = Json::array();
    for (const auto& s : r.stale_references) {
      Json e = Json::object();
      e["path"] = text(s.path);
      e["line"] = s.line;
      e["target"] = text(s.target);
      e["kind"] = text(s.kind);
      list.push_back(std::move(e));
    }
    o["stale_references"] = std::move(list);
  }
  put_count(o, "stale_references_omitted", r.stale_references_omitted);
  put_count(o, "commit_count", r.commit_count);
  Json changed = Json::array();
  for (const auto& d : r.changed) changed.push_back(definition_json(d));
  o["changed"] = std::move(changed);
  if (!r.contracts.empty()) {
    Json list = Json::array();
    for (const auto& c : r.contracts) {
      Json e = Json::object();
      e["path"] = text(c.path);
      put_text(e, "symbol", c.symbol);
      e["kind"] = text(c.kind);
      list.push_back(std::move(e));
    }
    o["contracts"] = std::move(list);
  }
  o["empty"] = r.empty;
  put_count(o, "truncated", r.truncated);
  put_count(o, "changed_files_omitted", r.changed_files_omitted);
  put_count(o, "untracked_files_omitted", r.untracked_files_omitted);
  put_count(o, "contracts_omitted", r.contracts_omitted);
  if (!r.limits.empty()) {
    Json list = Json::array();
    for (auto reason : r.limits) list.push_back(limit_reason_name(reason));
    o["limits"] = std::move(list);
  }
  o["tests_known"] = r.tests_known;
  put_count(o, "untested_definitions", r.untested_definitions);
  put_texts(o, "untested_unlisted", r.untested_unlisted);
  put_texts(o, "untested_called_in_diff", r.untested_called_in_diff);
  put_texts(o, "layout_only", r.layout_only);
  put_texts(o, "lockfile_changes", r.lockfile_changes);
  put_count(o, "layout_only_omitted", r.layout_only_omitted);
  put_count(o, "withheld_files", r.withheld_files);
  if (!r.unanalysed_files.empty()) write_unanalysed_files(o, "unanalysed_files", r.unanalysed_files);
  put_count(o, "unanalysed_files_omitted", r.unanalysed_files_omitted);
  // Every text was repaired above; replacing is only the last guard.
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace vornask
