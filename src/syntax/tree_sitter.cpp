#include "syntax/tree_sitter.hpp"

#include <vornask_grammars.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"
#include "syntax/grammar_limits.hpp"
#include "lang/languages.hpp"
#include "run/resource.hpp"

namespace vornask {
namespace {

using Kinds = std::vector<std::string_view>;

const Kinds kJsKinds = {"function_declaration", "generator_function_declaration", "class_declaration",
                        "method_definition", "arrow_function", "variable_declarator"};
const Kinds kTsKinds = {"function_declaration", "generator_function_declaration", "class_declaration",
                        "method_definition", "arrow_function", "interface_declaration",
                        "type_alias_declaration", "enum_declaration", "variable_declarator"};

std::uint64_t text_key(std::string_view language, std::string_view text) {
  const std::uint64_t seed = XXH3_64bits(language.data(), language.size());
  return XXH3_64bits_withSeed(text.data(), text.size(), seed);
}

inline std::size_t cached_bytes(const ParseStatus&) { return 0; }
inline std::size_t cached_bytes(const std::shared_ptr<const std::string>& text) { return text ? text->size() : 0; }

// A process-wide map from a text key to a value that is emptied when full:
// when it holds `capacity` entries, or values of more than `byte_budget`
// bytes (0: no such bound).
template <class V>
class BoundedCache {
 public:
  explicit BoundedCache(std::size_t capacity, std::size_t byte_budget = 0)
      : capacity_(capacity), byte_budget_(byte_budget) {}
  std::optional<V> get(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::uint64_t key, V value) {
    std::lock_guard lock(mutex_);
    const std::size_t weight = cached_bytes(value);
    if (map_.size() >= capacity_ || (byte_budget_ && bytes_ + weight > byte_budget_)) {
      map_.clear();
      bytes_ = 0;
    }
    auto [it, fresh] = map_.try_emplace(key, std::move(value));
    if (!fresh) {
      bytes_ -= cached_bytes(it->second);
      it->second = std::move(value);
    }
    bytes_ += weight;
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return map_.size();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, V> map_;
  std::size_t capacity_;
  std::size_t byte_budget_;
  std::size_t bytes_ = 0;
};

constexpr std::size_t kCacheCapacity = 16384;

BoundedCache<ParseStatus>& parse_status_cache() {
  static BoundedCache<ParseStatus> cache(kCacheCapacity);
  return cache;
}

// A wide impact masks every candidate test's text again and again once the
// texts outnumber the parse-status entries, so masked texts are kept by
// their bytes rather than by a count sized for small values.
constexpr std::size_t kMaskedTextEntries = 262144;
constexpr std::size_t kMaskedTextBytes = std::size_t{256} << 20;

BoundedCache<std::shared_ptr<const std::string>>& masked_text_cache() {
  static BoundedCache<std::shared_ptr<const std::string>> cache(kMaskedTextEntries, kMaskedTextBytes);
  return cache;
}

// ---- parse memory -------------------------------------------------------------

// Every block the runtime asks for carries a head that says whose it is: the
// C heap's, a thread's parse blocks' (see ScopedParse), or the heap's on
// behalf of a parse whose blocks could not serve it. A parse block is never
// freed on its own; it goes back with the rest of its parse's, and so does
// a heap block taken for a parse, unless the runtime frees it first. The
// low half of the owner word says whose; the high half numbers a heap block
// among its parse's.
constexpr std::size_t kBlockHead = 16;
constexpr std::uint64_t kHeapBlock = 0x68656170u;
constexpr std::uint64_t kParseBlock = 0x70617273u;
constexpr std::uint64_t kParseHeapBlock = 0x6f766572u;
constexpr std::uint64_t kOwnerMask = 0xffffffffu;

struct BlockHead {
  std::uint64_t owner;
  std::uint64_t size;
};

void* stamp_block(void* raw, std::uint64_t owner, std::size_t size) {
  auto* head = static_cast<BlockHead*>(raw);
  head->owner = owner;
  head->size = size;
  return static_cast<char*>(raw) + kBlockHead;
}

BlockHead* head_of(void* p) { return reinterpret_cast<BlockHead*>(static_cast<char*>(p) - kBlockHead); }

[[noreturn]] void out_of_parse_memory(std::size_t size) {
  // The runtime's own allocator stops the process the same way.
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes", size);
  std::abort();
}

// The blocks a thread's parse takes its memory from: a parse asks for many
// small pieces and frees them all at its end, so pieces cut from blocks in
// order cost a pointer bump and sit together. What one parse may take is
// capped; past the cap, and for a piece larger than a block, it takes from
// the heap.
class ParseBlocks {
 public:
  // Small blocks: the holes they leave in the heap once a parse is over are
  // of a size the rest of the run fills, where larger ones raised its peak.
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 16;
  static constexpr std::size_t kMaxBlocks = 1024;
  // Blocks kept once a parse is over: none, so that what the parse used
  // serves the stages after it rather than waiting for the thread's next parse.
  static constexpr std::size_t kKeptBlocks = 0;

