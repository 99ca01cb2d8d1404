/*
 * Judges whether one code fragment, the caller, can be calling another, the target. Cheap
 * questions about the two files come first, such as runtime family and project. After them either
 * a binding model the two languages share decides, or a textual search for the target's name
 * together with a trace of its module. Costly intermediate results are kept in the ImpactRun and
 * reused across questions. The batch entry points hand JavaScript/TypeScript and Python judgements
 * to TBB workers, which read the run's memos but write to slots of their own, and the calling
 * thread then stores those results and judges whatever the workers left undecided.
 */
#include "impact/caller_evidence.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "lang/extension_sets.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/follow.hpp"
#include "bindings/go_bindings.hpp"
#include "bindings/imports.hpp"
#include "bindings/js_py_bindings.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "bindings/resolve_binding.hpp"
#include "impact/code_paths.hpp"
#include "impact/definition_shape.hpp"
#include "lang/languages.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

// The comparison is exact, so the callers in this file pass text that is already lower-cased.
template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// File stems too common to identify a module. For a target such as auth/index.ts,
// references_target_module looks for the directory name "auth" instead, and for src/index.ts it
// gives up, because "src" is in GENERIC_PARENTS.
constexpr std::array<std::string_view, 6> GENERIC_STEMS = {"mod", "lib", "main", "init", "index", "__init__"};
constexpr std::array<std::string_view, 8> GENERIC_PARENTS = {"src",  "lib",   "app",      "bin",
                                                             "pkg",  "test",  "tests",    "internal"};
// Directory names that say nothing about which project a path belongs to; project_visible skips
// them. The list is separate from GENERIC_PARENTS and not a superset of it: "bin" is only there,
// "cmd" and "main" only here.
constexpr std::array<std::string_view, 15> GENERIC_PATH_DIRS = {
    "src",  "lib",    "app",    "pkg",     "cmd",     "main",    "java",    "test",
    "scala", "tests", "kotlin", "source", "include", "sources", "internal"};
// A file with one of these extensions counts as referencing every file of its own directory, with
// no look at its tokens.
constexpr std::array<std::string_view, 16> SAME_DIRECTORY_EXTENSIONS = {
    "c", "h", "m", "kt", "cs", "cc", "mm", "kts", "php", "cpp", "cxx", "hpp", "java", "dart", "scala", "swift"};
// A target with one of these extensions is exempt from the generic-stem rule, so lib.sh is looked
// for by the token "lib" rather than by its directory.
constexpr std::array<std::string_view, 4> SHELL_FILE_EXTENSIONS = {"bash", "zsh", "ksh", "sh"};
// The trailing space is part of the match: "import os" is an import line, "importlib.reload(x)" is
// not.
constexpr std::array<std::string_view, 4> IMPORT_OPENINGS = {"from ", "import ", "use ", "export "};

// The lower-cased text after the last "." of the final component; none for
// a name whose only "." leads it.
std::optional<std::string> extension_of(std::string_view path) {
  auto name = file_name_component(path);
  // In ".." the last dot is at index 1, so the leading-dot test below would let it through and
  // yield an empty extension.
  if (!name || *name == "..") return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lowercase(name->substr(dot + 1));
}

bool has_extension(std::string_view path, std::initializer_list<std::string_view> wanted) {
  auto ext = extension_of(path);
  return ext && std::find(wanted.begin(), wanted.end(), *ext) != wanted.end();
}

bool is_go_path(std::string_view path) { return has_extension(path, {"go"}); }

// ASCII letters and digits are exactly the ASCII code points that are
// Unicode alphanumeric, so most text never reaches the property tables.
bool is_identifier_char(char32_t c) {
  return c < 0x80 ? is_ascii_word_char(static_cast<char>(c)) : is_unicode_alphanumeric(c);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Whether `text` holds `lower` (ASCII lower-cased) but for ASCII case.
bool contains_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  // The empty case has to leave early, since the loop reads lower[0]. The loop bound keeps text[i
  // + k] in range for each k below lower.size().
  if (lower.empty()) return true;
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i + lower.size() <= text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[0]) continue;
    std::size_t k = 1;
    while (k < lower.size() && ascii_lower(text[i + k]) == lower[k]) ++k;
    if (k == lower.size()) return true;
  }
  return false;
}

// The lines are views into `text`, which must outlive them. A trailing "\r" is cut so that files
// with CRLF endings give the same lines as files with LF.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out = split_at_char(text, '\n');
  for (auto& line : out)
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return out;
}

// Keeping "*" as a word makes "import * as x" come out as import, *, as, x, so module_aliases can
// tell a star from a name next to "as".
bool identifier_or_star(char32_t c) { return c == U'*' || is_identifier_char(c); }

// Maximal runs of identifier characters (and "*" when asked).
std::vector<std::string_view> words_of(std::string_view line, bool with_star) {
  return word_runs(line, with_star ? identifier_or_star : is_identifier_char);
}

// None for text that is not valid UTF-8; references_target_module takes that as undecidable and
// lets the reference stand.
std::optional<std::string> lower_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return unicode_lowercase(text);
}

// The name keeps its case: "a/Billing/charge.py" gives "Billing", and callers lower-case it when
// they look it up among tokens. A file at the top level has no parent name.
std::optional<std::string> parent_dir_name(std::string_view path) {
  auto parent = path_parent(path);
  if (!parent || parent->empty()) return std::nullopt;
  auto name = file_name_component(*parent);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

// An unindexed path gives the shared empty set, so the caller can't tell it from a file without
// tokens. The static object is what makes returning a reference possible.
const FrozenStringSet& tokens_of(const ImpactRun& run, std::string_view path) {
  static const FrozenStringSet empty;
  auto it = run.indexes.tokens_by_path.find(path);
  return it == run.indexes.tokens_by_path.end() ? empty : it->second;
}

const std::vector<const Fragment*>* fragments_of(const ImpactRun& run, std::string_view path) {
  auto it = run.indexes.fragments_by_path.find(path);
  return it == run.indexes.fragments_by_path.end() ? nullptr : &it->second;
}

std::string rel_of(const ImpactRun& run, const Fragment& f) { return relative_path_of(run, f); }

// When no Kotlin declaration is found for the target, the result has no state, which bound_verdict
// turns into a rejection.
BestBinding kotlin_binding(ImpactRun& run, const Fragment& caller, const Fragment& target) {
  auto declaration = kotlin_declaration_of(run, target);
  if (!declaration) return {};
  return kotlin_bindings(run).resolve_call_at(rel_of(run, caller), caller.id.start_line(), caller.id.end_line(),
                                              *declaration);
}

// The words of each import line of the file's fragments, each distinct line
// once. A test file is asked about every target its fragments name, so its
// lines are split once per run rather than once per question.
const std::vector<std::vector<std::string_view>>& import_line_words(ImpactRun& run, std::string_view path,
                                                                   const std::vector<const Fragment*>& file) {
  // The memo is keyed by path alone, so `file` has to be that path's own fragments. The stored
  // words are views into the fragments' contents, which therefore must stay alive and unchanged as
  // long as the run uses the memo.
  if (auto known = run.import_line_words.find(path); known != run.import_line_words.end()) return known->second;
  auto it = run.import_line_words.emplace(std::string(path), std::vector<std::vector<std::string_view>>{}).first;
  StringViewSet seen;
  for (const Fragment* f : file) {
    for (std::string_view line : text_lines(*f->content)) {
      // Trimming the front first lets indented imports count, such as one inside a function body,
      // and makes two lines that differ only in indentation the same entry in `seen`.
      const std::string_view body = trim_unicode_white_space_front(line);
      if (std::none_of(IMPORT_OPENINGS.begin(), IMPORT_OPENINGS.end(),
                       [&](std::string_view o) { return body.starts_with(o); }))
        continue;
      if (seen.insert(body).second) it->second.push_back(words_of(body, false));
    }
  }
  return it->second;
}

}  // namespace

