/*
 * Turns an impact report into text by appending line after line to a string. The counts are
 * gathered in one pass over the definitions and their callers, then handed to both the head and
 * the closing, so the header's numbers and the final notes rest on the same tally. Between them
 * comes a block for each changed definition, built from small line functions that are also
 * exported, so a caller can price or drop single lines and adjust the tally to match. A report
 * marked empty leaves early through one of two shorter endings.
 */
#include "impact/markdown.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "base/text.hpp"
#include "lang/sanitize.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {

namespace {

std::string num(std::uint64_t n) { return std::to_string(n); }

// Counts that are sums of lists and counters never go below zero, even if a
// caller hands in counters that do not add up.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Every path the text shows goes through `shown_path` (here, in the list
// writer and in the notes), so a file named like a credential is redacted.
std::string display_name(const std::string& path, const std::optional<std::string>& symbol,
                         const std::string& lines) {
  if (symbol) return shown_path(path) + "::" + *symbol + " (" + lines + ")";
  return shown_path(path) + ":" + lines;
}

std::string_view reason_label(UnanalysedReason reason) {
  return parse_status_label(unanalysed_reason_name(reason));
}

// Sees only the listed files: those folded into `unanalysed_files_omitted` carry no reason here,
// so they can't be counted as partial.
std::uint64_t partial_count(const ImpactReport& r) {
  return static_cast<std::uint64_t>(std::count_if(r.unanalysed_files.begin(), r.unanalysed_files.end(),
                                                  [](const UnanalysedFile& f) {
                                                    return f.reason == UnanalysedReason::ParsePartial;
                                                  }));
}

// A tree id decides first and the range only refines it: with a tree, no range or a staged range
// reads as staged changes, and any other range as a snapshot. The range is trimmed before the
// comparison, so " staged " still counts as staged. Without a tree, the range is shown as given,
// except that HEAD or no range means uncommitted changes.
std::string scope_text(const ImpactReport& r) {
  if (r.index_tree) {
    const std::string short_id = r.index_tree->substr(0, 10);
    if (r.range) {
      const std::string_view t = trim_unicode_white_space(*r.range);
      if (t == "staged" || t == "--cached") return "staged changes (index tree " + short_id + ")";
      return "the snapshot tree " + short_id;
    }
    return "staged changes (index tree " + short_id + ")";
  }
  if (r.range && *r.range != "HEAD") return *r.range;
  return "uncommitted changes";
}

// The parts about missing test links appear only when `tests_known` is set, since without that
// knowledge a count of untested code would claim too much. The count of possible callers doesn't
// depend on tests and appears whenever it is above zero.
std::string test_fragment(const ImpactReport& r, std::uint64_t untested, std::uint64_t possible) {
  std::string out;
  if (r.tests_known) out += ", " + num(untested) + " without a static test link";
  if (possible > 0) out += ", " + num(possible) + " possible";
  if (r.tests_known && r.untested_definitions > 0)
    out += ", " + num(r.untested_definitions) + " changed definition(s) without a static test link";
  return out;
}

std::string markdown_caller_clause(const ImpactReport& r, const ImpactMarkdownCounts& t,
                                   std::uint64_t caller_count, std::string_view suffix) {
  std::string out;
  // A bare "0 caller(s)" would read as a finding, so when no definition could be resolved the
  // count gives way to "callers unresolved". If only some are unresolved the count stays and is
  // qualified: 0 callers with 1 of 3 definitions unresolved gives "0 caller(s), callers unresolved
  // for 1 symbol(s)". The test that the number isn't zero keeps a report with no definitions out
  // of this branch.
  if (caller_count == 0 && t.unresolved_definitions != 0 && t.unresolved_definitions == t.definitions) {
    out = "callers unresolved";
  } else {
    out = num(caller_count) + " caller(s)" + std::string(suffix);
    if (t.unresolved_definitions > 0)
      out += ", callers unresolved for " + num(t.unresolved_definitions) + " symbol(s)";
  }
  if (!r.limits.empty()) out += " found in a partial run";
  return out;
}

std::string header_line(const ImpactReport& r, const ImpactMarkdownCounts& t) {
  // `truncated` covers omitted callers of both kinds, so the omitted candidates are taken out here
  // and added to `possible` instead. With 5 resolved, 4 truncated and 3 of those candidates, the
  // header says 6 callers, and the 3 join the possible ones. Trimming callers for a budget
  // therefore leaves the header's totals as they were, as long as the omission counters are kept
  // in step.
  const std::uint64_t callers = minus(t.resolved + r.truncated, r.candidates_omitted);
  const std::uint64_t possible = t.candidates + r.candidates_omitted;
  const std::uint64_t untested = t.untested + r.untested_omitted;
  std::string out;
  if (r.symbol) {
    out += "vornask impact for symbol " + *r.symbol + ": " + num(t.definitions + r.definitions_omitted) +
           " definition(s)";
    out += withheld_and_unanalysed_counts(r, "file(s) naming it");
    out += ", " + markdown_caller_clause(r, t, callers, "");
  } else {
    const std::uint64_t deleted = r.deleted_files.size() + r.deleted_files_omitted;
    // Deleted files are part of this total and are then named again in brackets: 4 changed and 1
    // deleted give "5 changed file(s) (1 deleted)". Untracked files stay outside the total and get
    // their own count.
    out += "vornask impact for " + scope_text(r) + ": " +
           num(r.changed_files.size() + r.changed_files_omitted + deleted) + " changed file(s)";
    if (deleted > 0) out += " (" + num(deleted) + " deleted)";
    const std::uint64_t untracked = r.untracked_files.size() + r.untracked_files_omitted;
    if (untracked > 0) out += ", " + num(untracked) + " untracked";
    out += withheld_and_unanalysed_counts(r, "file(s)");
    // When some files weren't analysed, the caller count can speak only for the rest, and the
    // longer suffix says so.
    const std::string_view suffix =
        r.unanalysed_files.empty() ? " outside the diff" : " outside the diff in the analysed files";
    out += ", " + markdown_caller_clause(r, t, callers, suffix);
  }
  out += test_fragment(r, untested, possible);
  out += "\n";
  return out;
}

void write_notes(std::string& out, const ImpactReport& r) {
  std::vector<UnanalysedFile> whole, part;
  // Partly parsed files get their own note because their remaining definitions and callers do
  // count. The omitted files are passed to the first note alone, so they aren't reported twice.
  for (const auto& f : r.unanalysed_files) (f.reason == UnanalysedReason::ParsePartial ? part : whole).push_back(f);
  if (auto note = unanalysed_note(whole, "not analysed — definitions, callers and tests in them are not counted",
                                  r.unanalysed_files_omitted))
    out += *note + "\n";
  if (auto note = unanalysed_note(
          part, "analysed only in part — what sits on the lines the parse broke on is not counted", 0))
    out += *note + "\n";
  if (r.withheld_files > 0) out += "(the withheld files were not read: calls and tests in them are not counted)\n";
  if (!r.limits.empty()) {
    out += "(partial: ";
    for (std::size_t i = 0; i < r.limits.size(); ++i) {
      if (i) out += ", ";
      out += limit_reason_name(r.limits[i]);
    }
    out += "; callers may be missing)\n";
  }
}

constexpr std::string_view kLayoutTitle =
    "Changed only in comments, formatting or position, which no caller sees (callers not traced):";

void write_untested_lists(std::string& out, const ImpactReport& r) {
  // Both titles state that there is no test link, which can't be said unless the tests were looked
  // at, so nothing is written otherwise.
  if (!r.tests_known) return;
  write_report_list(out,
                    r.limits.empty() ? "Changed, nothing calls them, no static test link:"
                                     : "Changed, no caller found in this partial run, no static test link:",
                    r.untested_unlisted, 8, r.untested_unlisted_omitted);
  write_report_list(out, "Changed, called only from inside the diff, no static test link:",
                    r.untested_called_in_diff, 8, r.untested_called_in_diff_omitted);
}

// The first match wins, from the strongest evidence to the weakest: a test that reaches the
// caller, a registration, a tested file, then no link at all. The last two answers differ in what
// they claim: "no static test link found" needs `tests_known`, while the other says only that
// there were no test files to search.
std::string test_note(const ImpactReport& r, const ImpactCaller& c) {
  if (c.tested_by) {
    std::string s = "reachable from tests: " + *c.tested_by;
    if (c.tested_via) s += " via " + *c.tested_via;
    return s;
  }
  if (c.registered_by)
    return "registered by `@" + *c.registered_by +
           "`; whatever reads that registry reaches it, which static test links do not follow";
  if (c.file_tested) return "no static test link (its file has tests)";
  if (r.tests_known) return "no static test link found";
  return "no test files in view";
}

// A missing reason, or one not listed here, falls back to the general label, so a new reason
// string still renders. The results are literals, so the returned view stays valid.
std::string_view binding_label(const ImpactCaller& c) {
  if (c.reason) {
    if (*c.reason == "ambiguous_module") return "module ambiguous";
    if (*c.reason == "import_unresolved") return "import not resolved";
    if (*c.reason == "receiver_unresolved") return "receiver unresolved";
  }
  return "binding unresolved";
}

std::string missed_entry(const UnanalysedFile& f) {
  std::string s = shown_path(f.path);
  // The first line number is shown whatever the reason, unlike in `unanalysed_note`, which adds it
  // for partly parsed files only.
  if (!f.lines.empty()) s += ":" + num(f.lines.front());
  s += " (" + std::string(reason_label(f.reason)) + ")";
  return s;
}

void write_definition(std::string& out, const ImpactReport& r, const ChangedSymbol& d, bool count_candidates_only) {
  out += impact_markdown_definition_head(r, d);
  // Three callers per file are named; the rest of a file is one summary line.
  struct Rest {
    std::uint64_t count = 0;
    std::uint64_t untested = 0;
  };
  std::map<std::string, std::uint64_t> shown;
  std::map<std::string, Rest> rest;
  // Points into `d.callers`, which must not change while this block is written. Candidates are
  // held back so that their lines follow those of the resolved callers.
  std::vector<const ImpactCaller*> candidates;
  for (const auto& c : d.callers) {
    if (is_candidate(c)) {
      candidates.push_back(&c);
      continue;
    }
    // The old count is compared before it goes up, so callers 0, 1 and 2 of a file get a line and
    // later ones are only tallied. Five callers in one file give three lines and "and 2 more call
    // site(s)". The report's own caller order decides which three are named.
    if (shown[c.path]++ < MARKDOWN_CALLERS_PER_FILE) {
      out += impact_markdown_caller_line(r, c);
    } else {
      Rest& more = rest[c.path];
      ++more.count;
      if (is_untested(c)) ++more.untested;
    }
  }
  // The map is ordered by path, so these summary lines come out the same from run to run.
  for (const auto& [path, more] : rest) out += impact_markdown_more_callers_line(r, path, more.count, more.untested);
  const std::size_t limit = listed_candidates(count_candidates_only);
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) out += impact_markdown_candidate_line(*candidates[i]);
  // The limit is 3, or 0 when candidates are only counted. Five candidates give three lines and
  // "and 2 more", or in counting mode a single line for all 5, where
  // `impact_markdown_more_candidates_line` drops the word "more".
  if (candidates.size() > limit)
    out += impact_markdown_more_candidates_line(candidates.size() - limit, count_candidates_only);
}

}  // namespace

