/*
 * Renders an ImpactReport as JSON text, piece by piece, so that each piece can also be requested
 * and measured on its own. Small builders turn report values into Json, with repository strings
 * repaired and paths passed through shown_path on the way, and document_dump makes them text.
 * serialize_impact_report walks the keys in enum order and joins the pieces by hand, taking
 * ordinary members from impact_member_text and the definitions from the opening, caller and
 * closing functions. The pieces aren't complete JSON values by themselves, so their brackets and
 * commas have to agree across these functions.
 */
#include "impact/document.hpp"

#include <optional>

#include "base/text.hpp"
#include "lang/sanitize.hpp"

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

// Every path the document shows, and every entry that names one, is written
// through these two, so a file named like a credential is redacted.
Json path_text(std::string_view s) { return text(shown_path(s)); }

Json path_texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(path_text(s));
  return out;
}

// Only an absent value is left out; a present but empty string is still written as "".
void put_text(Json& o, std::string_view key, const std::optional<std::string>& value) {
  if (value) o[key] = text(*value);
}

// A missing count therefore means zero to a reader of the document.
void put_count(Json& o, std::string_view key, std::uint64_t value) {
  if (value != 0) o[key] = value;
}

Json lines_array(const std::vector<std::uint32_t>& lines) {
  Json out = Json::array();
  for (auto l : lines) out.push_back(l);
  return out;
}

// The ordered Json type keeps insertion order, so the sequence of assignments here is the member
// order in the output.
Json caller_json(const ImpactCaller& c) {
  Json o = Json::object();
  o["path"] = path_text(c.path);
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
  // Call is the implied relation: a reader that finds no "relation" member has a plain call.
  if (c.relation != CallerRelation::Call) o["relation"] = caller_relation_name(c.relation);
  if (!c.sites.empty()) o["sites"] = lines_array(c.sites);
  return o;
}

// An indent of -1 gives the compact form on one line, and non-ASCII characters are written as they
// are. The replace handler substitutes invalid UTF-8 instead of throwing, which backs up the
// repair done in text().
std::string document_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The members of a definition before and after its callers.
Json document_definition_opening(const ChangedSymbol& d) {
  Json o = Json::object();
  o["path"] = path_text(d.path);
  put_text(o, "symbol", d.symbol);
  o["lines"] = text(d.lines);
  o["kind"] = text(d.kind);
  put_count(o, "commits", d.commits);
  return o;
}

// Can return an empty object, when nothing is unresolved, untested, compatible or missed;
// impact_definition_closing handles that case separately.
Json document_definition_closing(const ChangedSymbol& d) {
  Json o = Json::object();
  put_text(o, "unresolved", d.unresolved);
  if (d.untested) o["untested"] = true;
  put_count(o, "compatible_callers", d.compatible_callers);
  if (!d.missed_in.empty()) write_unanalysed_files(o, "missed_in", d.missed_in);
  return o;
}

Json document_stale_references(const ImpactReport& r) {
  Json list = Json::array();
  for (const auto& s : r.stale_references) {
    Json e = Json::object();
    e["path"] = path_text(s.path);
    e["line"] = s.line;
    e["target"] = path_text(s.target);
    e["kind"] = path_text(s.kind);  // "renamed to <new path>"
    list.push_back(std::move(e));
  }
  return list;
}

Json document_contracts(const ImpactReport& r) {
  Json list = Json::array();
  for (const auto& c : r.contracts) {
    Json e = Json::object();
    e["path"] = path_text(c.path);
    put_text(e, "symbol", c.symbol);
    e["kind"] = text(c.kind);
    list.push_back(std::move(e));
  }
  return list;
}

std::optional<Json> document_opt_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return text(*value);
}

std::optional<Json> document_opt_count(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  return Json(value);
}

std::optional<Json> document_opt_texts(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return texts(list);
}

std::optional<Json> document_opt_paths(const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  return path_texts(list);
}

