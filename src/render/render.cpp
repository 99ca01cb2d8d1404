/*
 * Turns selected fragments into the context document and turns that document, locate items and
 * coverage data into JSON. `build_context_document` groups fragments by file, joins neighbouring
 * ones into runs, names and orders the runs, then redacts text before it enters the document.
 * `context_document_json` later prints that finished result through the small entry writers, so
 * redaction has to happen in the build step. The writers share two habits: non-finite numbers
 * become null, and many empty or unset values are left out. The symbol helpers supply a name from
 * the source text when a fragment brings none.
 */
#include "render/render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {

// ---- generic writers ------------------------------------------------------------

double round_timing_ms(double ms) { return std::round(ms * 10.0) / 10.0; }

// JSON cannot express NaN or infinity, so both become null here and the number writers below
// inherit that.
Json f64_value(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

void json_entry_u32(Json& object, std::string_view key, std::uint32_t value) { object[std::string(key)] = value; }

void json_entry_f64(Json& object, std::string_view key, double value) { object[std::string(key)] = f64_value(value); }

// Rounds to one decimal before the finite check: 12.34 is written as 12.3, and a NaN passes
// through the rounding and ends as null.
void json_entry_timing(Json& object, std::string_view key, double ms) {
  object[std::string(key)] = f64_value(round_timing_ms(ms));
}

void json_entry_bool(Json& object, std::string_view key, bool value) { object[std::string(key)] = value; }

void json_entry_string(Json& object, std::string_view key, std::string_view value) {
  object[std::string(key)] = std::string(value);
}

// Keeps the key and writes null for a missing value, unlike the callers that leave an optional key
// out.
void json_entry_opt_string(Json& object, std::string_view key, const std::optional<std::string>& value) {
  object[std::string(key)] = value ? Json(*value) : Json(nullptr);
}

void json_entry_string_list(Json& object, std::string_view key, const std::vector<std::string>& values) {
  Json list = Json::array();
  for (const auto& v : values) list.push_back(v);
  object[std::string(key)] = std::move(list);
}

void json_entry_reason_list(Json& object, std::string_view key, const std::vector<LimitReason>& reasons) {
  Json list = Json::array();
  for (auto r : reasons) list.push_back(limit_reason_str(r));
  object[std::string(key)] = std::move(list);
}

void serialize_type_tag_entry(Json& object, std::string_view tag) { json_entry_string(object, "type", tag); }

Json shown_path_json(std::string_view path) { return Json(shown_path(path)); }

void json_entry_path_list(Json& object, std::string_view key, const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const auto& p : paths) list.push_back(shown_path_json(p));
  object[std::string(key)] = std::move(list);
}

// ---- dedicated writers ------------------------------------------------------------

void serialize_fragments_entry(Json& object, const std::vector<ContextFragment>& fragments) {
  Json list = Json::array();
  for (const auto& f : fragments) {
    Json o = Json::object();
    o["path"] = shown_path_json(f.path);
    o["lines"] = f.lines;
    // Role, symbol and content are left out when unset, so a reader must treat a missing key as
    // "none" and not expect null.
    if (f.role) o["role"] = *f.role;
    o["kind"] = f.kind;
    if (f.symbol) o["symbol"] = *f.symbol;
    if (f.content) o["content"] = *f.content;
    list.push_back(std::move(o));
  }
  object["fragments"] = std::move(list);
}

void serialize_limited_files_entry(Json& object, const std::vector<LimitedFile>& files) {
  Json list = Json::array();
  for (const auto& f : files) {
    Json o = Json::object();
    o["path"] = shown_path_json(f.path);
    o["reason"] = limit_reason_str(f.reason);
    list.push_back(std::move(o));
  }
  object["limited_files"] = std::move(list);
}

