/*
 * Names, classifies and bounds Kotlin declaration nodes, keeps the facts of texts already walked
 * in a cache shared by the process, and picks the innermost declaration or local at a position.
 * kotlin_facts_cached looks a text up by its hash and parses it on a miss, then hands the tree to
 * extract_kotlin_facts, which looks again, walks the tree and stores the result. The map is
 * touched under the cache's mutex, while parsing and walking run outside it. Facts go out as
 * shared pointers to const, so those a caller holds outlive their map entry.
 */
#include "intake/facts/kotlin.hpp"

#include <xxhash.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "intake/parsers/tree_sitter_strategy.hpp"

namespace vornask {
namespace {

std::string strip_backquotes(std::string_view s) {
  while (!s.empty() && s.front() == '`') s.remove_prefix(1);
  while (!s.empty() && s.back() == '`') s.remove_suffix(1);
  return std::string(s);
}

constexpr std::size_t kFactsCapacity = 8192;

struct FactsCache {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::shared_ptr<const KotlinFileFacts>> map;
};

FactsCache& facts_cache() {
  static FactsCache cache;
  return cache;
}

// The length goes into the seed as well as into the hashed bytes. The same text gives the same key
// on each run over it, whatever file it came from.
std::uint64_t content_hash(std::string_view text) {
  return XXH3_64bits_withSeed(text.data(), text.size(), 0x6b6f746c696e6661ULL ^ text.size());
}

}  // namespace

// Looks at direct children and takes the first identifier, so a name deeper in the node does not
// count. Backquotes are dropped: a function written as `when` in backquotes is named when.
std::optional<std::string> kotlin_simple_name(TSNode node, std::string_view source) {
  for (TSNode c : collect_child_nodes(node)) {
    auto k = node_kind(c);
    if (k == "simple_identifier" || k == "type_identifier") {
      auto t = node_text(c, source);
      if (!t) return std::nullopt;
      return strip_backquotes(*t);
    }
  }
  return std::nullopt;
}

std::optional<std::string> kotlin_declaration_name(TSNode node, std::string_view source) {
  auto k = node_kind(node);
  if (k == "companion_object") {
    if (auto n = kotlin_simple_name(node, source)) return n;
    return "Companion";
  }
  // A constructor has no name of its own and takes that of the nearest enclosing class or object.
  if (k == "secondary_constructor") {
    for (auto p = parent_node(node); p; p = parent_node(*p)) {
      auto pk = node_kind(*p);
      if (pk == "class_declaration" || pk == "object_declaration") return kotlin_simple_name(*p, source);
    }
    return std::nullopt;
  }
  // A property's name sits one level down, in its variable_declaration; a property without that
  // child gets no name.
  if (k == "property_declaration") {
    auto v = child_of_kind(node, "variable_declaration");
    if (!v) return std::nullopt;
    return kotlin_simple_name(*v, source);
  }
  return kotlin_simple_name(node, source);
}

std::optional<std::string> kotlin_declaration_name(TSNode node, std::string_view source,
                                                   std::span<const TSNode> ancestors) {
  if (node_kind(node) != "secondary_constructor") return kotlin_declaration_name(node, source);
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    auto k = node_kind(*it);
    if (k == "class_declaration" || k == "object_declaration") return kotlin_simple_name(*it, source);
  }
  return std::nullopt;
}