std::string impact_markdown_definition_head(const ImpactReport& r, const ChangedSymbol& d) {
  // A deleted definition's lines are those it had before the change; its
  // callers still name code that no longer exists, so the reader must see it.
  std::string out = d.kind == kRemovedDefinitionKind ? "- removed " : "- ";
  out += display_name(d.path, d.symbol, d.lines);
  // A single commit goes unmentioned, because only repeated changes tell the reader something.
  if (d.commits >= 2) out += " [touched by " + num(d.commits) + " commits]";
  if (r.tests_known && d.untested) out += " — no static test link";
  out += "\n";
  if (d.unresolved) out += "  - callers not resolved: " + *d.unresolved + "\n";
  if (!d.missed_in.empty()) {
    out += "  - callers may be missing: named in " + num(d.missed_in.size()) + " file(s) not fully analysed: ";
    // Two files are named and the others counted: with 5 entries the line ends in "and 3 more".
    for (std::size_t i = 0; i < d.missed_in.size() && i < 2; ++i) {
      if (i) out += ", ";
      out += missed_entry(d.missed_in[i]);
    }
    if (d.missed_in.size() > 2) out += " and " + num(d.missed_in.size() - 2) + " more";
    out += "\n";
  }
  if (d.compatible_callers > 0)
    out += "  - " + num(d.compatible_callers) +
           " call site(s), signature-compatible: only fields or parameters with defaults were added\n";
  return out;
}