void serialize_context_coverage_entry(Json& object, const std::optional<RunStatus>& status) {
  // A missing status is written as an explicit null. `context_document_json` calls this just when
  // coverage is set, so its output omits the key instead.
  if (!status) {
    object["coverage"] = nullptr;
    return;
  }
  Json o = Json::object();
  o["status"] = status->status;
  if (!status->limit_reasons.empty()) json_entry_reason_list(o, "limit_reasons", status->limit_reasons);
  if (!status->capped.empty()) json_entry_reason_list(o, "capped", status->capped);
  if (!status->limited_files.empty()) serialize_limited_files_entry(o, status->limited_files);
  // The counters are written even at zero, whereas the lists around them appear only when they
  // hold something.
  Json res = Json::object();
  json_entry_u64(res, "source_bytes", status->counters.source_bytes);
  json_entry_u64(res, "parsed_files", status->counters.parsed_files);
  json_entry_u64(res, "candidate_files", status->counters.candidate_files);
  json_entry_u64(res, "edge_contributions", status->counters.edge_contributions);
  json_entry_u64(res, "final_edges", status->counters.final_edges);
  o["resource"] = std::move(res);
  if (!status->lossy_files.empty()) json_entry_path_list(o, "lossy_files", status->lossy_files);
  object["coverage"] = std::move(o);
}

void serialize_redactions_entry(Json& object, const Redactions& redactions) {
  Json o = Json::object();
  json_entry_u64(o, "count", redactions.count);
  json_entry_string_list(o, "categories", redactions.categories);
  object["redactions"] = std::move(o);
}

void serialize_edge_emissions_entry(Json& object, const std::vector<RunDiagnostics::EdgeEmission>& emissions) {
  Json o = Json::object();
  for (const auto& e : emissions) {
    // Built through a key-sorted map: "deduped" comes before "raw".
    std::map<std::string, std::uint64_t> pair{{"raw", e.raw}, {"deduped", e.deduped}};
    Json inner = Json::object();
    for (const auto& [k, v] : pair) inner[k] = v;
    // Assignment by category means that a category listed twice keeps its later pair; the counts
    // are not added up.
    o[e.category] = std::move(inner);
  }
  object["edge_emissions_by_category"] = std::move(o);
}

void serialize_provenance_entry(Json& object, const std::optional<ProvenanceHeader>& header) {
  object["provenance"] = header ? header->to_json() : Json(nullptr);
}

// Builds one located item. `reasons` is present even when empty, and its objects differ by type:
// an edge reason adds category, source and mass, a proximity reason adds the hop count, and the
// other two carry the type tag alone.
Json locate_item_json(const LocateItem& item) {
  Json o = Json::object();
  o["path"] = shown_path_json(item.path);
  o["lines"] = item.lines;
  o["kind"] = item.kind;
  if (item.symbol) o["symbol"] = *item.symbol;
  if (item.role) o["role"] = *item.role;
  if (item.group) o["group"] = *item.group;
  json_entry_f64(o, "score", item.score);
  json_entry_u32(o, "tokens", item.tokens);
  Json reasons = Json::array();
  for (const auto& r : item.reasons) {
    Json ro = Json::object();
    switch (r.type) {
      case LocateReason::Type::Changed:
        serialize_type_tag_entry(ro, "changed");
        break;
      case LocateReason::Type::Edge:
        serialize_type_tag_entry(ro, "edge");
        ro["category"] = r.category;
        ro["from"] = shown_path_json(r.from);
        json_entry_f64(ro, "mass", r.mass);
        break;
      case LocateReason::Type::Proximity:
        serialize_type_tag_entry(ro, "proximity");
        json_entry_u32(ro, "seed_hops", r.seed_hops);
        break;
      case LocateReason::Type::PostPass:
        serialize_type_tag_entry(ro, "post_pass");
        break;
    }
    reasons.push_back(std::move(ro));
  }
  o["reasons"] = std::move(reasons);
  return o;
}

void serialize_items_entry(Json& object, const std::vector<LocateItem>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(locate_item_json(item));
  object["items"] = std::move(list);
}

void serialize_overflow_entry(Json& object, const std::vector<OverflowItem>& overflow) {
  Json list = Json::array();
  for (const auto& item : overflow) {
    Json o = Json::object();
    o["path"] = shown_path_json(item.path);
    o["lines"] = item.lines;
    json_entry_f64(o, "score", item.score);
    json_entry_u32(o, "tokens", item.tokens);
    o["why"] = shown_path_json(item.why);  // may name the file the score came from
    list.push_back(std::move(o));
  }
  object["overflow"] = std::move(list);
}