// The views returned point at string literals, so a declaration can keep one after the tree and
// the text are gone.
std::optional<std::string_view> kotlin_declaration_kind(TSNode node) {
  auto k = node_kind(node);
  if (k == "type_alias") return "typealias";
  if (k == "companion_object") return "companion";
  if (k == "class_declaration") return child_of_kind(node, "interface") ? "interface" : "class";
  if (k == "object_declaration") return "object";
  if (k == "function_declaration") return "fun";
  if (k == "property_declaration") return "property";
  if (k == "secondary_constructor") return "constructor";
  return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> kotlin_declaration_lines(TSNode node) {
  std::uint32_t end_line = ts_node_end_point(node).row + 1;
  std::uint32_t end_byte = ts_node_end_byte(node);
  if (node_kind(node) == "property_declaration") {
    TSNode last = node;
    while (true) {
      TSNode next = ts_node_next_named_sibling(last);
      if (ts_node_is_null(next)) break;
      auto k = node_kind(next);
      // The first named sibling that is no accessor ends the property, so accessors of a later
      // property are not reached.
      if (k != "getter" && k != "setter") break;
      end_line = ts_node_end_point(next).row + 1;
      end_byte = ts_node_end_byte(next);
      last = next;
    }
  }
  return {end_line, end_byte};
}

namespace {

// Whether an enclosing node of this kind settles the question: a body of
// declarations says no, a body of code says yes.
std::optional<bool> kotlin_scope_answer(std::string_view k) {
  if (k == "class_body" || k == "enum_class_body" || k == "source_file") return false;
  if (k == "getter" || k == "setter" || k == "function_body" || k == "lambda_literal" ||
      k == "anonymous_initializer" || k == "secondary_constructor")
    return true;
  return std::nullopt;
}

}  // namespace

// The nearest ancestor with an answer decides. A member of a class declared inside a lambda meets
// class_body before lambda_literal, so it counts as a declaration and not as code.
bool kotlin_in_executable_body(TSNode node) {
  for (auto p = parent_node(node); p; p = parent_node(*p))
    if (auto answer = kotlin_scope_answer(node_kind(*p))) return *answer;
  return false;
}

bool kotlin_in_executable_body(std::span<const TSNode> ancestors) {
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
    if (auto answer = kotlin_scope_answer(node_kind(*it))) return *answer;
  return false;
}

bool is_kotlin_type_decl_keyword(std::string_view kind) {
  // Asked for every declaration of a file in the bindings' searches: the
  // length picks the words to compare.
  switch (kind.size()) {
    case 5: return kind == "class";
    case 6: return kind == "object";
    case 9: return kind == "interface" || kind == "companion" || kind == "typealias";
    default: return false;
  }
}

std::string kotlin_dotted_name(TSNode node, std::string_view source) {
  std::string out;
  bool first = true;
  for (TSNode c : collect_child_nodes(node)) {
    // The dots are put back by hand, since only the identifiers are read; a node without a
    // readable one gives an empty string.
    if (node_kind(c) != "simple_identifier") continue;
    auto t = node_text(c, source);
    if (!t) continue;
    if (!first) out += '.';
    out += strip_backquotes(*t);
    first = false;
  }
  return out;
}

std::optional<TSNode> kotlin_receiver_type_node(TSNode node) {
  // This grammar has no receiver field: `fun String.f()` is the children
  // `fun`, user_type, ".", simple_identifier. The receiver is the type that
  // stands directly before a "." which comes before the declared name.
  auto kids = collect_child_nodes(node);
  for (std::size_t i = 0; i + 1 < kids.size(); ++i) {
    auto k = node_kind(kids[i]);
    // Reaching the name or the parameters ends the search, so a return type further right is not
    // taken for a receiver.
    if (k == "simple_identifier" || k == "variable_declaration" || k == "function_value_parameters") break;
    if ((k == "user_type" || k == "nullable_type" || k == "receiver_type") && node_kind(kids[i + 1]) == ".")
      return kids[i];
  }
  return std::nullopt;
}

// ---- facts and cache ---------------------------------------------------------------

std::shared_ptr<const KotlinFileFacts> extract_kotlin_facts(const TSTree* tree, std::string_view text) {
  auto& cache = facts_cache();
  const auto key = content_hash(text);
  // The facts are the text's alone: a text parsed again (the next run over
  // the same files) keeps the facts its first walk found.
  {
    // The lock is dropped before the walk. Two threads that miss on the same text may both walk
    // it; the later one replaces the entry, and each returns the facts it made itself.
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.map.find(key); it != cache.map.end()) return it->second;
  }
  auto facts = std::make_shared<const KotlinFileFacts>(walk_kotlin_tree(ts_tree_root_node(tree), text));
  std::lock_guard lock(cache.mutex);
  // A full map is emptied at once instead of losing its oldest entry: at 8192 entries the next
  // store leaves just the new one.
  if (cache.map.size() >= kFactsCapacity) cache.map.clear();
  cache.map.insert_or_assign(key, facts);
  return facts;
}

