// Reading every blob of a revision of a real repository: through the
// long-lived batch reader, and through one `git show` per file, in the same
// run, with their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "git/source.hpp"

// Builds one scratch repository on first use, then times two ways of reading the same paths at
// HEAD. Both benchmarks take their path list from the shared corpus and leave their mean
// nanoseconds per pass in a global, which main turns into a ratio after the run. main touches the
// corpus before starting the benchmarks, so copying and packing stay out of both timings.
extern char** environ;

namespace fs = std::filesystem;
using namespace vornask;

namespace {

// Blocks until the child exits and returns its exit status, or -1 when it can't be spawned or is
// ended by a signal. Only stdin and stdout go to /dev/null; stderr is inherited, so git's errors
// still show.
int run(const std::vector<std::string>& argv, const std::string& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  // These pointers borrow the strings in argv, which outlive the spawn. The null pushed after them
  // ends the list, as posix_spawnp requires.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A repository made from the Python standard library's own sources.
struct Corpus {
  fs::path root;
  std::vector<std::string> paths;  // repository-relative
  std::uint64_t bytes = 0;

  Corpus() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/vornask-bench-git-XXXXXX";
    root = fs::canonical(mkdtemp(tmpl));
    fs::path src = "/usr/lib/python3.11";
    std::error_code ec;
    // With an error code passed, a missing source directory gives the end iterator, so nothing is
    // copied.
    for (auto it = fs::recursive_directory_iterator(src, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string rel = fs::relative(it->path(), src).string();
      // "test" is pruned only at the top level, since rel is the whole relative path; __pycache__
      // is pruned at any depth.
      if (it->is_directory() && (rel.starts_with("site-packages") || rel.starts_with("dist-packages") ||
                                 rel == "test" || it->path().filename() == "__pycache__")) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec) || it->path().extension() != ".py") continue;
      fs::create_directories((root / rel).parent_path());
      fs::copy_file(it->path(), root / rel, ec);
    }
    run({"git", "init", "-q", "-b", "main"}, root);
    run({"git", "add", "-A"}, root);
    // The identity is given here so the commit doesn't depend on the user's git configuration.
    run({"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit", "-q", "-m", "corpus"}, root);
    // Packed, as the objects of a real repository mostly are.
    run({"git", "gc", "-q"}, root);
    auto tree = git_ls_tree(SourceSnapshot::make(root, "HEAD"), {});
    if (tree && *tree)
      for (const auto& e : **tree) {
        paths.push_back(fs::relative(e.path, root).string());
        bytes += e.size;
      }
  }
  ~Corpus() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call and destroyed at normal exit, which removes the scratch directory.
Corpus& corpus() {
  static Corpus c;
  return c;
}

// Rewritten each time a benchmark function runs, so the last run's mean is kept.
double g_batch_ns = 0, g_show_ns = 0;

void BM_BatchReader(benchmark::State& state) {
  auto& c = corpus();
  std::uint64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::int64_t iters = 0;
  for (auto _ : state) {
    // Opened inside the timed loop, so every pass pays for opening the repository as well as for
    // its reads.
    auto repo = GitRepo::open(c.root);
    for (const auto& p : c.paths) {
      auto blob = repo.read_blob("HEAD", p);
      if (!blob) state.SkipWithError(blob.error().display().c_str());
      else total += blob->size();
    }
    ++iters;
  }
  g_batch_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iters;
  state.counters["files"] = static_cast<double>(c.paths.size());
  // The library expects bytes over all iterations, so total is never reset between passes.
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void BM_GitShowPerFile(benchmark::State& state) {
  auto& c = corpus();
  std::uint64_t total = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::int64_t iters = 0;
  for (auto _ : state) {
    for (const auto& p : c.paths) {
      auto blob = git_show(c.root, "HEAD", p);
      if (!blob) state.SkipWithError(blob.error().display().c_str());
      else total += blob->size();
    }
    ++iters;
  }
  g_show_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iters;
  state.counters["files"] = static_cast<double>(c.paths.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(BM_BatchReader)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// One pass only, so this side of the ratio is a single sample, not a mean.
BENCHMARK(BM_GitShowPerFile)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader has exited then fails with EPIPE instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  std::printf("corpus: %zu files, %.1f MiB from /usr/lib/python3.11\n", corpus().paths.size(),
              static_cast<double>(corpus().bytes) / (1 << 20));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Zero means that benchmark didn't run, for instance because of a filter. With 600e6 and 20e6 ns
  // the line reads 30.0x (600.0 ms vs 20.0 ms per pass).
  if (g_batch_ns > 0 && g_show_ns > 0)
    std::printf("git show per file / batch reader: %.1fx (%.1f ms vs %.1f ms per pass)\n", g_show_ns / g_batch_ns,
                g_show_ns / 1e6, g_batch_ns / 1e6);
  return 0;
}