// Lists, flags and counts appear only when they have something to report, so an untroubled run
// yields an object holding `confidence` alone. That value is written in every case, as null when
// it is not finite.
void serialize_locate_coverage_entry(Json& object, const LocateCoverage& c) {
  Json o = Json::object();
  if (!c.unparsed_files.empty()) json_entry_path_list(o, "unparsed_files", c.unparsed_files);
  if (!c.zero_edge_files.empty()) json_entry_path_list(o, "zero_edge_files", c.zero_edge_files);
  if (c.ppr_truncated) o["ppr_truncated"] = true;
  if (c.next_up != 0) json_entry_u64(o, "next_up", c.next_up);
  if (!c.limit_reasons.empty()) json_entry_reason_list(o, "limit_reasons", c.limit_reasons);
  if (!c.capped.empty()) json_entry_reason_list(o, "capped", c.capped);
  if (!c.limited_files.empty()) serialize_limited_files_entry(o, c.limited_files);
  if (!c.unrepresented_changed_files.empty()) {
    json_entry_path_list(o, "unrepresented_changed_files", c.unrepresented_changed_files);
  }
  if (!c.no_fragment_changed_files.empty()) {
    json_entry_path_list(o, "no_fragment_changed_files", c.no_fragment_changed_files);
  }
  json_entry_f64(o, "confidence", c.confidence);
  object["coverage"] = std::move(o);
}

// ---- symbols ------------------------------------------------------------------------

