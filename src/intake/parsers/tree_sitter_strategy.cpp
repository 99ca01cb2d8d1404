#include "intake/parsers/tree_sitter_strategy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"
#include "base/types.hpp"
#include "intake/facts/kotlin.hpp"
#include "lang/languages.hpp"

namespace vornask {
namespace {

// ---- definition fragments -------------------------------------------------------

struct KindPatternRow {
  std::vector<std::string_view> patterns;
  std::string_view kind;
};

const std::vector<KindPatternRow>& definition_kind_patterns() {
  static const std::vector<KindPatternRow> rows = {
      {{"function", "method", "subroutine", "FnDecl", "short_function"}, "function"},
      {{"class", "object_definition", "class_interface", "class_implementation", "category_interface",
        "category_implementation"},
       "class"},
      {{"struct", "struct_definition", "ContainerDecl"}, "struct"},
      {{"impl"}, "impl"},
      {{"trait", "interface", "protocol", "protocol_declaration", "mixin"}, "interface"},
      {{"enum", "adt", "newtype"}, "enum"},
      {{"module", "module_definition", "abstract_definition", "package"}, "module"},
      {{"type_alias", "alias_declaration", "type_definition", "type_declaration"}, "type"},
      {{"variable_declarator", "VarDecl", "let_binding", "binding", "left_assignment"}, "variable"},
      {{"record", "model_declaration", "datasource_declaration", "generator_declaration"}, "record"},
      {{"property", "property_declaration"}, "property"},
      {{"declaration", "using_declaration", "attribute", "type_spec", "signature", "instance"}, "declaration"},
      {{"rule_set", "rule"}, "definition"},
      {{"block"}, "definition"},
      {{"section", "subsection"}, "definition"},
      {{"environment", "new_command_definition"}, "definition"},
      {{"element", "script_element", "style_element"}, "definition"},
      {{"pair", "block_mapping_pair"}, "definition"},
      {{"TestDecl"}, "definition"},
      {{"closure"}, "function"},
      {{"call", "list_lit"}, "definition"},
      {{"extension_declaration"}, "definition"},
      {{"macro_definition", "macro_def", "function_def"}, "function"},
      {{"if_condition", "foreach_loop"}, "definition"},
      {{"media_statement", "keyframes_statement", "import_statement"}, "definition"},
      {{"object_type_definition", "interface_type_definition", "enum_type_definition",
        "input_object_type_definition", "union_type_definition", "scalar_type_definition"},
       "type"},
      {{"singleton_method"}, "function"},
      {{"inherit"}, "declaration"},
  };
  return rows;
}

bool is_container_kind(std::string_view k) {
  return k == "impl" || k == "class" || k == "struct" || k == "interface";
}

FragmentKind kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < FRAGMENT_KIND_COUNT; ++i) {
    auto k = static_cast<FragmentKind>(i);
    if (fragment_kind_name(k) == text) return k;
  }
  return FragmentKind::Chunk;
}


std::optional<TSNode> field(TSNode node, std::string_view name) {
  TSNode c = ts_node_child_by_field_name(node, name.data(), static_cast<uint32_t>(name.size()));
  if (ts_node_is_null(c)) return std::nullopt;
  return c;
}

std::uint32_t start_line_of(TSNode n) { return ts_node_start_point(n).row + 1; }
std::uint32_t end_line_of(TSNode n) { return ts_node_end_point(n).row + 1; }

std::optional<TSNode> inner_definition(TSNode node) {
  for (TSNode c : collect_child_nodes(node)) {
    auto k = node_kind(c);
    if (k == "class_definition" || k == "async_function_definition" || k == "function_definition") return c;
  }
  return std::nullopt;
}

struct EmittedKey {
  std::string_view kind;
  std::uint32_t end;
  bool operator==(const EmittedKey&) const = default;
};
struct EmittedKeyHash {
  std::size_t operator()(const EmittedKey& k) const {
    return std::hash<std::string_view>{}(k.kind) * 31 + k.end;
  }
};

// What the definition walk knows of a grammar symbol's nodes.
enum SymbolFlag : std::uint8_t {
  kDefinitionSymbol = 1,      // its name is one of the row's definition kinds
  kDefinitionFreeSymbol = 2,  // its name is one of the language's definition-free kinds
};