// Finds the Go declaration a fragment stands for by its bare name and start line: the symbol
// "Server.Handle" is looked up as "Handle", "Map[K]" as "Map". None when the fragment has no
// symbol, the file has no Go facts or no declaration fits.
std::optional<GoTarget> go_target_of(ImpactRun& run, const Fragment& target) {
  if (!target.symbol) return std::nullopt;
  std::string_view name = name_before_bracket(*target.symbol);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(dot + 1);
  const std::string rel = rel_of(run, target);
  auto facts = go_file_bindings(go_bindings(run), rel);
  if (!facts) return std::nullopt;
  const std::uint32_t start = target.id.start_line();
  const GoDeclaration* found = nullptr;
  for (const auto& d : facts->declarations)
    if (d.name == name && d.start_line <= start && start <= d.end_line) {
      found = &d;
      break;
    }
  if (!found)
    for (const auto& d : facts->declarations)
      if (d.name == name && d.start_line >= start && (!found || d.start_line < found->start_line)) found = &d;
  if (!found) return std::nullopt;
  return GoTarget{rel, facts->package, found->name, found->receiver, found->start_byte, found->end_byte,
                  found->start_line, found->end_line};
}

namespace {

// Collects the evidence from each reference to the target's name within the caller's lines. The
// result stays without a state when the target can't be located, the caller's file has no facts or
// the target isn't visible from it.
BestBinding go_binding(ImpactRun& run, const Fragment& caller, const Fragment& target) {
  BestBinding best;
  auto go_target = go_target_of(run, target);
  if (!go_target) return best;
  const std::string caller_rel = rel_of(run, caller);
  GoBindings& go = go_bindings(run);
  auto facts = go_file_bindings(go, caller_rel);
  if (!facts) return best;
  auto visibility = go_target_visibility(go, caller_rel, *facts, *go_target);
  if (!visibility) return best;
  const auto& refs = facts->references;
  // The binary search and the loop's early end both rely on the references being ordered by line.
  auto it = std::lower_bound(refs.begin(), refs.end(), caller.id.start_line(),
                             [](const GoReference& r, std::uint32_t line) { return r.line < line; });
  for (; it != refs.end() && it->line <= caller.id.end_line(); ++it) {
    if (it->name != go_target->name) continue;
    // References inside the target's own declaration are its recursion, not a caller. The byte
    // range is half open, and it's only meaningful when both are in the same file.
    if (caller_rel == go_target->path && it->start_byte >= go_target->start_byte &&
        it->start_byte < go_target->end_byte)
      continue;
    const BindingState state = go_call_target_state(*visibility, *it, *go_target);
    // A call is kept unless it surely goes elsewhere, so an undecided call still counts as a
    // candidate. A mere mention, such as passing the function as a value, is kept only when it
    // resolves to the target, and the third argument marks it as a non-call.
    if (it->is_call) {
      if (!state.is_not_target()) keep_best_candidates(best, state, false, it->line);
    } else if (state.kind == BindingState::Kind::Resolved) {
      keep_best_candidates(best, state, true, it->line);
    }
  }
  return best;
}

// The name a line declares a class under ("export abstract class Name<T> {"
// gives Name); none for any other line.
std::optional<std::string_view> declared_class_name(std::string_view line) {
  // Tries each "class " in turn. In "subclass Foo" the letter before the match rules it out, and
  // in "const A = class {" no name follows, so the search moves on and finally gives none. The 6
  // below is the length of "class ".
  for (std::size_t at = line.find("class "); at != std::string_view::npos; at = line.find("class ", at + 1)) {
    if (at > 0 && is_identifier_char(static_cast<unsigned char>(line[at - 1]))) continue;
    std::string_view rest = trim_unicode_white_space_front(line.substr(at + 6));
    std::size_t n = 0;
    while (n < rest.size() && (is_identifier_char(static_cast<unsigned char>(rest[n])) || rest[n] == '$')) ++n;
    if (n > 0) return rest.substr(0, n);
  }
  return std::nullopt;
}

// The header is a view into a fragment's content and is valid only as long as that content;
// class_of_caller copies it before it goes into a memo.
struct ClassAround {
  std::string name;
  std::string_view header;  // the line that opens it
};

// The class a fragment sits in: the container that encloses it, else the
// nearest less indented fragment before it that opens a class (a long class
// is cut into chunks, none of which encloses its methods), else whatever
// container the indentation alone points to.
std::optional<ClassAround> class_around(const Fragment& f, const std::vector<const Fragment*>& file) {
  // Decorators are stepped over so that "@dataclass" above "class A:" gives "class A:" as the
  // header, the line in which a class name is looked for.
  auto first_line = [](const Fragment& c) {
    const std::string_view head = skip_decorator_lines(*c.content);
    std::string_view line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  const Fragment* container = enclosing_container(f, file);
  // The container is trusted at once only when it reaches the fragment's last line. One that ends
  // earlier was picked by indentation and is kept as the last resort below, behind a class found
  // by its header.
  if (container && container->symbol && container->id.end_line() >= f.id.end_line())
    return ClassAround{*container->symbol, first_line(*container)};
  // An unindented fragment can't be a class member by layout, so the search is skipped for it.
  const std::size_t indent = code_indentation(*f.content);
  const Fragment* best = nullptr;
  std::optional<std::string_view> best_name;
  if (indent > 0)
    for (const Fragment* c : file) {
      if (c == &f || c->id.start_line() >= f.id.start_line()) continue;
      if (best && c->id.start_line() <= best->id.start_line()) continue;
      if (container && c->id.start_line() <= container->id.start_line()) continue;
      if (code_indentation(*c->content) >= indent) continue;
      if (auto name = declared_class_name(first_line(*c))) {
        best = c;
        best_name = name;
      }
    }
  if (best) return ClassAround{std::string(*best_name), first_line(*best)};
  if (container && container->symbol) return ClassAround{*container->symbol, first_line(*container)};
  return std::nullopt;
}

// Names what the target belongs to, trying the most specific sign first: a variable holding an
// object literal around it, then the shape of an object property, then a surrounding class. For a
// `load` inside `const api = { load() {} }` the owner is "api". None means the target stands on
// its own.
std::optional<std::string> js_py_owner(ImpactRun& run, const Fragment& target, std::string_view name,
                                       const std::vector<const Fragment*>& file) {
  // Object-literal variable: the smallest enclosing variable whose value is a literal.
  const Fragment* literal = nullptr;
  for (const Fragment* f : file) {
    if (f->kind != FragmentKind::Variable || f->id == target.id) continue;
    if (f->id.start_line() > target.id.start_line() || f->id.end_line() < target.id.end_line()) continue;
    std::string_view text = *f->content;
    // The text after the first "=" must open with "{" for the variable to count as an object
    // literal; a variable holding a function or a call is passed over.
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = trim_unicode_white_space_front(text.substr(eq + 1));
    if (value.empty() || value.front() != '{') continue;
    // Among nested literals the one spanning the fewest lines wins, since it's the innermost; on
    // equal spans the first in file order stays.
    const auto lines = f->id.end_line() - f->id.start_line();
    if (!literal || lines < literal->id.end_line() - literal->id.start_line()) literal = f;
  }
  if (literal && literal->symbol) return *literal->symbol;
  const std::string_view content = trim_unicode_white_space_front(*target.content);
  const std::string n(name);
  // Text such as "load: function" or "'load': ..." shows a property of an object that has no
  // variable fragment of its own. The marker "<object>" records that there is an owner without a
  // name, and self_dispatch refuses it.
  if (content.starts_with(n + ":") || content.starts_with("\"" + n + "\":") || content.starts_with("'" + n + "':"))
    return std::string("<object>");
  if (auto around = class_around(target, file)) return around->name;
  if (is_member_definition(target, file)) {
    const Fragment* container = enclosing_container(target, file);
    if (container && container->symbol) return *container->symbol;
  }
  (void)run;
  return std::nullopt;
}

// The base classes the header of class `owner` names, "class D(B, C):" or
// "class D<T> extends B<T> implements I {", each by its last dotted part.
std::vector<std::string_view> header_bases(std::string_view header, std::string_view owner) {
  std::vector<std::string_view> out;
  const std::string opening = "class " + std::string(owner);
  const std::size_t at = header.find(opening);
  if (at == std::string_view::npos) return out;
  std::string_view rest = header.substr(at + opening.size());
  // Without this check the owner "Base" would match in "class BaseTest".
  if (!rest.empty() && is_identifier_char(static_cast<unsigned char>(rest.front()))) return out;
  rest = trim_unicode_white_space_front(rest);
  // Steps over the class's own type parameters by counting brackets, so that in "<T extends Map<K,
  // V>> extends B" the first "extends" and the inner ">" don't mislead. If the brackets never
  // close, the bound makes the rest empty and no bases are found.
  if (rest.starts_with('<')) {
    int depth = 0;
    std::size_t i = 0;
    for (; i < rest.size(); ++i) {
      if (rest[i] == '<') ++depth;
      if (rest[i] == '>' && --depth == 0) break;
    }
    rest = trim_unicode_white_space_front(rest.substr(std::min(i + 1, rest.size())));
  }
  std::string_view list;
  if (rest.starts_with('(')) {
    // The list starts at index 1, so its length is the position of ")" less one: in "(B, C):" the
    // ")" is at 5 and the 4 characters "B, C" are taken. Without a ")" the rest of the text is the
    // list.
    list = rest.substr(1, rest.find(')') == std::string_view::npos ? std::string_view::npos : rest.find(')') - 1);
  } else if (rest.starts_with("extends ")) {
    list = trim_unicode_white_space_front(rest.substr(8));
    // Stops at the first type argument, bracket, brace or blank, so "B<T> implements I {" leaves
    // just "B"; implemented interfaces are not collected.
    list = list.substr(0, std::min(list.find_first_of("<({ \t"), list.size()));
  }
  for (std::string_view piece : split_at_char(list, ',')) {
    // Cuts type arguments and the like before taking the last dotted part: "pkg.Base[T]" becomes
    // "pkg.Base" and then "Base".
    piece = trim_unicode_white_space(piece.substr(0, std::min(piece.find_first_of("<[(="), piece.size())));
    if (std::size_t dot = piece.rfind('.'); dot != std::string_view::npos) piece = piece.substr(dot + 1);
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// The bases named by the headers of class `owner` in the target's file,
// each by its last dotted part. They are read once per owner, not once per
// class calling it: a wide change meets the same owner from hundreds of
// test classes.
const std::vector<std::string>& owner_bases(ImpactRun& run, const std::string& target_rel,
                                            const std::vector<const Fragment*>& target_file, const std::string& owner) {
  std::string key = target_rel;
  // The zero byte separates path and owner, so that two different pairs can't run together into
  // the same key.
  key += '\0';
  key += owner;
  // The entry exists from here on even if no base is found, so an owner without bases isn't
  // searched for again.
  auto [known, fresh] = run.owner_bases.try_emplace(std::move(key));
  if (fresh) {
    const std::string opening = "class " + owner;
    for (const Fragment* f : target_file) {
      if (f->kind == FragmentKind::Excerpt || f->content->find(opening) == std::string::npos) continue;
      for (std::string_view base : header_bases(*f->content, after_last(owner, "."))) known->second.emplace_back(base);
    }
  }
  return known->second;
}

// A call on `this` or `self` inside a class that the target's own class
// extends: for an instance of that subclass it runs the target, an override,
// so the caller is a candidate the receiver alone cannot settle. `bases` are
// asked for only when the caller sits in another class.
template <class Bases>
BestBinding self_dispatch(const std::string& owner, const CallerSite& site, std::string_view name, Bases&& bases) {
  BestBinding out;
  if (!site.class_name || owner == "<object>" || *site.class_name == owner) return out;
  const std::string_view caller_class = after_last(*site.class_name, ".");
  // The bases may have to be read from the file, so they're fetched after the cheap refusals
  // above.
  const std::vector<std::string>& known = bases();
  const bool extends = std::find(known.begin(), known.end(), caller_class) != known.end();
  if (!extends || !site.text) return out;
  std::uint32_t line = site.first_line;
  for (std::string_view text : split_at_char(*site.text, '\n')) {
    for (std::string_view self : {"this.", "self."}) {
      const std::string call = std::string(self) + std::string(name);
      for (std::size_t at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
        const std::size_t end = at + call.size();
        // Both ends must fall on a word boundary, or "this.run" would also match in "this.runner".
        const bool whole = (at == 0 || !is_identifier_char(static_cast<unsigned char>(text[at - 1]))) &&
                           (end == text.size() || !is_identifier_char(static_cast<unsigned char>(text[end])));
        if (whole) keep_best_candidates(out, BindingState::unresolved("dispatch"), false, line);
      }
    }
    // Counted for every line, with or without a match, since it's the line number in the file: the
    // site's first line plus the number of line breaks passed.
    ++line;
  }
  return out;
}

// Gives a reference either way, which SideBySideBindings holds as a member; the static empty
// vector lasts long enough for that.
const std::vector<const Fragment*>& file_or_none(const ImpactRun& run, std::string_view rel) {
  static const std::vector<const Fragment*> none;
  const auto* file = fragments_of(run, rel);
  return file ? *file : none;
}

// What the target side of a binding judgement works out alone, kept per
// target: a target inside a function is that function's own, only its body
// calls it; else the class or object it belongs to.
const ImpactRun::JsPyTargetSide& js_py_target_side(ImpactRun& run, const Fragment& target, std::string_view name,
                                                   const std::vector<const Fragment*>& file) {
  auto [side, fresh] = run.js_py_targets.try_emplace(&target);
  // The memo is keyed by the target alone, so an entry worked out under another name is redone.
  // That overwrites it in place: a reference handed out earlier then shows the new answer, so
  // don't hold one across a call for the same target with a different name.
  if (fresh || side->second.name != name) {
    ImpactRun::JsPyTargetSide worked{std::string(name), nullptr, std::nullopt};
    for (const Fragment* f : file) {
      if (f->id == target.id) continue;
      // The start comparison is strict, so a function opening on the target's own first line
      // doesn't count as enclosing it.
      if (f->kind == FragmentKind::Function && f->id.start_line() < target.id.start_line() &&
          f->id.end_line() >= target.id.end_line()) {
        worked.enclosing_function = f;
        break;
      }
    }
    if (!worked.enclosing_function) worked.owner = js_py_owner(run, target, name, file);
    side->second = std::move(worked);
  }
  return side->second;
}

// Whether the target is a function's own and the caller lies outside that
// function: then it does not call it.
bool outside_target_function(const ImpactRun::JsPyTargetSide& side, const Fragment& caller, const Fragment& target) {
  // A caller counts as inside only if its whole line range lies within the function, in the same
  // file. With no enclosing function the answer is false for every caller.
  const Fragment* f = side.enclosing_function;
  return f && (caller.id.path() != target.id.path() || caller.id.start_line() < f->id.start_line() ||
               caller.id.end_line() > f->id.end_line());
}

using ClassOfCaller = std::optional<std::pair<std::string, std::string>>;

ClassOfCaller class_of_caller(const ImpactRun& run, const Fragment& caller, const std::string& caller_rel) {
  if (const auto* caller_file = fragments_of(run, caller_rel))
    if (auto found = class_around(caller, *caller_file)) return ClassOfCaller{{std::move(found->name), std::string(found->header)}};
  return std::nullopt;
}

// The binding judgement once the sides are known, for a caller not
// outside_target_function; reads nothing of the run but its indexes, so
// workers may run it side by side.
template <class Bases>
BestBinding js_py_binding_with(JsPyBindings& js, const Fragment& caller, const std::string& caller_rel,
                               const std::string& target_rel, std::string_view name,
                               const ImpactRun::JsPyTargetSide& side, const ClassOfCaller& around, SharedStr code,
                               Bases&& bases) {
  const std::optional<std::string>& owner = side.owner;
  CallerSite site;
  site.path = caller_rel;
  site.text = caller.content;
  site.first_line = caller.id.start_line();
  if (around) {
    site.class_name = around->first;
    site.class_header = around->second;
  }
  BindingTarget bt{target_rel, std::string(name), owner};
  BestBinding found = resolve_js_py_binding(js, site, bt, std::move(code));
  // The fallback runs only when the resolver found no state at all and the target has an owner.
  // The `bases` callbacks depend on that second condition, since they dereference the owner or the
  // pointer to its bases without a check.
  if (!found.state && owner) found = self_dispatch(*owner, site, name, bases);
  return found;
}

// The caller's text masked, kept per fragment: a test is judged against
// many targets.
SharedStr masked_caller_text(ImpactRun& run, const Fragment& caller, const std::string& caller_rel) {
  // A caller without content gets null and no memo entry.
  if (!caller.content) return nullptr;
  auto [it, fresh] = run.masked_texts.try_emplace(&caller);
  if (fresh) it->second = arc_source_text(caller_rel, *caller.content);
  return it->second;
}

BestBinding js_py_binding(ImpactRun& run, const Fragment& caller, const Fragment& target, std::string_view name) {
  const std::string target_rel = rel_of(run, target);
  const auto& file = file_or_none(run, target_rel);
  // A map's entries stay where they are while it grows.
  const ImpactRun::JsPyTargetSide& target_side = js_py_target_side(run, target, name, file);
  // Asked before anything is worked out for the caller, so a caller that can't reach a
  // function-local target costs neither a class search nor a masked text.
  if (outside_target_function(target_side, caller, target)) return {};
  const std::string caller_rel = rel_of(run, caller);
  auto [around, unknown] = run.caller_classes.try_emplace(&caller);
  // try_emplace has already stored an empty entry; the flag tells a new entry, still to be filled,
  // from one that says the caller has no class.
  if (unknown) around->second = class_of_caller(run, caller, caller_rel);
  return js_py_binding_with(js_py_bindings(run), caller, caller_rel, target_rel, name, target_side,
                            around->second, masked_caller_text(run, caller, caller_rel),
                            [&]() -> const std::vector<std::string>& {
                              return owner_bases(run, target_rel, file, *target_side.owner);
                            });
}

}  // namespace

// Gives the longest runs of code points accepted by `is_word`, as views into `line`: "a, b1" gives
// "a" and "b1" for identifier characters. next_code_point moves `i` on, so `at` keeps where the
// point began and a run is never cut inside a multi-byte character.
std::vector<std::string_view> word_runs(std::string_view line, bool (*is_word)(char32_t)) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t at = i;
    const bool word = is_word(next_code_point(line, i));
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      out.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the line has no following character to close it.
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

JsPyBindings& js_py_bindings(ImpactRun& run) {
  // Built on first use, which writes to the run. SideBySideBindings therefore asks for it in its
  // constructor, before any worker starts.
  if (!run.js_py) {
    auto snapshot = current_source_snapshot(run.governor);
    run.js_py = std::make_shared<JsPyBindings>(run.prepared.root, snapshot, run.indexes.known_paths,
                                               build_tsconfig_map(snapshot, run.prepared.root, run.indexes.known_paths));
  }
  return *run.js_py;
}

GoBindings& go_bindings(ImpactRun& run) {
  if (!run.go) run.go = std::make_shared<GoBindings>(run.prepared.root, current_source_snapshot(run.governor));
  return *run.go;
}

// Without a "[" the search gives npos and substr keeps the whole name; "Map[K]" gives "Map".
std::string_view name_before_bracket(std::string_view name) noexcept { return name.substr(0, name.find('[')); }

// Two paths without a binding language are equal in that respect but share no model, hence the
// test for NoBinding before the comparison.
bool shares_binding_model(std::string_view caller, std::string_view target) {
  const BindingLanguage a = binding_language_of_path(caller);
  if (a != BindingLanguage::NoBinding && a == binding_language_of_path(target)) return true;
  if (is_kotlin_path(caller) && is_kotlin_path(target)) return true;
  return is_go_path(caller) && is_go_path(target);
}

// Any pair that is neither Kotlin to Kotlin nor Go to Go falls through to the
// JavaScript/TypeScript and Python model, so the pair should have passed shares_binding_model.
// fragment_calls_by and classify_caller arrive here after that check; resolve_caller_bindings
// leaves it to its own caller.
BestBinding resolve_caller_binding(ImpactRun& run, const Fragment& caller, const Fragment& target,
                                   std::string_view name) {
  const std::string& c = caller.id.path();
  const std::string& t = target.id.path();
  if (is_kotlin_path(c) && is_kotlin_path(t)) return kotlin_binding(run, caller, target);
  if (is_go_path(c) && is_go_path(t)) return go_binding(run, caller, target);
  return js_py_binding(run, caller, target, name);
}

// Looks for "let name" or "let mut name" by finding the name and reading backwards. For "let mut
// count = 0" and `count`, the text before is trimmed to "let mut", then to "let", which matches.
// Names bound inside a pattern, as in "let (a, b)", aren't recognised.
bool binds_name_locally(std::string_view name, std::string_view text) {
  // An empty name would match everywhere without moving `from` on, and the loop might not end.
  if (name.empty()) return false;
  std::size_t from = 0;
  while (true) {
    const auto at = text.find(name, from);
    if (at == std::string_view::npos) return false;
    from = at + name.size();
    std::string_view before = trim_unicode_white_space_back(text.substr(0, at));
    if (before.ends_with("mut")) before = trim_unicode_white_space_back(before.substr(0, before.size() - 3));
    if (!before.ends_with("let")) continue;
    // Now at the start of "let": an identifier character before it means a longer word such as
    // "outlet". The test after the name likewise turns down "let counter" when looking for
    // `count`.
    std::size_t i = before.size() - 3;
    if (i > 0 && is_identifier_char(prev_code_point(before, i))) continue;
    if (from < text.size()) {
      std::size_t j = from;
      if (is_identifier_char(next_code_point(text, j))) continue;
    }
    return true;
  }
}

// True when each line is blank, a comment, part of a docstring, an import or a piece of an import
// spread over several lines; the first other line settles it as false. Empty text therefore counts
// as an import block.
bool is_import_block(std::string_view text) {
  bool open = false;
  for (std::string_view raw : text_lines(text)) {
    const std::string_view line = trim_unicode_white_space(raw);
    if (line.empty()) continue;
    if (open) {
      if (line.find("\"\"\"") != std::string_view::npos || line.find("'''") != std::string_view::npos) open = false;
      continue;
    }
    if (line.starts_with("\"\"\"") || line.starts_with("'''")) {
      // A docstring that closes on its opening line must not set `open`, or the code after it
      // would be skipped up to the next triple quote.
      const std::string_view rest = line.substr(3);
      open = rest.find("\"\"\"") == std::string_view::npos && rest.find("'''") == std::string_view::npos;
      continue;
    }
    // A leading "#" covers Python comments and C preprocessor lines such as #include alike; a
    // leading "*" covers the inner lines of a block comment.
    if (line.starts_with("//") || line.starts_with("#") || line.starts_with("*") || line.starts_with("/*")) continue;
    static constexpr std::array<std::string_view, 10> openings = {
        "import ", "from ", "use ", "pub use ", "require ", "require(", "using ", "extern crate ", "mod ", "package "};
    if (std::any_of(openings.begin(), openings.end(), [&](std::string_view o) { return line.starts_with(o); }))
      continue;
    if (line.starts_with("const ") && line.find("require(") != std::string_view::npos) continue;
    if (line.starts_with("export ") && line.find(" from ") != std::string_view::npos) continue;
    // Closing lines of a multi-line import, whose names in between are taken by the next test: "
    // load," passes, while "run(a," has a parenthesis and counts as code.
    if (line == ")" || line == "}" || line == "};") continue;
    if (line.ends_with(",") && line.find('(') == std::string_view::npos) continue;
    return false;
  }
  return true;
}

// Searches for the name as a whole word. A mention that doesn't follow a "." is enough; after a
// ".", and when a qualifier is given, the word before the dot must be the module's stem or one of
// its aliases.
bool mentions_target_name(std::string_view content, const std::optional<std::string>& name,
                          const ModuleQualifier* qualifier) {
  // No name means there's nothing to test, so every caller passes. An empty name is refused, since
  // find would match it at every position without advancing.
  if (!name) return true;
  if (name->empty()) return false;
  for (std::string_view line : text_lines(content)) {
    std::size_t from = 0;
    while (true) {
      const auto at = line.find(*name, from);
      if (at == std::string_view::npos) break;
      from = at + name->size();
      if (at > 0 && is_ascii_word_char(line[at - 1])) continue;
      if (from < line.size() && is_ascii_word_char(line[from])) continue;
      if (at == 0 || line[at - 1] != '.') return true;
      if (!qualifier) return true;
      // Steps back over the "." and, for optional chaining, the "?". In "utils?.load" the receiver
      // read below is "utils"; in "get().load" it's empty, because ")" is no identifier character.
      std::size_t end = at - 1;
      if (end > 0 && line[end - 1] == '?') --end;
      std::size_t start = end;
      while (start > 0) {
        std::size_t i = start;
        if (!is_identifier_char(prev_code_point(line, i))) break;
        start = i;
      }
      const std::string_view receiver = line.substr(start, end - start);
      // The stem comes from a file name, so its case may differ from the code's; aliases were read
      // from the code and are compared exactly.
      if (ascii_iequal(receiver, qualifier->stem)) return true;
      if (std::find(qualifier->aliases.begin(), qualifier->aliases.end(), receiver) != qualifier->aliases.end())
        return true;
    }
  }
  return false;
}

// Collects each word that follows "as" on a line naming the module: for the stem "numbers",
// "import numbers as n" gives "n". Other renames on such a line are taken too, so the result may
// hold more than the module's own aliases. It is sorted and free of duplicates.
std::vector<std::string> module_aliases(std::string_view stem, const std::vector<const Fragment*>& fragments) {
  std::vector<std::string> out;
  if (stem.empty()) return out;
  const std::string lower_stem = ascii_lowercase(stem);
  for (const Fragment* f : fragments) {
    for (std::string_view line : text_lines(*f->content)) {
      // A word equal to the stem but for ASCII case is such a run of the line.
      if (!contains_ascii_ignoring_case(line, lower_stem)) continue;
      const auto words = words_of(line, true);
      if (std::none_of(words.begin(), words.end(), [&](std::string_view w) { return ascii_iequal(w, stem); }))
        continue;
      for (std::size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "as" && words[i + 1] != "*") out.emplace_back(words[i + 1]);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Looks for signs in file `a` that it uses the module in file `b`, from the cheapest test to the
// dearest. Where the target's path gives nothing to go by, because it has no file name or its stem
// is not UTF-8 or just one byte long, the answer is true, so a caller isn't lost for lack of
// evidence.
bool references_target_module(ImpactRun& run, std::string_view a, const std::optional<std::string>& name,
                              std::string_view b) {
  if (a == b) return true;
  const auto pa = path_parent(a), pb = path_parent(b);
  const std::string da = pa.value_or(""), db = pb.value_or("");
  const auto ext_a = extension_of(a);
  if (da == db && ext_a && one_of(*ext_a, SAME_DIRECTORY_EXTENSIONS)) return true;
  auto name_b = file_name_component(b);
  if (!name_b) return true;
  auto stem = lower_utf8(file_stem_of(b));
  if (!stem || stem->size() <= 1) return true;
  const FrozenStringSet& tokens = tokens_of(run, a);
  const auto ext_b = extension_of(b);
  if (!(ext_b && one_of(*ext_b, SHELL_FILE_EXTENSIONS)) && one_of(*stem, GENERIC_STEMS)) {
    // With a generic stem the directory has to identify the module, so a missing or equally
    // generic directory ends the search with no.
    auto dir = parent_dir_name(b);
    if (!dir) return false;
    const std::string lower = unicode_lowercase(*dir);
    if (one_of(lower, GENERIC_PARENTS)) return false;
    return tokens.contains(lower);
  }
  if (tokens.contains(*stem)) return true;
  // The stem wasn't found, but an import may name the package and the symbol without the file:
  // "from billing import charge" reaches billing/charges.py. One import line must hold both words
  // in their exact case. Without a name this route is closed.
  if (!name) return false;
  auto dir = parent_dir_name(b);
  if (!dir) return false;
  const auto* file = fragments_of(run, a);
  if (!file) return false;
  for (const std::vector<std::string_view>& words : import_line_words(run, a, *file))
    if (std::find(words.begin(), words.end(), *dir) != words.end() &&
        std::find(words.begin(), words.end(), *name) != words.end())
      return true;
  return false;
}

namespace {

// Walks up from the file, so the deepest root wins: for "a/b/c.ts" it tries "a/b" and then "a". An
// empty result means no listed root lies above the file.
std::string nearest_project_root(const StringSet& roots, std::string_view rel) {
  std::string dir(rel);
  while (true) {
    const auto slash = dir.rfind('/');
    if (slash == std::string::npos) return {};
    dir.resize(slash);
    if (!dir.empty() && roots.contains(dir)) return dir;
  }
}

}  // namespace

// Tells whether code in `a` may plausibly use code in `b` across project boundaries. Files under
// one root, or under roots nested in each other, see one another, as does a pair with either file
// outside any root. Separate projects need the same language and a trace of the target's path in
// the caller's tokens.
bool project_visible(ImpactRun& run, std::string_view a, std::string_view b) {
  const StringSet& roots = run.indexes.project_roots;
  const std::string ra = nearest_project_root(roots, a), rb = nearest_project_root(roots, b);
  if (ra.empty() || ra == rb) return true;
  // The added "/" keeps "libs/app" from passing as the parent of "libs/application".
  if (rb.starts_with(ra + "/") || rb.empty() || ra.starts_with(rb + "/")) return true;
  const auto la = language_of_file_name(a), lb = language_of_file_name(b);
  if (!la || !lb || *la != *lb) return false;
  auto parent = path_parent(b);
  if (!parent || parent->empty()) return false;
  const FrozenStringSet& tokens = tokens_of(run, a);
  // One distinctive directory is enough: for "libs/billing/src/charge.py", "src" is skipped and
  // either "libs" or "billing" among the caller's tokens makes the target visible.
  for (std::string_view component : split_at_char(*parent, '/')) {
    if (!is_valid_utf8(component)) continue;
    const std::string lower = unicode_lowercase(component);
    if (lower.size() <= 1 || one_of(lower, GENERIC_PATH_DIRS)) continue;
    if (tokens.contains(lower)) return true;
  }
  return false;
}

namespace {

// What the caller's file and the target's file decide of a call between
// them before any fragment's text is read: none can be, the binding model
// they share decides, or a mention of the name in the caller decides.
enum class FilePairCall : std::uint8_t { Never, ByBinding, ByMention };

// Depends on the two paths and the name but not on the fragments' text, which is why
// TargetCallCheck can keep one answer per caller file.
FilePairCall file_pair_call(ImpactRun& run, const Fragment& caller, const Fragment& target, const std::string& name) {
  const std::string& c = caller.id.path();
  const std::string& t = target.id.path();
  if (!same_runtime_family(c, t)) return FilePairCall::Never;
  if (shares_binding_model(c, t)) return FilePairCall::ByBinding;
  const std::string a = rel_of(run, caller), b = rel_of(run, target);
  return project_visible(run, a, b) && references_target_module(run, a, name, b) ? FilePairCall::ByMention
                                                                                 : FilePairCall::Never;
}

bool fragment_calls_by(ImpactRun& run, FilePairCall pair, const Fragment& caller, const Fragment& target,
                       const std::string& name) {
  switch (pair) {
    case FilePairCall::Never:
      return false;
    case FilePairCall::ByBinding: {
      const BestBinding b = resolve_caller_binding(run, caller, target, name);
      // Only a resolved binding counts as a call here; an unresolved candidate gives false.
      return b.state && b.state->kind == BindingState::Kind::Resolved;
    }
    case FilePairCall::ByMention:
      // No qualifier is passed, so a call on any receiver counts; the module reference was already
      // established for the file pair.
      return mentions_target_name(*caller.content, name, nullptr);
  }
  return false;
}

}  // namespace

// For a single question. TargetCallCheck gives the same judgement but remembers the file-pair part
// when one target meets many callers.
bool fragment_calls_target(ImpactRun& run, const Fragment& caller, const Fragment& target) {
  if (!target.symbol) return false;
  const std::string name(name_before_bracket(*target.symbol));
  return fragment_calls_by(run, file_pair_call(run, caller, target, name), caller, target, name);
}

// Without a symbol the name stays empty, and the public queries test the symbol before they use
// it.
TargetCallCheck::TargetCallCheck(ImpactRun& run, const Fragment& target) : run_(run), target_(target) {
  if (target.symbol) name_ = std::string(name_before_bracket(*target.symbol));
}

namespace {

bool judged_by_js_py(const Fragment& caller, const Fragment& target);

// Beside a file pair's FilePairCall: its judgements are the JavaScript/
// TypeScript and Python model's, which workers may make.
constexpr std::uint8_t kJudgedAside = 0x10;

}  // namespace

std::uint8_t TargetCallCheck::file_pair(const Fragment& caller) {
  // Callers come file by file, and a file's fragments share one path text:
  // most asks are the last one's.
  const std::string* path = &caller.id.path();
  // Compares addresses, not text. The same path held at another address just goes on to the map
  // lookup, which compares the text.
  if (path == last_path_) return last_pair_;
  auto [it, fresh] = by_caller_file_.try_emplace(*path, 0);
  if (fresh) {
    const FilePairCall pair = file_pair_call(run_, caller, target_, name_);
    it->second = static_cast<std::uint8_t>(pair);
    if (pair == FilePairCall::ByBinding && judged_by_js_py(caller, target_)) it->second |= kJudgedAside;
  }
  last_path_ = path;
  last_pair_ = it->second;
  return it->second;
}

bool TargetCallCheck::file_may_call(const Fragment& caller) {
  return target_.symbol && static_cast<FilePairCall>(file_pair(caller) & ~kJudgedAside) != FilePairCall::Never;
}

bool TargetCallCheck::calls(const Fragment& caller) {
  if (!target_.symbol) return false;
  return fragment_calls_by(run_, static_cast<FilePairCall>(file_pair(caller) & ~kJudgedAside), caller, target_,
                           name_);
}

namespace {

// Below this many callers, starting workers costs more than the judgements.
constexpr std::size_t kSideBySideCallers = 24;

// Whether a caller of the target's binding model is judged by the
// JavaScript/TypeScript and Python model, the one workers may run.
bool judged_by_js_py(const Fragment& caller, const Fragment& target) {
  // Callers that want to know only whether the target's language qualifies pass the target on both
  // sides.
  const BindingLanguage language = binding_language_of_path(target.id.path());
  return language != BindingLanguage::NoBinding && binding_language_of_path(caller.id.path()) == language &&
         !is_kotlin_path(caller.id.path()) && !is_kotlin_path(target.id.path()) && !is_go_path(caller.id.path()) &&
         !is_go_path(target.id.path());
}

// The JavaScript/TypeScript and Python binding judgements of many callers of
// one target, side by side. What every worker reads is made first; the
// run's memos are only read while the workers run, and what they lack each
// works out for itself and the run keeps afterwards.
class SideBySideBindings {
 public:
  // Everything here that may write to the run's memos happens on the constructing thread: the
  // target's side, its owner's bases and the model itself. `bases_` is null without an owner,
  // which is fine because js_py_binding_with asks for bases only when there is one.
  SideBySideBindings(ImpactRun& run, const Fragment& target, std::string_view name)
      : run_(run),
        target_(target),
        name_(name),
        target_rel_(rel_of(run, target)),
        target_file_(file_or_none(run, target_rel_)),
        side_(js_py_target_side(run, target, name, target_file_)),
        bases_(side_.owner ? &owner_bases(run, target_rel_, target_file_, *side_.owner) : nullptr),
        js_(js_py_bindings(run)) {
    prepare_js_py_workers(js_, binding_language_of_path(target.id.path()));
  }

  // Runs `body(k)` for each k below `count` on the workers, where `body`
  // may call binding(); then keeps what they worked out.
  template <class Body>
  void run(const std::vector<const Fragment*>& callers, Body&& body) {
    // Each caller index has its own slot in these vectors, so workers write without locks. The
    // flags are char because neighbouring bits of a vector<bool> share a word, and writing them
    // from several threads would be a data race.
    callers_ = &callers;
    classes_.assign(callers.size(), std::nullopt);
    codes_.assign(callers.size(), nullptr);
    new_class_.assign(callers.size(), 0);
    new_code_.assign(callers.size(), 0);
    // Isolation keeps the calling thread, while it waits for this loop, from picking up unrelated
    // TBB tasks.
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, callers.size(), 8),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          // Set up anew for each range, since TBB may run a range on any of its
                          // threads. The memo, in contrast, is per thread and carries over from
                          // one range to the next.
                          RunScope installed(run_.governor_handle, run_.prepared.timeout_secs);
                          JsPyWorkerScope scope(memos_.local());
                          for (std::size_t k = r.begin(); k < r.end(); ++k) body(k);
                        });
    });
    // The loop has returned, so no worker is running and the shared state may be written again.
    // try_emplace keeps the first entry if a caller is listed twice.
    for (JsPyWorkerMemo& memo : memos_) absorb_js_py_worker_memo(js_, memo);
    for (std::size_t k = 0; k < callers.size(); ++k) {
      if (new_class_[k]) run_.caller_classes.try_emplace(callers[k], std::move(classes_[k]));
      if (new_code_[k]) run_.masked_texts.try_emplace(callers[k], std::move(codes_[k]));
    }
    callers_ = nullptr;
  }

  // On a worker: the binding of the k-th caller, as js_py_binding finds it;
  // throws JsPyNeedsOwner where the run's own thread must find it.
  BestBinding binding(std::size_t k) {
    const Fragment& caller = *(*callers_)[k];
    // A stopped run is handed back in the same way as a judgement the worker can't make, so the
    // calling thread deals with it.
    if (run_.governor.stopped()) throw JsPyNeedsOwner{};
    const std::string caller_rel = rel_of(run_, caller);
    const ClassOfCaller* around = nullptr;
    // The memo is only searched: inserting here would race with other workers. A missing entry
    // goes into this caller's slot, and the flag tells run() to store it afterwards.
    if (auto known = run_.caller_classes.find(&caller); known != run_.caller_classes.end()) {
      around = &known->second;
    } else {
      classes_[k] = class_of_caller(run_, caller, caller_rel);
      new_class_[k] = 1;
      around = &classes_[k];
    }
    SharedStr code;
    if (auto known = run_.masked_texts.find(&caller); known != run_.masked_texts.end()) {
      code = known->second;
    } else if (caller.content) {
      code = codes_[k] = arc_source_text(caller_rel, *caller.content);
      new_code_[k] = 1;
    }
    // Asked after the caller's class and text are ready, so run() can keep them for other targets
    // even when the answer here is empty.
    if (outside_target_function(side_, caller, target_)) return {};
    return js_py_binding_with(js_, caller, caller_rel, target_rel_, name_, side_, *around, std::move(code),
                              [&]() -> const std::vector<std::string>& { return *bases_; });
  }

 private:
  // Members are initialised in the order they're declared, and the constructor uses target_rel_
  // for target_file_, that for side_, and that for bases_, so this order matters. name_ is a view,
  // and its text must outlive the object.
  ImpactRun& run_;
  const Fragment& target_;
  std::string_view name_;
  std::string target_rel_;
  const std::vector<const Fragment*>& target_file_;
  const ImpactRun::JsPyTargetSide& side_;
  const std::vector<std::string>* bases_;
  JsPyBindings& js_;
  tbb::enumerable_thread_specific<JsPyWorkerMemo> memos_;
  const std::vector<const Fragment*>* callers_ = nullptr;
  std::vector<ClassOfCaller> classes_;
  std::vector<SharedStr> codes_;
  std::vector<char> new_class_, new_code_;
};

}  // namespace

// The results stand in the order of `callers`. A small batch, a caller of another language and a
// JsPyNeedsOwner all leave `decided` at 0, and the loop at the end judges those one by one.
std::vector<BestBinding> resolve_caller_bindings(ImpactRun& run, const Fragment& target, std::string_view name,
                                                 const std::vector<const Fragment*>& callers) {
  std::vector<BestBinding> out(callers.size());
  std::vector<char> decided(callers.size(), 0);
  if (callers.size() >= kSideBySideCallers && judged_by_js_py(target, target)) {
    SideBySideBindings workers(run, target, name);
    workers.run(callers, [&](std::size_t k) {
      if (!judged_by_js_py(*callers[k], target)) return;
      try {
        out[k] = workers.binding(k);
        decided[k] = 1;
      } catch (const JsPyNeedsOwner&) {
      }
    });
  }
  for (std::size_t k = 0; k < callers.size(); ++k)
    if (!decided[k]) out[k] = resolve_caller_binding(run, *callers[k], target, name);
  return out;
}

// Fills the run's memos of masked texts and classes for callers about to be judged, each caller
// once however many targets it's paired with. It changes no answer: with too few callers it does
// nothing, and the judgements work these out themselves.
void read_caller_sides_ahead(ImpactRun& run, const std::vector<std::pair<const Fragment*, const Fragment*>>& pairs) {
  std::vector<const Fragment*> callers;
  std::unordered_set<const Fragment*> seen;
  for (const auto& [caller, target] : pairs)
    if (judged_by_js_py(*caller, *target) && caller->content && seen.insert(caller).second &&
        !(run.masked_texts.contains(caller) && run.caller_classes.contains(caller)))
      callers.push_back(caller);
  if (callers.size() < kSideBySideCallers) return;
  std::vector<SharedStr> codes(callers.size());
  std::vector<ClassOfCaller> classes(callers.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, callers.size(), 4),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        RunScope installed(run.governor_handle, run.prepared.timeout_secs);
                        for (std::size_t k = r.begin(); k < r.end(); ++k) {
                          // Leaves the rest of the range with null codes. The code is set after
                          // the class, so a non-null code shows that both were worked out, and the
                          // loop below skips the others rather than record a false "no class".
                          if (run.governor.stopped()) return;
                          const std::string rel = rel_of(run, *callers[k]);
                          classes[k] = class_of_caller(run, *callers[k], rel);
                          codes[k] = arc_source_text(rel, *callers[k]->content);
                        }
                      });
  });
  for (std::size_t k = 0; k < callers.size(); ++k) {
    if (!codes[k]) continue;
    run.caller_classes.try_emplace(callers[k], std::move(classes[k]));
    run.masked_texts.try_emplace(callers[k], std::move(codes[k]));
  }
}

