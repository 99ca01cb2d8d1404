// Scratch space a benchmark sets up for itself.
#pragma once

#include <filesystem>
#include <string_view>

namespace vornask::bench {

// A fresh directory /tmp/vornask-<name>-XXXXXX, removed with everything in it
// when its owner goes out of scope, so every return path of a benchmark
// leaves /tmp clean. Exits the process with a message when it cannot be made.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name);
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;  // empty once moved from
};

// The count after `flag` among the arguments (at least 1), or `fallback`.
int count_flag(int argc, char** argv, std::string_view flag, int fallback);

}  // namespace vornask::bench
