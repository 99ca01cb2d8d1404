// TeX and LaTeX sources linked to the files they input, the packages they use
// and their bibliography databases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace latex {

bool is_tex_path(std::string_view path);

enum class ReferenceKind { Input, Subfile, Package, Bibliography };
struct Reference {
  ReferenceKind kind;
  std::string text;
  bool operator==(const Reference&) const = default;
};
// Inputs, subfiles, packages and bibliographies of a text in that order;
// package and bibliography lists are split at "," and trimmed.
std::vector<Reference> references(std::string_view text);

}  // namespace latex

class LatexEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override { return {edge_kind::LATEX_INPUT, edge_kind::LATEX_PACKAGE, edge_kind::LATEX_BIB}; }
  std::string_view type_name() const override { return "LatexEdgeBuilder"; }
};

}  // namespace vornask