// Per grammar symbol, its flags: the walk asks this of every node, and a
// symbol is cheaper to look up than its name is to compare. Each thread
// builds a row's table once.
const std::vector<std::uint8_t>& definition_symbols(const TsLanguageRow& row, const TSLanguage* grammar) {
  thread_local std::unordered_map<const TsLanguageRow*, std::vector<std::uint8_t>> tables;
  auto [it, fresh] = tables.try_emplace(&row);
  if (fresh) {
    const std::uint32_t count = ts_language_symbol_count(grammar);
    const auto& free_kinds = definition_free_kinds(row.language);
    it->second.assign(count, 0);
    for (std::uint32_t s = 0; s < count; ++s) {
      const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(s));
      if (!name) continue;
      const std::string_view kind(name);
      if (std::find(row.definition_kinds.begin(), row.definition_kinds.end(), kind) != row.definition_kinds.end())
        it->second[s] |= kDefinitionSymbol;
      if (std::find(free_kinds.begin(), free_kinds.end(), kind) != free_kinds.end())
        it->second[s] |= kDefinitionFreeSymbol;
    }
  }
  return it->second;
}

struct WordSpan {
  std::uint32_t begin, end;
};

// Every node of a definition kind of some grammars holds a keyword token
// ("fn", "struct", ...), a mark ("=>"), or a pair of marks in order ("("
// and later "{"), or its parent does: where such tokens lie tells which
// subtrees the walk can step over, most of a function body among them.
// Most grammars name none. By last byte, the lengths (bit L for L bytes) of
// the words ending with it, so a run of text is compared with its few
// candidates only; by first byte, whether a mark may begin there.
struct OpeningWords {
  std::vector<std::string_view> words;  // none longer than 15 bytes
  std::vector<std::string_view> marks;  // no word characters in them
  char pair_open = 0, pair_close = 0;   // none when 0; neither is a mark's first byte
  std::array<std::uint16_t, 256> lengths_by_last{};
  std::array<bool, 256> mark_first{};
  explicit OpeningWords(std::vector<std::string_view> w, std::vector<std::string_view> m = {}, char open = 0,
                        char close = 0)
      : words(std::move(w)), marks(std::move(m)), pair_open(open), pair_close(close) {
    for (std::string_view word : words) lengths_by_last[static_cast<unsigned char>(word.back())] |= 1u << word.size();
    for (std::string_view mark : marks) mark_first[static_cast<unsigned char>(mark.front())] = true;
  }
  bool empty() const noexcept { return words.empty() && marks.empty(); }
};

const OpeningWords& definition_opening_words(std::string_view language) {
  static const OpeningWords rust({"fn", "impl", "struct", "enum", "trait", "mod", "const", "static", "macro_rules",
                                  "type"});
  // A declarator's keyword lies in its declaration, its parent. An arrow
  // function holds "=>"; a method, in a class or an object, holds its
  // parameters' "(" and after it its body's "{".
  static const OpeningWords script({"function", "class", "interface", "type", "enum", "let", "const", "var", "using"},
                                   {"=>"}, '(', '{');
  // A decorated definition holds the def or class it decorates.
  static const OpeningWords python({"def", "class"});
  // A method or constructor ends with its body's "{" or with ";".
  static const OpeningWords java({"class", "interface", "enum"}, {"{", ";"});
  // Each declaration holds its keyword: a class "class" or "interface", an
  // object or companion "object", a property its "val" or "var".
  static const OpeningWords kotlin({"class", "interface", "object", "fun", "constructor", "val", "var",
                                    "typealias"});
  static const OpeningWords none({});
  if (language == "rust") return rust;
  if (language == "javascript" || language == "jsx" || language == "typescript" || language == "tsx") return script;
  if (language == "python") return python;
  if (language == "java") return java;
  if (language == "kotlin") return kotlin;
  return none;
}

// Where the opening tokens of a text lie: words and marks by their spans,
// the two marks of the pair by their offsets, each in order.
struct OpeningPlaces {
  std::vector<WordSpan> spans;
  std::vector<std::uint32_t> opens, closes;
};

