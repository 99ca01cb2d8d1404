// Edge building and related-file discovery over a real tree: the Python
// standard library and the system headers, copied into a scratch git
// repository with some history. Reports each builder alone and the whole
// driver, on one thread and on all threads, and discovery with a cold and a
// warm term cache; the language builders also on real code of their own
// language at three sizes.
#include <benchmark/benchmark.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>

#include "support/real_code.hpp"
#include "edges/discovery.hpp"
#include "edges/mod.hpp"
#include "git/git.hpp"
#include "intake/parsers/mod.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

// Registers benchmarks at static initialisation and times edge builders and file discovery over
// several fragment sets. Each set is built on first use, outside the timed loop, and kept in a
// function-local static that later rows share. The row's argument picks a thread count, a prefix,
// a scale or a cache state; the builder rows find their builder by name in all_builder_entries(),
// several of them through run_on. The discovery rows share the scratch tree held here and direct
// the term cache through an environment variable. This struct owns both scratch directories and
// deletes them when its static is destroyed at exit.
struct Tree {
  fs::path root;
  fs::path cache_root;
  std::vector<std::string> files;  // full paths
  std::vector<Fragment> fragments;
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(cache_root, ec);
  }
};

// Setup cannot go on without the repository and its commits, so a failed git command ends the
// whole process instead of letting the rows measure a tree with less history.
void must_git(const fs::path& root, const std::vector<std::string>& args) {
  if (!run_git(root, args)) {
    std::fprintf(stderr, "git %s failed\n", args.front().c_str());
    std::abort();
  }
}

using bench::copy_tree;

Tree& tree() {
  static Tree t = [] {
    Tree t;
    // mkdtemp writes the generated name over the trailing X characters, so the template has to be
    // a writable array and not a string literal.
    char tmpl[] = "/tmp/vornask-edges-bench-XXXXXX";
    t.root = ::mkdtemp(tmpl);
    // The term cache gets a directory of its own outside the repository, so cache files are
    // neither listed as tree files nor committed by git.
    char ctmpl[] = "/tmp/vornask-edges-cache-XXXXXX";
    t.cache_root = ::mkdtemp(ctmpl);
    copy_tree("/usr/lib/python3.11", t.root / "python", ".py", 8);
    copy_tree("/usr/include", t.root / "include", ".h", 2);
    // The files are listed before git init runs, which keeps everything under .git out of the file
    // list and so out of the fragments and the discovery candidates.
    for (auto& e : fs::recursive_directory_iterator(t.root))
      if (e.is_regular_file()) t.files.push_back(e.path().string());
    // Directory iteration has no defined order. Sorting fixes which file each index means, so the
    // seeded picks below choose the same files again when the tree is the same.
    std::sort(t.files.begin(), t.files.end());
    must_git(t.root, {"init", "-q"});
    // git refuses to commit without an identity, so one is set in the scratch repository itself
    // and the machine's own git settings need not supply it.
    must_git(t.root, {"config", "user.name", "bench"});
    must_git(t.root, {"config", "user.email", "bench@example.com"});
    must_git(t.root, {"add", "-A"});
    must_git(t.root, {"commit", "-q", "-m", "import"});
    // Some history for the co-change builder: small groups of files that change together.
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, t.files.size() - 1);
    std::vector<std::size_t> group;
    // Forty commits come from ten groups, each committed four times in a row: commits 0 to 3 touch
    // the first group, 4 to 7 the second. A group is eight picks with repetition, so it can hold
    // fewer than eight distinct files.
    for (int c = 0; c < 40; ++c) {
      if (c % 4 == 0) {
        group.clear();
        for (int k = 0; k < 8; ++k) group.push_back(pick(rng));
      }
      // The temporary stream closes at the end of the statement, so the added newline is on disk
      // before git commit looks at the file. As every group member grows on every round, no commit
      // is empty.
      for (std::size_t i : group) std::ofstream(t.files[i], std::ios::app) << "\n";
      must_git(t.root, {"commit", "-q", "-a", "-m", "change " + std::to_string(c)});
    }
    // Parsing comes after the history loop, so the fragments hold the final text with its appended
    // newlines and agree with what is on disk and in the last commit.
    for (const std::string& f : t.files) {
      std::ifstream in(f, std::ios::binary);
      std::string text{std::istreambuf_iterator<char>(in), {}};
      auto path = std::make_shared<const std::string>(f);
      for (Fragment& frag : parse_with_strategies(path, text)) {
        // Tokens are estimated at four bytes each, rounded down: 403 bytes count as 100 tokens,
        // and fewer than four bytes count as 0. The other trees here use the same estimate.
        frag.token_count = static_cast<std::uint32_t>(frag.content->size() / 4);
        t.fragments.push_back(std::move(frag));
      }
    }
    std::fprintf(stderr, "tree: %zu files, %zu fragments\n", t.files.size(), t.fragments.size());
    return t;
  }();
  return t;
}

int all_threads() { return tbb::info::default_concurrency(); }

// Runs f inside a TBB arena with the given number of slots and returns when f has returned.
// Parallel loops started by f share those slots, so with one slot they run on a single thread
// without any change to the builder.
template <class F>
void in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  arena.execute(std::forward<F>(f));
}

void BM_Builder(benchmark::State& state, std::string name) {
  Tree& t = tree();
  // Ownership of the matching builder moves out of the entry list, so it stays alive for the whole
  // timed loop. The name has to match an entry, since the loop uses the pointer unchecked;
  // registration takes the names from this same list.
  std::unique_ptr<EdgeBuilder> builder;
  for (auto& e : all_builder_entries())
    if (e.builder->name() == name) builder = std::move(e.builder);
  // The driver skips the similarity group above 2000 fragments; time it on
  // the largest run it does build.
  std::span<const Fragment> fragments = t.fragments;
  if (name == "lexical") fragments = fragments.first(std::min<std::size_t>(2000, fragments.size()));
  // The argument is a switch and not a thread count: 0 means all threads and any other value means
  // one. On a single-core machine both rows therefore run, and are labelled, as one thread.
  const int threads = state.range(0) == 0 ? all_threads() : 1;
  std::size_t edges = 0;
  for (auto _ : state) {
    in_arena(threads, [&] { edges = builder->build_pairs(fragments, t.root.string()).size(); });
  }
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["fragments"] = static_cast<double>(fragments.size());
  state.SetLabel(threads == 1 ? "1 thread" : std::to_string(threads) + " threads");
}