// Returns the earliest calling fragment in the order of `positions`, whichever way the judging is
// done, or null when there is none.
const Fragment* TargetCallCheck::first_calling(const std::vector<const Fragment*>& fragments,
                                               const std::vector<std::uint32_t>& positions) {
  if (!target_.symbol) return nullptr;
  std::size_t at = 0;
  // Setting `at` to the end makes the plain loop cover everything; otherwise it stays 0, that loop
  // does nothing and the workers' part begins at the first position.
  if (positions.size() < kSideBySideCallers || !judged_by_js_py(target_, target_)) at = positions.size();
  for (std::size_t i = 0; i < at; ++i) {
    const Fragment* caller = fragments[positions[i]];
    if (file_may_call(*caller) && calls(*caller)) return caller;
  }
  if (at == positions.size()) return nullptr;

  SideBySideBindings workers(run_, target_, name_);
  // Mostly one file per test: the table grows once rather than step by step.
  by_caller_file_.reserve(positions.size() - at);
  // kOwner means not settled by a worker and is what each entry starts as, so callers judged by
  // mention or by another model reach calls() below without special treatment.
  enum Verdict : std::uint8_t { kNo, kYes, kOwner };
  // A stretch grows as the search goes on: an early hit wastes little, a
  // long search without one soon runs in large stretches.
  std::size_t stretch = 64;
  std::vector<std::uint8_t> verdicts;
  std::vector<const Fragment*> aside;
  std::vector<std::uint32_t> aside_at;
  while (at < positions.size()) {
    const std::size_t end = std::min(positions.size(), at + stretch);
    // With 300 positions the stretches are 0 to 63, 64 to 191 and 192 to 299.
    stretch = std::min<std::size_t>(stretch * 2, 2048);
    verdicts.assign(end - at, kOwner);
    aside.clear();
    aside_at.clear();
    for (std::size_t i = 0; i < end - at; ++i) {
      const Fragment* caller = fragments[positions[at + i]];
      const std::uint8_t pair = file_pair(*caller);
      // No mask is needed: the aside bit is set only along with ByBinding, so Never is exactly 0.
      if (static_cast<FilePairCall>(pair) == FilePairCall::Never) {
        verdicts[i] = kNo;
      } else if (pair & kJudgedAside) {
        aside.push_back(caller);
        aside_at.push_back(static_cast<std::uint32_t>(i));
      }
    }
    workers.run(aside, [&](std::size_t k) {
      try {
        const BestBinding b = workers.binding(k);
        // `k` counts the callers set aside, not the stretch; aside_at leads back to the place in
        // `verdicts`.
        verdicts[aside_at[k]] = b.state && b.state->kind == BindingState::Kind::Resolved ? kYes : kNo;
      } catch (const JsPyNeedsOwner&) {
        verdicts[aside_at[k]] = kOwner;
      }
    });
    // Read in order, so an undecided earlier caller is settled before a later yes is returned, and
    // calls() isn't run for anything after the first hit.
    for (std::size_t i = 0; i < end - at; ++i) {
      const Fragment* caller = fragments[positions[at + i]];
      if (verdicts[i] == kYes || (verdicts[i] == kOwner && calls(*caller))) return caller;
    }
    at = end;
  }
  return nullptr;
}

