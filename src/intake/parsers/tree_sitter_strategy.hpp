// The first parser strategy: definition fragments from a real parse, and the
// named definitions of a file with their containers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/parsers/mod.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {

// The first parser strategy: definition fragments from a real parse.
class TreeSitterStrategy final : public ParserStrategy {
 public:
  // The walk steps over subtrees that cannot hold a definition; walking
  // every node gives the same fragments, slower, and is what tests hold the
  // faster walk to.
  explicit TreeSitterStrategy(bool walk_every_node = false) : walk_every_node_(walk_every_node) {}
  bool supports(std::string_view path, std::string_view content) const override;
  std::vector<Fragment> parse(const std::shared_ptr<const std::string>& path,
                              std::string_view content) const override;

 private:
  bool walk_every_node_;
};

// Kinds of the language's grammar below which no node of one of its row's
// definition kinds can lie, so the definition walk steps over them (those
// seen most, not every such kind); none for most languages.
const std::vector<std::string_view>& definition_free_kinds(std::string_view language);

// The definition-fragment kind text of a node kind ("function", "class", ...).
std::string_view definition_kind_text(std::string_view node_kind);

struct SymbolNode {
  std::optional<std::size_t> parent;
  std::string name;
  std::string signature_line;
  std::string kind;  // "function", "class", ... as a fragment of the definition would be
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  bool operator==(const SymbolNode&) const = default;
};

// The named definitions of a file, each with its enclosing container.
std::optional<std::vector<SymbolNode>> symbol_nodes_for_file(std::string_view path, std::string_view text);

}  // namespace vornask