namespace {

// The enumerator values index `DefinitionPatterns::by_family`, whose size of 10 matches the ten
// entries here. Adding a family means enlarging that array too.
enum class Family : std::uint8_t { None, Function, Class, Struct, Interface, Enum, Impl, Type, Module, Section };

// A signature kind maps to the same family as its full kind, so both are searched with the same
// patterns.
Family family_of(FragmentKind kind) {
  switch (kind) {
    case FragmentKind::Function:
    case FragmentKind::FunctionSignature:
      return Family::Function;
    case FragmentKind::Class:
    case FragmentKind::ClassSignature:
      return Family::Class;
    case FragmentKind::Struct:
    case FragmentKind::StructSignature:
      return Family::Struct;
    case FragmentKind::Interface:
    case FragmentKind::InterfaceSignature:
      return Family::Interface;
    case FragmentKind::Enum:
    case FragmentKind::EnumSignature:
      return Family::Enum;
    case FragmentKind::Impl:
      return Family::Impl;
    case FragmentKind::Type:
      return Family::Type;
    case FragmentKind::Module:
      return Family::Module;
    case FragmentKind::Section:
      return Family::Section;
    // Kinds without a pattern list end here, and `fallback_symbol` then returns nothing for them.
    default:
      return Family::None;
  }
}

struct DefinitionPatterns {
  std::array<std::vector<Regex>, 10> by_family;
};

// The patterns are compiled once, on the first call, and then shared; initialisation of a local
// static is thread-safe in C++. Group 1 of each pattern must capture the name, because
// `fallback_symbol` reads that group. Within a family the order is the order of preference.
const DefinitionPatterns& definition_patterns() {
  static const DefinitionPatterns table = [] {
    DefinitionPatterns t;
    auto add = [&](Family f, std::initializer_list<const char*> patterns) {
      for (const char* p : patterns) t.by_family[static_cast<std::size_t>(f)].emplace_back(p);
    };
    // The multiline flag lets a definition match below the fragment's first line, for example
    // after a decorator. The Go pattern skips a receiver, so `func (s *Server) Run(` gives `Run`.
    // The last pattern is the loosest, asking for little more than a type, a name and a
    // parenthesis, as in `int main(`; it therefore comes after the keyword patterns.
    add(Family::Function,
        {R"((?m)^\s*(?:async\s+)?def\s+(\w+)\s*\()",
         R"((?m)^\s*(?:export\s+)?(?:async\s+)?function\s+(\w+)\s*[\(<])",
         R"((?m)^\s*(?:export\s+)?(?:const|let|var)\s+(\w+)\s*=\s*(?:async\s+)?(?:\([^)]*\)|\w)\s*=>)",
         R"((?m)^func\s+(?:\([^)]+\)\s+)?(\w+)\s*[\(\[])",
         R"((?m)^\s*(?:pub\s+)?(?:async\s+)?fn\s+(\w+)\s*[\(<])",
         R"((?m)^\s*(?:(?:public|private|protected|static)\s+)*\w[\w<>\[\],]*\s+(\w+)\s*\()"});
    add(Family::Class, {R"((?m)^\s*class\s+(\w+)\s*[:\({\s])", R"((?m)^\s*(?:export\s+)?(?:abstract\s+)?class\s+(\w+))"});
    add(Family::Struct, {R"((?m)^\s*(?:pub\s+)?struct\s+(\w+))", R"((?m)^\s*type\s+(\w+)\s+struct\s*\{)"});
    add(Family::Interface, {R"((?m)^\s*(?:export\s+)?interface\s+(\w+))", R"((?m)^\s*type\s+(\w+)\s+interface\s*\{)",
                            R"((?m)^\s*(?:pub\s+)?trait\s+(\w+))"});
    // The second pattern covers Python enumerations: `class Color(Enum)` gives `Color`.
    add(Family::Enum, {R"((?m)^\s*(?:pub\s+)?enum\s+(\w+))", R"((?m)^\s*class\s+(\w+)\s*\(.*Enum\))"});
    // Takes the first word after `impl` and its type parameters: `impl<T> Stack<T>` gives `Stack`,
    // and `impl Display for Point` gives `Display`.
    add(Family::Impl, {R"((?m)^\s*impl(?:<[^>]+>)?\s+(\w+))"});
    add(Family::Type, {R"((?m)^\s*(?:export\s+)?type\s+(\w+))", R"((?m)^\s*type\s+(\w+)\s)"});
    add(Family::Module, {R"((?m)^\s*(?:pub\s+)?mod\s+(\w+))", R"((?m)^\s*package\s+(\w+))"});
    // A Markdown heading of one to six hashes, starting at the first column. The capture runs to
    // the end of the line, so `## Usage notes` gives `Usage notes`; this is why sections are the
    // one family whose name is shortened.
    add(Family::Section, {R"((?m)^#{1,6}\s+(\S[^\n]*)$)"});
    return t;
  }();
  return table;
}

constexpr std::size_t kSectionSymbolChars = 50;

// The first `n` Unicode scalar values of a valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    // Advances by whole sequences, so the cut cannot split a character; the minimum of 1 keeps the
    // loop moving if the length comes back as 0. With a limit of 2, a text starting with a
    // two-byte letter and then `a` is cut after 3 bytes.
    pos += std::max<std::size_t>(1, utf8_seq_len(p, text.size() - pos));
    ++count;
  }
  return std::string(text.substr(0, pos));
}

// Appends a joined fragment's lines without the break after the last. A
// text ends with one line break, which a text whose last line is blank has
// already, so such a text reads one line short of its range; that blank line
// is given back here. Dropped, every line after the join would sit one off
// its number.
void append_range_lines(std::string& out, const Fragment& f) {
  // The content is dereferenced unchecked; the caller tests it first.
  std::string_view text = *f.content;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  out.append(text);
  const std::size_t range_lines = f.id.end_line() - f.id.start_line() + 1;
  if (1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1 == range_lines) out.push_back('\n');
}

}  // namespace

// Looks for a definition's name in the text itself. Patterns are tried in table order and the
// first that matches wins, even if a later pattern would match nearer the top of the text. No
// match, or a kind without a family, gives no symbol.
std::optional<std::string> fallback_symbol(FragmentKind kind, std::string_view text) {
  auto family = family_of(kind);
  if (family == Family::None) return std::nullopt;
  for (const auto& re : definition_patterns().by_family[static_cast<std::size_t>(family)]) {
    auto caps = re.captures(text);
    if (caps && caps->matched(1)) {
      std::string name(caps->str(1));
      if (family == Family::Section) name = first_scalars(name, kSectionSymbolChars);
      return name;
    }
  }
  return std::nullopt;
}

// ---- the document -------------------------------------------------------------------

