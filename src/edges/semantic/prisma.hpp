// Prisma schemas linked by the models they mention, and client code linked
// to every schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace prisma {

// Model names, then enum names.
StringSet model_names(std::string_view text);
// Capitalised words of two or more characters, scalar types left out.
StringSet capitalized_refs(std::string_view text);
bool uses_prisma_client(const Fragment& fragment);

}  // namespace prisma

}  // namespace vornask
