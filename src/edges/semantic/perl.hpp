// Perl sources linked to the modules they load, the packages they inherit
// from and the subs and packages they call or name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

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

}  // namespace vornask
