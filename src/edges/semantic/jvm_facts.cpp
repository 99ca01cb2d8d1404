/*
 * Reads from JVM source text the facts that can tie one fragment to another: declared types,
 * imports, package names and Scala supertypes. Java and Kotlin are matched with line-anchored
 * regexes, except that type declarations in plain ASCII text of any of the three languages go
 * through a hand-written scanner. Scala imports and packages come from a tree-sitter parse; text
 * that yields no error-free tree falls back to a line reader and a package regex. Parse results
 * sit in a per-thread memo keyed by a hash of the text, so asking for the package and then the
 * imports of one fragment parses it once.
 */
#include "edges/semantic/jvm_facts.hpp"


#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "edges/base.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask::jvm {

namespace {

StringSet set_of(std::initializer_list<std::string_view> items) {
  StringSet s;
  for (std::string_view i : items) s.emplace(i);
  return s;
}

const Regex& java_import_re() {
  // The capture keeps a trailing star: "import a.b.C;" gives "a.b.C" and "import a.b.*;" gives
  // "a.b.*". The semicolon has to follow the path directly, give or take white space.
  static const Regex re(
      R"((?m)^\s*import\s+(?:static\s+)?([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*(?:\.[A-Z]\w*|\.\*)?)\s*;)");
  return re;
}
const Regex& kotlin_import_re() {
  // No terminator is asked for, so the match simply ends with the path: "import a.b.C as D" gives
  // "a.b.C".
  static const Regex re(R"((?m)^\s*import\s+([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*(?:\.[A-Z]\w*|\.\*)?))");
  return re;
}
const Regex& jvm_package_re() {
  static const Regex re(R"((?m)^\s*package\s+([a-z][a-z0-9_]*(?:\.[a-z][a-z0-9_]*)*))");
  return re;
}
const Regex& scala_package_re() {
  static const Regex re(R"((?m)^\s*package\s+([A-Za-z_][\w.]*))");
  return re;
}
// Modifiers stay on the declaration's line: with line breaks allowed between
// them, "class A\nclass B" would read as one long modifier run and lose A.
const Regex& java_type_decl_re() {
  // [^\S\r\n] is a double negative for white space other than line ends. The space after the
  // keyword is a plain \s+, so the name itself may stand on a later line. Names must start with an
  // ASCII capital.
  static const Regex re(R"((?m)^\s*(?:\w+[^\S\r\n]+)*(?:class|interface|enum|@interface)\s+([A-Z]\w*))");
  return re;
}
const Regex& kotlin_type_decl_re() {
  static const Regex re(R"((?m)^\s*(?:\w+[^\S\r\n]+)*(?:class|interface|object|enum)\s+([A-Z]\w*))");
  return re;
}
const Regex& scala_type_decl_re() {
  static const Regex re(R"((?m)^\s*(?:\w+[^\S\r\n]+)*(?:class|trait|object|enum)\s+([A-Z]\w*))");
  return re;
}
const Regex& scala_import_line_re() {
  static const Regex re(R"((?m)^\s*import\s+(.+)$)");
  return re;
}
const Regex& import_as_re() {
  static const Regex re(R"(\s+as\s+)");
  return re;
}

// Text without the marker comes back whole, so callers can cut comments and aliases without
// testing for them first. The result is a view into the argument.
std::string_view before(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

std::size_t count_char(std::string_view text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

// Every character alphanumeric (Unicode), "$", "_", and "." when allowed.
bool import_word(std::string_view text, bool dots) {
  // code_point_at moves i past the character it reads; the loop has no other step. Empty text
  // passes, which callers must allow for.
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = code_point_at(text, i);
    if (c == '$' || c == '_' || (dots && c == '.')) continue;
    if (!is_unicode_alphanumeric(c)) return false;
  }
  return true;
}

// ---- Scala syntax tree ------------------------------------------------------

std::string node_string(TSNode node, std::string_view text) {
  auto t = node_text(node, text);
  return t ? std::string(trim_unicode_white_space(*t)) : std::string{};
}

// Turns tree-sitter's null node into an empty optional. The length goes along with the name, so
// the view need not end in a zero byte.
std::optional<TSNode> field(TSNode node, std::string_view name) {
  TSNode n = ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
  if (ts_node_is_null(n)) return std::nullopt;
  return n;
}

// Peels wrappers until one plain name is left: for "a.Base[Int]" the generic type leads to the
// stable identifier "a.Base", and the part after its last dot is "Base". Other node kinds give
// nothing, which lets extends_clause_types offer it every child of a clause, keywords and
// arguments included.
std::optional<std::string> scala_type_name(TSNode node, std::string_view text) {
  std::string_view kind = node_kind(node);
  if (kind == "type_identifier") return node_string(node, text);
  if (kind == "stable_type_identifier") {
    std::string s = node_string(node, text);
    std::size_t dot = s.rfind('.');
    return dot == std::string::npos ? s : s.substr(dot + 1);
  }
  if (kind == "generic_type" || kind == "compound_type" || kind == "infix_type" || kind == "projected_type") {
    std::optional<TSNode> inner = field(node, "type");
    if (!inner && ts_node_child_count(node) > 0) inner = ts_node_child(node, 0);
    if (!inner) return std::nullopt;
    return scala_type_name(*inner, text);
  }
  return std::nullopt;
}

// Walks the whole subtree with its own stack, so nested types are found at any depth without deep
// recursion. A clause that has been read is not searched further. Visiting order does not matter,
// since the names go into a set.
void extends_clause_types(TSNode node, std::string_view text, StringSet& out) {
  std::vector<TSNode> stack{node};
  std::vector<TSNode> children;
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    children_into(n, children);
    if (node_kind(n) == "extends_clause") {
      for (TSNode c : children)
        if (auto name = scala_type_name(c, text)) out.insert(std::move(*name));
      continue;
    }
    stack.insert(stack.end(), children.begin(), children.end());
  }
}

// Records the name as it is declared at its origin and drops the alias, as strip_import_alias does
// for the line reader.
void read_renamed(TSNode node, std::string_view text, std::vector<std::string>& names) {
  if (auto name = field(node, "name")) names.push_back(node_string(*name, text));
}

// Splits a declaration into the path it starts from and the names it takes. "import a.b.{C, D as
// E}" gives base "a.b" with names C and D; "import a.b._" gives base "a.b" with the wildcard set.
// A declaration without any identifier gives nothing.
std::optional<ScalaImport> read_import_declaration(TSNode decl, std::string_view text) {
  std::vector<std::string> segments;
  ScalaImport imp;
  bool selectors = false;
  for (TSNode c : collect_child_nodes(decl)) {
    std::string_view kind = node_kind(c);
    if (kind == "identifier") {
      segments.push_back(node_string(c, text));
    } else if (kind == "namespace_wildcard") {
      imp.wildcard = true;
    } else if (kind == "namespace_selectors") {
      selectors = true;
      for (TSNode s : collect_child_nodes(c)) {
        std::string_view sk = node_kind(s);
        if (sk == "identifier") {
          imp.names.push_back(node_string(s, text));
        } else if (sk == "namespace_wildcard") {
          imp.wildcard = true;
        } else if (sk == "as_renamed_identifier" || sk == "arrow_renamed_identifier") {
          read_renamed(s, text, imp.names);
        }
      }
    } else if (kind == "as_renamed_identifier" || kind == "arrow_renamed_identifier") {
      selectors = true;
      read_renamed(c, text, imp.names);
    }
  }
  if (segments.empty()) return std::nullopt;
  // With neither selectors nor a wildcard, the last segment is itself the imported name: a, b, C
  // becomes base "a.b" and name C. With either of them, all segments belong to the base.
  if (!selectors && !imp.wildcard) {
    imp.names.push_back(std::move(segments.back()));
    segments.pop_back();
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) imp.base += '.';
    imp.base += segments[i];
  }
  return imp;
}