std::string impact_markdown_caller_line(const ImpactReport& r, const ImpactCaller& c) {
  std::string out = "  - ";
  out += c.relation == CallerRelation::Reference ? "referenced from" : "called from";
  out += " " + display_name(c.path, c.symbol, c.lines) + " — " + test_note(r, c) + "\n";
  return out;
}

std::string impact_markdown_more_callers_line(const ImpactReport& r, std::string_view path, std::uint64_t count,
                                              std::uint64_t untested) {
  std::string out = "  - and " + num(count) + " more call site(s) in " + shown_path(path);
  if (r.tests_known && untested > 0) out += ", " + num(untested) + " without a static test link";
  out += "\n";
  return out;
}

std::string impact_markdown_candidate_line(const ImpactCaller& c) {
  return "  - possibly called from " + display_name(c.path, c.symbol, c.lines) + " (" + std::string(binding_label(c)) +
         ")\n";
}

std::string impact_markdown_more_candidates_line(std::uint64_t count, bool count_candidates_only) {
  std::string out = "  - and " + num(count) + " ";
  if (!count_candidates_only) out += "more ";
  out += "possible caller(s) whose binding is unresolved\n";
  return out;
}

// Counts only what the report still holds. Definitions and callers already omitted are added by
// `header_line` from the report's own counters, so adding them here would count them twice.
ImpactMarkdownCounts impact_markdown_counts(const ImpactReport& r) {
  ImpactMarkdownCounts t;
  t.definitions = r.changed.size();
  for (const auto& d : r.changed) {
    if (d.unresolved) ++t.unresolved_definitions;
    for (const auto& c : d.callers) count_markdown_caller(t, c, true);
  }
  return t;
}

