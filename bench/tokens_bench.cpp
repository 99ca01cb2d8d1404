// Token-counting throughput on a large real source corpus, beside the
// JavaScript tokenizer of the same encoding timed on the same text.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "git/git.hpp"
#include "lang/tokens.hpp"

namespace fs = std::filesystem;

namespace {

// 16 MiB. Loading stops after the file that reaches this total, so the corpus can run over by part
// of that file.
constexpr std::size_t kCorpusBytes = 16u << 20;

// The JavaScript side reads the corpus as UTF-8 text, so both sides must see
// the same valid text.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length. Continuation bytes, 0xC0, 0xC1 and anything above 0xF4 get
    // length 0 and are refused.
    std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // The second byte has a narrower range after two lead bytes: below 0xA0 after 0xE0 is an
    // overlong form, and 0xA0 or more after 0xED is a surrogate.
    if (len == 3 && ((c == 0xE0 && static_cast<unsigned char>(s[i + 1]) < 0xA0) ||
                     (c == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0)))
      return false;
    // In the same way 0xF0 needs at least 0x90 to avoid an overlong form, and 0xF4 needs less than
    // 0x90 to stay within U+10FFFF.
    if (len == 4 && ((c == 0xF0 && static_cast<unsigned char>(s[i + 1]) < 0x90) ||
                     (c == 0xF4 && static_cast<unsigned char>(s[i + 1]) >= 0x90)))
      return false;
    i += len;
  }
  return true;
}

// A file that cannot be opened gives an empty string, which load_corpus skips.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Source of several languages: the Python library, C headers and the
// grammar packages (without their generated parser tables).
std::vector<std::string> load_corpus() {
  std::vector<fs::path> files;
  auto collect = [&](const fs::path& root, std::initializer_list<std::string_view> exts) {
    std::error_code ec;
    if (!fs::exists(root, ec)) return;
    // The error_code overloads keep a directory error from throwing; the walk then ends with what
    // it has collected so far.
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec)) continue;
      const fs::path& p = it->path();
      if (p.filename() == "parser.c") continue;
      std::string ext = p.extension().string();
      if (std::find(exts.begin(), exts.end(), ext) != exts.end()) files.push_back(p);
    }
  };
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty XDG_CACHE_HOME counts as unset, and the cache is then looked for under the home
  // directory.
  fs::path cache = xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "/root") / ".cache";
  collect(cache / "vornask-deps" / "src", {".js", ".ts", ".rs", ".go", ".rb", ".txt", ".md", ".scm", ".cc"});
  collect("/usr/lib/python3.11", {".py"});
  collect("/usr/include", {".h", ".hpp"});
  // Directory order is unspecified, so sorting makes the corpus repeatable on the same machine.
  std::sort(files.begin(), files.end());
  // Interleave the three sources so that any prefix of the corpus is mixed.
  std::vector<std::string> out;
  std::size_t total = 0;
  // Each pass takes every seventh file: with 20 files the first pass reads 0, 7, 14, the second 1,
  // 8, 15, and so on until the size is reached.
  std::size_t stride = 7;
  for (std::size_t start = 0; start < stride && total < kCorpusBytes; ++start) {
    for (std::size_t i = start; i < files.size() && total < kCorpusBytes; i += stride) {
      std::string text = read_file(files[i]);
      if (text.empty() || !valid_utf8(text)) continue;
      total += text.size();
      out.push_back(std::move(text));
    }
  }
  return out;
}

// Loaded on the first call and then shared by the benchmarks and the comparison.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = load_corpus();
  return c;
}

// The files are joined with no separator, so the length equals the sum of the file sizes, but text
// on both sides of a join may form one token.
const std::string& joined() {
  static const std::string j = [] {
    std::string s;
    for (const auto& t : corpus()) s += t;
    return s;
  }();
  return j;
}