void BM_BuildEdges(benchmark::State& state) {
  Tree& t = tree();
  const int threads = state.range(0) == 0 ? all_threads() : 1;
  // The flag flips strictly above 2000 fragments: exactly 2000 still counts as small. It is passed
  // to the driver, so the size of the scratch tree decides which kind of run this row measures.
  const bool large = t.fragments.size() > 2000;
  std::size_t edges = 0;
  for (auto _ : state) {
    in_arena(threads, [&] {
      // Each iteration makes its own governor, so nothing one build records in it reaches the
      // next. Its creation is part of the measured time.
      auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
      edges = build_edges(t.fragments, t.root.string(), large, governor).edges.size();
    });
  }
  state.counters["final_edges"] = static_cast<double>(edges);
  state.SetLabel(threads == 1 ? "1 thread" : std::to_string(threads) + " threads");
}

// Makes a fresh context over the scratch tree with two changed files and a small diff. The changed
// files sit a third and half of the way through the sorted list, so 900 files give indexes 300 and
// 450; the list must not be empty.
std::unique_ptr<DiscoveryContext> discovery_context(const Tree& t) {
  auto ctx = std::make_unique<DiscoveryContext>();
  ctx->root = t.root.string();
  ctx->candidate_files = t.files;
  ctx->changed_files = {t.files[t.files.size() / 3], t.files[t.files.size() / 2]};
  ctx->diff_text = "+    def parse_header(self, stream, encoding):\n+        return decode_header(stream)\n";
  // The signal terms are drawn from the diff text, so diff_text has to be set first. The 3 is the
  // minimum length of a term.
  ctx->signal_terms = collect_regex_matches(ctx->diff_text, 3);
  return ctx;
}

// Times `run` (which makes a fresh context) with a cold term cache (emptied
// before every iteration) or a warm one (filled once beforehand).
template <class Run>
void with_term_cache(benchmark::State& state, const char* name, Run run) {
  Tree& t = tree();
  const bool warm = state.range(0) == 1;
  // Benchmark name and mode together name the directory, for example discovery-warm, so emptying
  // the cache for a cold row cannot touch the one a warm row has filled.
  fs::path cache = t.cache_root / (std::string(name) + (warm ? "-warm" : "-cold"));
  // The variable has to be set before the warm fill just below and stay set through the loop, so
  // that both work on the same directory.
  setenv("VORNASK_TOKEN_CACHE_DIR", cache.c_str(), 1);
  if (warm) (void)discovery_context(t)->corpus();
  std::size_t found = 0;
  for (auto _ : state) {
    if (!warm) {
      // Deleting the old cache is setup for a cold run, so the clock stands still meanwhile. What
      // the cold row then measures includes writing the cache anew.
      state.PauseTiming();
      std::error_code ec;
      fs::remove_all(cache, ec);
      state.ResumeTiming();
    }
    // The context is built inside the timed part for cold and warm rows alike, so its cost cancels
    // out when they are compared. The temporary lives until the statement ends, long enough for
    // run to use the reference it is given.
    found = run(*discovery_context(t));
  }
  // Clearing the variable keeps benchmarks that run later from using this row's cache directory.
  unsetenv("VORNASK_TOKEN_CACHE_DIR");
  state.counters["found"] = static_cast<double>(found);
  state.SetLabel(warm ? "warm cache" : "cold cache");
}

void BM_Discovery(benchmark::State& state) {
  // The strategies are set up once and reused by every iteration; only the context is new each
  // time.
  EnsembleStrategy ensemble = discovery_strategies(1, true);
  with_term_cache(state, "discovery", [&](const DiscoveryContext& ctx) { return ensemble.discover_tagged(ctx).paths.size(); });
}

void BM_Corpus(benchmark::State& state) {
  with_term_cache(state, "corpus", [](const DiscoveryContext& ctx) { return ctx.corpus().size(); });
}