// Adding and removing take the same path, so removing a caller undoes exactly what adding it did.
// The counters are unsigned: take off only a caller that was counted before and hasn't changed
// since, or they wrap round.
void count_markdown_caller(ImpactMarkdownCounts& t, const ImpactCaller& c, bool add) {
  auto move = [add](std::uint64_t& n) { add ? ++n : --n; };
  if (is_candidate(c)) {
    move(t.candidates);
  } else {
    move(t.resolved);
    if (is_untested(c)) move(t.untested);
  }
  // These two counters ignore the split above, so a candidate matched by name or linked to a test
  // counts here as well.
  if (c.evidence == CallerEvidence::Name) move(t.name_evidence);
  if (c.tested_by) move(t.tested);
}

void write_report_list(std::string& out, std::string_view title, const std::vector<std::string>& items,
                       std::uint64_t limit, std::uint64_t omitted) {
  // Items trimmed away entirely still leave the title and an "and N more" line, so the reader
  // learns that the list existed.
  if (items.empty() && omitted == 0) return;
  out += title;
  out += "\n";
  const std::uint64_t n = items.size();
  // The items are paths or entries that name one.
  for (std::uint64_t i = 0; i < n && i < limit; ++i) out += "  - " + shown_path(items[i]) + "\n";
  // With 10 items, a limit of 8 and 5 omitted, eight lines are followed by "and 7 more". The
  // comparison guards the unsigned subtraction: with `LIST_ALL` it would otherwise wrap, and here
  // it yields 0, leaving just `omitted`.
  const std::uint64_t rest = omitted + (n >= limit ? n - limit : 0);
  if (rest > 0) out += "  - and " + num(rest) + " more\n";
}

