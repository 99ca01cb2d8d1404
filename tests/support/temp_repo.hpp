// Temporary git repositories for tests: made in the temporary directory,
// removed with everything in them when the fixture goes out of scope.
#pragma once

#include <string>
#include <vector>

namespace vornask::testing {

// Runs a program from an argument vector (no shell) and returns its standard
// output; `status` receives the exit status (-1 when it could not start).
std::string run_command(const std::vector<std::string>& argv, int* status = nullptr, const std::string& cwd = {});

// A fresh temporary directory, removed recursively on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory, creating parent directories.
  void write(const std::string& rel, const std::string& content) const;
  std::string read(const std::string& rel) const;
  void remove(const std::string& rel) const;

 private:
  std::string path_;
};

// A git repository with one branch "main" and a fixed identity.
class TempRepo : public TempDir {
 public:
  TempRepo();
  const std::string& root() const { return path(); }
  // Runs git -C root with the arguments; fails the current test on a non-zero exit.
  std::string git(const std::vector<std::string>& args) const;
  // Runs git and returns its exit status instead of failing.
  int git_status(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // Stages everything and commits; returns the new HEAD id.
  std::string commit(const std::string& message = "change") const;
  std::string head() const;
};

}  // namespace vornask::testing