bool file_depends_on(ImpactRun& run, std::string_view a, std::string_view b) {
  if (!same_runtime_family(a, b)) return false;
  if (is_go_path(a) && is_go_path(b)) {
    auto dir = [](std::string_view p) {
      const auto s = p.rfind('/');
      return s == std::string_view::npos ? std::string_view{} : p.substr(0, s);
    };
    // Go files in one directory use each other's declarations without an import, so there would be
    // no import to find.
    if (dir(a) == dir(b)) return true;
    GoBindings& go = go_bindings(run);
    auto facts = go_file_bindings(go, a);
    if (!facts) return false;
    for (const auto& imp : facts->imports)
      if (go_import_names_dir(go, imp.path, dir(b))) return true;
    return false;
  }
  if (shares_binding_model(a, b)) {
    JsPyBindings& js = js_py_bindings(run);
    auto imports = parse_import_bindings(js, a);
    if (!imports) return false;
    // Named imports are tried before star imports; one specifier that resolves to the target is
    // enough.
    for (const auto& [local, binding] : imports->bindings)
      if (specifier_resolves_to_target(js, a, b, binding.module)) return true;
    for (const auto& star : imports->star_modules)
      if (specifier_resolves_to_target(js, a, b, star)) return true;
    return false;
  }
  // With no shared model the text decides. No name is passed, so the import-line test in
  // references_target_module is left out.
  if (project_visible(run, a, b)) return references_target_module(run, a, std::nullopt, b);
  return false;
}