std::string document_name(const std::filesystem::path& root) {
  std::error_code ec;
  // Resolving the path turns a root such as `.` into the real folder, which has a usable name. If
  // that fails, the path is used as given.
  auto canonical = std::filesystem::canonical(root, ec);
  std::filesystem::path p = ec ? root : canonical;
  auto name = p.filename();
  auto text = name.string();
  if (!text.empty() && text != "." && text != "..") return utf8_lossy(text);
  // Reached when the last component is empty or just dots, as for the filesystem root; the whole
  // path then serves as the name.
  return utf8_lossy(p.string());
}

RunResult new_context_document(const std::filesystem::path& root) {
  RunResult r;
  r.document.name = document_name(root);
  return r;
}

namespace {

// The last line of a fragment's text is a comment: not blank, and blank once
// comments and literals are blanked.
bool render_ends_in_comment(const Fragment& f, const std::string& rel) {
  if (!f.content) return false;
  std::string_view text = *f.content;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Start of the last line once trailing line breaks are gone; a text of a single line starts at
  // 0.
  const auto start = text.rfind('\n') == std::string_view::npos ? 0 : text.rfind('\n') + 1;
  if (is_blank_text(text.substr(start))) return false;
  const auto masked = tree_for_file(rel, *f.content);
  // The masked text is read at the same offsets as the original, so it must reach at least as far
  // as the trimmed text; the size check also keeps `substr` within bounds. If no masked text is
  // available the answer is false, and the run keeps its ordinary name and kind.
  return masked && (*masked)->size() >= text.size() && is_blank_text(std::string_view(**masked).substr(start, text.size() - start));
}

// A changed run of unnamed lines that end in the comment above one named
// definition, and that definition: the definition with its leading comment,
// which keeps its name and kind.
bool leads_to_definition(const std::vector<const Fragment*>& joined, const std::string& rel) {
  if (joined.size() < 2) return false;
  const Fragment& named = *joined.back();
  // Compares enumerator positions: kinds up to and including `Definition` qualify, so reordering
  // `FragmentKind` changes what is accepted here.
  if (!named.symbol || named.symbol->empty() || static_cast<int>(named.kind) > static_cast<int>(FragmentKind::Definition))
    return false;
  // Everything before the definition must be an unnamed chunk; one named or differently typed
  // piece means that the run is more than a leading comment.
  for (std::size_t k = 0; k + 1 < joined.size(); ++k)
    if (joined[k]->symbol || joined[k]->kind != FragmentKind::Chunk) return false;
  return render_ends_in_comment(*joined[joined.size() - 2], rel);
}

}  // namespace