  ParseBlocks() = default;
  ParseBlocks(const ParseBlocks&) = delete;
  ParseBlocks& operator=(const ParseBlocks&) = delete;
  ~ParseBlocks() {
    for (char* b : blocks_) std::free(b);
    for (void* raw : heap_) std::free(raw);
  }

  // A piece of `size` bytes, or null when the parse is past its cap or the
  // piece is larger than a block.
  void* take(std::size_t size) {
    const std::size_t need = ((size + 15) & ~std::size_t{15}) + kBlockHead;
    if (need > kBlockBytes) return nullptr;
    if (static_cast<std::size_t>(end_ - at_) < need) {
      if (next_ == blocks_.size()) {
        if (blocks_.size() == kMaxBlocks) return nullptr;
        char* fresh = static_cast<char*>(std::malloc(kBlockBytes));
        if (!fresh) return nullptr;
        blocks_.push_back(fresh);
      }
      at_ = blocks_[next_++];
      end_ = at_ + kBlockBytes;
    }
    last_ = at_;
    void* piece = stamp_block(at_, kParseBlock, size);
    at_ += need;
    return piece;
  }

  // The runtime grows and drops the piece it asked for last more than any
  // other (a list it is filling, a node's children): that piece moves its
  // end in place, or goes back whole, so it wastes nothing.
  bool resize_last(void* piece, std::size_t size) {
    auto* head = reinterpret_cast<char*>(head_of(piece));
    if (head != last_) return false;
    const std::size_t need = ((size + 15) & ~std::size_t{15}) + kBlockHead;
    if (static_cast<std::size_t>(end_ - head) < need) return false;
    head_of(piece)->size = size;
    at_ = head + need;
    return true;
  }
  void give_back_last(void* piece) {
    auto* head = reinterpret_cast<char*>(head_of(piece));
    if (head != last_) return;
    at_ = head;
    last_ = nullptr;
  }

  // A heap block for a piece the blocks cannot serve, given back by clear
  // unless freed before.
  void* take_from_heap(std::size_t size) {
    void* raw = std::malloc(size + kBlockHead);
    if (!raw) out_of_parse_memory(size);
    heap_.push_back(raw);
    ++heap_live_;
    return stamp_block(raw, kParseHeapBlock | (static_cast<std::uint64_t>(heap_.size() - 1) << 32), size);
  }
  void free_heap(void* piece) {
    BlockHead* head = head_of(piece);
    heap_[head->owner >> 32] = nullptr;
    --heap_live_;
    std::free(head);
  }
  void* realloc_heap(void* piece, std::size_t size) {
    BlockHead* head = head_of(piece);
    const std::uint64_t owner = head->owner;
    void* raw = std::realloc(head, size + kBlockHead);
    if (!raw) out_of_parse_memory(size);
    heap_[owner >> 32] = raw;
    return stamp_block(raw, owner, size);
  }
  std::size_t heap_blocks() const { return heap_live_; }

  // Every piece handed out since the last clear is given back.
  void clear() {
    for (void* raw : heap_) std::free(raw);
    heap_.clear();
    heap_live_ = 0;
    while (blocks_.size() > kKeptBlocks) {
      std::free(blocks_.back());
      blocks_.pop_back();
    }
    next_ = 0;
    at_ = end_ = last_ = nullptr;
  }

