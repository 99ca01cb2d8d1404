/*
 * Turns one Kotlin syntax tree into a KotlinFileFacts. A cursor visits the nodes in pre-order;
 * comments, imports and the package header are dealt with on the spot and not entered, and other
 * nodes go through the walker's declarations and then its references. What encloses a node is
 * carried along as a stack of ancestors and a numbered chain of enclosing types. After the walk,
 * declarations and references are put in source order, a text pattern adds lines where a type
 * seems to have been missed, and the rankings by name come last because they store positions in
 * the finished lists.
 */
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "intake/facts/kotlin.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/types.hpp"

namespace vornask {
namespace {

using Chain = std::vector<std::pair<std::string, std::optional<KotlinVisibility>>>;

// The node kinds the walk acts on, by grammar symbol: it asks every node,
// and a table read costs less than the kind's name compared with each.
enum WalkKind : std::uint8_t {
  // Has to be zero: a kind with no code of its own but with kValueParent set, such as statements,
  // becomes this value once the flag is masked off.
  kOtherKind,
  kLineComment,
  kMultilineComment,
  kImportHeader,
  kPackageHeader,
  kStringLiteral,
  kCharacterLiteral,
  kDeclarationKind,  // one kotlin_declaration_kind names
  kParameter,
  kLambdaParameters,
  kForStatement,
  kCatchBlock,
  kClassParameter,
  kUserType,
  kCallExpression,
  kSimpleIdentifier,
  kCallableReference,
  kNavigationExpression,
  kDirectlyAssignableExpression,
  kInterpolatedIdentifier,
  kValueArgument,
};
// Beside the kind: a simple identifier directly below is a value.
constexpr std::uint8_t kValueParent = 0x80;
// The codes above must stay below 0x80, as the top bit carries the flag. A property_declaration is
// both a declaration (7) and a value parent, so it is stored as 0x87 and masks back to 7.
constexpr std::uint8_t kKindMask = 0x7f;

// The table belongs to the thread and is refilled when another grammar is asked for. A walker
// holds a reference to it, so a walk has to stay on its thread and must not ask for a second
// grammar midway. A null grammar gives an empty table.
const std::vector<std::uint8_t>& walk_kinds(const TSLanguage* grammar) {
  thread_local const TSLanguage* built_for = nullptr;
  thread_local std::vector<std::uint8_t> table;
  if (built_for == grammar) return table;
  static constexpr std::pair<std::string_view, WalkKind> kinds[] = {
      {"line_comment", kLineComment},
      {"multiline_comment", kMultilineComment},
      {"import_header", kImportHeader},
      {"package_header", kPackageHeader},
      {"string_literal", kStringLiteral},
      {"character_literal", kCharacterLiteral},
      {"type_alias", kDeclarationKind},
      {"companion_object", kDeclarationKind},
      {"class_declaration", kDeclarationKind},
      {"object_declaration", kDeclarationKind},
      {"function_declaration", kDeclarationKind},
      {"property_declaration", kDeclarationKind},
      {"secondary_constructor", kDeclarationKind},
      {"parameter", kParameter},
      {"lambda_parameters", kLambdaParameters},
      {"for_statement", kForStatement},
      {"catch_block", kCatchBlock},
      {"class_parameter", kClassParameter},
      {"user_type", kUserType},
      {"call_expression", kCallExpression},
      {"simple_identifier", kSimpleIdentifier},
      {"callable_reference", kCallableReference},
      {"navigation_expression", kNavigationExpression},
      {"directly_assignable_expression", kDirectlyAssignableExpression},
      {"interpolated_identifier", kInterpolatedIdentifier},
      {"value_argument", kValueArgument},
  };
  static constexpr std::string_view value_parents[] = {
      "statements", "assignment", "range_test", "type_test", "when_subject", "when_condition", "as_expression",
      "if_expression", "function_body", "jump_expression", "indexing_suffix", "elvis_expression",
      "infix_expression", "range_expression", "check_expression", "prefix_expression", "property_delegate",
      "postfix_expression", "collection_literal", "additive_expression", "equality_expression",
      "indexing_expression", "explicit_delegation", "property_declaration", "comparison_expression",
      "conjunction_expression", "disjunction_expression", "control_structure_body", "interpolated_expression",
      "parenthesized_expression", "multiplicative_expression"};
  const std::uint32_t count = grammar ? ts_language_symbol_count(grammar) : 0;
  table.assign(count, kOtherKind);
  // Goes by symbol and not by name, because a grammar can give several symbols the same name and
  // each needs its entry.
  for (std::uint32_t sym = 0; sym < count; ++sym) {
    const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(sym));
    if (!name) continue;
    const std::string_view kind(name);
    for (const auto& [k, code] : kinds)
      if (k == kind) table[sym] = code;
    // The flag is added after the code has been assigned; the other way round, the assignment
    // would wipe it.
    for (std::string_view v : value_parents)
      if (v == kind) table[sym] |= kValueParent;
  }
  // Set once the table is complete, so the early return above finds a full one.
  built_for = grammar;
  return table;
}

std::optional<std::string> text_of(TSNode n, std::string_view src) {
  auto t = node_text(n, src);
  if (!t) return std::nullopt;
  return std::string(*t);
}

// Named children leave out punctuation and keywords. The count is tested first so that callers get
// an empty optional and not a null node.
std::optional<TSNode> first_named_child(TSNode n) {
  if (ts_node_named_child_count(n) == 0) return std::nullopt;
  return ts_node_named_child(n, 0);
}

// The innermost of the ancestors (innermost last) of one of the kinds.
std::optional<TSNode> nearest_ancestor(std::span<const TSNode> ancestors,
                                       std::initializer_list<std::string_view> kinds) {
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    auto k = node_kind(*it);
    for (auto want : kinds)
      if (k == want) return *it;
  }
  return std::nullopt;
}