// One syntax error anywhere in the tree discards the whole result, so callers see either facts
// from a well-formed tree or nothing, and nothing sends them to their text fallback.
std::optional<ScalaFacts> parse_scala_facts(std::string_view text) {
  const TSLanguage* grammar = tree_sitter_language("scala");
  if (!grammar) return std::nullopt;
  TreePtr tree = parse_with_cached_parser("scala", grammar, text);
  if (!tree) return std::nullopt;
  TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return std::nullopt;
  ScalaFacts facts;
  std::vector<std::string> parts;
  bool collecting = true;
  for (TSNode child : collect_child_nodes(root)) {
    std::string_view kind = node_kind(child);
    if (kind == "import_declaration") {
      if (auto imp = read_import_declaration(child, text)) facts.imports.push_back(std::move(*imp));
      continue;
    }
    // Successive clauses add up: "package a" followed by "package b" means "a.b". A clause with a
    // body closes its own scope, so what follows it is not nested in it and joining stops there.
    if (kind == "package_clause" && collecting) {
      if (auto name = field(child, "name")) parts.push_back(node_string(*name, text));
      collecting = !field(child, "body");
    }
    // Runs for package clauses too, since types declared inside a clause's body hang below that
    // node.
    extends_clause_types(child, text, facts.supertypes);
  }
  if (!parts.empty()) {
    std::string pkg;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i) pkg += '.';
      pkg += parts[i];
    }
    facts.package = std::move(pkg);
  }
  return facts;
}