 private:
  std::vector<char*> blocks_;
  std::size_t next_ = 0;  // the block after the one pieces are cut from
  char* at_ = nullptr;
  char* end_ = nullptr;
  char* last_ = nullptr;  // the head of the piece cut last, while nothing was cut after it
  std::vector<void*> heap_;  // heap blocks of the parse by number; null once freed
  std::size_t heap_live_ = 0;
};

// Whether the runtime's requests on this thread are served from its parse
// blocks: only while a ScopedParse makes its parser and parses.
thread_local bool t_taking_parse_blocks = false;
// Whether a ScopedParse holds the thread's blocks.
thread_local bool t_parse_blocks_held = false;

ParseBlocks& thread_parse_blocks() {
  thread_local ParseBlocks blocks;
  return blocks;
}

void* parse_memory_malloc(std::size_t size) {
  if (t_taking_parse_blocks) {
    ParseBlocks& blocks = thread_parse_blocks();
    if (void* p = blocks.take(size)) return p;
    return blocks.take_from_heap(size);
  }
  void* raw = std::malloc(size + kBlockHead);
  if (!raw) out_of_parse_memory(size);
  return stamp_block(raw, kHeapBlock, size);
}

void* parse_memory_calloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - kBlockHead) / size) out_of_parse_memory(SIZE_MAX);
  const std::size_t bytes = count * size;
  void* p = parse_memory_malloc(bytes);
  std::memset(p, 0, bytes);
  return p;
}

void parse_memory_free(void* p) {
  if (!p) return;
  BlockHead* head = head_of(p);
  const std::uint64_t owner = head->owner & kOwnerMask;
  if (owner == kHeapBlock) {
    std::free(head);
  } else if (owner == kParseHeapBlock) {
    thread_parse_blocks().free_heap(p);
  } else if (t_taking_parse_blocks) {
    thread_parse_blocks().give_back_last(p);
  }
}

void* parse_memory_realloc(void* p, std::size_t size) {
  if (!p) return parse_memory_malloc(size);
  BlockHead* head = head_of(p);
  const std::uint64_t owner = head->owner & kOwnerMask;
  if (owner == kHeapBlock) {
    void* raw = std::realloc(head, size + kBlockHead);
    if (!raw) out_of_parse_memory(size);
    return stamp_block(raw, kHeapBlock, size);
  }
  if (owner == kParseHeapBlock) return thread_parse_blocks().realloc_heap(p, size);
  if (t_taking_parse_blocks && thread_parse_blocks().resize_last(p, size)) return p;
  const std::size_t kept = std::min<std::size_t>(head->size, size);
  void* moved = parse_memory_malloc(size);
  std::memcpy(moved, p, kept);
  return moved;
}

// Installed when the module loads, before the runtime allocates anything.
struct ParseMemoryInstall {
  ParseMemoryInstall() {
    ts_set_allocator(parse_memory_malloc, parse_memory_calloc, parse_memory_realloc, parse_memory_free);
  }
};
const ParseMemoryInstall parse_memory_install;

}  // namespace

std::size_t scoped_parse_heap_blocks() { return thread_parse_blocks().heap_blocks(); }

