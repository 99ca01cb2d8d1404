/*
 * Turns a symbol query into a ChangeSet shaped like a diff that adds the definitions it names. The
 * query is split into an optional path and name segments, git grep finds files holding the last
 * segment, and those are parsed into fragments. Definitions are matched first on the full dotted
 * symbol, then on name and owner, with Kotlin facts deciding the owner where they can. The
 * matching steps pass pointers into one vector of parsed fragments, so it must stay unchanged
 * until the hunks are written.
 */
#include "pipeline/symbol_query.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/prepare.hpp"

#include "intake/governed_parse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include <unicode/uchar.h>

#include <sys/resource.h>

#include <tbb/parallel_for.h>

#include <fstream>
#include <iterator>

#include "base/numbers.hpp"
#include "base/tree_file.hpp"
#include "base/text.hpp"
#include "intake/candidate_files.hpp"
#include "base/core.hpp"
#include "intake/change_class.hpp"
#include "edges/discovery.hpp"
#include "edges/base.hpp"
#include "lang/extension_sets.hpp"
#include "intake/facts/kotlin.hpp"
#include "lang/fragmentation.hpp"
#include "lang/languages.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "lang/test_paths.hpp"
#include "render/provenance.hpp"
#include "intake/signatures.hpp"
#include "lang/tokens.hpp"
#include "lang/sanitize.hpp"
#include "base/types.hpp"
#include "edges/mod.hpp"
#include "rank/graph.hpp"
#include "rank/ppr.hpp"
#include "select/select.hpp"

// ---------------------------------------------------------------------------
// Symbol query parsing

namespace vornask {

namespace {

// Walks the segment by code point, with a stricter rule for the first: a digit or '-' may follow
// but not lead, so "a-1" passes and "1a" fails. Beyond ASCII the Unicode identifier properties
// decide, and U+FFFD is refused. An empty segment fails, which is how "A..b" and a trailing "::"
// are caught.
bool valid_segment(std::string_view seg) {
  if (seg.empty()) return false;
  std::size_t i = 0;
  bool first = true;
  while (i < seg.size()) {
    char32_t cp = static_cast<char32_t>(next_code_point_or_replacement(seg, i));
    bool ascii_letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    bool ok;
    if (cp < 0x80) {
      ok = first ? (ascii_letter || cp == '$' || cp == '_')
                 : (ascii_letter || (cp >= '0' && cp <= '9') || cp == '$' || cp == '-' || cp == '_');
    } else {
      ok = cp != 0xFFFD && (first ? u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_START)
                                  : u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_XID_CONTINUE));
    }
    if (!ok) return false;
    first = false;
  }
  return true;
}

}  // namespace

