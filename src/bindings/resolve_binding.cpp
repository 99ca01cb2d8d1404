/*
 * Judges whether occurrences of a target's name in a caller's text can mean that target, and keeps
 * the lines with the strongest answer. For one caller, SiteResolver gathers the names the target
 * may go by and the caller's parameters, then walks the code lines. The receiver in front of each
 * occurrence decides the route: following imports, the bases in the class header, or a type
 * inferred for the receiver variable. Each route ends in a BindingState, and keep_best_candidates
 * ranks these. Compiled receiver patterns outlive the call, held per thread.
 */
#include "bindings/resolve_binding.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "bindings/follow.hpp"
#include "lang/fragmentation.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {


// Matches the head of a function in three forms: def or function, a method with its opening brace,
// and a variable set to something in parentheses. The last form also fits `const x = (a + b)`, so
// collect_parameters checks for an arrow afterwards.
const Regex& js_function_definition_re() {
  static const Regex re(
      R"(^\s*(?:(?:export|default|public|private|protected|static|async|get|set|override)\s+)*(?:(?:def|function)\s*\*?\s*[\w$]*\s*\(|[\w$]+\s*\((?:[^()]*)\)\s*(?::[^{=]*)?\{|(?:const|let|var)\s+[\w$]+\s*=\s*(?:async\s*)?\())");
  return re;
}

// Group 1 holds bases in parentheses, group 2 the extends name and group 3 the implements list,
// which is read only after an extends. `class A(B, C)` fills group 1 with "B, C"; `class A extends
// B implements C, D` fills group 2 with "B" and group 3 with "C, D".
const Regex& js_class_heritage_re() {
  static const Regex re(R"(class\s+[\w$]+\s*(?:\(([^)]*)\)|extends\s+([\w$.]+)(?:\s+implements\s+([\w$.,\s]+))?))");
  return re;
}

// Says that the receiver's type is unknown, where not_target rules the target out. run() compares
// states with this value to drop plain references.
const BindingState RECEIVER_UNRESOLVED = BindingState::unresolved("receiver_unresolved");

// The two patterns that read a receiver's type, compiled when first asked
// for. A wide impact asks about the same few receivers (self, session, conn)
// across thousands of callers, and compiling them was most of the cost.
class ReceiverPatterns {
 public:
  // Escaped because a receiver may hold `$` or a dot, which mean something else in a pattern.
  explicit ReceiverPatterns(std::string_view receiver) : escaped_(regex_escape(receiver)) {}
  // Group 1 is the receiver and group 2 the name called: `repo: Base = new Repo(` gives "Repo".
  // The character in front may not be a dot, so `x.repo = Repo(` says nothing about a variable
  // repo.
  const Regex& assignment() {
    return compiled(assignment_, R"((?:^|[^\w$.])()" + escaped_ +
                                     R"()\s*(?::\s*[\w$.\[\]<>]+\s*)?=\s*(?:new\s+|await\s+)?([\w$.]+)\s*\()");
  }
  // Group 2 has to start with an ASCII capital, which passes over pairs such as `repo: value`. The
  // optional quote admits annotations written as strings, as in `repo: "Repo"`.
  const Regex& annotation() {
    return compiled(annotation_, R"((?:^|[^\w$.])()" + escaped_ + R"()\s*:\s*["']?([A-Z][\w$.]*))");
  }

 private:
  // A pattern that does not compile throws each time it is asked for.
  static const Regex& compiled(std::optional<Regex>& slot, const std::string& pattern) {
    if (!slot) slot.emplace(pattern);
    return *slot;
  }
  std::string escaped_;
  std::optional<Regex> assignment_, annotation_;
};

// Each thread keeps the patterns of the receivers it met last; a long
// receiver, or one past the cap, is compiled for its one use.
ReceiverPatterns& receiver_patterns(const std::string& receiver) {
  constexpr std::size_t kKeptReceivers = 64;
  constexpr std::size_t kKeptReceiverBytes = 64;
  // One list per thread needs no lock. The returned reference is good only until the next call on
  // the same thread, which may evict that entry or replace `once`.
  thread_local std::vector<std::pair<std::string, std::unique_ptr<ReceiverPatterns>>> kept;
  thread_local std::unique_ptr<ReceiverPatterns> once;
  if (receiver.size() > kKeptReceiverBytes) {
    once = std::make_unique<ReceiverPatterns>(receiver);
    return *once;
  }
  for (auto& [name, patterns] : kept)
    if (name == receiver) return *patterns;
  // Evicts the entry added first; a hit does not move an entry, so even one in steady use goes
  // when its turn comes.
  if (kept.size() == kKeptReceivers) kept.erase(kept.begin());
  kept.emplace_back(receiver, std::make_unique<ReceiverPatterns>(receiver));
  return *kept.back().second;
}

bool is_ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool is_self_receiver(std::string_view r) { return r == "self" || r == "this" || r == "cls"; }

// Lines split at "\n" with one "\r" removed; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// True when `text`, trailing white space removed, ends with a keyword "as"
// that begins the text or follows a space, a tab or ")"; `before_as` gets
// the text in front of that "as".
bool ends_with_as_keyword(std::string_view text, std::string_view* before_as = nullptr) {
  text = trim_unicode_white_space_back(text);
  if (!text.ends_with("as")) return false;
  std::string_view front = text.substr(0, text.size() - 2);
  if (!front.empty() && front.back() != ' ' && front.back() != '\t' && front.back() != ')') return false;
  if (before_as) *before_as = front;
  return true;
}

// `at` must be above 0. `start` receives the first byte of the code point, so a caller can keep
// stepping back by whole characters.
bool is_type_run_char(std::string_view s, std::size_t at, std::size_t* start) {
  // Walks back one code point from `at` and tests it.
  std::size_t k = at - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  // code_point_at moves its index forward, so it gets a copy and k still marks the start.
  std::size_t i = k;
  char32_t c = code_point_at(s, i);
  *start = k;
  return c == '$' || c == '.' || c == '_' || is_unicode_alphanumeric(c);
}

class SiteResolver {
 public:
  // site.text must not be null here; resolve_js_py_binding tests it first. Without prepared code
  // text, one is made from the caller's own text.
  SiteResolver(JsPyBindings& ctx, const CallerSite& site, const BindingTarget& target, SharedStr code)
      : ctx_(ctx), site_(site), target_(target), imports_(parse_import_bindings(ctx, site.path)) {
    code_ = code ? std::move(code) : arc_source_text(site.path, *site.text);
    code_lines_ = split_lines(*code_);
    raw_lines_ = split_lines(*site.text);
  }

