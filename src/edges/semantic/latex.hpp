// TeX and LaTeX sources linked to the files they input, the packages they use
// and their bibliography databases.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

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

}  // namespace vornask