// Pre-order search for the first user type; its last type identifier.
std::optional<std::string> kotlin_type_name(TSNode node, std::string_view src) {
  // An explicit stack takes the place of recursion. Children are pushed in reverse so that the
  // leftmost is popped first, which keeps source order.
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (node_kind(n) == "user_type") {
      std::optional<TSNode> last;
      // Only direct children count, so type arguments, which lie deeper, are ignored:
      // Map.Entry<String, Int> gives Entry.
      for (TSNode c : collect_child_nodes(n))
        if (node_kind(c) == "type_identifier") last = c;
      if (!last) return std::nullopt;
      return text_of(*last, src);
    }
    auto kids = collect_child_nodes(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return std::nullopt;
}

// The first direct user or nullable type child, skipping `skip` (a receiver).
std::optional<std::string> kotlin_type_child_name(TSNode node, std::string_view src,
                                                  std::optional<TSNode> skip = std::nullopt) {
  // A nullable type is searched inside, so String? gives String and the question mark is lost.
  // Types of other shapes, such as function types, are passed over.
  for (TSNode c : collect_child_nodes(node)) {
    auto k = node_kind(c);
    if (k != "user_type" && k != "nullable_type") continue;
    if (skip && ts_node_eq(c, *skip)) continue;
    return kotlin_type_name(c, src);
  }
  return std::nullopt;
}

std::optional<std::string> kotlin_declared_type(TSNode node, std::string_view src) {
  auto k = node_kind(node);
  if (k == "property_declaration") {
    auto v = child_of_kind(node, "variable_declaration");
    if (!v) return std::nullopt;
    return kotlin_type_child_name(*v, src);
  }
  // Without skipping the receiver, fun String.f(): Int would report String, the first type among
  // its children, where Int is wanted.
  if (k == "function_declaration") return kotlin_type_child_name(node, src, kotlin_receiver_type_node(node));
  return std::nullopt;
}

// Recognizes two shapes of initializer: val x = f() gives callee f without a receiver, and val x =
// a.f() gives callee f with receiver a. A longer chain such as a.b.f() has a navigation expression
// and not an identifier in front, and gives nothing.
std::optional<KotlinInitializerCall> kotlin_initializer_call(TSNode node, std::string_view src) {
  if (node_kind(node) != "property_declaration") return std::nullopt;
  auto kids = collect_child_nodes(node);
  std::size_t i = 0;
  while (i < kids.size() && node_kind(kids[i]) != "=") ++i;
  // If no "=" was found, i equals the number of children and this bounds test ends the search too.
  if (i + 1 >= kids.size() || node_kind(kids[i + 1]) != "call_expression") return std::nullopt;
  auto callee = first_named_child(kids[i + 1]);
  if (!callee) return std::nullopt;
  auto ck = node_kind(*callee);
  if (ck == "navigation_expression") {
    auto first = first_named_child(*callee);
    if (!first || node_kind(*first) != "simple_identifier") return std::nullopt;
    auto suffix = child_of_kind(*callee, "navigation_suffix");
    if (!suffix) return std::nullopt;
    auto member = child_of_kind(*suffix, "simple_identifier");
    if (!member) return std::nullopt;
    auto m = text_of(*member, src);
    auto r = text_of(*first, src);
    if (!m || !r) return std::nullopt;
    return KotlinInitializerCall{*m, *r};
  }
  if (ck == "simple_identifier") {
    auto t = text_of(*callee, src);
    if (!t) return std::nullopt;
    return KotlinInitializerCall{*t, std::nullopt};
  }
  return std::nullopt;
}

std::optional<KotlinVisibility> kotlin_visibility(TSNode modifiers, std::string_view src) {
  auto v = child_of_kind(modifiers, "visibility_modifier");
  // No modifier gives an empty result, not Public: fill_modifiers needs the difference for
  // overrides.
  if (!v) return std::nullopt;
  const std::string_view t = trim_ascii_space(node_text(*v, src).value_or(""));
  if (t == "private") return KotlinVisibility::Private;
  if (t == "internal") return KotlinVisibility::Internal;
  if (t == "protected") return KotlinVisibility::Protected;
  return KotlinVisibility::Public;
}

// An annotation is recorded by the last part of its type name, without arguments: @foo.Bar(1)
// becomes Bar.
std::vector<std::string> kotlin_annotations(TSNode modifiers, std::string_view src) {
  std::vector<std::string> out;
  for (TSNode c : collect_child_nodes(modifiers))
    if (node_kind(c) == "annotation")
      if (auto n = kotlin_type_name(c, src)) out.push_back(std::move(*n));
  return out;
}

// Compares whole runs of letters and digits, so a longer word that merely contains the wanted one
// does not match.
bool text_has_word(TSNode node, std::string_view word, std::string_view src) {
  auto t = node_text(node, src);
  if (!t) return false;
  std::string_view s = *t;
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t run_start = 0;
  bool in_run = false;
  // Runs one step past the last character. That extra step counts as a non-letter and closes a run
  // that reaches the end of the text, so a word standing last is still compared.
  while (i <= n) {
    std::size_t at = i;
    bool alnum = false;
    if (i < n) {
      UChar32 c = next_code_point(s, i);
      alnum = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c));
    } else {
      ++i;
    }
    if (alnum && !in_run) {
      in_run = true;
      run_start = at;
    } else if (!alnum && in_run) {
      in_run = false;
      if (s.substr(run_start, at - run_start) == word) return true;
    }
  }
  return false;
}

