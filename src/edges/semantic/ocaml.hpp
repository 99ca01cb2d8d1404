// OCaml implementations and interfaces linked to the files and declarations of
// the modules they open, include or qualify names with, and to the
// declarations of the names they use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace ocaml {

bool is_ocaml_path(std::string_view path);
// Names declared by val, let, module and type.
StringSet declarations(std::string_view text);
// Modules named by open and include.
StringSet opened_modules(std::string_view text);
// Modules that qualify a name (List in List.map).
StringSet module_refs(std::string_view text);

}  // namespace ocaml

class OCamlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::OCAML_OPEN, edge_kind::OCAML_FN, edge_kind::OCAML_MODULE_REF};
  }
  std::string_view type_name() const override { return "OCamlEdgeBuilder"; }
};

}  // namespace vornask