using ScalaMemo = std::unordered_map<std::uint64_t, std::optional<ScalaFacts>>;
// One memo per thread, so no lock is needed. References into it do not outlast a clear, which is
// why scala_facts returns copies.
ScalaMemo& scala_memo() {
  thread_local ScalaMemo memo;
  return memo;
}
constexpr std::size_t kScalaMemoLimit = 4096;

// ---- Scala line reader ------------------------------------------------------

void read_import_clause(std::string_view clause, std::vector<ScalaImport>& out) {
  // Reads one clause that has no comma outside braces. Without braces it is a wildcard, a dotted
  // path ("a.b.C" gives base "a.b", name C) or a lone name with an empty base; with braces, the
  // text before them is the base and each selector is judged by itself.
  std::size_t brace = clause.find('{');
  if (brace == std::string_view::npos) {
    std::string_view t = trim_unicode_white_space(strip_import_alias(clause));
    // Must come before the import_word test, which accepts underscores and dots and would record
    // "a.b._" as an import of a name "_".
    if (ends_with(t, "._") || ends_with(t, ".*")) {
      out.push_back({std::string(t.substr(0, t.size() - 2)), {}, true});
    } else if (ends_with(t, ".given")) {
      // Six is the length of ".given": "a.b.given" leaves "a.b". No single name is imported, so it
      // counts as a wildcard.
      out.push_back({std::string(t.substr(0, t.size() - 6)), {}, true});
    } else if (import_word(t, true)) {
      std::size_t dot = t.rfind('.');
      if (dot == std::string_view::npos) {
        out.push_back({std::string{}, {std::string(t)}, false});
      } else if (dot + 1 < t.size()) {
        // A path that ends in a dot has no name after it and adds nothing.
        out.push_back({std::string(t.substr(0, dot)), {std::string(t.substr(dot + 1))}, false});
      }
    }
    return;
  }
  // The dot before the brace belongs to neither side: "a.b.{C}" must give "a.b", or imports()
  // would join it to the name with two dots.
  std::string_view base = trim_unicode_white_space(clause.substr(0, brace));
  while (!base.empty() && base.back() == '.') base.remove_suffix(1);
  std::size_t close = clause.rfind('}');
  std::string_view body;
  // The brace can still be open when line_reader_imports stopped joining lines early; the
  // selectors gathered so far are used. A closing brace that stands before the opening one drops
  // the clause.
  if (close == std::string_view::npos) {
    body = clause.substr(brace + 1);
  } else if (close < brace) {
    return;
  } else {
    body = clause.substr(brace + 1, close - brace - 1);
  }
  ScalaImport imp{std::string(base), {}, false};
  for (std::string_view sel : split_at_char(body, ',')) {
    sel = trim_unicode_white_space(strip_import_alias(sel));
    while (!sel.empty() && sel.front() == '`') sel.remove_prefix(1);
    while (!sel.empty() && sel.back() == '`') sel.remove_suffix(1);
    // A trailing comma, as in "{A, B,}", leaves an empty selector, and import_word would let it
    // through as a name.
    if (sel.empty()) continue;
    // Tested ahead of import_word, to which "given" and "_" look like ordinary names.
    if (sel == "given" || sel == "*" || sel == "_") {
      imp.wildcard = true;
    } else if (import_word(sel, false)) {
      imp.names.emplace_back(sel);
    }
  }
  out.push_back(std::move(imp));
}