// Clamps both offsets to the text, and a reversed range becomes empty. White space of whatever
// length becomes one space, so a signature spread over two lines, "fun f(a: Int,", a line break,
// then "b: Int) ", reads "fun f(a: Int, b: Int)".
std::string normalized_span_text(std::string_view text, std::uint64_t from, std::uint64_t to) {
  std::size_t a = std::min<std::uint64_t>(from, text.size());
  std::size_t b = std::min<std::uint64_t>(to, text.size());
  if (b < a) b = a;
  std::string decoded = utf8_lossy(text.substr(a, b - a));
  std::string out;
  std::string_view d = decoded;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < d.size()) {
    if (std::size_t len = unicode_white_space_at(d, i)) {
      i += len;
      // A space is owed only once something has been written, which drops leading white space. It
      // is written before the next character, so trailing white space vanishes as well.
      pending_space = !out.empty();
      continue;
    }
    std::size_t at = i;
    next_code_point(d, i);
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(d.substr(at, i - at));
  }
  return out;
}

KotlinVisibility vis_or_public(const std::optional<KotlinVisibility>& v) { return v.value_or(KotlinVisibility::Public); }

// The state of one walk. It is built as an aggregate from its first four fields, so their order
// matters to walk_kotlin_tree; chains keeps its default of a single empty chain, which makes
// number 0 valid from the start. The text is borrowed and has to outlive the walk.
struct Walker {
  std::string_view src;
  const std::vector<std::uint8_t>& kinds;
  KotlinFileFacts facts;
  // The visited node's ancestors, innermost last: tree-sitter finds a
  // node's parent by descending from the root again.
  std::vector<TSNode> ancestors;
  // The enclosing types below each point of the walk, by number; 0 is none.
  std::vector<Chain> chains = std::vector<Chain>(1);

  std::uint8_t kind_of(TSNode n) const {
    const TSSymbol symbol = ts_node_symbol(n);
    // Tree-sitter gives error nodes the largest symbol value, which lies past the end of the
    // table, so the bounds test is needed for broken source.
    return symbol < kinds.size() ? kinds[symbol] : std::uint8_t{kOtherKind};
  }

  void add_reference(TSNode at, std::string name, KotlinReferenceKind kind, KotlinReceiver receiver) {
    // A nameless reference could not be bound to anything and is dropped here for all callers.
    if (name.empty()) return;
    KotlinReference r;
    r.receiver = std::move(receiver);
    r.name = std::move(name);
    r.start_byte = ts_node_start_byte(at);
    r.line = ts_node_start_point(at).row + 1;
    r.kind = kind;
    facts.references.push_back(std::move(r));
  }

  void fill_modifiers(KotlinDeclaration& d, TSNode node, const Chain& chain) {
    if (auto mods = child_of_kind(node, "modifiers")) {
      d.visibility = kotlin_visibility(*mods, src);
      d.is_override = text_has_word(*mods, "override", src);
      d.is_inner = text_has_word(*mods, "inner", src);
      d.annotations = kotlin_annotations(*mods, src);
    }
    KotlinVisibility chain_min = KotlinVisibility::Public;
    // The smallest value is the narrowest visibility, thanks to the order of the enumerators. A
    // member without a modifier in an internal class inside a public one gets min(3, 2, 3), which
    // is Internal.
    for (const auto& [name, vis] : chain) chain_min = std::min(chain_min, vis_or_public(vis));
    // An override without a modifier takes its visibility from the member it overrides, which is
    // not known at this point. It stays empty unless an enclosing type narrows it: inside a
    // private class it is Private, inside public ones it has no value.
    if (d.is_override && !d.visibility) {
      d.effective_visibility = chain_min == KotlinVisibility::Public ? std::nullopt
                                                                     : std::optional<KotlinVisibility>(chain_min);
    } else {
      d.effective_visibility = std::min(chain_min, vis_or_public(d.visibility));
    }
    // Chains grow at the end, so the enclosing types are listed outermost first.
    for (const auto& [name, vis] : chain) d.enclosing_types.push_back(name);
  }