void BM_CountTokensOneThread(benchmark::State& state) {
  // Fetched before the loop so that loading the corpus is not timed.
  const std::string& text = joined();
  for (auto _ : state) {
    auto n = vornask::count_o200k_tokens(text);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CountTokensOneThread)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_CountTokensPerFileParallel(benchmark::State& state) {
  const auto& files = corpus();
  for (auto _ : state) {
    // The workers add to one sum at the same time, so it must be atomic. A file whose count fails
    // adds zero.
    std::atomic<std::uint64_t> sum{0};
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      sum += vornask::count_o200k_tokens(files[i]).value_or(0);
    });
    benchmark::DoNotOptimize(sum.load());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * joined().size()));
}
// Wall time is what matters here, because the CPU time of the calling thread would leave out the
// other workers.
BENCHMARK(BM_CountTokensPerFileParallel)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Runs a program with stdout captured; returns its exit status (-1 when it
// could not start) and the output.
int run_capture(const std::vector<std::string>& argv, std::string& out) {
  vornask::GitCommand cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.out = vornask::ChildStdio::Pipe;
  // Only stdout is read below. A piped stderr that nobody drains could fill up and block the
  // child.
  cmd.err = vornask::ChildStdio::Inherit;
  auto child = vornask::start_command(cmd);
  if (!child) return -1;
  // Stdout is drained before the wait, since a child that prints more than the pipe holds would
  // otherwise not finish.
  char buf[4096];
  ssize_t n;
  while ((n = read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  child->close_pipes();
  // The ten minutes start once the read loop has ended, not when the program starts.
  if (!child->wait_for(std::chrono::minutes(10))) return -1;
  int status = child->status();
  // A child ended by a signal has no exit code and is reported as -1 too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes the directory that holds node_modules and the corpus path. The first 100,000 characters
// are encoded before the clock starts as a warm-up, so loading and warming are left out of the
// time. Prints the token count and the seconds, separated by a space.
constexpr const char* kNodeScript = R"(
const fs = require("fs");
const req = require("module").createRequire(process.argv[2] + "/");
const { Tiktoken } = req("js-tiktoken/lite");
const enc = new Tiktoken(req("js-tiktoken/ranks/o200k_base"));
const text = fs.readFileSync(process.argv[3], "utf8");
enc.encode(text.slice(0, 100000), [], []);
const t0 = process.hrtime.bigint();
const n = enc.encode(text, [], []).length;
console.log(n + " " + Number(process.hrtime.bigint() - t0) / 1e9);
)";

void compare_with_javascript() {
  const std::string& text = joined();
  // Larger than a real run can take, so the first of the three timings replaces it.
  double best = 1e300;
  std::uint32_t ours = 0;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ours = vornask::count_o200k_tokens(text).value_or(0);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("\ncorpus: %zu files, %.1f MB, %u tokens\n", corpus().size(), mb, ours);
  std::printf("engine, one thread:     %8.1f MB/s\n", mb / best);

  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  fs::path oracle = (xdg && *xdg ? fs::path(xdg) : fs::path(home ? home : "/root") / ".cache") / "vornask-deps" / "oracle";
  std::string out;
  // The package is installed once and reused by later runs. A failed install shows up below, when
  // node cannot load it.
  if (!fs::exists(oracle / "node_modules" / "js-tiktoken" / "package.json")) {
    fs::create_directories(oracle);
    run_capture({"npm", "install", "--prefix", oracle.string(), "--no-audit", "--no-fund", "--silent",
                 "js-tiktoken@1.0.21"},
                out);
  }
  // The process id keeps runs going on at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("vornask-bench-" + std::to_string(getpid()));
  // Each temporary stream below is closed at the end of its statement, so both files are complete
  // before node reads them.
  fs::create_directories(dir);
  { std::ofstream(dir / "corpus.txt", std::ios::binary) << text; }
  { std::ofstream(dir / "oracle.cjs") << kNodeScript; }
  // The npm run may have printed into the same string, which would upset the parsing below.
  out.clear();
  int rc = run_capture({"node", (dir / "oracle.cjs").string(), oracle.string(), (dir / "corpus.txt").string()}, out);
  fs::remove_all(dir);
  unsigned long js_tokens = 0;
  double js_secs = 0;
  // The check for positive seconds also protects the divisions by js_secs.
  if (rc != 0 || std::sscanf(out.c_str(), "%lu %lf", &js_tokens, &js_secs) != 2 || js_secs <= 0) {
    std::printf("JavaScript tokenizer unavailable (node or js-tiktoken missing)\n");
    return;
  }
  std::printf("js-tiktoken (node):     %8.1f MB/s, %lu tokens%s\n", mb / js_secs, js_tokens,
              js_tokens == ours ? " (same count)" : " (COUNTS DIFFER)");
  // The corpus size cancels out of the two speeds, which leaves the ratio of the times.
  std::printf("ratio engine / js:      %8.1fx\n", js_secs / best);
}

// Long unbroken text beside ordinary source of the same order of size: one
// piece that the merge must walk whole, and white-space runs that the split
// must not backtrack over. Each row gives its time as a multiple of the time
// of 10 MB of source.
void hostile_rows() {
  auto best_of = [](const std::string& text, std::uint32_t& count) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      count = vornask::count_o200k_tokens(text).value_or(0);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
  };
  std::string source = joined().substr(0, 10'000'000);
  // Cut at a character boundary.
  while (!source.empty() && (static_cast<unsigned char>(source.back()) & 0xC0) == 0x80) source.pop_back();
  // A cut after the first two bytes of a three-byte character leaves its lead byte here once the
  // loop has removed the continuation byte. A complete multi-byte character at the end is dropped
  // as well.
  if (!source.empty() && static_cast<unsigned char>(source.back()) >= 0xC0) source.pop_back();
  // Stops at 333,333 characters, which is 999,999 bytes.
  std::string cjk;
  while (cjk.size() + 3 <= 1'000'000) cjk += "\xe4\xb8\xad";  // U+4E2D
  struct Row {
    const char* name;
    std::string text;
  };
  std::vector<Row> rows = {{"10 MB of source code", std::move(source)},
                           {"10 MB of one letter", std::string(10'000'000, 'a')},
                           {"1 MB of spaces", std::string(1'000'000, ' ')},
                           {"1 MB of one CJK character", std::move(cjk)}};
  std::printf("\nhostile text (best of 3, one thread):\n");
  double base = 0;
  for (const auto& row : rows) {
    std::uint32_t count = 0;
    double secs = best_of(row.text, count);
    // The first row sets the base and prints 1.00x, so the source row must stay first.
    if (base == 0) base = secs;
    std::printf("  %-28s %8.3f s  %9u tokens  %5.2fx the source\n", row.name, secs, count, secs / base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv; whatever is left is reported and ends the run
  // with status 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_javascript();
  hostile_rows();
  return 0;
}