  BestBinding run() {
    names_.push_back(target_.name);
    // Aliases matter only for a target without an owner, since a member is reached by its own name
    // behind a receiver.
    if (!target_.owner) {
      std::vector<std::string> aliases;
      // With target load, `import { load as read }` adds "read". A default import is added under
      // its local name as well, because it may turn out to be the target once its import is
      // followed.
      for (const auto& [local, b] : imports_->bindings)
        if (b.is_named() && local != target_.name && (b.imported == target_.name || b.imported == "default"))
          aliases.push_back(local);
      // Gives the aliases one order, whatever order the bindings are walked in.
      std::sort(aliases.begin(), aliases.end());
      names_.insert(names_.end(), aliases.begin(), aliases.end());
    }
    collect_parameters();

    BestBinding best;
    for (std::size_t i = 0; i < code_lines_.size(); ++i) {
      std::string_view line = code_lines_[i];
      if (is_import_statement_line(line)) continue;
      // Line numbers come from the index in the code text, so that text has to keep the line
      // breaks of the caller's text.
      const std::uint32_t number = site_.first_line + static_cast<std::uint32_t>(i);
      for (const std::string& name : names_) {
        // An empty name would be found again at the same column for ever, as the search moves on
        // by the name's length.
        if (name.empty()) continue;
        for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + name.size())) {
          bool reference = false;
          if (!qualifies(line, at, name, &reference)) continue;
          BindingState s = occurrence_state(line, at, name);
          if (s.is_not_target()) continue;
          // `x.load` without a call, on a receiver of unknown type, could be a property of
          // anything, so it is dropped; a call in the same position stays as an unresolved
          // candidate.
          if (reference && s == RECEIVER_UNRESOLVED) continue;
          keep_best_candidates(best, s, reference, number);
        }
      }
    }
    return best;
  }

 private:
  // Whether the occurrence counts, and whether it is a reference or a call.
  static bool qualifies(std::string_view line, std::size_t at, std::string_view name, bool* reference) {
    if (name.empty()) return false;
    std::size_t end = at + name.size();
    // Demands a whole identifier: "load" counts neither in "reload" nor in "load_all".
    if ((at > 0 && is_ident_byte(line[at - 1])) || (end < line.size() && is_ident_byte(line[end]))) return false;
    std::string_view before = trim_unicode_white_space_back(line.substr(0, at));
    // A name right after one of these keywords is being defined, not used.
    if (before.ends_with("def") || before.ends_with("class") || before.ends_with("function")) return false;
    std::string_view after = trim_unicode_white_space_front(line.substr(end));
    if (after.empty()) {
      *reference = true;
    } else if (after.front() == '(' || after.starts_with("?.(")) {
      *reference = false;
    } else if (after.front() == '=') {
      // An assignment, a default value or an arrow's parameter; a comparison is a reference.
      if (after.size() < 2 || after[1] != '=') return false;
      *reference = true;
    } else {
      *reference = true;
    }
    return true;
  }

  BindingState occurrence_state(std::string_view line, std::size_t at, const std::string& name) {
    // No value means that nothing stands in front of the name; an empty string means a receiver
    // that cannot be written as a name.
    std::optional<std::string> r = receiver_before(line, at);
    // An alias exists only as a bare local name, so behind a receiver the same word is some other
    // member.
    if (name != target_.name) return r ? BindingState::not_target() : bare_name(name);
    if (!target_.owner) {
      if (!r) return bare_name(name);
      // A target without an owner can stand only behind a module name, as in `store.load()`, and
      // the next line checks that this import leads to the target's file.
      if (r->empty() || is_self_receiver(*r)) return BindingState::not_target();
      return resolve_relative_import(ctx_, site_.path, *r, target_.path);
    }
    if (!r) return BindingState::not_target();
    return member_receiver(*r);
  }

  void collect_parameters() {
    std::string header;
    // The head lines are joined with spaces so that a parameter list spread over several of them
    // reads as one.
    for (std::string_view l : next_head_line(*site_.text, 8)) {
      if (!header.empty()) header += ' ';
      header += l;
    }
    auto m = js_function_definition_re().find(header);
    if (!m) return;
    std::size_t open = header.find('(', m->begin);
    if (open == std::string::npos) return;
    // Starts at 1 for the parenthesis already found. All three bracket kinds share the count, so
    // the list closes only once defaults and nested patterns have closed.
    std::size_t depth = 1, close = std::string::npos;
    for (std::size_t i = open + 1; i < header.size(); ++i) {
      char c = header[i];
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (--depth == 0) {
          close = i;
          break;
        }
      }
    }
    std::string_view matched = trim_unicode_white_space_back(m->view(header));
    if (matched.ends_with('(') && matched.find('=') != std::string_view::npos) {
      // const x = ( ... only declares a function when an arrow follows.
      std::string_view rest = close == std::string::npos ? std::string_view{}
                                                          : trim_unicode_white_space_front(std::string_view(header).substr(close + 1));
      // A colon is let through as well, for an arrow with a written return type: `const f = (a): T
      // => a`.
      if (!rest.starts_with("=>") && !rest.starts_with(":")) return;
    }
    // If the list does not close within the lines read, everything up to the end of the header is
    // taken as parameters.
    std::string_view list = std::string_view(header).substr(
        open + 1, close == std::string::npos ? std::string_view::npos : close - open - 1);
    for (std::string_view piece : split_at_char(list, ',')) {
      // Leaves the bare name of each parameter: `*args` gives args, `...rest` gives rest and `x:
      // int = 3` gives x. A piece that starts with a bracket gives nothing.
      piece = trim_unicode_white_space(piece);
      while (!piece.empty() && (piece.front() == '*' || piece.front() == '.')) piece.remove_prefix(1);
      std::size_t i = 0, end = 0;
      while (i < piece.size()) {
        // code_point_at moves i past the character, so `end` stays behind the last one accepted.
        char32_t c = code_point_at(piece, i);
        if (c != '_' && c != '$' && !is_unicode_alphanumeric(c)) break;
        end = i;
      }
      if (end > 0) parameters_.emplace(piece.substr(0, end));
    }
  }

  // A local of the caller that shadows `name`, anywhere after its first line.
  bool shadowed_locally(const std::string& name) {
    // Kept per name, since every bare occurrence asks and the answer scans all lines of the
    // caller.
    if (auto it = shadowed_.find(name); it != shadowed_.end()) return it->second;
    const std::string for_in = "for " + name + " in ";
    const std::string with_as = " as " + name + ":";
    bool found = false;
    for (std::size_t i = 1; i < raw_lines_.size() && !found; ++i) {
      std::string_view rest = trim_unicode_white_space_front(raw_lines_[i]);
      // With the keyword gone, `let x = 1` and `x = 1` go through the same test below.
      for (std::string_view kw : {"let ", "const ", "var "})
        if (rest.starts_with(kw)) {
          rest.remove_prefix(kw.size());
          break;
        }
      if (rest.starts_with(name) && rest.size() > name.size()) {
        std::string_view after = trim_unicode_white_space_front(rest.substr(name.size()));
        // `x == 1` is a comparison and shadows nothing. An annotated `x: int = 1` is caught by the
        // next line, which needs an equals sign after the colon, so a bare annotation does not
        // count.
        if (after.starts_with('=') && (after.size() == 1 || after[1] != '=')) found = true;
        if (after.starts_with(':') && after.find('=') != std::string_view::npos) found = true;
      }
      if (rest.starts_with(for_in) || rest.find(with_as) != std::string_view::npos) found = true;
    }
    shadowed_.emplace(name, found);
    return found;
  }

  BindingState bare_name(const std::string& name) {
    // A parameter or local hides an import of the same name, so this must come before imports are
    // followed.
    if (parameters_.contains(name) || shadowed_locally(name)) return BindingState::not_target();
    return follow_reexports(ctx_, site_.path, name, target_.path, target_.name);
  }

  BindingState member_receiver(const std::string& r) {
    const std::string& owner = *target_.owner;
    if (r.empty() || owner == "<object>") return RECEIVER_UNRESOLVED;
    if (is_self_receiver(r)) {
      if (!site_.class_name) return RECEIVER_UNRESOLVED;
      // The same class name in another file is a different class, so the path has to agree too;
      // otherwise the member may still be inherited.
      if (*site_.class_name == owner && site_.path == target_.path) return BindingState::resolved();
      return through_bases();
    }
    // `Repo().load()` arrives as "Repo()"; without the parentheses it is the type itself.
    if (r.ends_with("()")) return resolve_imported_name(std::string_view(r).substr(0, r.size() - 2));
    if (std::size_t dot = r.find('.'); dot != std::string::npos) return inferred(r.substr(0, dot));
    // First takes the receiver as the class itself, as in `Repo.load()`. An imported name that
    // does not lead to the owner is ruled out; one that is not imported is treated as a variable
    // and its type inferred.
    BindingState s = follow_reexports(ctx_, site_.path, r, target_.path, owner);
    if (!s.is_not_target()) return s;
    if (imports_->find(r)) return BindingState::not_target();
    return inferred(r);
  }

  // Follows each base named in the class header to the target's owner and keeps the strongest
  // answer. Without a recognised header or a usable base the target is ruled out.
  BindingState through_bases() {
    auto m = js_class_heritage_re().captures(site_.class_header);
    BindingState best = BindingState::not_target();
    if (!m) return best;
    for (std::size_t g = 1; g <= 3; ++g) {
      if (!m->matched(g)) continue;
      for (std::string_view piece : split_at_char(m->str(g), ',')) {
        piece = trim_unicode_white_space(piece);
        // Cuts type arguments, so `Base<T>` and `Base[T]` both give Base.
        piece = trim_unicode_white_space(piece.substr(0, std::min(piece.find_first_of("(<["), piece.size())));
        // Skips keyword arguments such as `metaclass=Meta`, which are not bases.
        if (piece.empty() || piece.find('=') != std::string_view::npos) continue;
        if (std::size_t dot = piece.rfind('.'); dot != std::string_view::npos) piece = piece.substr(dot + 1);
        best = better_binding(best, follow_reexports(ctx_, site_.path, piece, target_.path, *target_.owner));
      }
    }
    return best;
  }

  // with Store(cfg) as v: gives Store for v.
  static std::optional<std::string> with_form_type(std::string_view line, std::string_view v) {
    for (std::size_t at = line.find(v); at != std::string_view::npos; at = line.find(v, at + v.size())) {
      std::size_t end = at + v.size();
      // The variable needs an "as" in front of it, so one at column 0 cannot qualify, nor can a
      // part of a longer identifier.
      if (at == 0 || is_ident_byte(line[at - 1]) || (end < line.size() && is_ident_byte(line[end]))) continue;
      std::string_view before_as;
      if (!ends_with_as_keyword(line.substr(0, at), &before_as)) continue;
      std::string_view call = trim_unicode_white_space_back(before_as);
      if (!call.ends_with(')')) continue;
      std::size_t depth = 0, open = std::string_view::npos;
      // Walks back to the parenthesis that matches the last one. In `Store(key(1))` the inner pair
      // takes the depth to 2 and back to 1, and the outer one brings it to 0.
      for (std::size_t i = call.size(); i-- > 0;) {
        if (call[i] == ')') {
          ++depth;
        } else if (call[i] == '(' && --depth == 0) {
          open = i;
          break;
        }
      }
      if (open == std::string_view::npos) continue;
      std::string_view head = trim_unicode_white_space_back(call.substr(0, open));
      std::size_t start = head.size();
      for (std::size_t k; start > 0 && is_type_run_char(head, start, &k);) start = k;
      std::string_view run = head.substr(start);
      while (run.starts_with('.')) run.remove_prefix(1);
      while (run.ends_with('.')) run.remove_suffix(1);
      std::string_view last = run.substr(run.rfind('.') == std::string_view::npos ? 0 : run.rfind('.') + 1);
      // Only a capitalised last part passes for a class: `db.Store(cfg) as v` gives "db.Store",
      // while `open(p) as v` gives nothing and the search goes on.
      if (!last.empty() && last.front() >= 'A' && last.front() <= 'Z') return std::string(run);
    }
    return std::nullopt;
  }

  static std::optional<std::string> pattern_type(const Regex& re, std::string_view line) {
    std::optional<std::string> found;
    re.for_each(line, [&](const RegexCaptures& m) {
      // In `with lock() as v: Store.run()` the colon ends the with header and is no annotation, so
      // such a match is passed over. Returning true asks for the next match, false stops.
      if (ends_with_as_keyword(line.substr(0, m.group(1)->begin))) return true;
      found = std::string(m.str(2));
      return false;
    });
    return found;
  }

  // The type of receiver variable `v`, read from the caller's own text only.
  // Both patterns hold `v` literally, so a line without it is passed over.
  BindingState inferred(const std::string& v) {
    std::optional<std::string> type;
    try {
      ReceiverPatterns& patterns = receiver_patterns(v);
      const Regex& assignment = patterns.assignment();
      // The first line that gives a type wins, even if a later one assigns something else.
      // Annotations are asked only when no line does.
      for (std::string_view line : code_lines_) {
        if (line.find(v) == std::string_view::npos) continue;
        if ((type = with_form_type(line, v))) break;
        if ((type = pattern_type(assignment, line))) break;
      }
      if (!type) {
        // String annotations are blanked in the code-only text; read the raw lines.
        const Regex& annotation = patterns.annotation();
        for (std::string_view line : raw_lines_)
          if (line.find(v) != std::string_view::npos && (type = pattern_type(annotation, line))) break;
      }
    } catch (const std::logic_error&) {
      // A receiver too large for the engine's pattern limits finds nothing.
      type.reset();
    }
    if (!type) return RECEIVER_UNRESOLVED;
    return resolve_imported_name(*type);
  }

  // Ends because each round tests a strictly shorter prefix. With owner Repo, `Repo.Inner` leads
  // to a test of Repo: if that is ruled out the answer stands, and anything better becomes
  // unresolved, as the receiver is an Inner.
  BindingState resolve_imported_name(std::string_view type) {
    // A class nested in the owner (Repo.Inner) leaves the member open when
    // the owner itself may be the target's class; nesting is unwound in a
    // loop, since a hostile line may nest without bound.
    bool nested = false;
    std::optional<BindingState> s;
    while (!(s = imported_name_step(type, &type))) nested = true;
    if (!nested) return *s;
    return s->is_not_target() ? BindingState::not_target() : RECEIVER_UNRESOLVED;
  }

  // One level of the type test; none asks for the test of `*outer` instead.
  std::optional<BindingState> imported_name_step(std::string_view type, std::string_view* outer) {
    const std::string& owner = *target_.owner;
    // These types fit any value, so they neither confirm nor rule out the target.
    if (type == "Any" || type == "t.Any" || type == "object" || type == "typing.Any") return RECEIVER_UNRESOLVED;
    if (std::size_t dot = type.rfind('.'); dot != std::string_view::npos) {
      std::string_view last = type.substr(dot + 1), prefix = type.substr(0, dot);
      if (last != owner) {
        std::size_t pdot = prefix.rfind('.');
        std::string_view prefix_last = prefix.substr(pdot == std::string_view::npos ? 0 : pdot + 1);
        // Neither the last part nor the one before it names the owner, so the written type is
        // another class.
        if (prefix_last != owner) return BindingState::not_target();
        *outer = prefix;
        return std::nullopt;
      }
      // For `store.Repo` the prefix "store" has to lead to the target's file. If its first part is
      // imported, even a negative answer stands; if it is not, that failure proves nothing and the
      // type stays unresolved.
      BindingState s = resolve_relative_import(ctx_, site_.path, prefix, target_.path);
      std::string_view head = prefix.substr(0, prefix.find('.'));
      if (imports_->find(head) || !s.is_not_target()) return s;
      return RECEIVER_UNRESOLVED;
    }
    if (site_.path == target_.path && type == owner) return BindingState::resolved();
    if (imports_->find(type)) return follow_reexports(ctx_, site_.path, type, target_.path, owner);
    // A name neither imported nor matched in the target's own file has an unknown origin, which
    // does not rule the target out.
    return RECEIVER_UNRESOLVED;
  }

  // The three references are borrowed, so the caller's objects must outlive the resolver; it is
  // built for a single run.
  JsPyBindings& ctx_;
  const CallerSite& site_;
  const BindingTarget& target_;
  std::shared_ptr<const FileImports> imports_;
  // Keeps alive the text that code_lines_ points into. raw_lines_ points into the site's own text.
  std::shared_ptr<const std::string> code_;
  std::vector<std::string_view> code_lines_;
  std::vector<std::string_view> raw_lines_;
  std::vector<std::string> names_;
  StringSet parameters_;
  StringMap<bool> shadowed_;
};

}  // namespace