// A synthetic tree of configuration and build files beside many code files,
// scaled by `scale`: 60 configuration files and 1500 code files per step,
// with Kubernetes manifests, Helm charts, Docker, CI and build files in
// proportion. Paths are relative to a root that does not exist, so the Helm
// chart probes miss as they do for charts without a definition.
std::vector<Fragment> config_tree(int scale) {
  std::vector<Fragment> out;
  // The fixed seed makes repeated runs with one scale and the same standard library produce the
  // same references, so their times compare.
  std::mt19937 rng(7);
  auto add = [&](const std::string& path, std::uint32_t start, std::string text) {
    Fragment f;
    auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    f.id = fragment_id(path, start, start + std::max<std::uint32_t>(lines, 1) - 1);
    f.content = make_shared_str(std::move(text));
    f.token_count = static_cast<std::uint32_t>(f.content->size() / 4);
    out.push_back(std::move(f));
  };
  // The other groups grow by the same factor, and one shared rules.mk is added at the end: scale 1
  // gives 1820 fragments and scale 4 gives 7277, so rows can be compared per fragment.
  const int configs = 60 * scale, codes = 1500 * scale;
  for (int c = 0; c < configs; ++c) {
    std::string yaml;
    // Every configuration file has 25 keys that no other file has, such as service_7_option_3,
    // followed by two keys that all of them share. The code files refer to both kinds.
    for (int k = 0; k < 25; ++k) yaml += "service_" + std::to_string(c) + "_option_" + std::to_string(k) + ": 1\n";
    yaml += "shared_timeout: 5\nlog_level: info\n";
    const char* ext = c % 3 == 0 ? ".yaml" : c % 3 == 1 ? ".env" : ".toml";
    // The text is written once in YAML form and adapted to the other two. For TOML each colon
    // becomes an equals sign and the space stays, giving service_2_option_0= 1.
    if (c % 3 == 2)
      for (char& ch : yaml)
        if (ch == ':') ch = '=';
    // For .env files the colon and the space after it are replaced together, giving
    // service_1_option_0=1. This relies on a space following every colon; the string shrinks as it
    // goes, so the loop reads its size afresh each time.
    if (c % 3 == 1)
      for (std::size_t i = 0; i < yaml.size(); ++i)
        if (yaml[i] == ':') yaml.replace(i, 2, "=");
    add("conf/svc" + std::to_string(c) + ext, 1, yaml);
  }
  // The ranges match the loops above, so every setting named in the code exists in one
  // configuration file. The code spells it in upper case, SERVICE_7_OPTION_3 for
  // service_7_option_3.
  std::uniform_int_distribution<int> pick_config(0, configs - 1), pick_key(0, 24);
  for (int f = 0; f < codes; ++f) {
    std::string py = "def handler_" + std::to_string(f) + "(settings):\n";
    for (int r = 0; r < 4; ++r)
      py += "    x = settings.SERVICE_" + std::to_string(pick_config(rng)) + "_OPTION_" + std::to_string(pick_key(rng)) +
            " + compute(value)\n";
    // Every code file also reads log_level, which every configuration file defines, so this one
    // key relates all code files to all configuration files.
    py += "    return settings.log_level\n";
    // The number of packages stays at 40 whatever the scale, so the directories fill up instead:
    // about 37 files each at scale 1 and 150 at scale 4.
    add("src/pkg" + std::to_string(f % 40) + "/mod" + std::to_string(f) + ".py", 1, py);
  }
  // Each step adds a Deployment, a ConfigMap and a Service tied together by the number: app3 reads
  // its environment from cfg3, and the Service selects the label app: app3. Image tags repeat
  // after ten.
  for (int d = 0; d < 30 * scale; ++d) {
    std::string n = std::to_string(d);
    add("k8s/app" + n + ".yaml", 1,
        "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: app" + n +
            "\nspec:\n  template:\n    metadata:\n      labels:\n        app: app" + n +
            "\n    spec:\n      containers:\n        - name: c\n          image: registry/app:" + std::to_string(d % 10) +
            "\n          envFrom:\n            - configMapRef:\n                name: cfg" + n + "\n");
    add("k8s/cfg" + n + ".yaml", 1, "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: cfg" + n + "\n");
    add("k8s/svc" + n + ".yaml", 1,
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: app" + n + "\nspec:\n  selector:\n    app: app" + n + "\n");
  }
  // A chart is nine files: the definition, the values, one helper template and six templates. Each
  // template reads two values and includes the helper by a name unique to its chart, so references
  // stay within the chart.
  for (int h = 0; h < 5 * scale; ++h) {
    std::string dir = "charts/c" + std::to_string(h);
    add(dir + "/Chart.yaml", 1, "name: c\n");
    add(dir + "/values.yaml", 1, "image:\n  repository: r\n  tag: 1\nreplicas: 2\n");
    const std::string name = "c" + std::to_string(h) + ".name";
    add(dir + "/templates/_helpers.tpl", 1, "{{ define \"" + name + "\" }}c{{ end }}\n");
    for (int t = 0; t < 6; ++t)
      add(dir + "/templates/t" + std::to_string(t) + ".yaml", 1,
          "image: {{ .Values.image.tag }}\nreplicas: {{ .Values.replicas }}\nname: {{ include \"" + name + "\" . }}\n");
  }
  for (int k = 0; k < 20 * scale; ++k) {
    std::string dir = "svc" + std::to_string(k);
    add(dir + "/Dockerfile", 1, "FROM python\nCOPY mod" + std::to_string(k) + ".py /srv/\nENV PORT=80\n");
    add(dir + "/docker-compose.yml", 1, "services:\n  s:\n    build:\n      context: .\n    volumes:\n      - ./data:/d\n");
    add(dir + "/Makefile", 1, "all:\n\tcc -o app main" + std::to_string(k) + ".c\ninclude rules.mk\n");
    add(dir + "/main" + std::to_string(k) + ".c", 1, "int main(void) { return 0; }\n");
    add(dir + "/.github/workflows/ci.yml", 1, "steps:\n  - run: npm ci\n  - run: bash scripts/deploy" +
                                                  std::to_string(k) + ".sh\n");
    add(dir + "/package.json", 1, "{}\n");
    // Every fifth service directory has an .env file, and its PORT key is also set in the
    // Dockerfile beside it.
    if (k % 5 == 0) add(dir + "/.env", 1, "PORT=80\n");
  }
  add("mk/rules.mk", 1, "CFLAGS += -O2\n");
  return out;
}

void BM_ConfigBuilder(benchmark::State& state, std::string name) {
  // The trees are kept by scale and shared by all configuration builders. References into a
  // std::map stay valid as other scales are added.
  static std::map<int, std::vector<Fragment>> trees;
  auto& fragments = trees[static_cast<int>(state.range(0))];
  if (fragments.empty()) fragments = config_tree(static_cast<int>(state.range(0)));
  std::unique_ptr<EdgeBuilder> builder;
  for (auto& e : all_builder_entries())
    if (e.builder->name() == name) builder = std::move(e.builder);
  std::size_t edges = 0;
  // This row calls build, while run_on calls build_pairs, so its edge count and time are not
  // directly comparable with rows that go through run_on.
  for (auto _ : state) edges = builder->build(fragments, "/nonexistent-bench-root").size();
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["fragments"] = static_cast<double>(fragments.size());
  // The rate is thousands of fragments per second, and the invert flag turns it into seconds per
  // thousand. With 2000 fragments and 0.5 s per iteration the rate is 4 and the counter shows
  // 0.25.
  state.counters["time_per_1k_fragments"] = benchmark::Counter(
      static_cast<double>(fragments.size()) / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// The system C headers and the C sources installed on the machine, cut into
// fragments like a run's files, in path order; its prefixes of a quarter, a
// half and the whole show whether the C-family builder stays linear.
const std::vector<Fragment>& c_tree() {
  static const std::vector<Fragment> fragments = [] {
    std::vector<std::string> files;
    // Collects files below dir with one extension. Errors land in ec and end the walk instead of
    // throwing, so a missing directory contributes nothing.
    auto collect = [&](const fs::path& dir, std::string_view ext, int max_depth) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // Depth is 0 for entries directly in dir. With max_depth 3 a file three directories down
        // is still read, but a directory found at that depth is not entered.
        if (it.depth() >= max_depth) it.disable_recursion_pending();
        // Files of 1 MiB and more are left out. If the size cannot be read, file_size returns the
        // largest possible value, so the same test rejects that file too.
        if (it->is_regular_file(ec) && it->path().extension() == ext && it->file_size(ec) < (1u << 20))
          files.push_back(it->path().string());
      }
    };
    collect("/usr/include", ".h", 3);
    collect("/usr/share", ".c", 8);
    std::sort(files.begin(), files.end());
    std::vector<Fragment> out;
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string text{std::istreambuf_iterator<char>(in), {}};
      for (Fragment& frag : parse_with_strategies(std::make_shared<const std::string>(f), text)) {
        frag.token_count = static_cast<std::uint32_t>(frag.content->size() / 4);
        out.push_back(std::move(frag));
      }
    }
    std::fprintf(stderr, "c tree: %zu files, %zu fragments\n", files.size(), out.size());
    return out;
  }();
  return fragments;
}