// Builds the document in four steps: group by file, join each file's fragments into runs, sort the
// runs, then redact and move them into the document. Groups and runs hold pointers into
// `fragments`, which must stay unchanged throughout the call. The change listing is copied in at
// the end, because its `represented` flags depend on the groups.
RunResult build_context_document(const std::filesystem::path& root, const std::vector<Fragment>& fragments,
                                 bool no_content, const FragmentIdSet& changed_ids, const FragmentIdSet& core_ids,
                                 const ScoreMap& relevance, const ChangeListing& listing) {
  RunResult result = new_context_document(root);
  auto& doc = result.document;

  // Group by root-relative path, keeping first-seen order for the groups.
  StringMap<std::size_t> group_of;
  std::vector<std::pair<std::string, std::vector<const Fragment*>>> groups;
  for (const auto& f : fragments) {
    auto rel = relative_path_string(root, f.id.path());
    // The map holds positions in `groups`, not references, since the vector may reallocate as it
    // grows.
    auto [it, fresh] = group_of.try_emplace(rel, groups.size());
    if (fresh) groups.emplace_back(rel, std::vector<const Fragment*>{});
    groups[it->second].second.push_back(&f);
  }

  auto is_changed = [&](const Fragment& f) {
    return (!changed_ids.empty() && changed_ids.contains(f.id)) || (!core_ids.empty() && core_ids.contains(f.id));
  };

  // An entry with its sort keys, kept apart because the document's fragment does not carry the
  // numeric start line or the file's score.
  struct Rendered {
    ContextFragment fragment;
    bool changed;
    std::uint32_t start;
    double file_score;
  };
  std::vector<Rendered> rendered;
  for (auto& [rel, group] : groups) {
    // At an equal start the longer fragment comes first, so 10-40 precedes 10-15 and can absorb
    // it. In the reverse order the short one would open a run that the long one could not join.
    std::stable_sort(group.begin(), group.end(), [](const Fragment* a, const Fragment* b) {
      if (a->id.start_line() != b->id.start_line()) return a->id.start_line() < b->id.start_line();
      return a->id.end_line() > b->id.end_line();
    });
    double file_score = 0.0;
    for (const auto* f : group) {
      auto it = relevance.find(f->id);
      double s = it == relevance.end() ? 0.0 : it->second;
      // A NaN is skipped because it would break the ordering that the later sort relies on.
      // Starting from 0.0, a file without scores, or with negative ones only, rates 0.
      if (!std::isnan(s)) file_score = std::max(file_score, s);
    }
    std::size_t i = 0;
    // Each turn builds one run from fragment `i` on and resumes at the first fragment that did not
    // fit. Given changed fragments 1-5 and 6-9 and an unchanged 10-12, the first run covers 1-9
    // and the second 10-12.
    while (i < group.size()) {
      const Fragment& first = *group[i];
      const bool role = is_changed(first);
      std::uint32_t end = first.id.end_line();
      bool consumed_more = false;
      bool single_kind = true;
      std::vector<const Fragment*> joined{&first};
      std::size_t j = i + 1;
      for (; j < group.size(); ++j) {
        const Fragment& g = *group[j];
        // Changed and unchanged text never share a run, even when one fragment lies inside the
        // other, because the role belongs to the whole entry.
        if (is_changed(g) != role) break;
        // Nothing is added to `joined`: the lines are already in the text of the run, and a second
        // copy would repeat them.
        if (g.id.end_line() <= end) {
          consumed_more = true;  // absorbed: lies inside the run
          continue;
        }
        // Only a fragment starting right after the run extends it. One that overlaps partly, such
        // as 15-25 after a run ending at 20, opens an entry of its own, so no line is repeated
        // within a text.
        if (g.id.start_line() == end + 1) {
          consumed_more = true;
          joined.push_back(&g);
          end = g.id.end_line();
          // Only joined fragments affect the kind; a method absorbed by its class leaves the entry
          // a class.
          if (g.kind != first.kind) single_kind = false;
          continue;
        }
        break;
      }
      ContextFragment cf;
      cf.path = rel;
      cf.lines = LineRange{first.id.start_line(), consumed_more ? end : first.id.end_line()}.text();
      if (!consumed_more) {
        if (first.content && !first.content->empty()) cf.content = first.content;
      } else {
        std::string text;
        for (std::size_t k = 0; k < joined.size(); ++k) {
          // `append_range_lines` drops the final break of a piece, so one is put back between
          // pieces. This keeps the joined text in step with its line numbers.
          if (k > 0) text.push_back('\n');
          if (joined[k]->content) append_range_lines(text, *joined[k]);
        }
        if (!text.empty()) cf.content = make_shared_str(std::move(text));
      }
      // A run of mixed kinds has no single kind to show and is called a chunk, unless the
      // definition case below overrides it.
      cf.kind = single_kind ? std::string(fragment_kind_name(first.kind)) : std::string("chunk");
      if (role) cf.role = "changed";
      // A changed comment followed by its definition is shown under the definition's name and
      // kind; otherwise the unnamed comment lines in front would decide both.
      if (role && leads_to_definition(joined, rel)) {
        const Fragment* named = joined.back();
        cf.kind = std::string(fragment_kind_name(named->kind));
        cf.symbol = named->symbol;
      } else if (first.symbol) {
        cf.symbol = first.symbol;
      } else if (first.content) {
        // The last resort searches the first fragment's text only, not the whole joined run.
        cf.symbol = fallback_symbol(first.kind, *first.content);
      }
      rendered.push_back(Rendered{std::move(cf), role, first.id.start_line(), file_score});
      i = j;
    }
  }

  // Changed entries lead, by path and then line. The rest follow by their file's best score,
  // highest first; since that score is common to a file's entries and ties fall back to the path,
  // its unchanged entries stay together in line order.
  std::stable_sort(rendered.begin(), rendered.end(), [](const Rendered& a, const Rendered& b) {
    if (a.changed != b.changed) return a.changed;
    if (a.changed) {
      if (a.fragment.path != b.fragment.path) return a.fragment.path < b.fragment.path;
      return a.start < b.start;
    }
    if (a.file_score != b.file_score) return a.file_score > b.file_score;
    if (a.fragment.path != b.fragment.path) return a.fragment.path < b.fragment.path;
    return a.start < b.start;
  });

  Redactions redactions;
  for (auto& r : rendered) {
    // Content is dropped before redaction, so secrets in text that is not shown are not counted.
    // The symbol was already derived from that text and stays.
    if (no_content) r.fragment.content.reset();
    // The symbol is text of the file as well (a definition's name, a section
    // title): it is shown, so it is redacted and counted like the content.
    if (r.fragment.symbol) merge_redactions(redactions, sanitize_in_place(*r.fragment.symbol));
    if (r.fragment.content) {
      auto red = redact_secrets(*r.fragment.content);
      if (red.count > 0) {
        // A new string replaces the entry's content only when something was redacted, leaving the
        // caller's fragment as it was.
        r.fragment.content = make_shared_str(std::move(red.text));
        merge_redactions(redactions, Redactions{red.count, std::move(red.kinds)});
      }
    }
    doc.fragments.push_back(std::move(r.fragment));
  }
  doc.fragment_count = doc.fragments.size();

  doc.commit_message = listing.commit_message;
  // Commit messages are text from the repository as well; the document's own copy is altered and
  // its redactions join the same tally.
  if (doc.commit_message) merge_redactions(redactions, sanitize_in_place(*doc.commit_message));
  doc.commit_messages = listing.commit_messages;
  for (auto& m : doc.commit_messages) merge_redactions(redactions, sanitize_in_place(m));
  if (redactions.count > 0) doc.redactions = std::move(redactions);

  // Set only when there are more commits than listed messages: 12 commits with 10 messages gives
  // 12, while 3 with 3 gives 0, which the JSON leaves out.
  doc.commit_count = listing.commit_count > listing.commit_messages.size() ? listing.commit_count : 0;
  doc.changed_files = listing.changed_files;
  for (const auto& [path, cls] : listing.change_entries) {
    ChangedFileEntry e;
    e.path = path;
    e.change_class = cls;
    // True when at least one given fragment came from this path. The map's keys are root-relative,
    // so the listing's paths must be spelled the same way to be found.
    e.represented = group_of.contains(path);
    e.no_fragments = listing.no_fragment_paths.contains(path);
    doc.changes.push_back(std::move(e));
  }
  doc.deleted_files = listing.deleted_files;
  doc.renamed_files = listing.renamed_files;
  doc.lockfile_changes = listing.lockfile_changes;
  doc.ignored_changes = listing.ignored_changes;
  doc.policy_excluded_count = listing.policy_excluded_count;
  return result;
}