namespace {

// ---- per-thread parsers ------------------------------------------------------

struct ThreadParsers {
  std::unordered_map<std::string, TSParser*> parsers;
  ~ThreadParsers() {
    for (auto& [name, p] : parsers) ts_parser_delete(p);
  }
};

ThreadParsers& thread_parsers() {
  thread_local ThreadParsers parsers;
  return parsers;
}

constexpr std::chrono::nanoseconds kParseLimit = std::chrono::seconds(2);
thread_local std::chrono::nanoseconds t_parse_limit = kParseLimit;
thread_local std::uint64_t t_parses_stopped_by_run = 0;

struct ReadPayload {
  std::string_view text;
};

const char* read_text(void* payload, uint32_t byte_index, TSPoint, uint32_t* bytes_read) {
  auto* p = static_cast<ReadPayload*>(payload);
  if (byte_index >= p->text.size()) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = static_cast<uint32_t>(p->text.size() - byte_index);
  return p->text.data() + byte_index;
}

struct ProgressPayload {
  timespec deadline;
  // The run whose thread parses, or null: its cancel, or a stop another
  // stage's poll decided, ends the parse as well.
  const ResourceGovernor* governor = nullptr;
};

bool parse_progress(TSParseState* state) {
  auto* p = static_cast<ProgressPayload*>(state->payload);
  if (p->governor && (p->governor->stopped() || p->governor->cancelled())) return true;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (now.tv_sec != p->deadline.tv_sec) return now.tv_sec > p->deadline.tv_sec;
  return now.tv_nsec >= p->deadline.tv_nsec;
}

// ---- masked text ------------------------------------------------------------------

bool is_interpolation_kind(std::string_view k) {
  return k == "interpolation" || k == "string_interpolation" || k == "template_substitution" ||
         k == "interpolated_expression" || k == "interpolated_identifier";
}

void blank_range(TSNode node, std::string& out) {
  std::size_t s = std::min<std::size_t>(ts_node_start_byte(node), out.size());
  std::size_t e = std::min<std::size_t>(ts_node_end_byte(node), out.size());
  for (std::size_t i = s; i < e; ++i)
    if (out[i] != '\n') out[i] = ' ';
}

// Blanks comments and literals below `root`, restoring interpolations inside
// literals (and masking again within them). Pre-order on an explicit stack:
// each item is a node to mask, or a literal's child to restore or descend.
void strip_literals_and_comments(TSNode root, std::string_view source, std::string& out) {
  enum class Step : std::uint8_t { Mask, LiteralChild };
  std::vector<std::pair<TSNode, Step>> stack{{root, Step::Mask}};
  std::vector<TSNode> kids;
  auto push_children = [&](TSNode node, Step step) {
    kids.clear();
    children_into(node, kids);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, step);
  };
  while (!stack.empty()) {
    auto [node, step] = stack.back();
    stack.pop_back();
    auto k = node_kind(node);
    if (step == Step::LiteralChild) {
      if (is_interpolation_kind(k)) {
        std::size_t s = std::min<std::size_t>(ts_node_start_byte(node), out.size());
        std::size_t e = std::min<std::size_t>(ts_node_end_byte(node), out.size());
        std::copy(source.begin() + s, source.begin() + e, out.begin() + s);
        stack.emplace_back(node, Step::Mask);
      } else {
        push_children(node, Step::LiteralChild);
      }
      continue;
    }
    if (k.find("comment") != std::string_view::npos) {
      blank_range(node, out);
      continue;
    }
    if ((k.find("string") != std::string_view::npos || k.find("char_literal") != std::string_view::npos ||
         k.find("heredoc") != std::string_view::npos) &&
        !is_interpolation_kind(k)) {
      blank_range(node, out);
      push_children(node, Step::LiteralChild);
      continue;
    }
    push_children(node, Step::Mask);
  }
}

// Pieces that each end with their "\n" (the last may have none).
std::vector<std::string_view> newline_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    pieces.push_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

}  // namespace