  // Returns the chain for the node's children.
  std::uint32_t declarations(TSNode node, std::uint8_t kind, std::uint32_t chain) {
    // Other nodes may still bind a name, but they open no type, so their children keep the chain.
    if (kind != kDeclarationKind) {
      bindings(node, kind, chains[chain]);
      return chain;
    }
    // The kinds marked kDeclarationKind in the table and those kotlin_declaration_kind knows have
    // to be kept in step.
    if (auto dk = kotlin_declaration_kind(node)) {
      // A declaration inside running code becomes a local with a byte scope, not a file
      // declaration, and the chain passes on unchanged.
      if (kotlin_in_executable_body(ancestors)) {
        local_declaration(node);
        return chain;
      }
      KotlinDeclaration d;
      // A declaration whose name cannot be read is kept with an empty one, so its range and kind
      // are not lost.
      d.name = kotlin_declaration_name(node, src, ancestors).value_or("");
      d.kind = *dk;
      d.start_byte = ts_node_start_byte(node);
      d.start_line = ts_node_start_point(node).row + 1;
      auto [end_line, end_byte] = kotlin_declaration_lines(node);
      d.end_line = end_line;
      d.end_byte = end_byte;
      fill_modifiers(d, node, chains[chain]);
      std::optional<TSNode> body;
      std::optional<TSNode> eq_or_delegate;
      std::optional<TSNode> params;
      // The first match of each sort is kept. The body, the "=" or delegate and the parameter list
      // settle the signature's end and the arity below.
      for (TSNode c : collect_child_nodes(node)) {
        auto ck = node_kind(c);
        if (!body && (ck == "class_body" || ck == "statements" || ck == "enum_class_body" || ck == "function_body"))
          body = c;
        if (!eq_or_delegate && (ck == "=" || ck == "property_delegate")) eq_or_delegate = c;
        if (!params && ck == "function_value_parameters") params = c;
      }
      // A function without a body is abstract if it says so or stands in an interface. Its parent
      // is the body of the type, so the type itself is the second ancestor from the end.
      if (d.kind == "fun" && !body) {
        const bool in_interface =
            ancestors.size() >= 2 && kotlin_declaration_kind(ancestors[ancestors.size() - 2]) == "interface";
        bool abstract_mod = false;
        if (auto mods = child_of_kind(node, "modifiers")) abstract_mod = text_has_word(*mods, "abstract", src);
        d.is_abstract = in_interface || abstract_mod;
      }
      if (params) {
        std::size_t total = 0, defaults = 0;
        auto kids = collect_child_nodes(*params);
        for (std::size_t i = 0; i < kids.size(); ++i) {
          if (node_kind(kids[i]) != "parameter") continue;
          ++total;
          // A default value is not part of the parameter node; its "=" follows as a sibling. For
          // f(a: Int, b: Int = 2) the total is 2 and the defaults are 1, so the arity runs from 1
          // to 2. Declarations without a parameter list leave both bounds empty.
          if (i + 1 < kids.size() && node_kind(kids[i + 1]) == "=") ++defaults;
        }
        d.max_arity = total;
        d.min_arity = total > defaults ? total - defaults : 0;
      }
      if (auto recv = kotlin_receiver_type_node(node)) d.receiver_type = kotlin_type_name(*recv, src);
      d.declared_type = kotlin_declared_type(node, src);
      d.initializer_call = kotlin_initializer_call(node, src);
      // The signature stops where the body starts, else at the "=" or the delegate, else at the
      // end of the node. So val x: Int = f() has the signature "val x: Int", the space before the
      // "=" being dropped by the normalizing.
      d.body_start = body ? ts_node_start_byte(*body)
                          : eq_or_delegate ? ts_node_start_byte(*eq_or_delegate) : ts_node_end_byte(node);
      d.signature_start = d.start_byte;
      d.signature = normalized_span_text(src, d.signature_start, d.body_start);
      std::uint32_t next = chain;
      // A type alias counts as a type keyword but has neither members nor supertypes of its own
      // here, so it opens no chain.
      if (is_kotlin_type_decl_keyword(d.kind) && d.kind != "typealias") {
        // Recorded for a type without supertypes too, with an empty list. class A : B(), C gives B
        // and C in source order.
        KotlinTypeHeritage h;
        h.name = d.name;
        for (TSNode c : collect_child_nodes(node))
          if (node_kind(c) == "delegation_specifier")
            if (auto n = kotlin_type_name(c, src)) h.supertypes.push_back(std::move(*n));
        facts.type_supertypes.push_back(std::move(h));
        // Extends a copy, so siblings of this type go on with the shorter chain under its old
        // number. In class A { class B { fun f() } } the file has chain 0, the members of A chain
        // 1 and those of B chain 2, and f gets the enclosing types A and B.
        Chain extended = chains[chain];
        extended.emplace_back(d.name, d.visibility);
        chains.push_back(std::move(extended));
        next = static_cast<std::uint32_t>(chains.size() - 1);
      }
      // The name and visibility were copied into the heritage and the chain above; moving the
      // declaration any earlier would leave them empty.
      facts.declarations.push_back(std::move(d));
      return next;
    }
    bindings(node, kind, chains[chain]);
    return chain;
  }

  void local_declaration(TSNode node) {
    auto name = kotlin_declaration_name(node, src, ancestors);
    if (!name) return;
    // The local lasts as long as the innermost of these nodes. Without one there is no scope to
    // give it, and nothing is recorded.
    auto scope = nearest_ancestor(
        ancestors, {"statements", "function_body", "lambda_literal", "anonymous_initializer", "control_structure_body"});
    if (!scope) return;
    KotlinLocal l;
    l.name = std::move(*name);
    l.declared_type = kotlin_declared_type(node, src);
    l.initializer_call = kotlin_initializer_call(node, src);
    l.scope_start = ts_node_start_byte(*scope);
    l.scope_end = ts_node_end_byte(*scope);
    // A property becomes visible after its initializer, so in val x = x + 1 the right-hand x means
    // an outer one. A local function or class is visible from its own start, which lets its body
    // refer to itself.
    l.visible_from = node_kind(node) == "property_declaration" ? ts_node_end_byte(node) : ts_node_start_byte(node);
    facts.locals.push_back(std::move(l));
  }