// The places of the words and marks in `text`, in order. A keyword token is
// a whole identifier, so it ends where a run of ASCII word characters ends;
// it may begin inside one (a number glued before it lexes apart), so each
// run's tail is compared, and the shortest word that ends it taken: a node
// that spans a longer one spans the shorter. Runs and marks never overlap,
// so the places are distinct and sorted. A run before a Unicode letter, a
// word or mark inside a literal or comment counts too: more places only
// mean more of the tree is walked.
OpeningPlaces opening_places(std::string_view text, const OpeningWords& words) {
  OpeningPlaces places;
  std::vector<WordSpan>& out = places.spans;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    if (!is_ascii_word_char(text[i])) {
      std::size_t next = i + 1;
      if (words.pair_open != 0 && text[i] == words.pair_open) places.opens.push_back(static_cast<std::uint32_t>(i));
      else if (words.pair_close != 0 && text[i] == words.pair_close)
        places.closes.push_back(static_cast<std::uint32_t>(i));
      else if (words.mark_first[static_cast<unsigned char>(text[i])]) {
        for (std::string_view mark : words.marks) {
          if (text.compare(i, mark.size(), mark) != 0) continue;
          out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + mark.size())});
          next = i + mark.size();
          break;
        }
      }
      i = next;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && is_ascii_word_char(text[end])) ++end;
    const std::size_t run = std::min<std::size_t>(end - i, 15);
    std::uint32_t lengths = words.lengths_by_last[static_cast<unsigned char>(text[end - 1])] & ((2u << run) - 1);
    for (; lengths != 0; lengths &= lengths - 1) {
      const auto size = static_cast<std::size_t>(std::countr_zero(lengths));
      const std::string_view tail = text.substr(end - size, size);
      if (std::find(words.words.begin(), words.words.end(), tail) != words.words.end()) {
        out.push_back({static_cast<std::uint32_t>(end - size), static_cast<std::uint32_t>(end)});
        break;
      }
    }
    i = end;
  }
  return places;
}

struct WalkContext {
  std::string_view text;
  std::shared_ptr<const std::string> path;
  std::vector<std::string_view> lines;
  const std::vector<std::string_view>* definition_kinds = nullptr;
  const std::vector<std::uint8_t>* definition_symbols = nullptr;
  bool kotlin = false;
  // Only a file's own cut gives way to line windows once its run stops (an
  // embedded section's does not); `abandoned` says that it did.
  bool may_abandon = false;
  bool abandoned = false;
  std::vector<Fragment> fragments;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> covered;
  std::unordered_set<EmittedKey, EmittedKeyHash> emitted;
  // Ancestors of the node being visited, innermost last.
  std::vector<TSNode> ancestors;

  // Keyword tokens share some kind names ("module", "class" in ruby); only
  // named nodes are definitions.
  bool is_definition(TSNode node) const {
    if (!ts_node_is_named(node)) return false;
    const TSSymbol symbol = ts_node_symbol(node);
    if (symbol < definition_symbols->size()) return ((*definition_symbols)[symbol] & kDefinitionSymbol) != 0;
    auto kind = node_kind(node);
    return std::find(definition_kinds->begin(), definition_kinds->end(), kind) != definition_kinds->end();
  }

  // Whether no definition can lie below the node. Error recovery may put
  // anything below a node, so a subtree holding an error is walked.
  bool holds_no_definition(TSNode node) const {
    if (walk_every_node) return false;
    const TSSymbol symbol = ts_node_symbol(node);
    if (symbol < definition_symbols->size() && ((*definition_symbols)[symbol] & kDefinitionFreeSymbol) != 0)
      return !ts_node_has_error(node);
    if (!opening_words || ts_node_has_error(node)) return false;
    // The first opening word at or after the node's start is the one that
    // ends first among those that start inside it.
    const std::uint32_t start = ts_node_start_byte(node);
    const std::uint32_t end = ts_node_end_byte(node);
    const auto& spans = opening_words->spans;
    const auto at = std::lower_bound(spans.begin(), spans.end(), start,
                                     [](const WordSpan& w, std::uint32_t s) { return w.begin < s; });
    if (at != spans.end() && at->end <= end) return false;
    // The pair: the first opening mark inside, then the first closing mark
    // after it; any pair inside has its marks no earlier than these.
    const auto& opens = opening_words->opens;
    const auto open = std::lower_bound(opens.begin(), opens.end(), start);
    if (open == opens.end() || *open >= end) return true;
    const auto& closes = opening_words->closes;
    const auto close = std::lower_bound(closes.begin(), closes.end(), *open);
    return close == closes.end() || *close >= end;
  }
  // Where the tokens that open the language's definitions lie, when it
  // names them: an error-free node that spans none holds no definition.
  const OpeningPlaces* opening_words = nullptr;
  bool walk_every_node = false;
};