std::optional<std::string> unanalysed_note(const std::vector<UnanalysedFile>& files, std::string_view title,
                                           std::uint64_t omitted) {
  if (files.empty()) return std::nullopt;
  struct Group {
    UnanalysedReason reason;
    // Borrowed from an element of `files`, which outlives the groups. Languages are compared by
    // value, so files without one form a group of their own for each reason.
    const std::optional<std::string>* language;
    std::vector<std::string> entries;
  };
  std::vector<Group> groups;
  for (const auto& f : files) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
      return x.reason == f.reason && *x.language == f.language;
    });
    if (g == groups.end()) {
      groups.push_back(Group{f.reason, &f.language, {}});
      // `push_back` may move the vector's storage and leave the old iterator dangling, so it is
      // taken afresh.
      g = groups.end() - 1;
    }
    std::string entry = shown_path(f.path);
    if (f.reason == UnanalysedReason::ParsePartial && !f.lines.empty()) entry += ":" + num(f.lines.front());
    g->entries.push_back(std::move(entry));
  }
  std::string out = "(" + std::string(title) + ": ";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    if (i) out += "; ";
    // A group is created together with its first entry, so `entries[0]` exists. The number covers
    // the whole group although at most two paths are named, and an ellipsis stands for the others.
    out += num(g.entries.size()) + " " + (*g.language ? **g.language : std::string("code")) + " (" +
           std::string(reason_label(g.reason)) + "): " + g.entries[0];
    if (g.entries.size() > 1) out += ", " + g.entries[1];
    if (g.entries.size() > 2) out += ", …";
  }
  if (omitted > 0) out += " and " + num(omitted) + " more";
  out += ")";
  return out;
}

std::string withheld_and_unanalysed_counts(const ImpactReport& r, std::string_view noun) {
  std::string out;
  if (r.withheld_files > 0) out += ", " + num(r.withheld_files) + " " + std::string(noun) + " withheld by ignore rules";
  const std::uint64_t partial = partial_count(r);
  // Omitted files count as not analysed, since their reason isn't known here. With 5 listed, 2 of
  // them partial, and 3 omitted, the text says 6 not analysed and 2 only in part.
  const std::uint64_t missing = minus(r.unanalysed_files.size() + r.unanalysed_files_omitted, partial);
  if (missing > 0) out += ", " + num(missing) + " not analysed";
  if (partial > 0) out += ", " + num(partial) + " analysed only in part";
  return out;
}

// Walks all definitions and callers again on each call; code that already holds the counts can
// avoid that by going through `impact_markdown_head`.
std::string caller_count_text(const ImpactReport& r, std::uint64_t caller_count, std::string_view suffix) {
  return markdown_caller_clause(r, impact_markdown_counts(r), caller_count, suffix);
}

std::string impact_markdown_head(const ImpactReport& r, const ImpactMarkdownCounts& counts) {
  std::string out = header_line(r, counts);
  write_notes(out, r);
  return out;
}