  // Binds the variables directly below the holder over the whole scope node, from its first byte
  // on.
  void bind_variables(TSNode holder, TSNode scope) {
    for (TSNode c : collect_child_nodes(holder)) {
      if (node_kind(c) != "variable_declaration") continue;
      auto name = kotlin_simple_name(c, src);
      if (!name) continue;
      KotlinLocal l;
      l.name = std::move(*name);
      l.declared_type = kotlin_type_child_name(c, src);
      l.scope_start = ts_node_start_byte(scope);
      l.scope_end = ts_node_end_byte(scope);
      l.visible_from = l.scope_start;
      facts.locals.push_back(std::move(l));
    }
  }

  void bindings(TSNode node, std::uint8_t kind, const Chain& chain) {
    if (kind == kParameter) {
      // A parameter covers the whole function node and not just the body, so default values and
      // types in the parameter list lie within its scope as well. A parameter below none of these
      // nodes is not recorded.
      auto scope = nearest_ancestor(ancestors, {"anonymous_function", "secondary_constructor", "function_declaration"});
      if (!scope) return;
      auto name = kotlin_simple_name(node, src);
      if (!name) return;
      KotlinLocal l;
      l.name = std::move(*name);
      l.declared_type = kotlin_type_child_name(node, src);
      l.scope_start = ts_node_start_byte(*scope);
      l.scope_end = ts_node_end_byte(*scope);
      l.visible_from = l.scope_start;
      facts.locals.push_back(std::move(l));
    } else if (kind == kLambdaParameters) {
      // The parameter list is only the holder; the names have to reach the lambda's code, so the
      // parent serves as the scope.
      if (!ancestors.empty()) bind_variables(node, ancestors.back());
    } else if (kind == kForStatement) {
      bind_variables(node, node);
    } else if (kind == kCatchBlock) {
      bind_variables(node, node);
      // The caught exception stands as a plain identifier with its type beside it, not as a
      // variable_declaration, so bind_variables does not find it.
      if (auto id = child_of_kind(node, "simple_identifier")) {
        if (auto name = text_of(*id, src)) {
          KotlinLocal l;
          l.name = std::move(*name);
          l.declared_type = kotlin_type_child_name(node, src);
          l.scope_start = ts_node_start_byte(node);
          l.scope_end = ts_node_end_byte(node);
          l.visible_from = l.scope_start;
          facts.locals.push_back(std::move(l));
        }
      }
    } else if (kind == kClassParameter) {
      // A constructor parameter marked val or var is also a property of its class, and a plain one
      // is not. For a class declared inside running code it is left out.
      if (!child_of_kind(node, "binding_pattern_kind") || kotlin_in_executable_body(ancestors)) return;
      auto name = kotlin_simple_name(node, src);
      if (!name) return;
      KotlinDeclaration d;
      d.name = std::move(*name);
      d.kind = "property";
      d.start_line = ts_node_start_point(node).row + 1;
      d.end_line = ts_node_end_point(node).row + 1;
      d.start_byte = d.signature_start = ts_node_start_byte(node);
      // With the body starting at the end of the node, the signature covers the whole parameter.
      d.end_byte = d.body_start = ts_node_end_byte(node);
      d.signature = normalized_span_text(src, d.start_byte, d.end_byte);
      d.declared_type = kotlin_type_child_name(node, src);
      // The class was visited before its parameters, so the chain already ends with it and it
      // appears among the enclosing types.
      fill_modifiers(d, node, chain);
      // Only a class can be inner, so a property does not keep what the word search found.
      d.is_inner = false;
      facts.declarations.push_back(std::move(d));
    }
  }

  // The type a literal has without any expected type around it.
  std::optional<std::string_view> kotlin_literal_type(TSNode literal) const {
    const std::string_view k = node_kind(literal);
    if (k == "string_literal" || k == "multiline_string_literal") return "String";
    if (k == "character_literal") return "Char";
    if (k == "boolean_literal") return "Boolean";
    if (k == "long_literal") return "Long";
    if (k == "integer_literal" || k == "hex_literal" || k == "bin_literal") return "Int";
    if (k == "real_literal") {
      const std::string_view text = src.substr(ts_node_start_byte(literal), ts_node_end_byte(literal) - ts_node_start_byte(literal));
      // The suffix decides: 1.5f is a Float and 1.5 a Double.
      return text.ends_with('f') || text.ends_with('F') ? "Float" : "Double";
    }
    return std::nullopt;
  }