bool push_definition_fragment(WalkContext& ctx, std::uint32_t start, std::uint32_t end, std::string_view kind_text,
                              const std::optional<std::string>& name) {
  auto text = lines_text(ctx.lines, start, end);
  if (!text) return false;
  ctx.fragments.push_back(make_fragment(ctx.path, start, end, std::move(*text), kind_from_text(kind_text), name));
  ctx.covered.emplace_back(start, end);
  if (ctx.may_abandon && !cut_goes_on(ctx.fragments.size())) ctx.abandoned = true;
  return true;
}

void chunk_large_definition(WalkContext& ctx, std::uint32_t start, std::uint32_t end,
                            const std::optional<std::string>& name) {
  if (end < start || end - start + 1 < fragment_line_limits().min_fragment_lines) return;
  std::optional<std::string> symbol;
  if (name) symbol = *name + "[" + std::to_string(start) + "]";
  push_definition_fragment(ctx, start, end, "chunk", symbol);
}

std::string_view node_kind_text(TSNode node) {
  if (node_kind(node) == "decorated_definition") {
    auto inner = inner_definition(node);
    return inner && node_kind(*inner) == "class_definition" ? "class" : "function";
  }
  return definition_kind_text(node_kind(node));
}

std::optional<std::string> name_by_fields(TSNode node, std::string_view source, const WalkContext& ctx) {
  TSNode n = node;
  if (node_kind(node) == "decorated_definition") {
    if (auto inner = inner_definition(node)) n = *inner;
  }
  for (std::string_view f : {"name", "declarator", "type"}) {
    auto c = field(n, f);
    // A keyword token under a name field (R's "function") names nothing.
    if (!c || !ts_node_is_named(*c)) continue;
    TSNode cur = *c;
    while (true) {
      auto k = node_kind(cur);
      if (k == "init_declarator" || k == "array_declarator" || k == "pointer_declarator" ||
          k == "function_declarator") {
        auto d = field(cur, "declarator");
        if (!d) break;
        cur = *d;
        continue;
      }
      if (k == "reference_declarator" || k == "parenthesized_declarator") {
        std::optional<TSNode> next;
        uint32_t count = ts_node_named_child_count(cur);
        for (uint32_t i = 0; i < count; ++i) {
          TSNode ch = ts_node_named_child(cur, i);
          auto ck = node_kind(ch);
          if (ck.ends_with("declarator") || ck.ends_with("identifier")) {
            next = ch;
            break;
          }
        }
        if (!next) break;
        cur = *next;
        continue;
      }
      break;
    }
    if (node_kind(cur) == "identifier" || ts_node_named_child_count(cur) == 0) {
      auto t = node_text(cur, source);
      if (!t) return std::nullopt;
      return std::string(*t);
    }
  }
  auto nk = node_kind(n);
  if (nk == "function" || nk == "generator_function" || nk == "arrow_function" || nk == "function_expression") {
    // The parent of the inner definition is the node itself; otherwise the
    // walk's ancestor stack holds it.
    std::optional<TSNode> parent;
    if (!ts_node_eq(n, node)) {
      parent = node;
    } else if (!ctx.ancestors.empty()) {
      parent = ctx.ancestors.back();
    }
    if (parent && node_kind(*parent) == "pair") {
      if (auto key = field(*parent, "key")) {
        auto t = node_text(*key, source);
        if (!t) return std::nullopt;
        std::string_view s = *t;
        while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
        return std::string(s);
      }
    }
  }
  return std::nullopt;
}

// First descendant in document order whose kind is a definition kind, at
// most `levels` levels below the children.
std::optional<TSNode> first_nested_definition(const WalkContext& ctx, TSNode node, std::uint32_t levels) {
  // One cursor walks the levels in document order: a container that holds
  // no definition has every node of its levels visited, and a child list
  // per visited node cost an allocation each.
  struct Cursor {
    TSTreeCursor c;
    ~Cursor() { ts_tree_cursor_delete(&c); }
  } cursor{ts_tree_cursor_new(node)};
  if (!ts_tree_cursor_goto_first_child(&cursor.c)) return std::nullopt;
  std::uint32_t depth = 0;  // below the children
  while (true) {
    const TSNode c = ts_tree_cursor_current_node(&cursor.c);
    if (ctx.is_definition(c)) return c;
    if (depth < levels && ts_tree_cursor_goto_first_child(&cursor.c)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor.c)) {
      if (depth == 0) return std::nullopt;
      ts_tree_cursor_goto_parent(&cursor.c);
      --depth;
    }
  }
}

