/*
 * Returns value-initialised Kotlin facts whatever tree and text are passed.
 */
#include "facts/kotlin.hpp"

namespace vornask {

KotlinFileFacts walk_kotlin_tree(TSNode root, std::string_view text) { return {}; }

}  // namespace vornask