// Nothing returned means that the member is left out. Most lists and counts vanish when empty or
// zero, but some members are written in any case, so a reader can rely on finding them.
std::optional<Json> document_member_value(const ImpactReport& r, ImpactKey key) {
  switch (key) {
    case ImpactKey::Schema: return text(r.schema);
    // The report's name goes through the path route too, so it gets the same redaction as a file
    // name.
    case ImpactKey::Name: return path_text(r.name);
    case ImpactKey::Range: return document_opt_text(r.range);
    case ImpactKey::IndexTree: return document_opt_text(r.index_tree);
    case ImpactKey::Symbol: return document_opt_text(r.symbol);
    // Written even when the list is empty, as [], unlike the untracked and deleted lists below.
    case ImpactKey::ChangedFiles: return path_texts(r.changed_files);
    case ImpactKey::UntrackedFiles: return document_opt_paths(r.untracked_files);
    case ImpactKey::DeletedFiles: return document_opt_paths(r.deleted_files);
    case ImpactKey::StaleReferences:
      if (r.stale_references.empty()) return std::nullopt;
      return document_stale_references(r);
    case ImpactKey::StaleReferencesOmitted: return document_opt_count(r.stale_references_omitted);
    case ImpactKey::CommitCount: return document_opt_count(r.commit_count);
    case ImpactKey::Changed: return std::nullopt;  // written from its definitions' texts
    case ImpactKey::Contracts:
      if (r.contracts.empty()) return std::nullopt;
      return document_contracts(r);
    // Written for false as well as true; TestsKnown below does the same, so a false value can be
    // told from a missing member.
    case ImpactKey::Empty: return Json(r.empty);
    case ImpactKey::Truncated: return document_opt_count(r.truncated);
    case ImpactKey::DefinitionsOmitted: return document_opt_count(r.definitions_omitted);
    case ImpactKey::ChangedFilesOmitted: return document_opt_count(r.changed_files_omitted);
    case ImpactKey::UntrackedFilesOmitted: return document_opt_count(r.untracked_files_omitted);
    case ImpactKey::DeletedFilesOmitted: return document_opt_count(r.deleted_files_omitted);
    case ImpactKey::ContractsOmitted: return document_opt_count(r.contracts_omitted);
    case ImpactKey::Limits: {
      if (r.limits.empty()) return std::nullopt;
      Json list = Json::array();
      for (auto reason : r.limits) list.push_back(limit_reason_name(reason));
      return list;
    }
    case ImpactKey::TestsKnown: return Json(r.tests_known);
    case ImpactKey::UntestedDefinitions: return document_opt_count(r.untested_definitions);
    case ImpactKey::UntestedUnlisted: return document_opt_texts(r.untested_unlisted);
    case ImpactKey::UntestedCalledInDiff: return document_opt_texts(r.untested_called_in_diff);
    case ImpactKey::UntestedUnlistedOmitted: return document_opt_count(r.untested_unlisted_omitted);
    case ImpactKey::UntestedCalledInDiffOmitted: return document_opt_count(r.untested_called_in_diff_omitted);
    case ImpactKey::LayoutOnly: return document_opt_paths(r.layout_only);
    case ImpactKey::LockfileChanges: return document_opt_paths(r.lockfile_changes);
    case ImpactKey::LockfileChangesOmitted: return document_opt_count(r.lockfile_changes_omitted);
    case ImpactKey::LayoutOnlyOmitted: return document_opt_count(r.layout_only_omitted);
    case ImpactKey::WithheldFiles: return document_opt_count(r.withheld_files);
    case ImpactKey::UnanalysedFiles: {
      if (r.unanalysed_files.empty()) return std::nullopt;
      // write_unanalysed_files stores its list under a key of an object, so a temporary object
      // receives it and the bare array is moved out. This keeps the entries identical to those of
      // "missed_in".
      Json holder = Json::object();
      write_unanalysed_files(holder, "unanalysed_files", r.unanalysed_files);
      return std::move(holder["unanalysed_files"]);
    }
    case ImpactKey::UnanalysedFilesOmitted: return document_opt_count(r.unanalysed_files_omitted);
  }
  return std::nullopt;
}

