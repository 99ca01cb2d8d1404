// Deeply nested code must cost time, never the process: every walk over a
// syntax tree keeps its own stack. Run on a pool worker, whose stack is the
// smallest a walk meets in a run.
#include <gtest/gtest.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "intake/facts/kotlin.hpp"
#include "intake/parsers/tree_sitter_strategy.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

constexpr std::size_t kDepth = 100'000;

std::string nested(char open, char close) { return std::string(kDepth, open) + std::string(kDepth, close); }

struct DeepFile {
  std::string path;
  std::string text;
  std::string tail;  // text after the deep part
};

std::vector<DeepFile> deep_files() {
  return {
      {"deep.js", "const x = " + nested('[', ']') + ";\n\nfunction after() {\n  return x;\n}\n", "after"},
      {"deep.py", "x = " + nested('[', ']') + "\n\n\ndef after():\n    return x\n", "after()"},
      {"deep.c", "int x[] = " + nested('{', '}') + ";\n\nint after(void) {\n  return 0;\n}\n", "after(void)"},
      {"deep.json", "{\"a\": " + nested('[', ']') + ", \"after\": 1}\n", "\"after\""},
      {"deep.kt", "val x = " + std::string(kDepth, '(') + "1" + std::string(kDepth, ')') +
                      "\n\nfun after(): Int {\n    return 1\n}\n",
       "after()"},
  };
}

TEST(DeepNesting, EveryTreeWalkSurvivesOnAWorker) {
  const auto files = deep_files();
  std::vector<std::vector<Fragment>> fragments(files.size());
  std::vector<std::optional<std::vector<SymbolNode>>> symbols(files.size());
  std::vector<bool> masked(files.size(), false);
  tbb::task_arena arena(2);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t i) {
      // The walks are under test, not the parse's speed: the parse limit is
      // per thread, and a loaded machine may need more than a run's.
      ParseTimeLimitOverride generous(std::chrono::minutes(2));
      const auto& f = files[i];
      auto path = std::make_shared<const std::string>("/repo/" + f.path);
      fragments[i] = TreeSitterStrategy().parse(path, f.text);
      symbols[i] = symbol_nodes_for_file(f.path, f.text);
      auto m = tree_for_file(f.path, f.text);
      masked[i] = m && *m && (*m)->size() == f.text.size();
      if (f.path.ends_with(".kt")) kotlin_facts_cached(f.text);
    });
  });
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    EXPECT_FALSE(fragments[i].empty()) << f.path;
    EXPECT_TRUE(masked[i]) << f.path;
    EXPECT_TRUE(symbols[i]) << f.path;
    // What follows the deep part is still cut.
    bool found = false;
    for (const auto& fr : fragments[i]) found = found || (fr.content && fr.content->find(f.tail) != std::string::npos);
    EXPECT_TRUE(found) << f.path;
  }
}

}  // namespace
}  // namespace vornask