void chunk_body(WalkContext& ctx, TSNode node, const std::optional<std::string>& name) {
  std::optional<TSNode> body;
  for (std::string_view f : {"body", "block", "consequence"}) {
    if ((body = field(node, f))) break;
  }
  if (!body) {
    for (TSNode c : collect_child_nodes(node)) {
      auto k = node_kind(c);
      if (k == "block" || k == "function_body" || k == "statement_block" || k == "compound_statement") {
        body = c;
        break;
      }
    }
  }
  if (!body) return;
  if (ctx.kotlin && ts_node_named_child_count(*body) == 1) {
    TSNode only = ts_node_named_child(*body, 0);
    if (node_kind(only) == "statements") body = only;
  }
  std::vector<TSNode> named;
  {
    std::vector<TSNode> all;
    children_into(*body, all);
    for (TSNode c : all)
      if (ts_node_is_named(c)) named.push_back(c);
  }
  if (named.size() < 2) return;
  const std::uint32_t chunk_lines = fragment_line_limits().chunk_lines;
  std::uint32_t gs = start_line_of(named[0]);
  std::uint32_t ge = end_line_of(named[0]);
  for (std::size_t i = 1; i < named.size(); ++i) {
    std::uint32_t ce = end_line_of(named[i]);
    if (ce + 1 > gs && ce - gs + 1 <= chunk_lines) {
      ge = std::max(ge, ce);
      continue;
    }
    chunk_large_definition(ctx, gs, ge, name);
    gs = start_line_of(named[i]);
    ge = ce;
  }
  chunk_large_definition(ctx, gs, ge, name);
}

// One node of the definition walk: its fragments; true when its children are
// to be walked.
bool cut_definition_node(WalkContext& ctx, TSNode node, std::uint32_t depth) {
  const auto& limits = fragment_line_limits();
  if (depth > limits.max_walk_depth) return false;
  if (!ctx.is_definition(node)) return !ctx.holds_no_definition(node);
  auto kind = node_kind(node);
  std::uint32_t start = start_line_of(node);
  std::uint32_t end = end_line_of(node);
  std::string_view kind_text;
  if (ctx.kotlin) {
    if (kind == "property_declaration" && kotlin_in_executable_body(ctx.ancestors)) return true;
    end = kotlin_declaration_lines(node).first;
    auto kk = kotlin_declaration_kind(node);
    if (kk == "constructor") kind_text = "function";
    else if (kk == "companion") kind_text = "class";
    else if (kk == "interface") kind_text = "interface";
    else if (kk == "object") kind_text = "class";
    else kind_text = definition_kind_text(kind);
  } else {
    kind_text = node_kind_text(node);
  }
  if (ctx.emitted.contains({kind_text, end})) return true;
  std::optional<std::string> name =
      ctx.kotlin ? kotlin_declaration_name(node, ctx.text, ctx.ancestors) : name_by_fields(node, ctx.text, ctx);

  auto is_wrapper = [](TSNode n) {
    auto k = node_kind(n);
    return k == "export_statement" || k == "decorated_definition";
  };
  if (!ctx.ancestors.empty()) {
    TSNode parent = ctx.ancestors.back();
    if (is_wrapper(parent)) {
      start = std::min(start, start_line_of(parent));
    } else if (ctx.ancestors.size() >= 2 && is_wrapper(ctx.ancestors[ctx.ancestors.size() - 2])) {
      start = std::min(start, start_line_of(ctx.ancestors[ctx.ancestors.size() - 2]));
    }
  }

  if (is_container_kind(kind_text)) {
    TSNode search = node;
    if (kind == "decorated_definition") {
      if (auto inner = inner_definition(node)) search = *inner;
    }
    auto nested = first_nested_definition(ctx, search, limits.descendant_depth);
    if (nested) {
      std::uint32_t nested_line = start_line_of(*nested);
      if (start < nested_line) {
        push_definition_fragment(ctx, start, nested_line - 1, kind_text, name);
        ctx.emitted.insert({kind_text, end});
        return true;
      }
    }
  }

  if (end - start + 1 >= limits.min_fragment_lines) {
    if (push_definition_fragment(ctx, start, end, kind_text, name)) ctx.emitted.insert({kind_text, end});
  }
  if (end - start + 1 > limits.chunk_threshold_lines) chunk_body(ctx, node, name);

  if (kind == "variable_declarator") {
    for (TSNode c : collect_child_nodes(node)) {
      auto ck = node_kind(c);
      if (ck == "function" || ck == "function_expression" || ck == "generator_function" || ck == "arrow_function")
        return false;
    }
  }
  return true;
}