// Splits at commas outside braces: "a.{B, C}, d.E" becomes "a.{B, C}" and "d.E".
void read_import_statement(std::string_view stmt, std::vector<ScalaImport>& out) {
  std::size_t depth = 0, start = 0;
  auto clause = [&](std::size_t end) {
    std::string_view c = trim_unicode_white_space(stmt.substr(start, end - start));
    if (!c.empty()) read_import_clause(c, out);
  };
  for (std::size_t i = 0; i < stmt.size(); ++i) {
    char c = stmt[i];
    if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // A stray closing brace leaves the depth at zero. The counter is unsigned, so going below
      // would wrap round and hide all later commas from the split.
      if (depth) --depth;
    } else if (c == ',' && depth == 0) {
      clause(i);
      start = i + 1;
    }
  }
  // The last clause has no comma behind it and is read here; a blank one is skipped inside the
  // lambda.
  clause(stmt.size());
}

// Works line by line and needs no valid syntax around the imports. A statement whose braces are
// still open takes in the lines below it: "import a.{", "B,", "C }" is read as "a.{ B, C }".
std::vector<ScalaImport> line_reader_imports(std::string_view text) {
  std::vector<std::string_view> lines = split_at_char(text, '\n');
  for (std::string_view& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  std::vector<ScalaImport> out;
  std::size_t i = 0;
  while (i < lines.size()) {
    auto m = scala_import_line_re().captures(lines[i]);
    ++i;
    if (!m) continue;
    // The line comment goes before the braces are counted, so a brace inside it cannot make the
    // statement look open or closed.
    std::string stmt(trim_unicode_white_space(before(m->str(1), "//")));
    std::size_t open = count_char(stmt, '{'), close = count_char(stmt, '}');
    // Joining ends when the braces balance, the text runs out or 32 lines have been added, so an
    // unclosed brace cannot swallow the rest of the text.
    for (int appended = 0; close < open && i < lines.size() && appended < 32; ++appended) {
      // Leaves i on this line, so the outer loop reads it as an import of its own.
      if (scala_import_line_re().is_match(lines[i])) break;
      std::string_view part = trim_unicode_white_space(before(lines[i], "//"));
      // Keeps words of neighbouring lines apart; an alias split over two lines still needs white
      // space around its "as" to be recognised.
      stmt += ' ';
      stmt.append(part);
      open += count_char(part, '{');
      close += count_char(part, '}');
      ++i;
    }
    read_import_statement(stmt, out);
  }
  return out;
}

}  // namespace

const StringSet& java_extensions() {
  static const StringSet s = set_of({".java"});
  return s;
}
const StringSet& kotlin_extensions() {
  static const StringSet s = set_of({".kt", ".kts"});
  return s;
}
const StringSet& scala_extensions() {
  static const StringSet s = set_of({".scala", ".sc"});
  return s;
}
const StringSet& jvm_extensions() {
  // Built from the three language sets, so an extension added to one of them reaches is_jvm_source
  // as well.
  static const StringSet s = [] {
    StringSet u;
    for (const StringSet* part : {&java_extensions(), &kotlin_extensions(), &scala_extensions()})
      u.insert(part->begin(), part->end());
    return u;
  }();
  return s;
}