std::string impact_markdown_lockfiles(const ImpactReport& r) {
  std::string out;
  write_report_list(out, "Lock files changed (dependency versions moved; what that reaches is not traced):",
                    r.lockfile_changes, LIST_ALL, r.lockfile_changes_omitted);
  return out;
}

std::string impact_markdown_closing(const ImpactReport& r, const ImpactMarkdownCounts& counts) {
  std::string out;
  write_report_list(out, kLayoutTitle, r.layout_only, 8, r.layout_only_omitted);
  write_untested_lists(out, r);
  {
    // Entries are joined into strings first because `write_report_list` takes plain text. No limit
    // applies here, so an "and N more" line can come only from items the report had already
    // dropped.
    std::vector<std::string> items;
    items.reserve(r.stale_references.size());
    for (const auto& s : r.stale_references)
      items.push_back(s.path + ":" + num(s.line) + " names " + s.target + " (" + s.kind + ")");
    write_report_list(out, "Still naming a deleted or renamed path:", items, LIST_ALL, r.stale_references_omitted);
  }
  {
    std::vector<std::string> items;
    items.reserve(r.contracts.size());
    for (const auto& c : r.contracts) items.push_back(c.kind + " " + c.path + (c.symbol ? "::" + *c.symbol : ""));
    write_report_list(out, "Contracts changed:", items, LIST_ALL, r.contracts_omitted);
  }
  if (r.truncated > 0)
    out += "(" + num(r.truncated) + " weaker caller(s) omitted to stay under " + num(r.budget) +
           " tokens; a larger budget (--budget, budget_tokens) lists them)\n";
  // This note and the next explain how far the evidence goes, and appear only if a counted caller
  // rests on it. The counts must therefore be kept current when callers are trimmed, or a note
  // could outlast the lines it explains.
  if (counts.name_evidence > 0)
    out += "Callers outside Python and JS/TS are matched by name in code that names the module, not by a resolved "
           "binding.\n";
  if (counts.tested > 0)
    out += "Test links are static references within 2 call hops, not execution coverage.\n";
  return out;
}

std::string render_impact_markdown(const ImpactReport& r, bool count_candidates_only) {
  const ImpactMarkdownCounts counts = impact_markdown_counts(r);
  std::string out = impact_markdown_head(r, counts);

  const bool files_listed = !r.changed_files.empty() || !r.untracked_files.empty() || !r.deleted_files.empty() ||
                            r.changed_files_omitted > 0 || r.untracked_files_omitted > 0 || r.deleted_files_omitted > 0;
  // Files changed, yet there is nothing to show per definition, so the layout and untested lists
  // follow the head directly and the usual closing isn't used.
  if (r.empty && files_listed) {
    // If only layout changed and no definition was analysed, callers weren't traced, as the list's
    // title says. Reporting that none were found would then be misleading.
    if (r.layout_only.empty() || r.definitions_analysed > 0)
      out += "No resolved static callers outside the diff in the analysed scope.\n";
    write_report_list(out, kLayoutTitle, r.layout_only, 8, r.layout_only_omitted);
    write_untested_lists(out, r);
    return out;
  }
  if (r.empty) {
    // The head has already reported the withheld files, and "No changes to analyse" would
    // contradict it.
    if (r.withheld_files > 0) return out;
    out += "No changes to analyse.";
    // The hint about the working tree holds only for a plain comparison with HEAD, so a symbol, an
    // index tree or another range suppresses it.
    if (!r.symbol && !r.index_tree && (!r.range || *r.range == "HEAD"))
      out += " The working tree matches HEAD; HEAD~1..HEAD is the last commit.";
    out += "\n";
    return out;
  }

  // This order of pieces is the one budget fitting relies on when it measures them separately, so
  // a piece added here has to be accounted for there too.
  for (const auto& d : r.changed) write_definition(out, r, d, count_candidates_only);
  out += impact_markdown_lockfiles(r);
  out += impact_markdown_closing(r, counts);
  return out;
}

}  // namespace vornask