namespace {

// Full diagnostics take precedence and bring their own total; `measured_ms` is used only without
// them. With neither, the object is empty.
Json latency_json(const RunResult& result, std::optional<double> measured_ms) {
  Json o = Json::object();
  if (result.diagnostics) {
    const auto& d = *result.diagnostics;
    json_entry_timing(o, "pre_phase_ms", d.pre_phase_ms);
    json_entry_timing(o, "parse_changed_ms", d.parse_changed_ms);
    json_entry_timing(o, "universe_walk_ms", d.universe_walk_ms);
    json_entry_timing(o, "discovery_ms", d.discovery_ms);
    json_entry_timing(o, "parse_discovered_ms", d.parse_discovered_ms);
    json_entry_timing(o, "tokenization_ms", d.tokenization_ms);
    json_entry_timing(o, "graph_build_ms", d.graph_build_ms);
    json_entry_timing(o, "scoring_selection_ms", d.scoring_selection_ms);
    json_entry_timing(o, "total_ms", d.total_ms);
    json_entry_timing(o, "scoring_ms", d.scoring_ms);
    json_entry_timing(o, "selection_ms", d.selection_ms);
    json_entry_u64(o, "candidate_count", d.candidate_count);
    json_entry_u64(o, "edge_count", d.edge_count);
    json_entry_u64(o, "greedy_iters", d.greedy_iters);
    json_entry_u64(o, "edges_before_cap", d.edges_before_cap);
    json_entry_u64(o, "edges_dropped_by_cap", d.edges_dropped_by_cap);
    json_entry_u64(o, "nodes_capped", d.nodes_capped);
    json_entry_u64(o, "max_out_edges_per_node", d.max_out_edges_per_node);
    json_entry_bool(o, "ppr_truncated", d.ppr_truncated);
    json_entry_u64(o, "ppr_forward_pushes", d.ppr_forward_pushes);
    json_entry_u64(o, "ppr_backward_pushes", d.ppr_backward_pushes);
    // Written unrounded, unlike the timings, and as null when it is not finite.
    json_entry_f64(o, "stopping_certificate", d.stopping_certificate);
    json_entry_u64(o, "peak_rss_bytes", d.peak_rss_bytes);
    serialize_edge_emissions_entry(o, d.edge_emissions_by_category);
  } else if (measured_ms) {
    json_entry_timing(o, "total_ms", *measured_ms);
  }
  return o;
}

}  // namespace