bool is_java(std::string_view path) { return java_extensions().contains(lowercase_extension(path)); }
bool is_kotlin(std::string_view path) { return kotlin_extensions().contains(lowercase_extension(path)); }
bool is_scala(std::string_view path) { return scala_extensions().contains(lowercase_extension(path)); }
bool is_jvm_source(std::string_view path) { return jvm_extensions().contains(lowercase_extension(path)); }

Language language_of(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  if (java_extensions().contains(ext)) return Language::Java;
  if (kotlin_extensions().contains(ext)) return Language::Kotlin;
  if (scala_extensions().contains(ext)) return Language::Scala;
  return Language::None;
}

const StringSet& java_builtin_types() {
  // The literals are joined into one string, so each line but the last needs its trailing space:
  // without it "Arrays" and "Optional" would fuse into one word.
  static const StringSet s = word_set_from_text(
      "String Integer Long Double Float Boolean Byte Short Character Object Class System Math Collections Arrays "
      "Optional HashMap ArrayList LinkedList Iterator Iterable Comparable Runnable Thread Exception "
      "RuntimeException IllegalArgumentException IllegalStateException NullPointerException "
      "IndexOutOfBoundsException IOException InputStream OutputStream StringBuilder StringBuffer Number Enum Void "
      "Override Unit Any AnyVal AnyRef Nothing Option Some Either Left Right Try Success Failure Future Promise Seq "
      "Vector Map Set Tuple Function Product Serializable Pair Triple Sequence ");
  return s;
}

const Regex& annotation_re() {
  static const Regex re(R"(@([A-Z]\w*))");
  return re;
}
const Regex& member_access_re() {
  // Takes names of three or more characters; shorter ones are left to short_member_re.
  static const Regex re(R"(\.\s*([a-zA-Z_]\w{2,}))");
  return re;
}
const Regex& call_re() {
  // The character before the name may not be a dot, a word character or "$", so "load(" matches
  // and "x.load(" does not. That character is part of the match, but not of the capture.
  static const Regex re(R"((?:^|[^.\w$])([a-zA-Z_]\w{2,})\s*\()");
  return re;
}
const Regex& short_member_re() {
  // Takes the one- and two-character names that member_access_re passes over, and asks for a
  // capitalised receiver: "Db.id" matches, "db.id" does not.
  static const Regex re(R"(\b([A-Z]\w*)\s*\.\s*([A-Za-z_]\w?)\b)");
  return re;
}
const Regex& kotlin_supertypes_re() {
  // The capture is the raw list up to the opening brace: "class A(x: Int) : B(), C {" gives "B(),
  // C " with its arguments and commas, for the caller to take apart. Without a brace it runs on,
  // across lines, to the end of the text.
  static const Regex re(R"((?:class|interface|object)\s+\w+(?:<[^>]*>)?(?:\([^)]*\))?\s*:\s*([^{]+))");
  return re;
}
const Regex& java_supertypes_re() {
  // A comma list is one capture: "implements A, B" gives "A, B". The Scala pattern below gives one
  // name per keyword instead, as each further parent there has its own "with".
  static const Regex re(R"((?m)\b(?:extends|implements)\s+([A-Z]\w*(?:\s*,\s*[A-Z]\w*)*))");
  return re;
}
const Regex& scala_supertypes_re() {
  static const Regex re(R"((?m)\b(?:extends|with)\s+([A-Z]\w*))");
  return re;
}

bool holds_any_word(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return holds_bytes(text, w); });
}

StringSet type_declarations(std::string_view text, std::string_view path) {
  return type_declarations(text, language_of(path));
}