// Generated C#, Dart and Swift projects (no such code is installed on the
// machine): `scale` × 1000 files in packages of 40, each declaring a type
// that derives from, names and calls into types of other packages, and
// importing two packages.
std::vector<Fragment> language_tree(std::string_view language, int scale) {
  std::vector<Fragment> out;
  std::mt19937 rng(5);
  const int files = 1000 * scale;
  std::uniform_int_distribution<int> pick(0, files - 1);
  auto add = [&](const std::string& path, std::uint32_t start, std::string text, FragmentKind kind,
                 std::optional<std::string> symbol) {
    Fragment f;
    auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    f.id = fragment_id(path, start, start + std::max<std::uint32_t>(lines, 1) - 1);
    // The identifiers have to be collected before the text is moved into the content on the next
    // line.
    f.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
    f.content = make_shared_str(std::move(text));
    f.token_count = static_cast<std::uint32_t>(f.content->size() / 4);
    f.kind = kind;
    f.symbol = std::move(symbol);
    out.push_back(std::move(f));
  };
  for (int i = 0; i < files; ++i) {
    // Packages follow from the file number, 40 files to each: file 85 is in package 2.
    const std::string n = std::to_string(i), pkg = std::to_string(i / 40);
    const std::string a = std::to_string(pick(rng)), b = std::to_string(pick(rng)), c = std::to_string(pick(rng));
    // Drawing a file number and dividing it by 40 yields a package that really exists, with no
    // separate range to keep in step with the scale.
    const std::string other = std::to_string(pick(rng) / 40);
    if (language == "dotnet") {
      const std::string path = "src/Pkg" + pkg + "/Type" + n + ".cs";
      add(path, 1,
          "using App.Pkg" + other + ";\nnamespace App.Pkg" + pkg + "\n{\n    public class Type" + n + " : Type" + a +
              "\n    {\n        [Marker" + b + "]\n        private Type" + c + " field;\n    }\n}\n",
          FragmentKind::Class, "Type" + n);
      // The method is a second fragment of the same file, so a .NET tree has two fragments per
      // file: 2000 at scale 1. The JVM trees do the same, while Dart and Swift files are one
      // fragment each.
      add(path, 8, "public int Compute" + n + "() { return field.Compute" + c + "() + helper.compute" + a + "(); }\n",
          FragmentKind::Function, "Compute" + n);
    } else if (language == "jvm") {
      // Java, Kotlin and Scala in turn, one package per 40 files.
      const std::string dir = "src/main/" + std::string(i % 3 == 0 ? "java" : i % 3 == 1 ? "kotlin" : "scala") +
                              "/app/pkg" + pkg + "/Type" + n;
      // The file number picks the language, so the references drawn at random cross between Java,
      // Kotlin and Scala: a Java class can extend a type declared in a Kotlin file.
      if (i % 3 == 0) {
        add(dir + ".java", 1,
            "package app.pkg" + pkg + ";\n\nimport app.pkg" + other + ".Type" + a + ";\nimport app.pkg" + other +
                ".*;\n\n@Marker" + b + "\npublic class Type" + n + " extends Type" + a + " implements Proto" + c +
                " {\n    private Type" + c + " field;\n",
            FragmentKind::Class, "Type" + n);
        // Here compute a appears only in a comment, while compute c and helper b are real calls.
        // No file declares the helper names, nor the marker and proto names used in the JVM trees,
        // so those references have no target.
        add(dir + ".java", 10,
            "    public int compute" + n + "() {\n        // compute" + a + "()\n        return field.compute" + c +
                "() + helper" + b + "();\n    }\n",
            FragmentKind::Function, "compute" + n);
      } else if (i % 3 == 1) {
        add(dir + ".kt", 1,
            "package app.pkg" + pkg + "\n\nimport app.pkg" + other + ".Type" + a + "\n\nclass Type" + n +
                "(val x: Int) : Type" + a + "(), Proto" + c + " {\n    val field: Type" + b + "? = null\n",
            FragmentKind::Class, "Type" + n);
        add(dir + ".kt", 10, "    fun compute" + n + "(): Int = field?.compute" + c + "() ?: 0\n",
            FragmentKind::Function, "compute" + n);
      } else {
        add(dir + ".scala", 1,
            "package app.pkg" + pkg + "\n\nimport app.pkg" + other + ".{Type" + a + ", Type" + b +
                " => Alias}\n\nclass Type" + n + " extends Type" + a + " with Proto" + c + " {\n  val field: Type" +
                b + " = null\n}\n",
            FragmentKind::Class, "Type" + n);
        add(dir + ".scala", 10, "  def compute" + n + "(): Int = field.compute" + c + "()\n", FragmentKind::Function,
            "compute" + n);
      }
    } else if (language == "dart") {
      add("lib/pkg" + pkg + "/type" + n + ".dart", 1,
          "import 'package:app/pkg" + other + "/type" + a + ".dart';\nimport '../pkg" + other + "/type" + b +
              ".dart';\nclass Type" + n + " extends Type" + a + " {\n  Type" + c + " field;\n  int compute" + n +
              "() => compute" + b + "() + helper" + c + "();\n}\n",
          FragmentKind::Class, "Type" + n);
    } else {
      // Any language not matched above ends up here as Swift. Each file declares its own protocol,
      // so the protocol its struct conforms to always exists, and its extension reopens a type
      // that may belong to another file.
      add("Sources/Pkg" + pkg + "/Type" + n + ".swift", 1,
          "import Pkg" + other + "\nimport Foundation\nstruct Type" + n + ": Proto" + a + ", Codable {\n  let field: Type" + b +
              "\n  func compute" + n + "() -> Int { return 0 }\n}\nextension Type" + c + " {\n}\nprotocol Proto" + n +
              " {\n}\n",
          FragmentKind::Struct, "Type" + n);
    }
  }
  return out;
}

