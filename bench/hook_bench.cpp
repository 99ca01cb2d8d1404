// The agent hook's own latency on a large real repository (the Python
// standard library and the system headers in a scratch git repository, a
// dozen files changed and staged): calls that need no analysis, a search for
// a name the change edits (its first answer and the repeat), a full review
// of a commit before it runs with the gate on, landing lines that
// repeat one commit thousands of times, and a log that is a FIFO, each
// measured whole as the host waits for it.
//
// Usage: hook_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hook/core.hpp"
#include "hook/fingerprint.hpp"
#include "support/measure.hpp"
#include "support/real_code.hpp"
#include "support/scratch.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string event_json(const fs::path& root, const std::string& tool, const nlohmann::json& input) {
  nlohmann::json e = {{"session_id", "bench"}, {"cwd", root.string()}, {"tool_name", tool}, {"tool_input", input}};
  return e.dump();
}

std::string last_outcome(const fs::path& cache) {
  std::ifstream in(cache / "vornask" / "hook.log");
  std::string line, last;
  while (std::getline(in, line)) last = line;
  std::vector<std::string> fields;
  std::size_t from = 0;
  while (fields.size() < 6) {
    auto sp = last.find(' ', from);
    fields.push_back(last.substr(from, sp - from));
    if (sp == std::string::npos) break;
    from = sp + 1;
  }
  return fields.size() >= 6 ? fields[5] : "?";
}

struct Figures {
  double median = 0, max = 0;
  std::string outcome;
};

Figures measure(int runs, const fs::path& cache, bool post, const std::string& payload, bool gate,
                bool fresh_state) {
  std::vector<double> walls;
  Figures f;
  for (int i = 0; i < runs; ++i) {
    if (fresh_state) {
      std::error_code ec;
      fs::remove_all(cache / "vornask" / "seen", ec);
    }
    const auto t0 = Clock::now();
    (void)hook_respond_engine(post ? HookEvent::PostToolUse : HookEvent::PreToolUse, payload, gate);
    walls.push_back(bench::ms_since(t0));
    f.outcome = last_outcome(cache);
  }
  std::sort(walls.begin(), walls.end());
  f.median = walls[walls.size() / 2];
  f.max = walls.back();
  return f;
}

int run(int runs) {
  const auto t_setup = Clock::now();
  bench::ChangedRepo repo = bench::make_changed_python_repo("hook");
  // The change is staged, so a commit records it. "git add" prints nothing,
  // so there is no output to look at; a failure shows as a "clean" outcome.
  (void)hook_git_output(repo.root(), {"add", "-A"});
  const bench::ScratchDir scratch("hook-cache");
  const fs::path& cache = scratch.path();
  ::setenv("VORNASK_CACHE_DIR", cache.c_str(), 1);
  std::printf("repository: %zu files, %zu changed and staged (setup %.1f s)\n", repo.files, repo.touched.size(),
              bench::ms_since(t_setup) / 1000.0);

  struct Row {
    const char* name;
    bool post;
    std::string payload;
    bool gate;
    bool fresh;
    int runs;
  };
  auto landing_line = [](int commands) {
    std::string line = "git commit -m x";
    for (int i = 1; i < commands; ++i) line += " && git commit -m x";
    return line;
  };
  const std::vector<Row> rows = {
      {"pre: no trigger (ls)", false, event_json(repo.root(), "Bash", {{"command", "ls -la"}}), false, false, runs},
      {"pre: commit, snapshot only", false, event_json(repo.root(), "Bash", {{"command", "git commit -m x"}}), false,
       false, runs},
      {"post: grep, no symbol", true, event_json(repo.root(), "Grep", {{"pattern", "foo bar"}}), false, false, runs},
      {"pre: gated commit, reviewed", false, event_json(repo.root(), "Bash", {{"command", "git commit -m x"}}), true,
       false, runs},
      {"pre: gated commit, full review", false, event_json(repo.root(), "Bash", {{"command", "git commit -m x"}}),
       true, true, std::max(1, runs / 4)},
      {"post: grep, unedited name", true, event_json(repo.root(), "Grep", {{"pattern", "urlopen"}}), false, false,
       runs},
      {"post: grep, edited name, first", true, event_json(repo.root(), "Grep", {{"pattern", "_bench_helper_0"}}),
       false, true, std::max(1, runs / 4)},
      {"post: grep, edited name, again", true, event_json(repo.root(), "Grep", {{"pattern", "_bench_helper_0"}}),
       false, false, runs},
      {"pre: landing line of 1,000", false, event_json(repo.root(), "Bash", {{"command", landing_line(1000)}}), false,
       false, std::max(1, runs / 4)},
      {"pre: landing line of 4,000", false, event_json(repo.root(), "Bash", {{"command", landing_line(4000)}}), false,
       false, std::max(1, runs / 4)},
      {"pre: landing line of 20,000", false, event_json(repo.root(), "Bash", {{"command", landing_line(20000)}}), false,
       false, std::max(1, runs / 4)},
  };
  // One review first, so the "reviewed" row finds its markers.
  (void)hook_respond_engine(HookEvent::PreToolUse, rows[3].payload, true);
  std::printf("\n%-32s %6s %10s %10s  %s\n", "call", "runs", "median_ms", "max_ms", "outcome");
  for (const auto& r : rows) {
    auto f = measure(r.runs, cache, r.post, r.payload, r.gate, r.fresh);
    std::printf("%-32s %6d %10.1f %10.1f  %s\n", r.name, r.runs, f.median, f.max, f.outcome.c_str());
  }
  // A FIFO in place of the log: the call must not wait for a reader.
  const fs::path log = cache / "vornask" / "hook.log";
  std::error_code rm;
  fs::remove(log, rm);
  if (::mkfifo(log.c_str(), 0600) == 0) {
    // Timed here: reading the outcome back would itself wait on the FIFO.
    double worst = 0;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      (void)hook_respond_engine(HookEvent::PreToolUse, rows[0].payload, false);
      worst = std::max(worst, bench::ms_since(t0));
    }
    std::printf("%-32s %6d %10s %10.1f  %s\n", "pre: no trigger, FIFO log", runs, "-", worst, "no line");
  }
  std::printf("budget: 30000 ms per call\n");
  return 0;
}

}  // namespace
}  // namespace vornask

int main(int argc, char** argv) {
  return vornask::run(vornask::bench::count_flag(argc, argv, "--runs", 20));
}