  // Describes what stands before the last dot, the first named child of the node. For a call of f:
  // a.f() gives the name a, this.f() gives This, g().f() the call result of g, "x".f() the literal
  // type String and a.b.f() the path a, b. Shapes outside these give Other, which tells the reader
  // that there is a receiver but not which.
  KotlinReceiver receiver_of(TSNode node) {
    KotlinReceiver r;
    auto first = first_named_child(node);
    if (!first) return r;  // Absent
    auto k = node_kind(*first);
    if (k == "simple_identifier" || k == "type_identifier") {
      auto t = text_of(*first, src);
      if (!t) return {KotlinReceiver::Tag::Other, {}, {}};
      return {KotlinReceiver::Tag::Name, *t, {}};
    }
    if (k == "this_expression") return {KotlinReceiver::Tag::This, {}, {}};
    if (auto type = kotlin_literal_type(*first)) return {KotlinReceiver::Tag::Literal, std::string(*type), {}};
    if (k == "call_expression") {
      auto callee = first_named_child(*first);
      if (callee && node_kind(*callee) == "simple_identifier")
        if (auto t = text_of(*callee, src)) return {KotlinReceiver::Tag::CallResult, *t, {}};
      return {KotlinReceiver::Tag::Other, {}, {}};
    }
    if (k == "navigation_expression") {
      std::vector<std::string> parts;
      TSNode cur = *first;
      // Follows the nested navigation expressions inwards, so the parts come in from right to left
      // and are turned round after the loop. For this.a.b.f() it collects b, a, this and returns
      // this, a, b. One link that is no plain name, such as a call in the middle, makes the whole
      // receiver Other, since half a path would mislead.
      while (true) {
        auto suffix = child_of_kind(cur, "navigation_suffix");
        std::optional<TSNode> id;
        if (suffix) id = child_of_kind(*suffix, "simple_identifier");
        std::optional<std::string> t;
        if (id) t = text_of(*id, src);
        if (!t) return {KotlinReceiver::Tag::Other, {}, {}};
        parts.push_back(std::move(*t));
        auto next = first_named_child(cur);
        if (!next) return {KotlinReceiver::Tag::Other, {}, {}};
        auto nk = node_kind(*next);
        if (nk == "navigation_expression") {
          cur = *next;
          continue;
        }
        if (nk == "simple_identifier") {
          auto nt = text_of(*next, src);
          if (!nt) return {KotlinReceiver::Tag::Other, {}, {}};
          parts.push_back(std::move(*nt));
          break;
        }
        if (nk == "this_expression") {
          parts.emplace_back("this");
          break;
        }
        return {KotlinReceiver::Tag::Other, {}, {}};
      }
      std::reverse(parts.begin(), parts.end());
      return {KotlinReceiver::Tag::Path, {}, std::move(parts)};
    }
    return {KotlinReceiver::Tag::Other, {}, {}};
  }

  void references(TSNode node, std::uint8_t kind) {
    // The last identifier is the type's name and those before it are its path: java.util.Date
    // gives Date with the path java, util. A single identifier has an absent receiver.
    if (kind == kUserType) {
      std::vector<TSNode> ids;
      for (TSNode c : collect_child_nodes(node))
        if (node_kind(c) == "type_identifier") ids.push_back(c);
      if (ids.empty()) return;
      auto name = text_of(ids.back(), src);
      if (!name) return;
      KotlinReceiver r;
      if (ids.size() >= 2) {
        r.tag = KotlinReceiver::Tag::Path;
        for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
          auto t = text_of(ids[i], src);
          if (!t) return;
          r.path.push_back(std::move(*t));
        }
      }
      add_reference(ids.back(), std::move(*name), KotlinReferenceKind::Type, std::move(r));
    } else if (kind == kCallExpression) {
      auto callee = first_named_child(node);
      // Handles a call by plain name. In a.f() the callee is a navigation expression, and the
      // branch for those records the call. An identifier directly below a call is no value
      // parent's child, so it is not recorded a second time as a value.
      if (callee && node_kind(*callee) == "simple_identifier")
        if (auto t = text_of(*callee, src)) add_reference(*callee, *t, KotlinReferenceKind::Call, {});
    } else if (kind == kSimpleIdentifier) {
      if (ancestors.empty()) return;
      const TSNode parent = ancestors.back();
      const std::uint8_t pk = kind_of(parent);
      bool record = false;
      if (pk & kValueParent) {
        record = true;
      } else if (pk == kValueArgument) {
        auto first = first_named_child(parent);
        // In f(name = x) the argument has two named children and the first is the parameter's
        // label, which refers to no value here. In f(x) the only child is the value itself.
        record = !first || !ts_node_eq(*first, node) || ts_node_named_child_count(parent) <= 1;
      } else if (pk == kNavigationExpression || pk == kDirectlyAssignableExpression) {
        auto first = first_named_child(parent);
        // Just the head of a chain is a value on its own; the members after it are recorded with
        // their receiver further down.
        record = first && ts_node_eq(*first, node);
      }
      if (record)
        if (auto t = text_of(node, src)) add_reference(node, *t, KotlinReferenceKind::Value, {});
    } else if (kind == kCallableReference) {
      std::vector<TSNode> named;
      for (uint32_t i = 0; i < ts_node_named_child_count(node); ++i) named.push_back(ts_node_named_child(node, i));
      if (named.empty()) return;
      KotlinReceiver r;
      TSNode member = named.back();
      // Foo::bar gives two references, Foo as a value and bar as a callable reference with
      // receiver Foo. For ::bar there is one named child, and the receiver stays absent.
      if (named.size() >= 2) {
        auto rt = text_of(named[0], src);
        if (rt) {
          add_reference(named[0], *rt, KotlinReferenceKind::Value, {});
          r = {KotlinReceiver::Tag::Name, *rt, {}};
        }
      }
      if (auto mt = text_of(member, src)) add_reference(member, *mt, KotlinReferenceKind::CallableReference, r);
    } else if (kind == kNavigationExpression || kind == kDirectlyAssignableExpression) {
      auto suffix = child_of_kind(node, "navigation_suffix");
      if (!suffix) return;
      auto member = child_of_kind(*suffix, "simple_identifier");
      if (!member) return;
      auto name = text_of(*member, src);
      if (!name) return;
      bool call = false;
      // The access is a call only where it is the callee: a.f() makes f a Call, while in g(a.f)
      // the parent is an argument and f is a Value.
      if (!ancestors.empty() && (kind_of(ancestors.back()) & kKindMask) == kCallExpression) {
        const TSNode parent = ancestors.back();
        auto first = first_named_child(parent);
        call = first && ts_node_eq(*first, node);
      }
      add_reference(*member, *name, call ? KotlinReferenceKind::Call : KotlinReferenceKind::Value, receiver_of(node));
    } else if (kind == kInterpolatedIdentifier) {
      if (auto t = text_of(node, src)) add_reference(node, *t, KotlinReferenceKind::Value, {});
    }
  }
};