// Generated trees of the data, build, infrastructure and document formats:
// `scale` × 500 files, each declaring one name and naming three others.
std::vector<Fragment> format_tree(std::string_view format, int scale) {
  std::vector<Fragment> out;
  std::mt19937 rng(7);
  const int files = 500 * scale;
  std::uniform_int_distribution<int> pick(0, files - 1);
  auto add = [&](const std::string& path, std::string text) {
    Fragment f;
    auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    f.id = fragment_id(path, 1, std::max<std::uint32_t>(lines, 1));
    f.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
    f.content = make_shared_str(std::move(text));
    f.token_count = static_cast<std::uint32_t>(f.content->size() / 4);
    f.kind = FragmentKind::Chunk;
    out.push_back(std::move(f));
  };
  for (int i = 0; i < files; ++i) {
    // Names carry the file number and directories hold 25 files each, so file 60 lies in directory
    // 2.
    const std::string n = std::to_string(i), d = std::to_string(i / 25);
    const std::string a = std::to_string(pick(rng)), b = std::to_string(pick(rng)), c = std::to_string(pick(rng));
    // Repeats the directory rule for a number held as text, so a reference can spell the full path
    // of its target: for 60 it returns 2, and the LaTeX branch writes doc/d2/c60.tex.
    auto dir = [](const std::string& k) { return std::to_string(std::stoi(k) / 25); };
    if (format == "sql") {
      add("db/m" + d + "/t" + n + ".sql", "CREATE TABLE t" + n + " (id int, r int REFERENCES t" + a +
                                              "(id));\nSELECT * FROM t" + b + " JOIN t" + c + " ON 1;\n");
    } else if (format == "dbt") {
      // Each model also defines one macro of its own number and calls the macro of another, so
      // models relate both through ref and through macros.
      add("models/m" + d + "/m" + n + ".sql", "{{ config(materialized='view') }}\nselect * from {{ ref('m" + a +
                                                  "') }} join {{ source('raw', 'm" + b + "') }}\n{{ macro" + c +
                                                  "('x') }}\n{% macro macro" + n + "(x) %}{{ x }}{% endmacro %}\n");
    } else if (format == "graphql") {
      add("schema/s" + d + "/T" + n + ".graphql", "type Type" + n + " implements Node" + a + " {\n  a: Type" + b +
                                                       "\n  b: [Type" + c + "!]\n}\ninterface Node" + n + " {\n}\n");
    } else if (format == "protobuf") {
      add("proto/p" + d + "/m" + n + ".proto", "import \"proto/p" + dir(a) + "/m" + a + ".proto\";\nmessage Msg" +
                                                   n + " {\n  Msg" + b + " x = 1;\n}\nservice Svc" + n +
                                                   " {\n  rpc Get(Msg" + c + ") returns (Msg" + a + ");\n}\n");
    } else if (format == "prisma") {
      add("prisma/p" + d + "/s" + n + ".prisma", "model Model" + n + " {\n  a Model" + a + "\n  b Model" + b +
                                                     "[]\n}\nenum Enum" + n + " {\n  Enum" + c + "\n}\n");
      // Client edges join every client to every schema fragment, so the
      // client count stays fixed for the rows to compare fragment counts.
      if (i < 10) add("src/c" + n + ".ts", "import { PrismaClient } from '@prisma/client'\n");
    } else if (format == "openapi") {
      add("api/a" + d + "/spec" + n + ".yaml", "openapi: 3.0.3\npaths:\n  /x:\n    $ref: '#/components/schemas/S" + a +
                                                   "'\n    $ref: 'spec" + b + ".yaml#/x'\ncomponents:\n  schemas:\n    S" +
                                                   n + ":\n      type: object\n");
    } else if (format == "latex") {
      // Only the input line names a file of this tree; the style and bibliography names have no
      // file here.
      add("doc/d" + d + "/c" + n + ".tex", "\\input{doc/d" + dir(a) + "/c" + a + ".tex}\n\\usepackage{sty" + b +
                                               "}\n\\bibliography{refs" + c + "}\n");
    } else if (format == "css") {
      add("web/w" + d + "/s" + n + ".scss", "@use 'web/w" + dir(a) + "/s" + a + "';\n@import 's" + b + ".scss';\n.c" +
                                                n + " { color: red; }\n");
    } else if (format == "nix") {
      add("nix/n" + d + "/f" + n + ".nix", "{ pkgs }: import ../n" + dir(a) + "/f" + a + ".nix { } // callPackage ./f" +
                                               b + ".nix { }\n");
    } else if (format == "cargo") {
      add("crates/c" + n + "/Cargo.toml", "[package]\nname = \"c" + n + "\"\n[dependencies]\nd = { path = \"crates/c" +
                                              a + "\" }\n");
      // Each crate gets a source file beside its manifest, which doubles the fragments: scale 1
      // gives 1000.
      add("crates/c" + n + "/src/lib.rs", "pub fn f() {}\n");
    } else if (format == "bazel") {
      add("pkg/p" + n + "/BUILD", "load(\"//tools:defs" + a + ".bzl\", \"x\")\ncc_library(\n  srcs = [\"a" + n +
                                      ".cc\"],\n  deps = [\"//pkg/p" + b + ":lib\"],\n)\n");
      add("pkg/p" + n + "/a" + n + ".cc", "int x;\n");
      // Only every tenth number gets a definitions file, while the load lines above draw from all
      // numbers. A load of defs40 finds its file and one of defs37 does not, so about nine in ten
      // loads have no target.
      if (i % 10 == 0) add("tools/defs" + n + ".bzl", "def x(): pass\n");
    } else if (format == "ansible") {
      add("roles/r" + d + "/tasks/t" + n + ".yml", "- name: step\n  include_tasks: t" + a + ".yml\n  include_vars: v" + b +
                                                       ".yml\n  src: tpl" + c + ".j2\n");
    } else if (format == "terraform") {
      // Each file refers to a variable and a resource that other files declare. Every fiftieth
      // file adds a module block pointing at a directory of the tree, which makes ten such blocks
      // at scale 1.
      add("infra/m" + d + "/f" + n + ".tf", "variable \"v" + n + "\" {}\nresource \"aws_x\" \"r" + n +
                                                "\" {\n  a = var.v" + a + "\n  b = aws_x.r" + b + ".id\n}\n" +
                                                (i % 50 == 0 ? "module \"m\" {\n  source = \"../m" + dir(c) + "\"\n}\n"
                                                             : std::string()));
    }
  }
  return out;
}