// A test file's side of file_depends_on: its family and models, and, once
// its import table is read, the specifiers resolved so far in the order the
// table lists them and the paths those found.
struct TestFileSide {
  bool known = false;
  std::string family;
  BindingLanguage language = BindingLanguage::NoBinding;
  bool kotlin = false, go = false;
  bool imports_read = false;
  std::shared_ptr<const FileImports> imports;
  std::vector<std::string_view> specifiers;  // into `imports`
  // Index of the next specifier still to be resolved. Those that lead to no file advance it too,
  // so `found` can be shorter.
  std::size_t resolved = 0;
  std::vector<std::string> found;
};

// One entry per test file, at the same index as in the run's list of test files, so that list must
// not change once this is made.
struct TestFileDependencies {
  std::vector<TestFileSide> sides;
};

namespace {

// Whether an import of the test file resolves to `target`. The specifiers are
// resolved in the table's order and only as far as the first that finds the
// target, as file_depends_on resolves them, so the memos see the same asks.
bool test_imports_resolve_to(ImpactRun& run, TestFileSide& side, const std::string& test_path,
                             std::string_view target) {
  JsPyBindings& js = js_py_bindings(run);
  if (!side.imports_read) {
    side.imports = parse_import_bindings(js, test_path);
    // Set even when no import table could be read, so a failed read isn't repeated for the next
    // target.
    side.imports_read = true;
    if (side.imports) {
      for (const auto& [local, binding] : side.imports->bindings) side.specifiers.emplace_back(binding.module);
      for (const auto& star : side.imports->star_modules) side.specifiers.emplace_back(star);
    }
  }
  if (!side.imports) return false;
  // Earlier targets may already have resolved this path. If one stopped after 2 of 5 specifiers,
  // the next target checks what those 2 found and then goes on with the third.
  if (std::find(side.found.begin(), side.found.end(), target) != side.found.end()) return true;
  while (side.resolved < side.specifiers.size()) {
    ModuleResolution r = resolve_module_specifier(js, test_path, side.specifiers[side.resolved++]);
    if (r.kind != ModuleResolution::Kind::Found) continue;
    side.found.push_back(std::move(r.paths.front()));
    if (side.found.back() == target) return true;
  }
  return false;
}

}  // namespace

