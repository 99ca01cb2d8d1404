// Perl sources linked to the modules they load, the packages they inherit
// from and the subs and packages they call or name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/base.hpp"
#include "edges/kinds.hpp"

namespace vornask {

namespace perl {

bool is_perl_path(std::string_view path);
// Loaded modules (pragmas left out) and required files, as written.
StringSet used_modules(std::string_view text);
StringSet sub_names(std::string_view text);
// The file a module name stands for: "My::Util" -> "My/Util.pm". A quoted
// file name (anything that is not a bare module name) stays as it is.
std::string module_file(std::string_view module);

}  // namespace perl

class PerlEdgeBuilder final : public EdgeBuilder {
 public:
  EdgeMap build(std::span<const Fragment> fragments, std::string_view root) const override;
  std::vector<std::string> discover_related_files(const std::vector<std::string>& changed,
                                                  const std::vector<std::string>& candidates, std::string_view root,
                                                  const ContentCache* content_cache) const override;
  std::vector<std::string_view> edge_kinds() const override {
    return {edge_kind::PERL_USE, edge_kind::PERL_FN, edge_kind::PERL_METHOD, edge_kind::PERL_INHERITANCE};
  }
  std::string_view type_name() const override { return "PerlEdgeBuilder"; }
};

}  // namespace vornask