// Indexed by the numeric value of ImpactKey, so the names must stand in exactly the enum's order.
// A new key needs an enumerator, a higher IMPACT_KEY_COUNT, a name at the same position and a case
// in document_member_value.
constexpr std::string_view kDocumentKeyNames[IMPACT_KEY_COUNT] = {
    "schema",        "name",          "range",        "index_tree",   "symbol",
    "changed_files", "untracked_files", "deleted_files", "stale_references", "stale_references_omitted",
    "commit_count",  "changed",       "contracts",    "empty",        "truncated",
    "definitions_omitted", "changed_files_omitted", "untracked_files_omitted", "deleted_files_omitted",
    "contracts_omitted", "limits", "tests_known", "untested_definitions", "untested_unlisted",
    "untested_called_in_diff", "untested_unlisted_omitted", "untested_called_in_diff_omitted", "layout_only",
    "lockfile_changes", "lockfile_changes_omitted", "layout_only_omitted", "withheld_files", "unanalysed_files",
    "unanalysed_files_omitted",
};
// Too few names leave the last entries as empty views, which stops the build here. Two names in
// swapped positions would pass.
static_assert(!kDocumentKeyNames[IMPACT_KEY_COUNT - 1].empty(), "a key of the document has no name");

}  // namespace

// Replaces whatever the object holds under the key, and writes [] for no files; callers that want
// the member left out test for emptiness first.
void write_unanalysed_files(Json& object, std::string_view key, const std::vector<UnanalysedFile>& files) {
  Json list = Json::array();
  for (const auto& f : files) {
    Json o = Json::object();
    o["path"] = path_text(f.path);
    put_text(o, "language", f.language);
    o["reason"] = unanalysed_reason_name(f.reason);
    if (!f.lines.empty()) o["lines"] = lines_array(f.lines);
    list.push_back(std::move(o));
  }
  object[key] = std::move(list);
}

// The key names are plain ASCII without quotes or backslashes, so they can be joined in without
// escaping.
std::optional<std::string> impact_member_text(const ImpactReport& r, ImpactKey key) {
  auto value = document_member_value(r, key);
  if (!value) return std::nullopt;
  std::string out = "\"";
  out += kDocumentKeyNames[static_cast<std::size_t>(key)];
  out += "\":";
  out += document_dump(*value);
  return out;
}

std::string impact_definition_opening(const ChangedSymbol& d) {
  std::string out = document_dump(document_definition_opening(d));
  // Path, lines and kind are set for every definition, so the object is never empty and the comma
  // added next always follows a member.
  out.pop_back();  // the closing brace: the callers follow
  out += ",\"callers\":[";
  return out;
}

std::string impact_definition_closing(const ChangedSymbol& d) {
  const Json rest = document_definition_closing(d);
  // An empty object would dump as "{}", and turning its brace into a comma would give broken JSON,
  // so this case is closed directly.
  if (rest.empty()) return "]}";
  std::string out = document_dump(rest);
  // The opening brace becomes the comma after the callers: {"untested":true} turns into
  // ,"untested":true} and the result is ],"untested":true}.
  out[0] = ',';
  return "]" + out;
}

std::string impact_caller_text(const ImpactCaller& c) { return document_dump(caller_json(c)); }

std::string serialize_impact_report(const ImpactReport& r) {
  std::string out = "{";
  for (std::size_t k = 0; k < IMPACT_KEY_COUNT; ++k) {
    const auto key = static_cast<ImpactKey>(k);
    if (key == ImpactKey::Changed) {
      // The leading comma needs no check because Schema comes earlier in the enum and always
      // yields a value. With no definitions the member is still written, as an empty array.
      out += ",\"changed\":[";
      for (std::size_t i = 0; i < r.changed.size(); ++i) {
        const ChangedSymbol& d = r.changed[i];
        if (i) out += ',';
        out += impact_definition_opening(d);
        for (std::size_t j = 0; j < d.callers.size(); ++j) {
          // The index decides the comma, so a definition without callers leaves "callers":[]
          // between its opening and closing.
          if (j) out += ',';
          out += impact_caller_text(d.callers[j]);
        }
        out += impact_definition_closing(d);
      }
      out += ']';
      continue;
    }
    if (auto member = impact_member_text(r, key)) {
      // A length above 1 means that something already follows the opening brace. Members left out
      // add no comma, so gaps in the key sequence don't show in the output.
      if (out.size() > 1) out += ',';
      out += *member;
    }
  }
  out += '}';
  return out;
}

}  // namespace vornask