// Finds a line that opens a type, after optional annotations and modifiers, and captures the
// type's name as group 1: from "@Foo private class Bar" it takes Bar. Compiled once, on first use.
const Regex& kotlin_type_line_re() {
  static const Regex re(
      R"((?m)^[ \t]*(?:@\w+(?:\([^)\n]*\))?[ \t]+)*(?:(?:public|private|internal|protected|abstract|open|sealed|data|enum|annotation|inner|value|final|fun|expect|actual)[ \t]+)*(?:class|interface|object)[ \t]+([A-Za-z_]\w*))");
  return re;
}

}  // namespace

KotlinFileFacts walk_kotlin_tree(TSNode root, std::string_view text) {
  Walker w{text, walk_kinds(ts_node_language(root)), {}, {}};
  // The node's facts; whether its children are to be walked. `chain`
  // becomes the chain of its children.
  auto visit = [&](TSNode node, std::uint32_t& chain) {
    // The walk still goes below a broken node, so whatever parsed inside it adds its facts.
    if (ts_node_is_error(node) || ts_node_is_missing(node))
      w.facts.suspect_lines.push_back(ts_node_start_point(node).row + 1);
    const std::uint8_t kind = w.kind_of(node) & kKindMask;
    // The range is noted so that the text search at the end skips a class mentioned in a comment.
    if (kind == kLineComment || kind == kMultilineComment) {
      w.facts.excluded_ranges.emplace_back(ts_node_start_byte(node), ts_node_end_byte(node));
      return false;
    }
    if (kind == kImportHeader) {
      // The header's children are not walked, otherwise the parts of the path would turn up as
      // references. An import of a.b.* has the path a.b and the wildcard mark.
      if (auto id = child_of_kind(node, "identifier")) {
        KotlinImport imp;
        imp.path = kotlin_dotted_name(*id, text);
        if (auto alias = child_of_kind(node, "import_alias")) imp.alias = kotlin_simple_name(*alias, text);
        imp.line = ts_node_start_point(node).row + 1;
        imp.is_wildcard = child_of_kind(node, "wildcard_import").has_value();
        w.facts.imports.push_back(std::move(imp));
      }
      return false;
    }
    if (kind == kPackageHeader) {
      auto id = child_of_kind(node, "identifier");
      w.facts.package = id ? std::optional<std::string>(kotlin_dotted_name(*id, text)) : std::nullopt;
      return false;
    }
    if (kind == kStringLiteral || kind == kCharacterLiteral) {
      std::uint64_t p = ts_node_start_byte(node);
      // Excludes a literal's own text but not the code in it. A literal from byte 10 to 30 with an
      // interpolation from 15 to 20 gives the ranges 10 to 15 and 20 to 30. The walk then goes on
      // into the children, where the interpolated code is found.
      for (TSNode c : collect_child_nodes(node)) {
        auto ck = node_kind(c);
        if (ck != "interpolated_expression" && ck != "interpolated_identifier") continue;
        if (ts_node_start_byte(c) > p) w.facts.excluded_ranges.emplace_back(p, ts_node_start_byte(c));
        p = ts_node_end_byte(c);
      }
      if (p < ts_node_end_byte(node)) w.facts.excluded_ranges.emplace_back(p, ts_node_end_byte(node));
    }
    // The node itself is not among the ancestors yet, so both calls see just what encloses it. The
    // chain written here is meant for its children and comes back to the loop by reference.
    chain = w.declarations(node, kind, chain);
    w.references(node, kind);
    return true;
  };
  // One cursor walks the tree in pre-order, entering each node once; the
  // helpers' child lists use the thread's own cursor, never this one.
  struct Cursor {
    TSTreeCursor cursor;
    explicit Cursor(TSNode n) : cursor(ts_tree_cursor_new(n)) {}
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() { ts_tree_cursor_delete(&cursor); }
  } walk(root);
  TSTreeCursor* cursor = &walk.cursor;
  // By depth, the chain of the nodes there.
  std::vector<std::uint32_t> chain_at{0};
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(cursor);
    const std::size_t depth = w.ancestors.size();
    std::uint32_t chain = chain_at[depth];
    // The order of the two tests matters: a node that visit closes off is not descended into, and
    // the cursor stays on it for the sibling step.
    if (visit(node, chain) && ts_tree_cursor_goto_first_child(cursor)) {
      w.ancestors.push_back(node);
      if (chain_at.size() <= depth + 1) chain_at.resize(depth + 2);
      // One entry serves all siblings at that depth, and the next descent to it overwrites the
      // entry. That is how a second class after the first starts again from the chain outside
      // both.
      chain_at[depth + 1] = chain;
      continue;
    }
    bool more = true;
    // Climbs until some ancestor has a next sibling, taking one ancestor off the stack for each
    // step up so that its size stays equal to the cursor's depth. Climbing past the root ends the
    // walk.
    while (more && !ts_tree_cursor_goto_next_sibling(cursor)) {
      more = !w.ancestors.empty() && ts_tree_cursor_goto_parent(cursor);
      if (more) w.ancestors.pop_back();
    }
    if (!more) break;
  }
  auto& f = w.facts;
  // Declarations are met in pre-order, so mostly in order already.
  auto outer_first = [](const KotlinDeclaration& a, const KotlinDeclaration& b) {
    if (a.start_byte != b.start_byte) return a.start_byte < b.start_byte;
    // With the same start the longer declaration comes first, so an outer one precedes what it
    // encloses.
    return a.end_byte > b.end_byte;
  };
  if (!std::is_sorted(f.declarations.begin(), f.declarations.end(), outer_first))
    std::stable_sort(f.declarations.begin(), f.declarations.end(), outer_first);
  // A member is met before its receiver, so references are not: they are
  // ordered by (offset, position) pairs and then moved once each, where a
  // stable sort would move the large records many times.
  auto by_start = [](const KotlinReference& a, const KotlinReference& b) { return a.start_byte < b.start_byte; };
  if (!std::is_sorted(f.references.begin(), f.references.end(), by_start)) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> order(f.references.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = {f.references[k].start_byte, k};
    // The position breaks ties between equal offsets, which gives the order a stable sort would,
    // although this sort is not stable.
    std::sort(order.begin(), order.end());
    std::vector<KotlinReference> sorted;
    sorted.reserve(order.size());
    for (const auto& [start, k] : order) sorted.push_back(std::move(f.references[k]));
    f.references = std::move(sorted);
  }
  // Names the tree did yield, local classes among the locals included. A type line in the text
  // whose name is missing here hints that the parser lost the declaration, and its line becomes
  // suspect.
  std::unordered_set<std::string> known;
  for (const auto& d : f.declarations)
    if (is_kotlin_type_decl_keyword(d.kind)) known.insert(d.name);
  for (const auto& l : f.locals) known.insert(l.name);
  kotlin_type_line_re().for_each(text, [&](const RegexCaptures& c) {
    auto g = c.group(1);
    if (!g) return true;
    std::uint64_t at = g->begin;
    // Ranges are half open, so a name that starts right after a comment still counts.
    bool excluded = std::any_of(f.excluded_ranges.begin(), f.excluded_ranges.end(),
                                [at](const auto& r) { return r.first <= at && r.second > at; });
    if (excluded || known.contains(std::string(c.str(1)))) return true;
    // The name's line is one more than the line breaks before it: with two of them ahead, the line
    // is 3.
    std::uint32_t line = 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + at, '\n'));
    f.suspect_lines.push_back(line);
    return true;
  });
  // A line can be reported by a broken node and by the pattern alike, so duplicates are removed
  // after sorting.
  std::sort(f.suspect_lines.begin(), f.suspect_lines.end());
  f.suspect_lines.erase(std::unique(f.suspect_lines.begin(), f.suspect_lines.end()), f.suspect_lines.end());
  // Must follow the sorting of the references, because the rankings hold positions in that list.
  rank_reference_names(f.references, f.reference_name_rank, f.name_first_reference);
  f.locals_by_name.resize(f.locals.size());
  for (std::uint32_t k = 0; k < f.locals.size(); ++k) f.locals_by_name[k] = k;
  // The lookup by name searches this list by halving and relies on the order. Stability keeps
  // equal names as the walk met them.
  std::stable_sort(f.locals_by_name.begin(), f.locals_by_name.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return f.locals[a].name < f.locals[b].name; });
  // Returning a member is not moved of its own accord, so without the explicit move the facts
  // would be copied.
  return std::move(w.facts);
}