// One builder on prefixes or scales of its tree; time per 1000 fragments
// stays flat when the work is linear.
void run_on(benchmark::State& state, const std::string& name, std::span<const Fragment> fragments,
            std::string_view root) {
  // The shared tail of the tree benchmarks: it finds the builder by name, times it and reports the
  // counters. As in BM_Builder, the name must match an entry, which registration checks before
  // adding a row.
  std::unique_ptr<EdgeBuilder> builder;
  for (auto& e : all_builder_entries())
    if (e.builder->name() == name) builder = std::move(e.builder);
  std::size_t edges = 0;
  // What the edge driver asks for: pairs of whole groups may stay links.
  for (auto _ : state) edges = builder->build_pairs(fragments, root).size();
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["fragments"] = static_cast<double>(fragments.size());
  // The same inverted rate as in BM_ConfigBuilder, in seconds per 1000 fragments.
  state.counters["time_per_1k_fragments"] = benchmark::Counter(
      static_cast<double>(fragments.size()) / 1000.0, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_CFamilyTree(benchmark::State& state) {
  const auto& all = c_tree();
  // Multiplying before dividing keeps the percentage exact up to the final rounding down: 25
  // percent of 4001 fragments is 1000. The cut counts fragments, so it can fall in the middle of a
  // file.
  const auto n = all.size() * static_cast<std::size_t>(state.range(0)) / 100;
  run_on(state, "cfamily", std::span<const Fragment>(all).first(n), "/usr");
}

void BM_LanguageTree(benchmark::State& state, std::string name) {
  static std::map<std::pair<std::string, int>, std::vector<Fragment>> trees;
  // The key holds both name and scale, as all languages share this one map. The tree is generated
  // on first use and the span passed on points into it.
  auto& fragments = trees[{name, static_cast<int>(state.range(0))}];
  if (fragments.empty()) fragments = language_tree(name, static_cast<int>(state.range(0)));
  run_on(state, name, fragments, "/nonexistent-bench-root");
}

// Real code of one language, read where it lies on this machine (installed
// sources, or the grammar packages' bindings in the build cache), in path
// order. Rows cut it to a quarter, a half and the whole: the time per
// fragment stays flat when the builder is linear.
struct RealCodeTree {
  std::string root;  // the first source directory: the builder's root
  std::vector<Fragment> fragments;
  std::vector<std::size_t> file_ends;  // fragment count after each file
};

const RealCodeTree& real_code_tree(const std::string& name) {
  static std::map<std::string, RealCodeTree> trees;
  // The entry is created before anything is read, and its presence marks the language as done. A
  // language without any files is therefore scanned once and afterwards returned empty.
  auto [it, fresh] = trees.try_emplace(name);
  RealCodeTree& t = it->second;
  if (!fresh) return t;
  // Without HOME in the environment the build cache is looked for under /root.
  const fs::path deps = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".cache/vornask-deps/src";
  std::vector<fs::path> roots;
  std::vector<std::string> exts;
  if (name == "python") {
    roots = {"/usr/lib/python3.11"};
    exts = {".py"};
  } else if (name == "javascript") {
    roots = {"/usr/lib/node_modules/npm", deps};
    exts = {".js", ".mjs", ".cjs", ".ts", ".tsx"};
  } else if (name == "go") {
    roots = {"/usr/share/go-1.19/src", deps};  // golang-1.19-src, when installed
    exts = {".go"};
  } else if (name == "rust") {
    roots = {"/usr/src/rustc-1.63.0/library", deps};  // rust-src, when installed
    exts = {".rs"};
  }
  std::vector<fs::path> files;
  for (const fs::path& r : roots) {
    std::error_code ec;
    // Source directories that are not installed are skipped, and the first one that exists becomes
    // the builder's root. If Go's own sources are absent, the root is the build cache; if nothing
    // exists, it stays empty.
    if (!fs::is_directory(r, ec)) continue;
    if (t.root.empty()) t.root = r.string();
    for (auto e = fs::recursive_directory_iterator(r, fs::directory_options::skip_permission_denied, ec);
         e != fs::recursive_directory_iterator(); e.increment(ec)) {
      if (ec) break;
      const std::string s = e->path().string();
      // These names are matched against the whole path and only drop the files. The walk still
      // enters such directories, so a long skipped tree costs time during setup but adds no
      // fragments.
      if (s.find("site-packages") != std::string::npos || s.find("__pycache__") != std::string::npos ||
          s.find("/test/") != std::string::npos || s.find("/testdata/") != std::string::npos)
        continue;
      if (!e->is_regular_file(ec) || e->file_size(ec) > 200'000) continue;
      if (std::find(exts.begin(), exts.end(), e->path().extension().string()) != exts.end()) files.push_back(e->path());
    }
  }
  // Files from all source directories are sorted together, so a quarter row takes the first paths
  // overall and not a quarter of each directory.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    for (Fragment& frag : parse_with_strategies(std::make_shared<const std::string>(f.string()), text)) {
      frag.token_count = static_cast<std::uint32_t>(frag.content->size() / 4);
      t.fragments.push_back(std::move(frag));
    }
    // An entry is added even for a file that yields no fragments, which keeps this list aligned
    // with the files: files with 3, 0 and 5 fragments give 3, 3 and 8.
    t.file_ends.push_back(t.fragments.size());
  }
  std::fprintf(stderr, "%s tree: %zu files, %zu fragments under %s\n", name.c_str(), files.size(), t.fragments.size(),
               t.root.c_str());
  return t;
}

void BM_RealCode(benchmark::State& state, std::string name) {
  const RealCodeTree& t = real_code_tree(name);
  // Whole files only: the first quarter, half or all of them.
  const auto quarters = static_cast<std::size_t>(state.range(0));
  // Rounds up, so a tree with any file at all keeps at least one: of ten files the rows take 3, 5
  // and 10.
  const std::size_t files = (t.file_ends.size() * quarters + 3) / 4;
  // The entry of the last file taken is the length of the prefix. With no files there is no such
  // entry, so the length is set to 0 without a lookup.
  run_on(state, name, std::span<const Fragment>(t.fragments.data(), files == 0 ? 0 : t.file_ends[files - 1]), t.root);
}

// Every builder of a run and the per-node cap over real code of one
// language, as BM_RealCode cuts it: the driver's own share shows beside the
// builder's.
void BM_RealCodeEdges(benchmark::State& state, std::string name) {
  const RealCodeTree& t = real_code_tree(name);
  const auto quarters = static_cast<std::size_t>(state.range(0));
  const std::size_t files = (t.file_ends.size() * quarters + 3) / 4;
  std::span<const Fragment> fragments(t.fragments.data(), files == 0 ? 0 : t.file_ends[files - 1]);
  std::size_t before = 0, after = 0;
  for (auto _ : state) {
    auto governor = new_resource_governor(ResourceLimits::unlimited(), UNLIMITED);
    // The size flag is worked out from the cut and not from the whole tree. A quarter row with at
    // most 2000 fragments may run the similarity group while the full row skips it, so the rows
    // need not do the same kind of work.
    BuiltEdges built = build_edges(fragments, t.root, fragments.size() > 2000, governor);
    // Both counts come from the last iteration; the gap between them is what the per-node cap
    // removed.
    before = built.statistics.edges_before_cap;
    after = built.edges.size();
  }
  state.counters["edges_before_cap"] = static_cast<double>(before);
  state.counters["edges"] = static_cast<double>(after);
  state.counters["fragments"] = static_cast<double>(fragments.size());
}

void BM_FormatTree(benchmark::State& state, std::string name) {
  static std::map<std::pair<std::string, int>, std::vector<Fragment>> trees;
  auto& fragments = trees[{name, static_cast<int>(state.range(0))}];
  if (fragments.empty()) fragments = format_tree(name, static_cast<int>(state.range(0)));
  // The generated paths are relative, so the root is left empty.
  run_on(state, name, fragments, "");
}

// Scripts installed on the machine (shell scripts under /usr/share and the
// shebang scripts of /usr/bin, Perl modules and scripts, PHP files) cut into
// fragments like a run's files, in path order; for the languages of which
// nothing is installed, a generated tree of 4000 files in which every file
// loads one other, declares a function and a type and names others.
std::vector<Fragment> installed_scripts(const std::string& name) {
  std::vector<std::string> files;
  auto collect = [&](const fs::path& dir, const std::vector<std::string>& exts, int max_depth) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it.depth() >= max_depth) it.disable_recursion_pending();
      // is_regular_file follows links, so links are excluded separately; otherwise a script with
      // several names in /usr/bin would be read once per name. Files of 256 KiB and more are left
      // out, as are those whose size cannot be read.
      if (!it->is_regular_file(ec) || it->is_symlink(ec) || it->file_size(ec) >= (1u << 18)) continue;
      const std::string ext = it->path().extension().string();
      if (std::find(exts.begin(), exts.end(), ext) != exts.end()) files.push_back(it->path().string());
    }
  };
  if (name == "shell") {
    collect("/usr/share", {".sh", ".bash"}, 8);
    // The empty extension selects files without one. The loop below keeps those that begin with
    // #!, whichever interpreter they name, so scripts of other languages can be among them.
    collect("/usr/bin", {""}, 1);
  } else if (name == "perl") {
    for (const char* dir : {"/usr/share/perl", "/usr/share/perl5", "/usr/lib/x86_64-linux-gnu/perl"})
      collect(dir, {".pm", ".pl"}, 8);
  } else if (name == "php") {
    collect("/usr/share", {".php"}, 8);
    collect("/usr/lib", {".php"}, 16);
  }
  // Names with no branch above reach this point with no files and return an empty list, which
  // makes the caller generate scripts instead.
  std::sort(files.begin(), files.end());
  std::vector<Fragment> out;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    // Only text scripts: /usr/bin also holds programs.
    if (name == "shell" && fs::path(f).extension().empty() && !text.starts_with("#!")) continue;
    for (Fragment& frag : parse_with_strategies(std::make_shared<const std::string>(f), text)) {
      frag.token_count = static_cast<std::uint32_t>(frag.content->size() / 4);
      out.push_back(std::move(frag));
    }
  }
  return out;
}