std::shared_ptr<const KotlinFileFacts> kotlin_facts_cached(std::string_view text) {
  auto& cache = facts_cache();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.map.find(content_hash(text));
    if (it != cache.map.end()) return it->second;
  }
  const TSLanguage* grammar = tree_sitter_language("kotlin");
  if (!grammar) return nullptr;
  TreePtr tree = parse_with_cached_parser("kotlin", grammar, text);
  if (!tree) return nullptr;
  return extract_kotlin_facts(tree.get(), text);
}

std::size_t kotlin_facts_cache_size() {
  auto& cache = facts_cache();
  std::lock_guard lock(cache.mutex);
  return cache.map.size();
}

// Both end lines are inclusive. Among the declarations of that name covering the line, the one
// with the fewest bytes wins, and the strict comparison keeps the earlier of two equal ones. With
// a name declared over bytes 0 to 900 and again over 100 to 200, a line inside both gives the
// second.
const KotlinDeclaration* innermost_declaration_at(const std::vector<KotlinDeclaration>& declarations,
                                                  std::string_view name, std::uint32_t line) {
  const KotlinDeclaration* best = nullptr;
  std::uint64_t best_extent = 0;
  for (const auto& d : declarations) {
    if (d.name != name || d.start_line > line || d.end_line < line) continue;
    std::uint64_t extent = d.end_byte > d.start_byte ? d.end_byte - d.start_byte : 0;
    if (!best || extent < best_extent) {
      best = &d;
      best_extent = extent;
    }
  }
  return best;
}

namespace {

// Keeps the local if it is visible at the offset and its scope is smaller
// than the best one's so far.
void keep_innermost_local(const KotlinLocal& l, std::uint64_t offset, const KotlinLocal*& best,
                          std::uint64_t& best_size) {
  // The scope is half open: with a scope from 10 to 50 and visible_from at 20, offsets 20 to 49
  // see the local, while 19 and 50 do not.
  if (l.visible_from > offset || l.scope_start > offset || l.scope_end <= offset) return;
  std::uint64_t size = l.scope_end > l.scope_start ? l.scope_end - l.scope_start : 0;
  if (!best || size < best_size) {
    best = &l;
    best_size = size;
  }
}

}  // namespace

const KotlinLocal* innermost_scope_at(const std::vector<KotlinLocal>& locals, std::string_view name,
                                      std::uint64_t offset) {
  const KotlinLocal* best = nullptr;
  std::uint64_t best_size = 0;
  for (const auto& l : locals)
    if (l.name == name) keep_innermost_local(l, offset, best, best_size);
  return best;
}

const KotlinLocal* innermost_scope_at(const KotlinFileFacts& facts, std::string_view name, std::uint64_t offset) {
  const auto& order = facts.locals_by_name;
  // Facts put together without the order by name have a list of another length; the full scan then
  // gives the answer.
  if (order.size() != facts.locals.size()) return innermost_scope_at(facts.locals, name, offset);
  // The order holds positions, so the comparison looks each name up in the locals. The matching
  // names form one run starting here, in their original order, so equal scopes resolve to the same
  // local as in the full scan.
  auto first = std::lower_bound(order.begin(), order.end(), name,
                                [&](std::uint32_t k, std::string_view n) { return facts.locals[k].name < n; });
  const KotlinLocal* best = nullptr;
  std::uint64_t best_size = 0;
  for (auto it = first; it != order.end() && facts.locals[*it].name == name; ++it)
    keep_innermost_local(facts.locals[*it], offset, best, best_size);
  return best;
}

}  // namespace vornask