void keep_best_candidates(BestBinding& best, const BindingState& state, bool reference, std::uint32_t line) {
  if (!best.state || state.rank() > best.state->rank()) {
    best.state = state;
    best.lines = {line};
    best.references_only = reference;
    return;
  }
  if (state.rank() < best.state->rank()) return;
  best.references_only = best.references_only && reference;
  // A line with several occurrences of the same rank is listed once.
  if (std::find(best.lines.begin(), best.lines.end(), line) == best.lines.end()) best.lines.push_back(line);
}

bool is_import_statement_line(std::string_view line) {
  std::string_view rest = trim_unicode_white_space_front(line);
  if (rest.starts_with("import ") || rest.starts_with("from ")) return true;
  // `export` alone also begins ordinary definitions, so only the form with " from " counts as an
  // import.
  return rest.starts_with("export ") && rest.find(" from ") != std::string_view::npos;
}

// `a.b.load` gives "a.b", `a?.load` gives "a" and `Repo().load` gives "Repo()". `f(x).load` gives
// an empty string: there is a receiver, but no name for it.
std::optional<std::string> receiver_before(std::string_view line, std::size_t column) {
  std::string_view text = trim_unicode_white_space_back(line.substr(0, std::min(column, line.size())));
  // Three dots are a spread, as in `...load`, and not a member access.
  if (text.empty() || text.ends_with("...") || !text.ends_with('.')) return std::nullopt;
  text.remove_suffix(1);
  if (text.ends_with('?')) text.remove_suffix(1);
  auto run_start = [](std::string_view s) {
    std::size_t start = s.size();
    while (start > 0 && (is_ident_byte(s[start - 1]) || s[start - 1] == '.')) --start;
    return start;
  };
  if (text.ends_with("()")) {
    std::string_view head = text.substr(0, text.size() - 2);
    std::string_view run = head.substr(run_start(head));
    if (run.empty()) return std::string{};
    return std::string(run) + "()";
  }
  std::string_view run = text.substr(run_start(text));
  while (run.starts_with('.')) run.remove_prefix(1);
  while (run.ends_with('.')) run.remove_suffix(1);
  return std::string(run);
}

BestBinding resolve_js_py_binding(JsPyBindings& ctx, const CallerSite& site, const BindingTarget& target,
                                  SharedStr code) {
  // Without caller text the result has no state and no lines.
  if (!site.text) return {};
  return SiteResolver(ctx, site, target, std::move(code)).run();
}

}  // namespace vornask