// A name of letters only, as every one of the languages accepts it.
std::string letters(int i) {
  // Writes the number in base 26 with the lowest digit first: 0 is a, 25 is z, 26 is ab and 27 is
  // bb. Different numbers give different names, and the do loop makes sure that 0 yields a letter.
  std::string s;
  do {
    s += static_cast<char>('a' + i % 26);
    i /= 26;
  } while (i > 0);
  return s;
}

std::vector<Fragment> generated_scripts(const std::string& name) {
  std::vector<Fragment> out;
  std::mt19937 rng(7);
  const int files = 4000;
  for (int i = 0; i < files; ++i) {
    // References go to earlier files only, so that every prefix of the tree
    // holds the targets of its own references.
    std::uniform_int_distribution<int> pick(0, std::max(i - 1, 0));
    // File 0 can refer only to itself and file 1 only to file 0; from then on the choice widens
    // with each file. Early files are thus named far more often than late ones, which gives some
    // targets many references.
    const std::string n = letters(i), a = letters(pick(rng)), b = letters(pick(rng)), c = letters(pick(rng));
    std::string path, text;
    if (name == "haskell") {
      path = "src/M" + n + ".hs";
      // All branches follow one pattern: the file loads a, declares names built from n and refers
      // to b, and in nearly all of them also to c. The names must match the declarations the same
      // branch writes, here T and f, or the references find nothing.
      text = "module M" + n + " where\nimport M" + a + "\ndata T" + n + " = T" + n + " Int\nf" + n + " :: T" + b +
             " -> Int\nf" + n + " x = f" + c + " x\n";
    } else if (name == "ruby") {
      path = "lib/m" + n + ".rb";
      text = "require_relative \"m" + a + "\"\nclass C" + n + "\n  include Mx" + b + "\n  def f" + n + "\n    C" + c +
             ".new\n  end\nend\nmodule Mx" + n + "\nend\n";
    } else if (name == "elixir") {
      path = "lib/m" + n + ".ex";
      text = "defmodule App.M" + n + " do\n  alias App.M" + a + "\n  def f" + n + "(x), do: App.M" + b + ".f" + c +
             "(x)\nend\n";
    } else if (name == "lua") {
      path = "m" + n + ".lua";
      text = "local m = require(\"m" + a + "\")\nfunction M:f" + n + "(v)\n  return f" + b + "(v) + o" + c +
             ":g()\nend\n";
    } else if (name == "rlang") {
      path = "R/m" + n + ".R";
      text = "source(\"R/m" + a + ".R\")\nf" + n + " <- function(x) {\n  f" + b + "(x) + f" + c + "(x)\n}\n";
    } else if (name == "julia") {
      path = "src/m" + n + ".jl";
      text = "include(\"m" + a + ".jl\")\nstruct T" + n + "\n  x::T" + b + "\nend\nfunction f" + n + "(x)\n  f" + c +
             "(x)\nend\n";
    } else if (name == "zig") {
      path = "src/m" + n + ".zig";
      text = "const m = @import(\"m" + a + ".zig\");\npub const T" + n + " = struct {\n  x: T" + b +
             ",\n};\npub fn f" + n + "() void {\n  f" + c + "();\n}\n";
    } else if (name == "ocaml") {
      path = "lib/m" + n + ".ml";
      text = "open M" + a + "\nlet f" + n + " x = M" + b + ".f" + b + " x + f" + c + " x\ntype t" + n + " = int\n";
    } else if (name == "nim") {
      path = "src/m" + n + ".nim";
      text = "import m" + a + "\nproc f" + n + "*(x: int): int =\n  f" + b + "(x) + T" + c + "(x)\ntype\n  T" + n +
             "* = object\n";
    } else if (name == "erlang") {
      path = "src/m" + n + ".erl";
      text = "-module(m" + n + ").\n-behaviour(m" + a + ").\nf" + n + "(X) ->\n  m" + b + ":f" + b + "(X), f" + c +
             "(X).\n";
    } else if (name == "php") {
      path = "src/M" + n + ".php";
      text = "<?php\nuse App\\M" + a + ";\nclass C" + n + " extends C" + b + " {\n  public function f" + n +
             "() { return new C" + c + "(); }\n}\n";
    } else if (name == "clojure") {
      path = "src/m" + n + ".clj";
      text = "(ns app.m" + n + "\n  (:require [app.m" + a + " :as a]))\n(defn f" + n + " [x]\n  (a/f" + b + " x))\n";
    } else {
      // Names without a template produce no fragments, so the result is empty and BM_ScriptTree
      // skips the row.
      continue;  // installed scripts only
    }
    Fragment f;
    auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n'));
    // Every template ends with a newline, so the count is at least 1 and needs no lower bound
    // here.
    f.id = fragment_id(path, 1, lines);
    f.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
    f.content = make_shared_str(std::move(text));
    f.token_count = static_cast<std::uint32_t>(f.content->size() / 4);
    out.push_back(std::move(f));
  }
  return out;
}