// The definition fragments of the tree below `root`, in document order. The
// walk keeps its own stack: deep nesting costs time, never the process.
void cut_definition_fragments(WalkContext& ctx, TSNode root, std::uint32_t depth) {
  walk_syntax_tree(
      root,
      [&](TSNode node, std::uint32_t d) {
        if (ctx.abandoned || !cut_definition_node(ctx, node, depth + d)) return false;
        ctx.ancestors.push_back(node);
        return true;
      },
      [&](TSNode, std::uint32_t) { ctx.ancestors.pop_back(); });
}

void gap_fragments(WalkContext& ctx) {
  const auto& limits = fragment_line_limits();
  const std::size_t n = ctx.lines.size();
  std::vector<char> covered(n + 2, 0);
  for (auto [s, e] : ctx.covered)
    for (std::uint32_t l = s; l <= e && l <= n; ++l) covered[l] = 1;
  auto blank = [&](std::uint32_t l) { return is_blank_text(ctx.lines[l - 1]); };
  const std::uint32_t chunk = std::max<std::uint32_t>(1, limits.chunk_lines);
  const std::uint32_t half = std::max<std::uint32_t>(1, limits.chunk_lines / 2);
  auto emit_piece = [&](std::uint32_t s, std::uint32_t e) {
    while (s <= e && blank(s)) ++s;
    while (e >= s && blank(e)) --e;
    if (s > e || e - s + 1 < limits.min_fragment_lines) return;
    if (auto text = lines_text(ctx.lines, s, e))
      ctx.fragments.push_back(make_fragment(ctx.path, s, e, std::move(*text), FragmentKind::Chunk));
  };
  std::uint32_t l = 1;
  while (l <= n) {
    if (covered[l]) {
      ++l;
      continue;
    }
    std::uint32_t rs = l;
    while (l <= n && !covered[l]) ++l;
    std::uint32_t re = l - 1;
    if (re - rs + 1 <= limits.chunk_threshold_lines) {
      emit_piece(rs, re);
      continue;
    }
    std::uint32_t cur = rs;
    while (cur <= re) {
      std::uint32_t t = std::min(cur + chunk - 1, re);
      std::uint32_t piece_end = t;
      if (t < re) {
        std::uint32_t lo = std::max(cur, t > half ? t - half : 1u);
        std::uint32_t hi = std::min(t + half, re);
        for (std::uint32_t k = hi + 1; k-- > lo;) {
          if (blank(k)) {
            piece_end = k;
            break;
          }
        }
      }
      if (re - piece_end < limits.min_fragment_lines) piece_end = re;
      emit_piece(cur, piece_end);
      cur = piece_end + 1;
    }
  }
}

std::optional<std::string> embedded_attribute_value(TSNode start_tag, std::string_view text, std::string_view name) {
  for (TSNode attr : collect_child_nodes(start_tag)) {
    if (node_kind(attr) != "attribute") continue;
    bool selected = false;
    std::optional<TSNode> value;
    for (TSNode c : collect_child_nodes(attr)) {
      auto k = node_kind(c);
      if (k == "attribute_name") {
        auto t = node_text(c, text);
        if (t && t->size() == 4 && name.size() == 4) {
          bool eq = true;
          for (std::size_t i = 0; i < 4; ++i) {
            if (ascii_lower((*t)[i]) != ascii_lower(name[i])) eq = false;
          }
          if (eq) selected = true;
        }
      } else if (k == "attribute_value" || k == "quoted_attribute_value") {
        value = c;
      }
    }
    if (!selected) continue;
    std::string_view v;
    if (value) v = node_text(*value, text).value_or("");
    v = trim_ascii_space(v);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
    v = trim_ascii_space(v);
    return ascii_lowercase(v);
  }
  return std::nullopt;
}