bool some_test_file_depends_on(ImpactRun& run, std::string_view b) {
  const std::vector<std::string>& tests = run.indexes.test_files;
  // Made on the first question and kept by the run, so later targets profit from what earlier ones
  // resolved.
  if (!run.test_file_dependencies) {
    run.test_file_dependencies = std::make_shared<TestFileDependencies>();
    run.test_file_dependencies->sides.resize(tests.size());
  }
  std::vector<TestFileSide>& sides = run.test_file_dependencies->sides;
  const std::string fb = runtime_family(b);
  const BindingLanguage lb = binding_language_of_path(b);
  const bool kb = is_kotlin_path(b), gb = is_go_path(b);
  for (std::size_t i = 0; i < tests.size(); ++i) {
    const std::string& a = tests[i];
    TestFileSide& side = sides[i];
    if (!side.known) {
      side.family = runtime_family(a);
      side.language = binding_language_of_path(a);
      side.kotlin = is_kotlin_path(a);
      side.go = is_go_path(a);
      side.known = true;
    }
    // file_depends_on's own steps, with the test file's side read from here.
    if (!(side.family.empty() || fb.empty() || side.family == fb)) continue;
    const bool shares = (side.language != BindingLanguage::NoBinding && side.language == lb) ||
                        (side.kotlin && kb) || (side.go && gb);
    // Go pairs, and pairs without a shared model, don't go through the resolved specifiers but
    // take the general route below.
    if (shares && !(side.go && gb)) {
      if (test_imports_resolve_to(run, side, a, b)) return true;
      continue;
    }
    if (file_depends_on(run, a, b)) return true;
  }
  return false;
}