// Sorts positions by name and numbers each run of equal names. For the names b, a, b at 0, 1, 2
// the order is 1, 0, 2, which makes the first references 1, 0 and the ranks 1, 0, 1. Empty input
// gives two empty lists.
void rank_reference_names(const std::vector<KotlinReference>& references, std::vector<std::uint32_t>& rank,
                          std::vector<std::uint32_t>& first_reference) {
  const auto n = static_cast<std::uint32_t>(references.size());
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t k = 0; k < n; ++k) order[k] = k;
  // Stable, so the first of a run of equal names is the first reference of it.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return references[a].name < references[b].name; });
  rank.assign(n, 0);
  first_reference.clear();
  for (std::uint32_t k = 0; k < n; ++k) {
    if (k == 0 || references[order[k]].name != references[order[k - 1]].name) first_reference.push_back(order[k]);
    rank[order[k]] = static_cast<std::uint32_t>(first_reference.size() - 1);
  }
}

void KotlinNameRanks::rank(const KotlinFileFacts& facts) {
  facts_ = &facts;
  // Tells by length whether the facts carry their own ranking. Facts without references match with
  // zero on both sides and need none.
  own_ = facts.reference_name_rank.size() != facts.references.size();
  if (own_) rank_reference_names(facts.references, own_rank_, own_first_);
}

// Needs rank to have run, by the constructor or by a call, since the facts are read through the
// stored pointer. The first references stand in name order, so halving works, and the place of the
// match is the rank itself.
std::optional<std::uint32_t> KotlinNameRanks::find(std::string_view name) const {
  const std::vector<std::uint32_t>& first = first_reference();
  auto it = std::lower_bound(first.begin(), first.end(), name, [&](std::uint32_t r, std::string_view n) {
    return std::string_view(facts_->references[r].name) < n;
  });
  if (it == first.end() || facts_->references[*it].name != name) return std::nullopt;
  return static_cast<std::uint32_t>(it - first.begin());
}

}  // namespace vornask
