// Clojure sources and EDN data linked to the namespaces their :require, :use
// and :import vectors name and to the definitions of the names they call or
// mention.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "edges/builders.hpp"

namespace vornask {

namespace clojure {

bool is_clojure_path(std::string_view path);
StringSet def_names(std::string_view text);
// Namespaces (and their last segments) of :require vectors, namespaces of
// :use vectors and the words of :import vectors.
StringSet ns_requires(std::string_view text);

}  // namespace clojure

}  // namespace vornask
