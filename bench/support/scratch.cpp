/*
 * Creates a uniquely named directory under /tmp, deletes it with its contents on destruction, and
 * reads a count option from the command line.
 */
#include "support/scratch.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace vornask::bench {

ScratchDir::ScratchDir(std::string_view name) {
  std::string tmpl = "/tmp/vornask-" + std::string(name) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "bench: cannot make %s\n", tmpl.c_str());
    std::exit(1);
  }
  path_ = tmpl;
}

// A moved-from path has no guaranteed value, so it is cleared; otherwise both destructors could
// delete the same directory.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

int count_flag(int argc, char** argv, std::string_view flag, int fallback) {
  // Stopping one short of argc ignores a flag with no value after it.
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == flag) return std::max(1, std::atoi(argv[i + 1]));
  return fallback;
}

}  // namespace vornask::bench
