// Large inputs for the benchmarks, copied from code installed on the machine.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace vornask::bench {

// Copies the regular files under `from` whose extension is `ext` into `to`,
// at most `max_depth` directories deep, leaving out installed packages and
// byte-code caches. Returns the number of files copied.
std::size_t copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view ext,
                      int max_depth);

}  // namespace vornask::bench