// The fragments of one embedded section: false when `node` is none (its
// children are then searched).
bool embedded_section_fragments(TSNode node, std::string_view text, const std::shared_ptr<const std::string>& path,
                                std::vector<Fragment>& out) {
  auto kind = node_kind(node);
  std::optional<std::string_view> language;
  if (kind == "style_element") {
    language = "css";
  } else if (kind == "script_element") {
    auto kids = collect_child_nodes(node);
    std::optional<std::string> type, lang;
    if (!kids.empty()) {
      type = embedded_attribute_value(kids[0], text, "type");
      lang = embedded_attribute_value(kids[0], text, "lang");
    }
    bool script = !type || type->empty() || *type == "module" || *type == "text/javascript" ||
                  *type == "text/ecmascript" || *type == "application/javascript";
    if (script) {
      if (lang && (*lang == "typescript" || *lang == "ts")) language = "typescript";
      else if (lang && *lang == "tsx") language = "tsx";
      else language = "javascript";
    }
  }
  if (!language) return false;
  std::string_view ext = *language == "tsx" ? ".tsx" : *language == "javascript" ? ".js"
                         : *language == "typescript" ? ".ts" : ".css";
  const TsLanguageRow* row = language_for_extension(std::string("x") + std::string(ext));
  const TSLanguage* grammar = tree_sitter_language(*language);
  if (!row || !grammar) return true;
  for (TSNode c : collect_child_nodes(node)) {
    if (node_kind(c) != "raw_text") continue;
    auto raw = node_text(c, text);
    if (!raw || is_blank_text(*raw)) continue;
    TreePtr tree = parse_with_cached_parser(*language, grammar, *raw);
    if (!tree) continue;
    WalkContext ctx;
    ctx.text = *raw;
    ctx.path = path;
    ctx.lines = split_lines_keep_last(*raw);
    ctx.definition_kinds = &row->definition_kinds;
    ctx.definition_symbols = &definition_symbols(*row, grammar);
    cut_definition_fragments(ctx, ts_tree_root_node(tree.get()), 0);
    const std::uint32_t row0 = ts_node_start_point(c).row;
    for (Fragment& f : ctx.fragments) {
      f.id = fragment_id(path, f.id.start_line() + row0, f.id.end_line() + row0);
      out.push_back(std::move(f));
    }
  }
  return true;
}

void parse_embedded_sections(TSNode root, std::string_view text, const std::shared_ptr<const std::string>& path,
                             std::vector<Fragment>& out, std::uint32_t depth) {
  walk_syntax_tree(
      root,
      [&](TSNode node, std::uint32_t d) {
        if (depth + d > fragment_line_limits().max_walk_depth) return false;
        return !embedded_section_fragments(node, text, path, out);
      },
      [](TSNode, std::uint32_t) {});
}

// ---- symbol nodes -----------------------------------------------------------------

bool contains_any(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}

// One node of the symbol walk: its symbol, if any; the parent its children
// get, or nothing when they are not walked.
std::optional<std::optional<std::size_t>> classify_symbol_node(TSNode node, std::string_view text,
                                                               std::optional<std::size_t> parent,
                                                               std::vector<SymbolNode>& list,
                                                               const std::vector<TSNode>& ancestors) {
  auto k = node_kind(node);
  bool candidate = contains_any(k, {"function", "method", "class", "interface", "struct", "enum", "trait",
                                    "type_alias", "type_item", "type_spec", "module", "mod_item", "signature"}) &&
                   !contains_any(k, {"call", "invocation", "expression", "reference", "access", "argument",
                                     "parameter", "type_annotation"});
  std::optional<std::size_t> child_parent = parent;
  if (candidate) {
    auto name_node = field(node, "name");
    std::optional<std::string_view> name;
    if (name_node) name = node_text(*name_node, text);
    if (name) {
      TSNode outer = node;
      for (std::size_t i = ancestors.size(); i-- > 0;) {
        auto pk = node_kind(ancestors[i]);
        if (pk == "decorated_definition" || pk == "export_statement") outer = ancestors[i];
        else break;
      }
      SymbolNode sn;
      sn.parent = parent;
      sn.name = std::string(*name);
      std::size_t sb = std::min<std::size_t>(ts_node_start_byte(outer), text.size());
      auto nl = text.find('\n', sb);
      std::string_view sig = text.substr(sb, nl == std::string_view::npos ? std::string_view::npos : nl - sb);
      if (!sig.empty() && sig.back() == '\r') sig.remove_suffix(1);
      sn.signature_line = std::string(sig);
      sn.kind = std::string(definition_kind_text(k));
      sn.start_line = start_line_of(outer);
      sn.end_line = end_line_of(node);
      list.push_back(std::move(sn));
      if (contains_any(k, {"function", "method"}) && k.find("signature") == std::string_view::npos) return std::nullopt;
      child_parent = list.size() - 1;
    }
  }
  return child_parent;
}

void classify_symbol_nodes(TSNode root, std::string_view text, std::optional<std::size_t> parent,
                           std::vector<SymbolNode>& list, std::vector<TSNode>& ancestors) {
  std::vector<std::optional<std::size_t>> parents{parent};
  walk_syntax_tree(
      root,
      [&](TSNode node, std::uint32_t) {
        auto child_parent = classify_symbol_node(node, text, parents.back(), list, ancestors);
        if (!child_parent) return false;
        parents.push_back(*child_parent);
        ancestors.push_back(node);
        return true;
      },
      [&](TSNode, std::uint32_t) {
        parents.pop_back();
        ancestors.pop_back();
      });
}

}  // namespace