namespace {

// Tag 4 marks a caller that was turned down, with the reason; bound_verdict gives 2 or 1 for those
// kept by a binding.
CallerVerdict dropped(std::string_view reason) { return CallerVerdict{4, reason, {}}; }

// The checks of a caller that read only its text and the run's indexes:
// the verdict when one drops it, else none.
std::optional<CallerVerdict> early_verdict(const ImpactRun& run, const ClassifyContext& ctx, const Fragment& c,
                                           const std::string& crel) {
  const Fragment& t = ctx.target;
  auto drop = [](std::string_view reason) { return std::optional<CallerVerdict>(dropped(reason)); };
  const std::string& cp = c.id.path();
  const std::string& tp = t.id.path();
  if (cp == tp) {
    if (c.kind == FragmentKind::Excerpt) return drop("excerpt");
    if (!same_runtime_family(cp, tp)) return drop("other_runtime");
  } else {
    // A caller file that defines the same name probably means its own, but that's held against it
    // only when no binding model can tell the two apart. Within the target's own file the question
    // doesn't arise.
    const bool pair = ctx.name && run.indexes.defines(*ctx.name, crel);
    if (c.kind == FragmentKind::Excerpt) return drop("excerpt");
    if (!same_runtime_family(cp, tp)) return drop("other_runtime");
    if (pair && !ctx.resolvable) return drop("defines_same_name");
  }
  // An import names the target without calling it.
  if (is_import_block(*c.content)) return drop("import_block");
  if (!ctx.resolvable && ctx.name && binds_name_locally(name_before_bracket(*ctx.name), *c.content))
    return drop("local_binding");
  if (!is_code_path(cp)) return drop("not_code");
  return std::nullopt;
}

CallerVerdict bound_verdict(BestBinding b) {
  if (!b.state) return dropped("binding_rejected");
  // 2 stands for a binding resolved to the target, 1 for a candidate that remains open.
  const std::uint8_t tag = b.state->kind == BindingState::Kind::Resolved ? 2 : 1;
  return CallerVerdict{tag, {}, std::move(b)};
}

std::string_view classified_name(const ClassifyContext& ctx) {
  return ctx.name ? name_before_bracket(*ctx.name) : std::string_view{};
}

}  // namespace