void BM_ScriptTree(benchmark::State& state, std::string name) {
  static std::map<std::string, std::vector<Fragment>> trees;
  auto& all = trees[name];
  if (all.empty()) {
    // Installed scripts take precedence, and the generated tree is used only when none are found.
    // The same row can therefore measure real code on one machine and generated code on another;
    // the line printed below gives the fragment count.
    all = installed_scripts(name);
    if (all.empty()) all = generated_scripts(name);
    std::fprintf(stderr, "%s scripts: %zu fragments\n", name.c_str(), all.size());
  }
  if (all.empty()) {
    // After SkipWithError the function has to return without entering a timed loop, which ends the
    // row with this message instead of a time.
    state.SkipWithError("no scripts of this language on the machine");
    return;
  }
  // The cut counts fragments. In the generated tree a file is one fragment, so 25 percent is the
  // first 1000 files, and since references point backwards their targets are in the cut.
  const auto n = all.size() * static_cast<std::size_t>(state.range(0)) / 100;
  run_on(state, name, std::span<const Fragment>(all).first(n), "/usr");
}

// The variable exists so that its initialiser runs before main, which is when the rows have to be
// registered. The names are only known at run time, so the usual registration macro does not fit.
const bool registered = [] {
  // Settings shared by all rows: two iterations, because one build can be slow, and wall-clock
  // time, because work done on TBB worker threads does not show in the main thread's CPU time.
  auto twice = [](benchmark::internal::Benchmark* b, const char* arg) {
    b->ArgName(arg)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
  };
  std::vector<std::string> names;
  // The names are collected once and then used to leave out rows whose builder is not in the list,
  // so the lookups inside the benchmark functions find what they ask for.
  for (auto& e : all_builder_entries()) names.emplace_back(e.builder->name());
  // threads:1 is one thread, threads:0 all of them.
  for (const std::string& n : names)
    twice(benchmark::RegisterBenchmark(("builder/" + n).c_str(), BM_Builder, n)->Arg(1)->Arg(0), "threads");
  twice(benchmark::RegisterBenchmark("build_edges", BM_BuildEdges)->Arg(1)->Arg(0), "threads");
  // The configuration builders on the synthetic tree at three sizes: the
  // time per fragment stays flat when the work is linear.
  for (const char* n : {"configtocode", "cicd", "docker", "buildsystem", "helm", "kubernetes"})
    if (std::find(names.begin(), names.end(), n) != names.end())
      twice(benchmark::RegisterBenchmark((std::string("config_tree/") + n).c_str(), BM_ConfigBuilder, n)
              ->Arg(1)
              ->Arg(2)
              ->Arg(4),
          "scale");
  // The C-family builder on a quarter, half and all of the installed C code;
  // the .NET, Dart, Swift and JVM builders on generated trees at three sizes
  // (no Java, Kotlin or Scala sources are installed to read instead).
  if (std::find(names.begin(), names.end(), "cfamily") != names.end())
    twice(benchmark::RegisterBenchmark("c_tree/cfamily", BM_CFamilyTree)->Arg(25)->Arg(50)->Arg(100), "percent");
  // The scales 1, 4 and 16 stand for 1000, 4000 and 16,000 files. The format trees use the same
  // steps with half as many files.
  for (const char* n : {"dotnet", "dart", "swift", "jvm"})
    if (std::find(names.begin(), names.end(), n) != names.end())
      twice(benchmark::RegisterBenchmark((std::string("language_tree/") + n).c_str(), BM_LanguageTree, n)
                ->Arg(1)
                ->Arg(4)
                ->Arg(16),
            "scale");
  // The language builders on real code of their language at three sizes.
  for (const char* n : {"python", "javascript", "go", "rust"})
    if (std::find(names.begin(), names.end(), n) != names.end())
      twice(benchmark::RegisterBenchmark((std::string("real_code/") + n).c_str(), BM_RealCode, n)
              ->Arg(1)
              ->Arg(2)
              ->Arg(4),
          "quarters");
  // The whole edge run on the same code.
  for (const char* n : {"python", "javascript"})
    twice(benchmark::RegisterBenchmark((std::string("real_code_edges/") + n).c_str(), BM_RealCodeEdges, n)
              ->Arg(1)
              ->Arg(2)
              ->Arg(4),
          "quarters");
  // The format builders on generated trees at three sizes.
  for (const char* n : {"sql", "dbt", "graphql", "protobuf", "prisma", "openapi", "latex", "css", "nix", "cargo",
                        "bazel", "ansible", "terraform"})
    if (std::find(names.begin(), names.end(), n) != names.end())
      twice(benchmark::RegisterBenchmark((std::string("format_tree/") + n).c_str(), BM_FormatTree, n)
                ->Arg(1)
                ->Arg(4)
                ->Arg(16),
            "scale");
  // The scripting and functional-language builders on a quarter, half and
  // all of their installed (or generated) scripts.
  for (const char* n : {"haskell", "shell", "ruby", "php", "elixir", "lua", "rlang", "perl", "julia", "zig", "ocaml",
                        "nim", "erlang", "clojure"})
    if (std::find(names.begin(), names.end(), n) != names.end())
      twice(benchmark::RegisterBenchmark((std::string("script_tree/") + n).c_str(), BM_ScriptTree, n)
                ->Arg(25)
                ->Arg(50)
                ->Arg(100),
            "percent");
  // The argument 0 is the cold cache and 1 the warm one, as with_term_cache reads it.
  twice(benchmark::RegisterBenchmark("term_corpus", BM_Corpus)->Arg(0)->Arg(1), "warm");
  twice(benchmark::RegisterBenchmark("discovery", BM_Discovery)->Arg(0)->Arg(1), "warm");
  return true;
}();

}  // namespace
}  // namespace vornask

// The trees are built on first use, so a run narrowed with --benchmark_filter sets up only those
// its rows need.
BENCHMARK_MAIN();