Result<SymbolQuery> parse_symbol_query(const std::string& query) {
  // Checked before the query reaches git grep, which refuses a pattern that
  // long with a failure of its own.
  constexpr std::size_t kMaxQueryBytes = 4096;
  if (query.size() > kMaxQueryBytes) {
    return std::unexpected(Error(SymbolQueryError{
        "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " + oversized_text_note(query, kMaxQueryBytes),
        true}));
  }
  SymbolQuery q;
  std::string name_part = query;
  // Scans from the right for a colon with no colon beside it, so the "::" of a qualified name
  // never splits off a path: "src/a.rs:Foo::bar" gives the path "src/a.rs" and the name
  // "Foo::bar". A lone leading colon sets no path and stays in the name, where valid_segment
  // refuses it.
  for (std::size_t i = query.size(); i-- > 0;) {
    if (query[i] != ':') continue;
    bool before = i > 0 && query[i - 1] == ':';
    bool after = i + 1 < query.size() && query[i + 1] == ':';
    if (before || after) continue;
    if (i > 0) {
      q.path = query.substr(0, i);
      name_part = query.substr(i + 1);
    }
    break;
  }
  // Splits at "::" first and then at '.', so both spellings end in the same segments: "A::B.c"
  // becomes A, B, c, with qualified "A.B.c", name "c" and owner "B". Empty pieces are kept so that
  // the check below can reject them.
  std::vector<std::string> pieces;
  {
    std::size_t start = 0;
    for (;;) {
      auto p = name_part.find("::", start);
      pieces.push_back(name_part.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 2;
    }
  }
  for (const auto& piece : pieces) {
    std::size_t start = 0;
    for (;;) {
      auto p = piece.find('.', start);
      q.segments.push_back(piece.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
  }
  for (const auto& seg : q.segments) {
    if (!valid_segment(seg)) {
      return std::unexpected(Error(SymbolQueryError{
          "--symbol takes NAME, PATH:NAME or a qualified Owner.NAME, got " + query, true}));
    }
  }
  for (std::size_t i = 0; i < q.segments.size(); ++i) {
    if (i) q.qualified += ".";
    q.qualified += q.segments[i];
  }
  q.name = q.segments.back();
  // Just the segment next to the name becomes the owner; outer ones count solely through
  // `qualified`.
  if (q.segments.size() >= 2) q.owner = q.segments[q.segments.size() - 2];
  return q;
}

}  // namespace vornask

// ---------------------------------------------------------------------------
// Symbol seeds

namespace vornask {

namespace {

std::string file_stem(std::string_view path) {
  std::string name = std::filesystem::path(std::string(path)).filename().string();
  // Cuts at the last dot, so "a.test.ts" gives "a.test"; a name whose only dot leads it, such as
  // ".profile", stays whole.
  auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The generic owner rule: the file's stem, else the enclosing container.
bool owner_matches(const Fragment& f, const std::vector<Fragment>& all, const std::string& owner) {
  // A file named after the owner settles the match at once, whatever container the definition sits
  // in.
  if (file_stem(f.id.path()) == owner) return true;
  auto is_container = [](FragmentKind k) {
    return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
  };
  // Among the containers whose lines enclose f, the one that starts last is the innermost; on
  // equal starts the later fragment wins.
  const Fragment* best = nullptr;
  for (const auto& c : all) {
    if (&c == &f || c.id.path() != f.id.path() || !is_container(c.kind)) continue;
    if (c.id.start_line() <= f.id.start_line() && c.id.end_line() >= f.id.end_line()) {
      if (!best || c.id.start_line() >= best->id.start_line()) best = &c;
    }
  }
  if (!best) {
    std::size_t indent = first_non_annotation_line(*f.content);
    for (const auto& c : all) {
      if (&c == &f || c.id.path() != f.id.path() || !is_container(c.kind)) continue;
      if (c.id.start_line() <= f.id.start_line() && first_non_annotation_line(*c.content) < indent) {
        if (!best || c.id.start_line() >= best->id.start_line()) best = &c;
      }
    }
  }
  // One container is compared, not the whole chain: for c inside B inside A, the owner B matches
  // and A does not. A container without a symbol matches nothing.
  return best && best->symbol && *best->symbol == owner;
}

// Kotlin files know their declarations' scopes: a member of `owner` or of
// its companion object, or an extension with `owner` as its receiver,
// matches wherever it sits. None when
// the facts cannot tell, so the generic rule decides.
std::optional<bool> kotlin_owner_match(const Fragment& f, const std::string& name, const std::string& owner,
                                       const SnapshotHandle& source,
                                       std::unordered_map<std::string, std::shared_ptr<const KotlinFileFacts>>& facts) {
  if (!is_kotlin_path(f.id.path())) return std::nullopt;
  auto it = facts.find(f.id.path());
  // A file that cannot be read is stored as a null entry too, so it is tried once per lookup and
  // not again for each of its fragments.
  if (it == facts.end()) {
    std::shared_ptr<const KotlinFileFacts> file_facts;
    if (auto text = read_snapshot_file(source, f.id.path())) file_facts = kotlin_facts_cached(*text);
    it = facts.emplace(f.id.path(), std::move(file_facts)).first;
  }
  if (!it->second) return std::nullopt;
  const KotlinDeclaration* d = innermost_declaration_at(it->second->declarations, name, f.id.start_line());
  if (!d) return std::nullopt;
  const auto& scope = d->enclosing_types;
  if ((!scope.empty() && scope.back() == owner) || (d->receiver_type && *d->receiver_type == owner)) return true;
  // A companion's members are called on its class: Owner.create() for a
  // create declared in Owner's companion object, named or not.
  if (scope.size() < 2 || scope[scope.size() - 2] != owner) return false;
  // The last scope must be proven a companion, since a plain nested type has the same shape. With
  // the scopes Outer, Owner, Companion and the owner "Owner", this looks for a companion named
  // Companion declared directly in Outer, Owner.
  const std::vector<std::string> owner_scope(scope.begin(), scope.end() - 1);
  return std::any_of(it->second->declarations.begin(), it->second->declarations.end(), [&](const KotlinDeclaration& c) {
    return c.kind == "companion" && c.name == scope.back() && c.enclosing_types == owner_scope;
  });
}

// Definitions named `name` whose owner, when the query has one, is `owner`,
// in fragment order.
std::vector<const Fragment*> kotlin_symbol_definitions(const std::vector<Fragment>& parsed, const SymbolQuery& q,
                                                       const SnapshotHandle& source) {
  // Takes fragments of every language; the Kotlin facts just refine the owner test. The result
  // points into `parsed`, which has to outlive it.
  std::vector<const Fragment*> out;
  std::unordered_map<std::string, std::shared_ptr<const KotlinFileFacts>> facts;
  for (const auto& f : parsed) {
    if (!is_definition_kind(f.kind) || !f.symbol || *f.symbol != q.name) continue;
    if (q.owner) {
      // A false from the facts is final. The generic rule runs when they give no answer, otherwise
      // a file stem equal to the owner could overrule them.
      auto by_facts = kotlin_owner_match(f, q.name, *q.owner, source, facts);
      bool matches = by_facts ? *by_facts : owner_matches(f, parsed, *q.owner);
      if (!matches) continue;
    }
    out.push_back(&f);
  }
  return out;
}

}  // namespace

// Narrows in stages: grep for the name, cap the file list, parse what is left, match definitions,
// then write one hunk per match. Each early return carries an error, so a returned ChangeSet holds
// at least one definition.
Result<ChangeSet> resolve_symbol_seeds(const std::filesystem::path& root, const std::vector<std::string>& filters,
                                       const std::string& query, RunClock::time_point start,
                                       const GovernorHandle& governor) {
  auto parsed = parse_symbol_query(query);
  if (!parsed) return std::unexpected(parsed.error());
  const SymbolQuery& q = *parsed;
  std::vector<std::string> specs;
  if (!q.path) {
    specs = filters;
  } else {
    // The path part becomes a pathspec: it is read and checked like a path filter.
    auto path = root_relative_filter(root, *q.path);
    if (!path) return std::unexpected(Error(path.error()));
    if (auto v = validate_pathspecs({*path}); !v) return std::unexpected(Error(v.error()));
    if (filters.empty()) {
      specs.push_back(*path);
    } else {
      // Each filter yields one pathspec joined with the query's path; trailing slashes go first,
      // so "src/" and "src" give the same text.
      for (std::string f : filters) {
        while (!f.empty() && f.back() == '/') f.pop_back();
        specs.push_back(root_joined_text(*path, f));
      }
    }
  }
  // Greps for the last segment alone, because a file that defines Owner.create need not contain
  // that dotted text.
  auto found = git_grep_fixed_word(root, q.name, specs);
  if (!found) return std::unexpected(Error(found.error()));
  std::vector<std::string> files;
  for (auto& p : found->paths)
    if (!is_lockfile(p)) files.push_back(std::move(p));
  // Counted after lockfiles are dropped and before the cut, as the error message below reports
  // this total.
  const std::size_t n = files.size();
  if (n > 256) {
    // Matches a definition by shape: a keyword, an optional parenthesised receiver and the name,
    // as in "func (s *Server) Run(", or a name bound to a function, as in "run = async". The name
    // is escaped because a segment may hold '$', which means end of line in a regex.
    std::string e = regex_escape(q.name);
    std::string pattern =
        "((def|class|fn|fun|func|function|struct|interface|trait|enum|type|typealias|module|const|let|var|val|"
        "object|define)[[:space:]]+(\\([^)]*\\)[[:space:]]*)?[\"']?" +
        e + "([^[:alnum:]_$]|$))|((^|[^[:alnum:]_$.])" + e + "[[:space:]]*[:=][[:space:]]*(function|async|\\())";
    std::unordered_set<std::string> defs;
    if (auto second = git_grep_words(root, {"-E", "-e", pattern}, specs)) defs.insert(second->paths.begin(), second->paths.end());
    // Files with a likely definition move to the front before the cut to 256; the stable sort
    // keeps grep's order otherwise. If the second grep fails, `defs` is empty and the first 256
    // files stay.
    std::stable_sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
      return defs.count(a) > defs.count(b);
    });
    files.resize(256);
    record_degradation(*governor, LimitReason::CandidateLimit);
  }
  FragmentIdSet seen;
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  std::vector<Fragment> parsed_fragments = parse_files_governed(paths, root, {}, seen, nullptr, true, *governor, {});
  std::vector<const Fragment*> defs;
  for (const auto& f : parsed_fragments)
    if (is_definition_kind(f.kind) && f.symbol && *f.symbol == q.qualified) defs.push_back(&f);
  auto source = current_source_snapshot(*governor);
  // Reached when no symbol equals the whole qualified name. For a query of one segment this
  // repeats the same test and finds nothing new; it matters when an owner was given.
  if (defs.empty()) defs = kotlin_symbol_definitions(parsed_fragments, q, source);
  if (defs.empty()) {
    std::string msg = "no definition of " + q.qualified + " found";
    if (q.path) msg += " in " + *q.path;
    if (n > 256) msg += " (searched 256 of the " + std::to_string(n) + " files naming it)";
    // Files read as text instead of code, grouped by why.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::size_t listed = 0;
    for (const auto& file : files) {
      std::string rel = relative_path_string(root, file);
      if (!code_extensions().count(lowercase_extension(std::string_view(rel)))) continue;
      std::string code;
      const auto* row = language_for_extension(rel);
      if (!row || !tree_sitter_language(row->language)) {
        code = "no_grammar";
      } else if (auto text = read_snapshot_file(source, root, file)) {
        auto status = parse_for_language(rel, *text);
        // A clean parse explains nothing, because a definition there would have been seen, so the
        // file is left out of the message.
        if (!status || status->kind == ParseStatus::Kind::Clean) continue;
        // Any definition found in the file shows that part of it was understood, so it is labelled
        // partial even when the status is worse.
        bool has_def = false;
        for (const auto& f : parsed_fragments)
          if (f.id.path() == file && is_definition_kind(f.kind)) has_def = true;
        code = status->kind == ParseStatus::Kind::Partial || has_def ? "parse_partial" : "parse_failed";
      } else {
        continue;
      }
      std::string label;
      if (auto lang = language_of_file_name(rel)) label = *lang + ": ";
      label += std::string(parse_status_label(code));
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == label; });
      if (g == groups.end()) {
        groups.emplace_back(label, std::vector<std::string>{});
        // emplace_back can move the vector's storage, so the iterator is taken afresh.
        g = groups.end() - 1;
      }
      g->second.push_back(rel);
      ++listed;
    }
    if (listed > 0) {
      msg += " in the analysed files; " + std::to_string(listed) +
             " file(s) naming it were read as text, so a definition or caller there is not seen: ";
      for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i) msg += "; ";
        msg += "(" + groups[i].first + ") ";
        const auto& fl = groups[i].second;
        // Names up to four files per group: six files give four names and " and 2 more".
        for (std::size_t k = 0; k < fl.size() && k < 4; ++k) {
          if (k) msg += ", ";
          msg += fl[k];
        }
        if (fl.size() > 4) msg += " and " + std::to_string(fl.size() - 4) + " more";
      }
    }
    // The false marks a well-formed query that found nothing, as opposed to the malformed ones
    // refused during parsing.
    return std::unexpected(Error(SymbolQueryError{msg, false}));
  }
  ChangeSet cs;
  std::set<std::string> seen_paths;
  for (const Fragment* d : defs) {
    std::string p = relative_path_string(root, d->id.path());
    std::uint32_t s = d->id.start_line();
    std::uint32_t l = d->id.end_line() - s + 1;
    cs.diff_text += "diff --git a/" + p + " b/" + p + "\n--- a/" + p + "\n+++ b/" + p + "\n@@ -" +
                    std::to_string(s) + "," + std::to_string(l) + " +" + std::to_string(s) + "," +
                    std::to_string(l) + " @@\n";
    std::string_view c = *d->content;
    // Each content line becomes a '+' line without its carriage return. A final newline adds no
    // empty line, and a last line lacking one is still written: "a\r\nb" gives "+a" and "+b".
    std::size_t pos = 0;
    while (pos < c.size()) {
      auto nl = c.find('\n', pos);
      std::string_view line = c.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      cs.diff_text += "+" + std::string(line) + "\n";
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    ChangedHunk h;
    h.path = d->id.shared_path();
    h.old_start = h.new_start = s;
    h.old_count = h.new_count = l;
    cs.hunks.push_back(std::move(h));
    // Two definitions in one file make two hunks but list the file once, in order of first
    // appearance.
    if (seen_paths.insert(d->id.path()).second) cs.changed_files.push_back(d->id.path());
  }
  cs.pre_phase_ms = std::chrono::duration<double, std::milli>(RunClock::now() - start).count();
  return cs;
}

}  // namespace vornask