const std::vector<std::string_view>& definition_free_kinds(std::string_view language) {
  // Rust: comments (doc comments have children), macro token trees and rules,
  // literals. Python: the simple statements, and the parameters, decorators
  // and expressions that head compound statements.
  static const std::vector<std::string_view> rust = {
      "token_tree", "macro_rule", "line_comment", "block_comment", "string_literal", "raw_string_literal",
      "self_parameter", "lifetime"};
  static const std::vector<std::string_view> python = {
      "expression_statement", "return_statement", "import_statement", "import_from_statement",
      "future_import_statement", "raise_statement", "assert_statement", "delete_statement",
      "pass_statement", "global_statement", "nonlocal_statement", "parameters", "decorator",
      "argument_list", "call", "attribute", "comparison_operator", "boolean_operator", "not_operator",
      "parenthesized_expression", "with_clause", "pattern_list", "string"};
  static const std::vector<std::string_view> none;
  if (language == "rust") return rust;
  if (language == "python") return python;
  return none;
}

std::string_view definition_kind_text(std::string_view node_kind) {
  for (const auto& row : definition_kind_patterns())
    for (auto p : row.patterns)
      if (node_kind.find(p) != std::string_view::npos) return row.kind;
  return "definition";
}

bool TreeSitterStrategy::supports(std::string_view path, std::string_view content) const {
  if (auto lang = language_for_path(path, content)) return ts_row_for_language(*lang) != nullptr;
  return language_for_extension(path) != nullptr;
}

std::vector<Fragment> TreeSitterStrategy::parse(const std::shared_ptr<const std::string>& path,
                                                std::string_view content) const {
  const TsLanguageRow* row = nullptr;
  if (auto lang = language_for_path(*path, content)) {
    row = ts_row_for_language(*lang);
  } else {
    row = language_for_extension(*path);
  }
  if (!row) return {};
  const TSLanguage* grammar = tree_sitter_language(row->language);
  if (!grammar) return {};
  bool stopped_by_run = false;
  const ScopedParse tree(row->language, grammar, content, &stopped_by_run);
  if (!tree.get()) {
    // A parse cut short by the run's deadline is not the text's status for later runs.
    if (!stopped_by_run) cache_parse_result(row->language, content, {ParseStatus::Kind::Failed, {}});
    return {};
  }
  cache_parse_result(row->language, content, collect_error_ranges(tree.get()));
  if (row->language == "kotlin") extract_kotlin_facts(tree.get(), content);
  WalkContext ctx;
  ctx.text = content;
  ctx.path = path;
  ctx.lines = split_lines_keep_last(content);
  ctx.definition_kinds = &row->definition_kinds;
  ctx.definition_symbols = &definition_symbols(*row, grammar);
  ctx.kotlin = row->language == "kotlin";
  ctx.may_abandon = true;
  ctx.walk_every_node = walk_every_node_;
  OpeningPlaces opening_words;
  if (const OpeningWords& words = definition_opening_words(row->language); !words.empty() && !walk_every_node_) {
    opening_words = opening_places(content, words);
    ctx.opening_words = &opening_words;
  }
  TSNode root = ts_tree_root_node(tree.get());
  cut_definition_fragments(ctx, root, 0);
  if (ctx.abandoned) return {};
  gap_fragments(ctx);
  std::vector<Fragment> out = std::move(ctx.fragments);
  if (row->language == "html" || row->language == "svelte") parse_embedded_sections(root, content, path, out, 0);
  return out;
}

// ---- symbol nodes -----------------------------------------------------------------

std::optional<std::vector<SymbolNode>> symbol_nodes_for_file(std::string_view path, std::string_view text) {
  const TsLanguageRow* row = language_for_extension(path);
  if (!row) return std::nullopt;
  const TSLanguage* grammar = tree_sitter_language(row->language);
  if (!grammar) return std::nullopt;
  const ScopedParse tree(row->language, grammar, text);
  if (!tree.get()) return std::nullopt;
  std::vector<SymbolNode> list;
  std::vector<TSNode> ancestors;
  classify_symbol_nodes(ts_tree_root_node(tree.get()), text, std::nullopt, list, ancestors);
  return list;
}

}  // namespace vornask