void children_into(TSNode node, std::vector<TSNode>& out) {
  out.clear();
  // Walks visit every node, so a cursor made and freed per node would cost
  // an allocation each time; the thread keeps one and moves it onto the node
  // (the cursor is used only within this call, never across calls).
  struct ThreadCursor {
    TSTreeCursor cursor;
    explicit ThreadCursor(TSNode n) : cursor(ts_tree_cursor_new(n)) {}
    ~ThreadCursor() { ts_tree_cursor_delete(&cursor); }
  };
  thread_local ThreadCursor reused(node);
  TSTreeCursor& cursor = reused.cursor;
  ts_tree_cursor_reset(&cursor, node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
}

// ---- tables ---------------------------------------------------------------------------

const std::vector<TsLanguageRow>& ts_strategy_languages() {
  static const std::vector<TsLanguageRow> rows = {
      {{".py", ".pyw", ".pyi"}, "python", {"function_definition", "class_definition", "decorated_definition"}},
      {{".js", ".mjs", ".cjs"}, "javascript", kJsKinds},
      {{".jsx"}, "jsx", kJsKinds},
      {{".ts", ".mts", ".cts"}, "typescript", kTsKinds},
      {{".tsx"}, "tsx", kTsKinds},
      {{".go"}, "go",
       {"function_declaration", "method_declaration", "type_declaration", "const_declaration", "var_declaration"}},
      {{".rs"}, "rust",
       {"function_item", "impl_item", "struct_item", "enum_item", "trait_item", "mod_item", "const_item",
        "static_item", "macro_definition", "type_item"}},
      {{".java"}, "java",
       {"method_declaration", "class_declaration", "interface_declaration", "enum_declaration",
        "constructor_declaration"}},
      {{".c", ".h"}, "c",
       {"function_definition", "struct_specifier", "enum_specifier", "declaration", "type_definition"}},
      {{".cpp", ".cc", ".cxx", ".hpp", ".hh", ".hxx", ".c++", ".h++", ".ipp", ".tpp"}, "cpp",
       {"function_definition", "class_specifier", "struct_specifier", "enum_specifier", "declaration",
        "type_definition", "using_declaration", "alias_declaration"}},
      {{".rb", ".rake", ".gemspec"}, "ruby", {"method", "class", "module", "singleton_method"}},
      {{".cs"}, "c_sharp",
       {"method_declaration", "class_declaration", "interface_declaration", "struct_declaration",
        "enum_declaration", "record_declaration", "property_declaration", "constructor_declaration"}},
      {{".php", ".phtml", ".php3", ".php4", ".php5", ".php7", ".phps"}, "php",
       {"function_definition", "method_declaration", "class_declaration", "interface_declaration",
        "trait_declaration", "enum_declaration"}},
      {{".scala", ".sc"}, "scala",
       {"class_definition", "object_definition", "trait_definition", "function_definition",
        "function_declaration"}},
      {{".swift"}, "swift",
       {"class_declaration", "protocol_declaration", "function_declaration", "protocol_function_declaration"}},
      {{".kt", ".kts"}, "kotlin",
       {"class_declaration", "object_declaration", "companion_object", "function_declaration",
        "secondary_constructor", "property_declaration", "type_alias"}},
      {{".sh", ".bash", ".zsh", ".ksh"}, "bash", {"function_definition"}},
      {{".css", ".scss", ".less"}, "css", {"rule_set", "media_statement", "keyframes_statement", "import_statement"}},
      {{".hs", ".lhs"}, "haskell",
       {"function", "type_synomym", "newtype", "data_type", "class", "instance", "signature"}},
      {{".ex", ".exs"}, "elixir", {"call"}},
      {{".lua"}, "lua", {"function_declaration", "function_definition"}},
      {{".r"}, "r", {"function_definition"}},
      {{".ml", ".mli"}, "ocaml",
       {"let_binding", "type_definition", "module_definition", "module_type_definition", "value_definition"}},
      {{".erl", ".hrl"}, "erlang", {"function_clause", "type_spec", "attribute"}},
      {{".jl"}, "julia",
       {"function_definition", "short_function_definition", "macro_definition", "struct_definition",
        "abstract_definition", "module_definition"}},
      {{".zig"}, "zig",
       {"function_declaration", "test_declaration", "variable_declaration", "struct_declaration",
        "enum_declaration", "union_declaration"}},
      {{".clj", ".cljs", ".cljc"}, "clojure", {"list_lit"}},
      {{".nix"}, "nix", {"binding", "inherit"}},
      {{".groovy", ".gradle"}, "groovy", {"method_declaration", "class_declaration", "closure"}},
      {{".m", ".mm"}, "objc",
       {"class_interface", "class_implementation", "method_declaration", "protocol_declaration",
        "category_interface", "category_implementation"}},
      {{".dart"}, "dart",
       {"class_declaration", "function_signature", "method_signature", "enum_declaration",
        "extension_declaration", "mixin_declaration"}},
      {{".graphql", ".gql"}, "graphql",
       {"object_type_definition", "interface_type_definition", "enum_type_definition",
        "input_object_type_definition", "union_type_definition", "scalar_type_definition"}},
      {{".prisma"}, "prisma",
       {"model_declaration", "enum_declaration", "type_declaration", "generator_declaration",
        "datasource_declaration"}},
      {{".svelte"}, "svelte", {"script_element", "style_element", "element"}},
      {{".tf", ".hcl"}, "hcl", {"block"}},
      {{".html", ".htm", ".vue"}, "html", {"element", "script_element", "style_element"}},
      {{".json"}, "json", {"pair"}},
      {{".yaml", ".yml"}, "yaml", {"block_mapping_pair"}},
      {{".cmake"}, "cmake", {"function_def", "macro_def", "if_condition", "foreach_loop"}},
      {{".mk"}, "make", {"rule"}},
  };
  return rows;
}

const TSLanguage* tree_sitter_language(std::string_view name) {
  static const std::unordered_map<std::string_view, const TSLanguage*> map = [] {
    std::unordered_map<std::string_view, const TSLanguage*> m;
    m.emplace("python", tree_sitter_python());
    m.emplace("javascript", tree_sitter_javascript());
    m.emplace("jsx", tree_sitter_javascript());
    m.emplace("typescript", tree_sitter_typescript());
    m.emplace("tsx", tree_sitter_tsx());
    m.emplace("go", tree_sitter_go());
    m.emplace("rust", tree_sitter_rust());
    m.emplace("java", tree_sitter_java());
    m.emplace("c", tree_sitter_c());
    m.emplace("cpp", tree_sitter_cpp());
    m.emplace("ruby", tree_sitter_ruby());
    m.emplace("c_sharp", tree_sitter_c_sharp());
    m.emplace("php", tree_sitter_php());
    m.emplace("scala", tree_sitter_scala());
    m.emplace("swift", tree_sitter_swift());
    m.emplace("kotlin", tree_sitter_kotlin());
    m.emplace("html", tree_sitter_html());
    m.emplace("bash", tree_sitter_bash());
    m.emplace("css", tree_sitter_css());
    m.emplace("haskell", tree_sitter_haskell());
    m.emplace("elixir", tree_sitter_elixir());
    m.emplace("lua", tree_sitter_lua());
    m.emplace("r", tree_sitter_r());
    m.emplace("ocaml", tree_sitter_ocaml());
    m.emplace("julia", tree_sitter_julia());
    m.emplace("zig", tree_sitter_zig());
    m.emplace("nix", tree_sitter_nix());
    m.emplace("groovy", tree_sitter_groovy());
    m.emplace("objc", tree_sitter_objc());
    m.emplace("make", tree_sitter_make());
    m.emplace("hcl", tree_sitter_hcl());
    m.emplace("dart", tree_sitter_dart());
    m.emplace("prisma", tree_sitter_prisma());
    m.emplace("svelte", tree_sitter_svelte());
    m.emplace("json", tree_sitter_json());
    m.emplace("yaml", tree_sitter_yaml());
    // erlang, clojure, cmake and graphql have no grammar in this build.
    return m;
  }();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

const TsLanguageRow* ts_row_for_language(std::string_view name) {
  for (const auto& row : ts_strategy_languages())
    if (row.language == name) return &row;
  return nullptr;
}

const TsLanguageRow* language_for_extension(std::string_view path) {
  std::string ext;
  if (auto dot = path.rfind('.'); dot != std::string_view::npos) {
    ext = ascii_lowercase(path.substr(dot));
  }
  for (const auto& row : ts_strategy_languages())
    if (std::find(row.extensions.begin(), row.extensions.end(), ext) != row.extensions.end()) return &row;
  auto name = path_file_name(path);
  if (!name) return nullptr;
  // Special file names map through the language table ("makefile" is the
  // make grammar's row).
  auto lang = special_file_language(unicode_lowercase(*name));
  if (!lang) return nullptr;
  std::string l = *lang == "makefile" ? "make" : *lang;
  return ts_row_for_language(l);
}

std::uint64_t parses_stopped_by_run() noexcept { return t_parses_stopped_by_run; }
void note_parse_stopped_by_run() noexcept { ++t_parses_stopped_by_run; }

ParseTimeLimitOverride::ParseTimeLimitOverride(std::chrono::nanoseconds limit) : previous_(t_parse_limit) {
  t_parse_limit = limit;
}
ParseTimeLimitOverride::~ParseTimeLimitOverride() { t_parse_limit = previous_; }

namespace {

// One parse on `parser`, under the limits parse_with_cached_parser names.
TSTree* parse_within_limits(TSParser* parser, std::string_view text, bool* stopped_by_run) {
  // The parse ends at its own limit or at the run's deadline, whichever is
  // first: a file that starts parsing just before the deadline must not
  // hold the run for a whole parse limit past it.
  auto limit = t_parse_limit.count();
  const GovernorHandle governor = current_governor();
  bool run_deadline_first = false;
  if (governor && governor->deadline()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*governor->deadline() - ResourceGovernor::Clock::now())
            .count();
    if (left < limit) {
      limit = std::max<decltype(limit)>(left, 0);
      run_deadline_first = true;
    }
  }
  ProgressPayload progress{};
  progress.governor = governor.get();
  clock_gettime(CLOCK_MONOTONIC, &progress.deadline);
  progress.deadline.tv_sec += static_cast<time_t>(limit / 1'000'000'000);
  progress.deadline.tv_nsec += static_cast<long>(limit % 1'000'000'000);
  if (progress.deadline.tv_nsec >= 1'000'000'000) {
    progress.deadline.tv_sec += 1;
    progress.deadline.tv_nsec -= 1'000'000'000;
  }
  ReadPayload payload{text};
  TSInput input{};
  input.payload = &payload;
  input.read = read_text;
  input.encoding = TSInputEncodingUTF8;
  input.decode = nullptr;
  TSParseOptions options{};
  options.payload = &progress;
  options.progress_callback = parse_progress;
  TSTree* tree = ts_parser_parse_with_options(parser, nullptr, input, options);
  if (!tree) {
    ts_parser_reset(parser);
    // Stopped at the run's deadline: the poll records it on the run, and the
    // caller keeps the failure from the caches, which outlive the run.
    const bool run_stop = governor && (run_deadline_first || governor->stopped() || governor->cancelled());
    if (run_stop && !poll_governor(*governor)) {
      if (stopped_by_run != nullptr) *stopped_by_run = true;
      ++t_parses_stopped_by_run;
    }
  }
  return tree;
}

bool grammar_accepted(const TSLanguage* grammar) {
  const uint32_t abi = ts_language_abi_version(grammar);
  return abi >= 13 && abi <= 15;
}

}  // namespace

TreePtr parse_with_cached_parser(std::string_view name, const TSLanguage* grammar, std::string_view text,
                                 bool* stopped_by_run) {
  if (stopped_by_run != nullptr) *stopped_by_run = false;
  // A text its grammar's scanner cannot hold is refused before any parse.
  if (!grammar || text.size() > UINT32_MAX || !grammar_can_hold(name, text)) return nullptr;
  auto& parsers = thread_parsers().parsers;
  TSParser* parser = nullptr;
  if (auto it = parsers.find(std::string(name)); it != parsers.end()) {
    parser = it->second;
  } else {
    parser = ts_parser_new();
    if (!grammar_accepted(grammar) || !ts_parser_set_language(parser, grammar)) {
      ts_parser_delete(parser);
      return nullptr;
    }
    parsers.emplace(std::string(name), parser);
  }
  return TreePtr(parse_within_limits(parser, text, stopped_by_run));
}

ScopedParse::ScopedParse(std::string_view name, const TSLanguage* grammar, std::string_view text,
                         bool* stopped_by_run) {
  if (t_parse_blocks_held) {
    heap_tree_ = parse_with_cached_parser(name, grammar, text, stopped_by_run);
    tree_ = heap_tree_.get();
    return;
  }
  if (stopped_by_run != nullptr) *stopped_by_run = false;
  if (!grammar || text.size() > UINT32_MAX || !grammar_can_hold(name, text) || !grammar_accepted(grammar)) return;
  // A parser of its own, made in the blocks as well: a parser kept between
  // parses would hold pieces of blocks that are given back.
  t_parse_blocks_held = true;
  t_taking_parse_blocks = true;
  arena_parser_ = ts_parser_new();
  if (ts_parser_set_language(arena_parser_, grammar)) tree_ = parse_within_limits(arena_parser_, text, stopped_by_run);
  t_taking_parse_blocks = false;
}

ScopedParse::~ScopedParse() {
  if (!arena_parser_) return;
  // The scanner's own state is the only memory outside the blocks; the reset
  // frees it. Whatever the reset asks for is cut from the blocks too.
  t_taking_parse_blocks = true;
  ts_parser_reset(arena_parser_);
  t_taking_parse_blocks = false;
  thread_parse_blocks().clear();
  t_parse_blocks_held = false;
}

ParseStatus collect_error_ranges(const TSTree* tree) {
  TSNode root = ts_tree_root_node(tree);
  if (!ts_node_has_error(root)) return {};
  std::vector<std::uint32_t> lines;
  std::vector<TSNode> stack{root};
  std::vector<TSNode> kids;
  while (!stack.empty()) {
    TSNode n = stack.back();
    stack.pop_back();
    if (ts_node_is_error(n) || ts_node_is_missing(n)) {
      lines.push_back(ts_node_start_point(n).row + 1);
      continue;
    }
    if (!ts_node_has_error(n)) continue;
    children_into(n, kids);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  if (lines.size() > 3) lines.resize(3);
  return {ParseStatus::Kind::Partial, std::move(lines)};
}

void cache_parse_result(std::string_view language, std::string_view text, const ParseStatus& status) {
  parse_status_cache().put(text_key(language, text), status);
}

std::size_t parse_status_cache_size() { return parse_status_cache().size(); }

std::optional<ParseStatus> parse_for_language(std::string_view path, std::string_view text) {
  const TsLanguageRow* row = language_for_extension(path);
  if (!row) return std::nullopt;
  const TSLanguage* grammar = tree_sitter_language(row->language);
  if (!grammar) return std::nullopt;
  const auto key = text_key(row->language, text);
  if (auto hit = parse_status_cache().get(key)) return hit;
  ParseStatus status;
  bool stopped_by_run = false;
  if (const ScopedParse tree(row->language, grammar, text, &stopped_by_run); tree.get()) {
    status = collect_error_ranges(tree.get());
  } else {
    status.kind = ParseStatus::Kind::Failed;
  }
  // The cache outlives the run: a parse its run's deadline cut short says nothing of the text.
  if (!stopped_by_run) parse_status_cache().put(key, status);
  return status;
}

std::optional<ParseStatus> cached_parse_status(std::string_view path, std::string_view text) {
  const TsLanguageRow* row = language_for_extension(path);
  if (!row || !tree_sitter_language(row->language)) return std::nullopt;
  return parse_status_cache().get(text_key(row->language, text));
}

std::string_view parse_status_label(std::string_view code) {
  if (code == "parse_timeout") return "parse timed out";
  if (code == "parse_partial") return "parsed with errors";
  if (code == "no_grammar") return "no grammar in this build";
  if (code == "unreadable") return "could not be read";
  if (code == "too_large") return "over the size cap";
  return "parse failed";
}

// ---- masked text ------------------------------------------------------------------


std::optional<std::shared_ptr<const std::string>> tree_for_file(std::string_view path, std::string_view text) {
  const TsLanguageRow* row = language_for_extension(path);
  if (!row) return std::nullopt;
  const auto key = text_key(row->language, text);
  if (auto hit = masked_text_cache().get(key)) return *hit;
  std::size_t indent = SIZE_MAX;
  for (auto line : split_lines_keep_last(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank_text(line)) continue;
    std::size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    indent = std::min(indent, k);
  }
  if (indent == SIZE_MAX) indent = 0;
  auto pieces = newline_pieces(text);
  std::vector<std::size_t> removed(pieces.size(), 0);
  std::string dedented;
  dedented.reserve(text.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::size_t k = 0;
    while (k < indent && k < pieces[i].size() && (pieces[i][k] == ' ' || pieces[i][k] == '\t')) ++k;
    removed[i] = k;
    dedented.append(pieces[i].substr(k));
  }
  const TSLanguage* grammar = tree_sitter_language(row->language);
  if (!grammar) return std::nullopt;
  const ScopedParse tree(row->language, grammar, dedented);
  if (!tree.get()) return std::nullopt;
  std::string masked = dedented;
  strip_literals_and_comments(ts_tree_root_node(tree.get()), dedented, masked);
  std::string result;
  result.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::size_t len = pieces[i].size() - removed[i];
    result.append(pieces[i].substr(0, removed[i]));
    result.append(masked, pos, len);
    pos += len;
  }
  auto shared = std::make_shared<const std::string>(std::move(result));
  masked_text_cache().put(key, shared);
  return shared;
}

std::shared_ptr<const std::string> arc_source_text(std::string_view path, std::string_view text) {
  if (auto masked = tree_for_file(path, text)) return *masked;
  return std::make_shared<const std::string>(text);
}

std::size_t masked_text_cache_size() { return masked_text_cache().size(); }

// ---- node helpers -------------------------------------------------------------------

std::vector<TSNode> collect_child_nodes(TSNode node) {
  std::vector<TSNode> out;
  children_into(node, out);
  return out;
}

std::optional<std::string_view> node_text(TSNode node, std::string_view source) {
  std::size_t s = ts_node_start_byte(node), e = ts_node_end_byte(node);
  if (s > e || e > source.size()) return std::nullopt;
  std::string_view t = source.substr(s, e - s);
  if (!is_valid_utf8(t)) return std::nullopt;
  return t;
}

std::optional<TSNode> child_of_kind(TSNode node, std::string_view kind) {
  std::vector<TSNode> kids;
  children_into(node, kids);
  for (TSNode c : kids)
    if (node_kind(c) == kind) return c;
  return std::nullopt;
}

std::string_view node_kind(TSNode node) { return ts_node_type(node); }

std::optional<TSNode> parent_node(TSNode n) {
  TSNode p = ts_node_parent(n);
  if (ts_node_is_null(p)) return std::nullopt;
  return p;
}

}  // namespace vornask