// Prints a finished result without altering it. Optional parts are left out when empty, while
// schema, name, type, fragments, their count and latency are present in every document. Messages
// and fragment text are written as they stand, relying on the redaction done by
// `build_context_document`.
Json context_document_json(const RunResult& result, std::optional<double> measured_ms) {
  const auto& d = result.document;
  Json o = Json::object();
  o["schema"] = d.schema;
  o["name"] = shown_path_json(d.name);  // the repository folder's name
  o["type"] = d.type;
  if (d.commit_message) o["commit_message"] = *d.commit_message;
  if (!d.commit_messages.empty()) json_entry_string_list(o, "commit_messages", d.commit_messages);
  if (d.commit_count != 0) json_entry_u64(o, "commit_count", d.commit_count);
  if (!d.changed_files.empty()) json_entry_path_list(o, "changed_files", d.changed_files);
  if (!d.changes.empty()) {
    Json list = Json::array();
    for (const auto& c : d.changes) {
      Json e = Json::object();
      e["path"] = shown_path_json(c.path);
      e["class"] = std::string(change_class_name(c.change_class));
      e["represented"] = c.represented;
      // `represented` is written either way, but this flag only when true, so its absence means
      // false.
      if (c.no_fragments) e["no_fragments"] = true;
      list.push_back(std::move(e));
    }
    o["changes"] = std::move(list);
  }
  if (!d.deleted_files.empty()) json_entry_path_list(o, "deleted_files", d.deleted_files);
  if (!d.renamed_files.empty()) {
    Json list = Json::array();
    for (const auto& r : d.renamed_files) {
      Json e = Json::object();
      e["from"] = shown_path_json(r.from);
      e["to"] = shown_path_json(r.to);
      list.push_back(std::move(e));
    }
    o["renamed_files"] = std::move(list);
  }
  if (!d.lockfile_changes.empty()) json_entry_path_list(o, "lockfile_changes", d.lockfile_changes);
  if (!d.ignored_changes.empty()) json_entry_path_list(o, "ignored_changes", d.ignored_changes);
  if (d.policy_excluded_count != 0) json_entry_u64(o, "policy_excluded_count", d.policy_excluded_count);
  // Counts the list being written, not the stored `fragment_count`, so the number agrees with the
  // output even if the list changed after the build.
  json_entry_u64(o, "fragment_count", d.fragments.size());
  serialize_fragments_entry(o, d.fragments);
  if (result.provenance) serialize_provenance_entry(o, result.provenance);
  if (result.coverage) serialize_context_coverage_entry(o, result.coverage);
  if (d.redactions) serialize_redactions_entry(o, *d.redactions);
  o["latency"] = latency_json(result, measured_ms);
  return o;
}

}  // namespace vornask