StringSet type_declarations(std::string_view text, Language language) {
  // These lists serve both the early exit and the ASCII scanner, and they repeat the alternatives
  // in the three declaration regexes. A keyword added here must be added there too, or ASCII and
  // non-ASCII text would yield different types.
  static constexpr std::string_view java[] = {"class", "interface", "enum", "@interface"};
  static constexpr std::string_view kotlin[] = {"class", "interface", "object", "enum"};
  static constexpr std::string_view scala[] = {"class", "trait", "object", "enum"};
  // Every class fragment holds its members' text, so the patterns read most
  // of the tree again and again: plain ASCII is read by hand instead. No
  // declaration is written without its keyword, and most member fragments
  // hold none.
  switch (language) {
    case Language::Java:
      if (!holds_any_word(text, java)) return {};
      break;
    case Language::Kotlin:
      if (!holds_any_word(text, kotlin)) return {};
      break;
    case Language::Scala:
      if (!holds_any_word(text, scala)) return {};
      break;
    case Language::None: return {};
  }
  // Worked out after the keyword test, so text without any keyword is not scanned for it.
  const bool ascii = is_ascii_text(text);
  StringSet out;
  switch (language) {
    case Language::Java:
      if (!ascii) return group_set(java_type_decl_re(), text);
      ascii_type_declarations(text, java, out);
      break;
    case Language::Kotlin:
      if (!ascii) return group_set(kotlin_type_decl_re(), text);
      ascii_type_declarations(text, kotlin, out);
      break;
    case Language::Scala:
      if (!ascii) return group_set(scala_type_decl_re(), text);
      ascii_type_declarations(text, scala, out);
      break;
    case Language::None: break;
  }
  return out;
}

