#include "support/real_code.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "git/git.hpp"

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

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

void must_git(const fs::path& root, const std::vector<std::string>& args) {
  if (auto r = run_git(root, args); !r) die("git " + args.front() + " failed: " + r.error().display());
}

// Inserts a new function after the first third of a Python file and rewrites
// one existing line, so each touched file has an added and a modified hunk.
void touch_python(const fs::path& file, int n) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));
  in.close();
  if (lines.empty()) lines.emplace_back();
  const std::size_t at = lines.size() / 3;
  std::vector<std::string> added = {"",
                                    "def _bench_helper_" + std::to_string(n) + "(value, scale=2):",
                                    "    \"\"\"Scaled copy of value, clamped to zero.\"\"\"",
                                    "    result = value * scale",
                                    "    return result if result > 0 else 0",
                                    ""};
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  for (std::size_t i = (lines.size() * 2) / 3; i < lines.size(); ++i) {
    if (lines[i].find("return ") != std::string::npos) {
      lines[i] += "  # adjusted";
      break;
    }
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << '\n';
}

}  // namespace

ChangedRepo make_changed_python_repo(std::string_view name) {
  ChangedRepo repo(ScratchDir(std::string(name) + "-bench"));
  const fs::path& root = repo.root();
  repo.files += copy_tree("/usr/lib/python3.11", root / "python", ".py", 8);
  repo.files += copy_tree("/usr/include", root / "include", ".h", 2);
  if (repo.files < 1000) die("too few source files on this machine (" + std::to_string(repo.files) + ")");
  must_git(root, {"init", "-q"});
  must_git(root, {"config", "user.name", "bench"});
  must_git(root, {"config", "user.email", "bench@example.com"});
  must_git(root, {"config", "commit.gpgsign", "false"});
  must_git(root, {"add", "-A"});
  must_git(root, {"commit", "-q", "-m", "import"});

  // A dozen Python files spread over the tree, picked by a fixed stride, small
  // enough that no file-size limit hides their change.
  std::vector<std::string> py;
  for (auto& e : fs::recursive_directory_iterator(root / "python"))
    if (e.is_regular_file() && e.path().extension() == ".py" && e.file_size() > 2000 && e.file_size() < 60000)
      py.push_back(fs::relative(e.path(), root).string());
  std::sort(py.begin(), py.end());
  if (py.size() < 12) die("too few Python files to change");
  const std::size_t stride = py.size() / 12;
  for (int i = 0; i < 12; ++i) {
    repo.touched.push_back(py[static_cast<std::size_t>(i) * stride]);
    touch_python(root / repo.touched.back(), i);
  }
  return repo;
}

}  // namespace vornask::bench
