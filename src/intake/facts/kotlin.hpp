// Kotlin facts drawn from one walk of a file's syntax tree: package, imports,
// declarations with signatures and modifiers, supertypes, references with
// their receivers, local bindings, excluded text ranges and suspect lines.
// Also the small readers of Kotlin declaration nodes that the tree-sitter
// strategy uses to name and bound its fragments.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vornask {

// ---- declaration nodes -----------------------------------------------------------

std::optional<std::string> kotlin_simple_name(TSNode node, std::string_view source);
std::optional<std::string> kotlin_declaration_name(TSNode node, std::string_view source);
// The same, from the node's ancestors (innermost last) where a walk keeps them.
std::optional<std::string> kotlin_declaration_name(TSNode node, std::string_view source,
                                                   std::span<const TSNode> ancestors);
// "typealias", "companion", "interface", "class", "object", "fun",
// "property", "constructor", or none.
std::optional<std::string_view> kotlin_declaration_kind(TSNode node);
// (end line, end byte), a property's getter and setter included.
std::pair<std::uint32_t, std::uint32_t> kotlin_declaration_lines(TSNode node);
// Inside a function body, accessor, lambda, initializer or secondary constructor.
bool kotlin_in_executable_body(TSNode node);
// The same, from the node's ancestors up to the tree's root, innermost last:
// a walk that keeps them asks no node for its parent, which tree-sitter finds
// by descending from the root again.
bool kotlin_in_executable_body(std::span<const TSNode> ancestors);
bool is_kotlin_type_decl_keyword(std::string_view kind);
// The dotted name made of a node's simple identifiers.
std::string kotlin_dotted_name(TSNode node, std::string_view source);
// The extension receiver's type node of a function or property declaration
// (the user or nullable type directly before the "." that precedes its name).
std::optional<TSNode> kotlin_receiver_type_node(TSNode node);

// ---- facts -----------------------------------------------------------------------

enum class KotlinVisibility : std::uint8_t { Private = 0, Protected = 1, Internal = 2, Public = 3 };

struct KotlinImport {
  std::string path;
  std::optional<std::string> alias;
  std::uint32_t line = 0;
  bool is_wildcard = false;
  bool operator==(const KotlinImport&) const = default;
};

struct KotlinInitializerCall {
  std::string callee;
  std::optional<std::string> receiver;
  bool operator==(const KotlinInitializerCall&) const = default;
};

struct KotlinDeclaration {
  std::optional<std::size_t> min_arity;
  std::optional<std::size_t> max_arity;
  std::string name;
  std::vector<std::string> enclosing_types;
  std::vector<std::string> annotations;
  std::string signature;
  std::optional<std::string> receiver_type;
  std::optional<std::string> declared_type;
  std::optional<KotlinInitializerCall> initializer_call;
  std::string_view kind;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t signature_start = 0;
  std::uint64_t body_start = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  bool is_override = false;
  bool is_inner = false;
  bool is_abstract = false;
  std::optional<KotlinVisibility> visibility;
  std::optional<KotlinVisibility> effective_visibility;
};

struct KotlinTypeHeritage {
  std::string name;
  std::vector<std::string> supertypes;
};

struct KotlinLocal {
  std::string name;
  std::optional<std::string> declared_type;
  std::optional<KotlinInitializerCall> initializer_call;
  std::uint64_t visible_from = 0;
  std::uint64_t scope_start = 0;
  std::uint64_t scope_end = 0;
};

enum class KotlinReferenceKind : std::uint32_t { Call = 0, Value = 1, Type = 2, CallableReference = 3 };

struct KotlinReceiver {
  enum class Tag : std::uint8_t { Name = 0, This = 1, Path = 2, CallResult = 3, Other = 4, Absent = 5, Literal = 6 };
  Tag tag = Tag::Absent;
  std::string text;                // Name, CallResult; Literal: the literal's type ("String", "Int", ...)
  std::vector<std::string> path;   // Path
  bool operator==(const KotlinReceiver&) const = default;
};

struct KotlinReference {
  KotlinReceiver receiver;
  std::string name;
  std::uint64_t start_byte = 0;
  std::uint32_t line = 0;
  KotlinReferenceKind kind = KotlinReferenceKind::Value;
};

struct KotlinFileFacts {
  std::optional<std::string> package;
  std::vector<KotlinImport> imports;
  std::vector<KotlinDeclaration> declarations;
  std::vector<KotlinTypeHeritage> type_supertypes;
  std::vector<KotlinReference> references;
  std::vector<KotlinLocal> locals;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> excluded_ranges;
  std::vector<std::uint32_t> suspect_lines;
  // The file's distinct reference names ranked in byte order: by reference,
  // its name's rank; by rank, the first reference of that name. A binder
  // compares and sorts ranks where it would hash and compare names.
  std::vector<std::uint32_t> reference_name_rank;
  std::vector<std::uint32_t> name_first_reference;
  // The locals' positions ordered by name, equal names in their own order.
  std::vector<std::uint32_t> locals_by_name;
};

// Fills the two rankings above from the references.
void rank_reference_names(const std::vector<KotlinReference>& references, std::vector<std::uint32_t>& rank,
                          std::vector<std::uint32_t>& first_reference);

// The rankings of a file's reference names: the facts' own, or, for facts
// made without them, rankings worked out here. The facts must outlive it.
class KotlinNameRanks {
 public:
  KotlinNameRanks() = default;
  explicit KotlinNameRanks(const KotlinFileFacts& facts) { rank(facts); }
  void rank(const KotlinFileFacts& facts);

  // By reference: its name's rank.
  const std::vector<std::uint32_t>& of_reference() const { return own_ ? own_rank_ : facts_->reference_name_rank; }
  // By rank: the first reference of the name.
  const std::vector<std::uint32_t>& first_reference() const {
    return own_ ? own_first_ : facts_->name_first_reference;
  }
  // The rank of a name, if a reference has it.
  std::optional<std::uint32_t> find(std::string_view name) const;

 private:
  const KotlinFileFacts* facts_ = nullptr;
  bool own_ = false;
  std::vector<std::uint32_t> own_rank_, own_first_;
};

// Cached facts of a text, else a fresh parse; none when the parse fails.
std::shared_ptr<const KotlinFileFacts> kotlin_facts_cached(std::string_view text);
// Walks a tree parsed from exactly `text` and stores the facts in the cache.
std::shared_ptr<const KotlinFileFacts> extract_kotlin_facts(const TSTree* tree, std::string_view text);
// The walk alone, without the cache.
KotlinFileFacts walk_kotlin_tree(TSNode root, std::string_view text);
std::size_t kotlin_facts_cache_size();

const KotlinDeclaration* innermost_declaration_at(const std::vector<KotlinDeclaration>& declarations,
                                                  std::string_view name, std::uint32_t line);
const KotlinLocal* innermost_scope_at(const std::vector<KotlinLocal>& locals, std::string_view name,
                                      std::uint64_t offset);
// The same over the facts' locals, reading only those of the name when the
// facts carry their order by name.
const KotlinLocal* innermost_scope_at(const KotlinFileFacts& facts, std::string_view name, std::uint64_t offset);

}  // namespace vornask
