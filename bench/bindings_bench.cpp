// Import resolution over a real tree: the Python standard library and the
// JavaScript of the installed npm, copied into a scratch directory. Each
// iteration is one fresh run context that reads every JS/TS and Python
// file's import table and resolves each specifier it names; reports files
// and specifiers per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "bindings/imports.hpp"
#include "bindings/js_py_bindings.hpp"
#include "support/real_code.hpp"

namespace vornask {
namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path root;
  StringSet known;
  std::vector<std::string> sources;  // JS/TS and Python files, repository-relative
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Tree& tree() {
  static Tree t = [] {
    Tree t;
    char tmpl[] = "/tmp/vornask-bindings-bench-XXXXXX";
    t.root = ::mkdtemp(tmpl);
    bench::copy_tree("/usr/lib/python3.11", t.root / "python", ".py", 8);
    for (const char* ext : {".js", ".mjs", ".cjs", ".ts", ".json"})
      bench::copy_tree("/usr/lib/node_modules/npm", t.root / "npm", ext, 12);
    for (auto& e : fs::recursive_directory_iterator(t.root)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), t.root).string();
      if (binding_language_of_path(rel) != BindingLanguage::NoBinding) t.sources.push_back(rel);
      t.known.insert(std::move(rel));
    }
    std::sort(t.sources.begin(), t.sources.end());
    std::fprintf(stderr, "tree: %zu known paths, %zu JS/TS and Python files\n", t.known.size(), t.sources.size());
    return t;
  }();
  return t;
}

void BM_ResolveAllImports(benchmark::State& state) {
  Tree& t = tree();
  std::size_t specifiers = 0, found = 0;
  for (auto _ : state) {
    JsPyBindings ctx(t.root, nullptr, t.known, build_tsconfig_map(nullptr, t.root, t.known));
    specifiers = found = 0;
    for (const std::string& file : t.sources) {
      auto table = parse_import_bindings(ctx, file);
      auto resolve = [&](const std::string& spec) {
        ++specifiers;
        if (resolve_module_specifier(ctx, file, spec).kind == ModuleResolution::Kind::Found) ++found;
      };
      for (const auto& [local, binding] : table->bindings) resolve(binding.module);
      for (const std::string& star : table->star_modules) resolve(star);
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["files/s"] =
      benchmark::Counter(static_cast<double>(t.sources.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["specifiers/s"] =
      benchmark::Counter(static_cast<double>(specifiers), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["files"] = static_cast<double>(t.sources.size());
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ResolveAllImports)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornask

BENCHMARK_MAIN();
