// The engine's one road into the tree-sitter runtime: grammars by language
// name, the table of languages cut by definitions, per-thread parsers with a
// fixed time limit per parse, parse statuses, masked code text and small node
// helpers.
#pragma once

#include <tree_sitter/api.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace vornask {

struct TsLanguageRow {
  std::vector<std::string_view> extensions;  // lower case, with the leading dot
  std::string_view language;                 // a key of the grammar map
  std::vector<std::string_view> definition_kinds;
};

// The 40 rows in table order.
const std::vector<TsLanguageRow>& ts_strategy_languages();

// The grammar of a language name, or null when this build has none
// (clojure, graphql, cmake and erlang have no grammar here).
const TSLanguage* tree_sitter_language(std::string_view name);

// The row whose language is `name`, or null.
const TsLanguageRow* ts_row_for_language(std::string_view name);

// The row for a path by its extension, else by its special file name.
const TsLanguageRow* language_for_extension(std::string_view path);

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// Parses on the calling thread's own parser for `name`; the parse is
// abandoned after 2 seconds, at the deadline of the thread's current
// governor, or once that run is cancelled or stopped, whichever comes first
// (the parser is then reset). Null when the grammar is refused (ABI outside
// 13..15) or the parse was abandoned. When the run abandoned it, its reason
// is recorded on the governor and `stopped_by_run` (when given) is set.
TreePtr parse_with_cached_parser(std::string_view name, const TSLanguage* grammar, std::string_view text,
                                 bool* stopped_by_run = nullptr);

// A parse of the same limits and answers as parse_with_cached_parser whose
// tree lives only as long as this object. The parse cuts its memory from
// blocks of its thread's, and gives it all back at once when the object goes:
// no tree is walked to free it, and the nodes of one tree sit together. One
// is held per thread at a time; one made while another lives parses as
// parse_with_cached_parser does.
class ScopedParse {
 public:
  ScopedParse(std::string_view name, const TSLanguage* grammar, std::string_view text,
              bool* stopped_by_run = nullptr);
  ~ScopedParse();
  ScopedParse(const ScopedParse&) = delete;
  ScopedParse& operator=(const ScopedParse&) = delete;

  // Null when parse_with_cached_parser would have answered null.
  const TSTree* get() const { return tree_; }

 private:
  const TSTree* tree_ = nullptr;
  TSParser* arena_parser_ = nullptr;  // set when the parse ran in the thread's blocks
  TreePtr heap_tree_;
};

// For tests: the heap blocks the calling thread's ScopedParse holds beside
// its parse blocks (0 when none lives).
std::size_t scoped_parse_heap_blocks();

// How many parses on the calling thread its run has abandoned so far: a
// caller that parses through layers that do not pass the flag up compares
// the count before and after.
std::uint64_t parses_stopped_by_run() noexcept;
// Counts a parse of another kind, abandoned by its run, into the same tally.
void note_parse_stopped_by_run() noexcept;

// For tests: replaces the 2-second limit on the calling thread while alive.
class ParseTimeLimitOverride {
 public:
  explicit ParseTimeLimitOverride(std::chrono::nanoseconds limit);
  ~ParseTimeLimitOverride();
  ParseTimeLimitOverride(const ParseTimeLimitOverride&) = delete;
  ParseTimeLimitOverride& operator=(const ParseTimeLimitOverride&) = delete;

 private:
  std::chrono::nanoseconds previous_;
};

struct ParseStatus {
  enum class Kind : std::uint8_t { Clean, Partial, Failed };
  Kind kind = Kind::Clean;
  std::vector<std::uint32_t> error_lines;  // Partial only: at most 3, ascending, 1-based
  bool operator==(const ParseStatus&) const = default;
};

// Clean, or Partial with the three lowest lines of error and missing nodes.
ParseStatus collect_error_ranges(const TSTree* tree);

// None when the path has no row or the row has no grammar.
std::optional<ParseStatus> parse_for_language(std::string_view path, std::string_view text);

// The status the last parse of the text left in the cache, without parsing.
std::optional<ParseStatus> cached_parse_status(std::string_view path, std::string_view text);

// Stores a status under the text's key (for the row language of `path`).
void cache_parse_result(std::string_view language, std::string_view text, const ParseStatus& status);

// Number of entries in the parse-status cache (for tests and reports).
std::size_t parse_status_cache_size();

// The fixed label of an unanalysed-file code ("parse_timeout", ...).
std::string_view parse_status_label(std::string_view code);

// --- masked code text ---------------------------------------------------------

// The text with comments and string/character literals blanked by spaces
// (line breaks and interpolations kept), cached process-wide. None when the
// path has no row or grammar, or the parse fails.
std::optional<std::shared_ptr<const std::string>> tree_for_file(std::string_view path, std::string_view text);

// tree_for_file, else the text unchanged.
std::shared_ptr<const std::string> arc_source_text(std::string_view path, std::string_view text);

std::size_t masked_text_cache_size();

// --- small node helpers shared with the Kotlin facts and the edge builders ---

// Children (named and anonymous) in document order, into a reused vector: a
// cursor walk, because ts_node_child is linear in the index and walking wide
// nodes by index would be quadratic.
void children_into(TSNode node, std::vector<TSNode>& out);

// All children (named and anonymous) in document order.
std::vector<TSNode> collect_child_nodes(TSNode node);

// Depth first, children in document order, on a tree cursor: nesting
// costs the cursor's own stack, never call frames, so deep code cannot
// overflow a worker's stack, and no node's children are copied out.
// `enter(node, depth)` (the root at depth 0) answers whether to visit the
// node's children; `leave(node, depth)` runs after them, for every node
// whose children were visited.
template <class Enter, class Leave>
void walk_syntax_tree(TSNode root, Enter&& enter, Leave&& leave) {
  if (!enter(root, 0)) return;
  struct Cursor {
    TSTreeCursor c;
    explicit Cursor(TSNode n) : c(ts_tree_cursor_new(n)) {}
    ~Cursor() { ts_tree_cursor_delete(&c); }
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
  } cursor(root);
  TSTreeCursor* c = &cursor.c;
  std::uint32_t depth = 0;
  // The cursor stands on a node whose enter said yes: its children come next.
  bool into_children = true;
  while (true) {
    if (into_children && ts_tree_cursor_goto_first_child(c)) {
      ++depth;
    } else {
      // The node is done: a visited node is left, then its next sibling is
      // tried, else the parent is done in turn.
      if (into_children) leave(ts_tree_cursor_current_node(c), depth);
      while (depth > 0 && !ts_tree_cursor_goto_next_sibling(c)) {
        ts_tree_cursor_goto_parent(c);
        --depth;
        leave(ts_tree_cursor_current_node(c), depth);
      }
      if (depth == 0) return;
    }
    into_children = enter(ts_tree_cursor_current_node(c), depth);
  }
}
// The node's source text; none when it is not valid UTF-8 or out of range.
std::optional<std::string_view> node_text(TSNode node, std::string_view source);
// The first child whose kind equals `kind`.
std::optional<TSNode> child_of_kind(TSNode node, std::string_view kind);
// The node's parent; none at the root.
std::optional<TSNode> parent_node(TSNode node);
// ts_node_type as a view.
std::string_view node_kind(TSNode node);

}  // namespace vornask