CallerVerdict classify_caller(ImpactRun& run, const ClassifyContext& ctx, const Fragment& c) {
  const Fragment& t = ctx.target;
  auto drop = dropped;
  const std::string& cp = c.id.path();
  const std::string& tp = t.id.path();
  const std::string crel = rel_of(run, c);
  if (auto early = early_verdict(run, ctx, c, crel)) return std::move(*early);
  // Where a model applies its answer is final, and the textual tests below are not used to
  // overrule a rejection.
  if (ctx.resolvable && shares_binding_model(cp, tp))
    return bound_verdict(resolve_caller_binding(run, c, t, classified_name(ctx)));
  std::optional<ModuleQualifier> qualifier;
  // A member is called on an instance, whose name says nothing about the module, so members get no
  // qualifier and any receiver is accepted. For other targets the word before the dot has to be
  // the module or an alias of it.
  if (!ctx.member) {
    qualifier.emplace();
    qualifier->stem = ctx.stem;
    if (const auto* file = fragments_of(run, crel)) {
      // Aliases belong to a file and stem together, and the zero byte keeps the two apart in the
      // key.
      auto [it, inserted] = run.module_aliases.try_emplace(crel + '\0' + ctx.stem);
      if (inserted) it->second = module_aliases(ctx.stem, *file);
      qualifier->aliases = it->second;
    }
  }
  if (!mentions_target_name(*c.content, ctx.name, qualifier ? &*qualifier : nullptr))
    return drop("no_mention_in_code");
  // The default verdict keeps the caller on textual evidence alone, without a binding.
  if (references_target_module(run, crel, ctx.name, rel_of(run, t))) return CallerVerdict{};
  return drop("no_module_reference");
}

// Gives each candidate the verdict classify_caller would give, in the same order, with the workers
// taking what they can first.
std::vector<CallerVerdict> classify_callers(ImpactRun& run, const ClassifyContext& ctx,
                                            const std::vector<const Fragment*>& candidates) {
  std::vector<CallerVerdict> out(candidates.size());
  std::vector<char> decided(candidates.size(), 0);
  const bool aside = candidates.size() >= kSideBySideCallers && ctx.resolvable && judged_by_js_py(ctx.target, ctx.target);
  if (aside) {
    SideBySideBindings workers(run, ctx.target, classified_name(ctx));
    workers.run(candidates, [&](std::size_t k) {
      const Fragment& c = *candidates[k];
      if (!judged_by_js_py(c, ctx.target)) return;
      if (auto early = early_verdict(run, ctx, c, rel_of(run, c))) {
        out[k] = std::move(*early);
      } else {
        try {
          out[k] = bound_verdict(workers.binding(k));
        } catch (const JsPyNeedsOwner&) {
          // Leaves `decided` at 0, so the candidate goes through classify_caller in full, early
          // checks included.
          return;
        }
      }
      decided[k] = 1;
    });
  }
  for (std::size_t k = 0; k < candidates.size(); ++k)
    if (!decided[k]) out[k] = classify_caller(run, ctx, *candidates[k]);
  return out;
}

}  // namespace vornask