// Has to find what the declaration regexes find on ASCII text. In "public final class Foo {" the
// word starts are 0, 7, 13, 19 and 23; tried from the back, 13 is the first to begin with a
// keyword, and the capitalised word after it, Foo, is stored.
void ascii_type_declarations(std::string_view text, std::span<const std::string_view> keywords, StringSet& out) {
  // Leaves out carriage return and line feed, like [^\S\r\n] in the patterns, so a modifier run
  // cannot cross a line.
  auto line_space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  auto word_end = [&](std::size_t at) { return ascii_word_run_end(text, at); };
  const std::size_t n = text.size();
  std::vector<std::size_t> starts;
  std::size_t p = 0;  // a line start
  while (p < n) {
    // \s* is taken whole: what it gives back is white space, which no word
    // or keyword starts with. The line starts inside it lead to the same place.
    std::size_t q = p;
    while (q < n && is_ascii_space(text[q])) ++q;
    // The starts of the words a modifier run may end before, each word
    // followed by white space on its line.
    starts.assign(1, q);
    for (std::size_t x = q; x < n && is_ascii_word_char(text[x]);) {
      const std::size_t w = word_end(x);
      std::size_t h = w;
      while (h < n && line_space(text[h])) ++h;
      // A word with no blank behind it on its line cannot be a modifier, so the run ends before
      // it.
      if (h == w) break;
      starts.push_back(x = h);
    }
    std::size_t end = std::string_view::npos;
    // The longest modifier run first, as the greedy repetition tries it.
    for (std::size_t k = starts.size(); k-- > 0 && end == std::string_view::npos;) {
      const std::string_view rest = text.substr(starts[k]);
      for (std::string_view keyword : keywords) {
        if (!rest.starts_with(keyword)) continue;
        std::size_t y = starts[k] + keyword.size();
        // Rejects words that merely begin with a keyword, such as "classify". No keyword in a list
        // is the start of another, so once one has fitted, the rest need no try and the loop is
        // left.
        if (y >= n || !is_ascii_space(text[y])) break;
        while (y < n && is_ascii_space(text[y])) ++y;
        // A name without a capital leaves end unset, and the next shorter modifier run gets its
        // turn.
        if (y < n && text[y] >= 'A' && text[y] <= 'Z') {
          end = word_end(y);
          out.emplace(text.substr(y, end - y));
        }
        break;
      }
    }
    // A declaration may begin only at a line start, so the rest of the line is skipped. The search
    // starts from the name's end, as the name may lie below its keyword, or else from q, past the
    // blank lines already taken.
    const std::size_t nl = text.find('\n', end == std::string_view::npos ? q : end);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
}

StringSet imports(std::string_view text, std::string_view path) { return imports(text, language_of(path)); }

StringSet imports(std::string_view text, Language language) {
  // Most fragments of a file are below its imports: the word is looked for
  // before any line is matched.
  const bool none = text.find("import") == std::string_view::npos;
  if (language == Language::Java) return none ? StringSet{} : group_set(java_import_re(), text);
  if (language == Language::Kotlin) return none ? StringSet{} : group_set(kotlin_import_re(), text);
  if (language != Language::Scala) return {};
  StringSet out;
  for (const ScalaImport& imp : scala_imports(text)) {
    // A lone name has no base and is stored without a leading dot. "import a.{B, _}" yields "a.B"
    // and, from the wildcard below, the bare "a"; Java and Kotlin wildcards keep their ".*".
    for (const std::string& n : imp.names) out.insert(imp.base.empty() ? n : imp.base + "." + n);
    if (imp.wildcard && !imp.base.empty()) out.insert(imp.base);
  }
  return out;
}

std::optional<std::string> package_name(std::string_view text, std::string_view path) {
  return package_name(text, language_of(path));
}

std::optional<std::string> package_name(std::string_view text, Language language) {
  // Anything that is not Scala takes this path, Language::None included.
  if (language != Language::Scala) {
    if (text.find("package") == std::string_view::npos) return std::nullopt;
    auto m = jvm_package_re().captures(text);
    if (!m) return std::nullopt;
    return std::string(m->str(1));
  }
  // A successful parse settles the matter, even when it found no package clause; the regex serves
  // text that did not parse.
  if (auto facts = scala_facts(text)) return facts->package;
  std::string pkg;
  bool any = false;
  // Follows the same joining rule as parse_scala_facts: names add up with dots until a clause is
  // followed by an opening brace, which may stand on a later line.
  scala_package_re().for_each(text, [&](const RegexCaptures& c) {
    std::string_view name = c.str(1);
    // In "package object x" the pattern captures the word "object", which is no part of a package
    // name.
    if (name == "object") return true;
    if (any) pkg += '.';
    pkg.append(name);
    any = true;
    std::string_view rest = trim_unicode_white_space_front(text.substr(c.whole().end));
    return !rest.starts_with('{');
  });
  if (!any) return std::nullopt;
  return pkg;
}

StringSet capitalized_refs(std::string_view text) { return capitalised_words(text, LoneCapital::Kept); }

std::string normalize_separators(std::string_view root, std::string_view path) {
  auto rel = path_relative_to(path, root);
  // A path that cannot be made relative to the root comes back as given, backslashes included.
  if (!rel) return std::string(path);
  std::string out = std::move(*rel);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::optional<ScalaFacts> scala_facts(std::string_view text) {
  ScalaMemo& memo = scala_memo();
  const std::uint64_t key = fixed_string_hash(text);
  // Checked before the lookup, so an overfull memo is emptied even if it holds this text. It can
  // reach 4097 entries before that happens.
  if (memo.size() > kScalaMemoLimit) memo.clear();
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  std::optional<ScalaFacts> facts = parse_scala_facts(text);
  // Failed parses are stored too, so text that does not parse is not tried again on each call.
  memo.emplace(key, facts);
  return facts;
}

std::vector<ScalaImport> scala_imports(std::string_view text) {
  // The facts are this call's own copy, so moving the imports out leaves the memo entry intact.
  if (auto facts = scala_facts(text)) return std::move(facts->imports);
  return line_reader_imports(text);
}

// Cuts at "=>" first, then at "as" between white space: "A => B" gives "A " and "A as B" gives
// "A". The space left by the first form is why callers trim the result.
std::string_view strip_import_alias(std::string_view text) {
  std::string_view t = before(text, "=>");
  if (auto m = import_as_re().find(t)) t = t.substr(0, m->begin);
  return t;
}

// Counts the calling thread's entries alone.
std::size_t scala_facts_memo_size() { return scala_memo().size(); }

}  // namespace vornask::jvm
