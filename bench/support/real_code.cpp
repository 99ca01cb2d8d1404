#include "support/real_code.hpp"

#include <string>
#include <system_error>

namespace vornask::bench {

namespace fs = std::filesystem;

std::size_t copy_tree(const fs::path& from, const fs::path& to, std::string_view ext, int max_depth) {
  std::size_t copied = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it.depth() >= max_depth) it.disable_recursion_pending();
    const fs::path& p = it->path();
    const std::string s = p.string();
    if (s.find("site-packages") != std::string::npos || s.find("dist-packages") != std::string::npos ||
        s.find("__pycache__") != std::string::npos)
      continue;
    if (it->is_symlink(ec) || !it->is_regular_file(ec) || p.extension() != ext) continue;
    fs::path dest = to / fs::relative(p, from);
    fs::create_directories(dest.parent_path(), ec);
    if (fs::copy_file(p, dest, fs::copy_options::overwrite_existing, ec)) ++copied;
  }
  return copied;
}

}  // namespace vornask::bench
