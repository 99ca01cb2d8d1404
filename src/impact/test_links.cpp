// Static evidence that some test reaches a definition: a test that names and
// calls it, a short chain of callers ending in test code, the users of a
// pytest fixture, and the framework registrations that reach code no static
// caller does.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/imports.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "impact/caller_evidence.hpp"
#include "impact/definition_shape.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

// Caller hops followed from a definition to a test; the markdown note prints
// the same limit.
constexpr int TEST_LINK_HOPS = 2;

}  // namespace

// Which test files can hold a text. Every three bytes in a row of a test
// fragment are hashed to one of 65536 buckets, and each bucket lists the files
// with such a window; a text can only stand in a file listed under the
// buckets of all its windows. The answer may name a file that lacks the text,
// never leave out one that holds it, so it only spares searches: a name that
// no test mentions, the common case for most fragments a run asks about, no
// longer costs a pass over every test's text.
class TestTextFilter {
 public:
  explicit TestTextFilter(const std::vector<const Fragment*>& tests) {
    std::unordered_map<std::string_view, std::uint32_t> numbers;
    for (std::size_t k = 0; k < tests.size(); ++k) {
      auto [it, fresh] = numbers.try_emplace(tests[k]->id.path(), static_cast<std::uint32_t>(tests_of_file_.size()));
      if (fresh) tests_of_file_.emplace_back();
      tests_of_file_[it->second].push_back(static_cast<std::uint32_t>(k));
    }
    std::vector<std::vector<std::uint16_t>> buckets(tests_of_file_.size());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, tests_of_file_.size(), [&](std::size_t file) {
        std::vector<std::uint64_t> seen(kBuckets / 64, 0);
        for (std::uint32_t k : tests_of_file_[file]) {
          if (!tests[k]->content) continue;
          const std::string_view text = *tests[k]->content;
          for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
            const std::uint16_t b = bucket(text.data() + i);
            seen[b / 64] |= std::uint64_t{1} << (b % 64);
          }
        }
        for (std::size_t w = 0; w < seen.size(); ++w)
          for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1)
            buckets[file].push_back(static_cast<std::uint16_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      });
    });
    offsets_.assign(kBuckets + 1, 0);
    for (const auto& list : buckets)
      for (std::uint16_t b : list) ++offsets_[b + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) offsets_[b + 1] += offsets_[b];
    files_.resize(offsets_[kBuckets]);
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    // Files in ascending order, so each bucket's list is sorted.
    for (std::size_t file = 0; file < buckets.size(); ++file)
      for (std::uint16_t b : buckets[file]) files_[fill[b]++] = static_cast<std::uint32_t>(file);
  }

  // The positions among the tests of those that may hold `text` (three
  // bytes or more), ascending.
  std::vector<std::uint32_t> tests_that_may_hold(std::string_view text) const {
    std::vector<std::uint16_t> wanted;
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) wanted.push_back(bucket(text.data() + i));
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<std::uint32_t> out;
    if (wanted.empty()) return out;
    auto list = [&](std::uint16_t b) {
      return std::span<const std::uint32_t>(files_.data() + offsets_[b], offsets_[b + 1] - offsets_[b]);
    };
    std::sort(wanted.begin(), wanted.end(),
              [&](std::uint16_t a, std::uint16_t b) { return list(a).size() < list(b).size(); });
    std::vector<std::uint32_t> files(list(wanted[0]).begin(), list(wanted[0]).end());
    for (std::size_t w = 1; w < wanted.size() && !files.empty(); ++w) {
      const auto other = list(wanted[w]);
      std::erase_if(files, [&](std::uint32_t f) { return !std::binary_search(other.begin(), other.end(), f); });
    }
    for (std::uint32_t f : files) out.insert(out.end(), tests_of_file_[f].begin(), tests_of_file_[f].end());
    // A file's tests usually stand together in the index, and the files
    // come in order of their first test: the list is most often sorted.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static constexpr std::size_t kBuckets = 65536;
  static std::uint16_t bucket(const char* at) {
    const std::uint32_t window = static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(at[1])) << 8 |
                                 static_cast<std::uint32_t>(static_cast<unsigned char>(at[2])) << 16;
    return static_cast<std::uint16_t>((window * 2654435761u) >> 16);
  }

  std::vector<std::vector<std::uint32_t>> tests_of_file_;  // positions among the tests, ascending
  std::vector<std::uint32_t> offsets_;                     // a bucket's files are files_[offsets_[b], offsets_[b + 1])
  std::vector<std::uint32_t> files_;
};

namespace {

const TestTextFilter& test_text_filter(ImpactRun& run) {
  if (!run.test_text_filter) run.test_text_filter = std::make_shared<TestTextFilter>(run.indexes.test_fragments);
  return *run.test_text_filter;
}

// The tests whose text holds `name`, searched side by side once per name. A
// test that could hold the name by its windows is read; the masked text the
// binding model reads of each that does is made on the same task, since the
// searches that follow ask for it in order.
std::vector<std::uint32_t> search_tests_holding(ImpactRun& run, std::string_view name) {
  const std::vector<std::uint32_t> may_hold = test_text_filter(run).tests_that_may_hold(name);
  const std::vector<const Fragment*>& tests = run.indexes.test_fragments;
  std::vector<char> holds(may_hold.size(), 0);
  auto search = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const Fragment& test = *tests[may_hold[i]];
      holds[i] = test.content && holds_bytes(*test.content, name);
      if (holds[i] && binding_language_of_path(test.id.path()) != BindingLanguage::NoBinding)
        arc_source_text(relative_path_of(run, test), *test.content);
    }
  };
  std::size_t bytes = 0;
  for (std::uint32_t k : may_hold) bytes += tests[k]->content ? tests[k]->content->size() : 0;
  constexpr std::size_t kSideBySideBytes = 64 * 1024;
  if (bytes < kSideBySideBytes) {
    search(0, may_hold.size());
  } else {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, may_hold.size(), 64),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          RunScope installed(run.governor_handle, run.prepared.timeout_secs);
                          search(r.begin(), r.end());
                        });
    });
  }
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < may_hold.size(); ++i)
    if (holds[i]) found.push_back(may_hold[i]);
  return found;
}

const std::vector<std::uint32_t>& tests_holding(ImpactRun& run, std::string_view name) {
  if (auto known = run.tests_holding.find(name); known != run.tests_holding.end()) return known->second;
  return run.tests_holding.emplace(std::string(name), search_tests_holding(run, name)).first->second;
}

// The fragment one hop on from node `w` that a test-link search may step
// to: node `x`, which `w`'s row reaches with `w_to_x`, when a semantic link
// from it to `w` weighs more than the way back and the run knows it.
const Fragment* hop_candidate(ImpactRun& run, const ProjectGraph& graph, std::uint32_t x, std::uint32_t w,
                              double w_to_x) {
  const GraphEdgeAt back = edge_at(graph, x, w);
  if (back.category != static_cast<std::uint8_t>(EdgeCategory::Semantic)) return nullptr;
  if (!(back.weight > w_to_x)) return nullptr;
  return fragments_by_node(run)[x];
}

// The name a fragment's search for a test that names and calls it looks
// for, if it searches.
std::optional<std::string_view> direct_search_name(ImpactRun& run, const Fragment& fragment) {
  if (!fragment.symbol || is_test_path(relative_path_of(run, fragment))) return std::nullopt;
  const std::string_view name = name_before_bracket(*fragment.symbol);
  if (name.size() < 3) return std::nullopt;
  return name;
}

std::optional<std::string> search_direct_test_link(ImpactRun& run, const Fragment& fragment) {
  if (is_test_path(relative_path_of(run, fragment))) return fragment.id.path();
  const std::optional<std::string_view> name = direct_search_name(run, fragment);
  if (!name) return std::nullopt;
  TargetCallCheck check(run, fragment);
  // The first test, in the tests' order, that holds the name and calls the
  // fragment; a file that cannot call it spares the judgement of its tests.
  if (const Fragment* test = check.first_calling(run.indexes.test_fragments, tests_holding(run, *name)))
    return test->id.path();
  return std::nullopt;
}

std::optional<std::string> direct_test_link(ImpactRun& run, const Fragment& fragment) {
  if (auto it = run.direct_test_links.find(fragment.id); it != run.direct_test_links.end()) return it->second;
  std::optional<std::string> answer = search_direct_test_link(run, fragment);
  run.direct_test_links.emplace(fragment.id, answer);
  return answer;
}

std::optional<TestLink> search_test_links(ImpactRun& run, const Fragment& fragment) {
  if (auto direct = direct_test_link(run, fragment)) return TestLink{*direct, std::nullopt};
  const ProjectGraph& graph = run.prepared.scoring.graph;
  if (graph.node_count() == 0 || !graph.forward) return std::nullopt;
  const auto start = graph.node_of(fragment.id);
  if (!start) return std::nullopt;
  const AdjacencyRows& rows = *graph.forward;
  // Nodes are distinct fragments, so the nodes seen stand for the ids seen.
  std::unordered_set<std::uint32_t> visited{*start};
  std::vector<std::pair<const Fragment*, std::uint32_t>> level{{&fragment, *start}};
  for (int hop = 0; hop < TEST_LINK_HOPS && !level.empty(); ++hop) {
    std::vector<std::pair<const Fragment*, std::uint32_t>> next;
    for (const auto& [w, wn] : level) {
      for (std::uint32_t k = rows.offsets[wn]; k < rows.offsets[wn + 1]; ++k) {
        const std::uint32_t x = rows.targets[k];
        if (visited.contains(x)) continue;
        const Fragment* known = hop_candidate(run, graph, x, wn, rows.weights[k]);
        if (!known || !fragment_calls_target(run, *known, *w)) continue;
        visited.insert(x);
        next.emplace_back(known, x);
      }
    }
    for (const auto& [f, fn] : next) {
      (void)fn;
      if (is_test_path(relative_path_of(run, *f))) return TestLink{f->id.path(), std::nullopt};
      if (auto direct = direct_test_link(run, *f)) return TestLink{*direct, f->symbol};
    }
    level = std::move(next);
  }
  return std::nullopt;
}

// The text after "@" of each leading "@" line, up to "(" or white space.
std::vector<std::string_view> leading_marks(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : split_at_char(text, '\n')) {
    line = trim_unicode_white_space_front(line);
    if (line.empty() || (line.size() == 1 && line[0] == '\r')) continue;
    if (line.front() != '@') break;
    std::string_view mark = line.substr(1);
    std::size_t end = 0;
    while (end < mark.size()) {
      if (mark[end] == '(') break;
      std::size_t i = end;
      if (is_unicode_white_space(next_code_point(mark, i))) break;
      end = i;
    }
    out.push_back(mark.substr(0, end));
  }
  return out;
}

constexpr std::array<std::string_view, 37> FRAMEWORK_ANNOTATIONS = {
    "RequestMapping", "GetMapping", "PostMapping", "PutMapping", "DeleteMapping", "PatchMapping",
    "Scheduled", "EventListener", "TransactionalEventListener", "KafkaListener", "RabbitListener", "JmsListener",
    "SqsListener", "ExceptionHandler", "MessageMapping", "SubscribeMapping", "QueryMapping", "MutationMapping",
    "SubscriptionMapping", "SchemaMapping", "BatchMapping", "Bean", "PostConstruct", "PreDestroy", "Tool",
    "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "Get", "Post", "Put", "Delete", "Patch"};
constexpr std::array<std::string_view, 6> FRAMEWORK_PACKAGE_PREFIXES = {
    "org.springframework.", "jakarta.", "javax.", "io.micronaut.", "io.quarkus.", "org.eclipse.microprofile."};
constexpr std::array<std::string_view, 39> PLAIN_DECORATORS = {
    "property", "staticmethod", "classmethod", "dataclass", "abstractmethod", "override", "cached_property",
    "wraps", "lru_cache", "cache", "total_ordering", "final", "overload", "contextmanager",
    "asynccontextmanager", "Override", "Deprecated", "SuppressWarnings", "FunctionalInterface", "setter",
    "getter", "deleter", "s", "attrs", "define", "frozen", "mutable", "unique", "Data", "Value", "Getter",
    "Setter", "Builder", "Slf4j", "ToString", "EqualsAndHashCode", "NoArgsConstructor", "AllArgsConstructor",
    "RequiredArgsConstructor"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

}  // namespace

namespace {

// The tests holding each of `wanted` that no search has asked for yet,
// searched side by side; the judgements of the tests found are left to the
// searches, in order.
void find_tests_holding(ImpactRun& run, const StringSet& wanted) {
  std::vector<std::string> names;
  for (const std::string& name : wanted)
    if (!run.tests_holding.contains(name)) names.push_back(name);
  if (names.empty()) return;
  std::sort(names.begin(), names.end());
  test_text_filter(run);
  std::vector<std::vector<std::uint32_t>> found(names.size());
  std::vector<char> done(names.size(), 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, names.size(), [&](std::size_t i) {
      RunScope installed(run.governor_handle, run.prepared.timeout_secs);
      if (run.governor.stopped()) return;
      found[i] = search_tests_holding(run, names[i]);
      done[i] = 1;
    });
  });
  for (std::size_t i = 0; i < names.size(); ++i)
    if (done[i]) run.tests_holding.emplace(std::move(names[i]), std::move(found[i]));
}

}  // namespace

void find_tests_holding_ahead(ImpactRun& run) {
  // Each target's own search asks first for the tests holding its name.
  StringSet wanted;
  for (const Fragment* target : run.targets) {
    if (!target_reaches_analysis(run, *target)) continue;
    if (auto name = direct_search_name(run, *target)) wanted.insert(std::string(*name));
  }
  find_tests_holding(run, wanted);
}

void find_tests_holding_for_links(ImpactRun& run, const std::vector<const Fragment*>& fragments) {
  // A caller list's test links ask for the tests holding each caller's name,
  // and then each name of the callers one hop on that may call it: the
  // names that pass the graph's own checks are searched at once, side by
  // side, rather than one search at a time as the links ask.
  const ProjectGraph& graph = run.prepared.scoring.graph;
  StringSet wanted;
  // The hops the links may judge, whose callers' sides are read ahead.
  std::vector<std::pair<const Fragment*, const Fragment*>> hops;
  auto want = [&](const Fragment& f) {
    if (run.direct_test_links.contains(f.id)) return;
    if (auto name = direct_search_name(run, f)) wanted.insert(std::string(*name));
  };
  for (const Fragment* f : fragments) {
    if (run.test_links.contains(f->id) || is_test_path(relative_path_of(run, *f))) continue;
    want(*f);
    if (graph.node_count() == 0 || !graph.forward) continue;
    const auto w = graph.node_of(f->id);
    if (!w) continue;
    const AdjacencyRows& rows = *graph.forward;
    for (std::uint32_t k = rows.offsets[*w]; k < rows.offsets[*w + 1]; ++k)
      if (const Fragment* known = hop_candidate(run, graph, rows.targets[k], *w, rows.weights[k])) {
        want(*known);
        hops.emplace_back(known, f);
      }
  }
  if (wanted.size() > 1) find_tests_holding(run, wanted);
  read_caller_sides_ahead(run, hops);
}

const std::vector<const Fragment*>& fragments_by_node(ImpactRun& run) {
  if (!run.node_fragments) {
    const ProjectGraph& graph = run.prepared.scoring.graph;
    std::vector<const Fragment*> by_node(graph.node_count(), nullptr);
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, by_node.size(), 4096),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t v = r.begin(); v < r.end(); ++v) {
                            auto known = run.indexes.fragment_by_id.find(graph.node(static_cast<std::uint32_t>(v)));
                            if (known != run.indexes.fragment_by_id.end()) by_node[v] = known->second;
                          }
                        });
    });
    run.node_fragments = std::move(by_node);
  }
  return *run.node_fragments;
}

GraphEdgeAt edge_at(const ProjectGraph& graph, std::uint32_t a, std::uint32_t b) {
  if (!graph.forward) return {};
  const AdjacencyRows& rows = *graph.forward;
  if (graph.edges.size() != rows.targets.size()) {
    // Rows made some other way than the graph's own: each looked up alone.
    GraphEdgeAt out;
    auto it = std::lower_bound(graph.edges.begin(), graph.edges.end(), std::pair{a, b},
                               [](const TypedEdge& e, std::pair<std::uint32_t, std::uint32_t> key) {
                                 return std::pair{e.source, e.target} < key;
                               });
    if (it != graph.edges.end() && it->source == a && it->target == b)
      out.category = static_cast<std::uint8_t>(it->category);
    for (std::uint32_t k = rows.offsets[a]; k < rows.offsets[a + 1]; ++k)
      if (rows.targets[k] == b) {
        out.weight = rows.weights[k];
        break;
      }
    return out;
  }
  // A source's row lists its targets ascending, and the typed edges are the
  // rows one after another: the edge's place in the row is its place there.
  const auto first = rows.targets.begin() + rows.offsets[a], last = rows.targets.begin() + rows.offsets[a + 1];
  const auto it = std::lower_bound(first, last, b);
  if (it == last || *it != b) return {};
  const auto k = static_cast<std::size_t>(it - rows.targets.begin());
  return {static_cast<std::uint8_t>(graph.edges[k].category), rows.weights[k]};
}

std::optional<TestLink> static_test_links(ImpactRun& run, const Fragment& fragment) {
  if (auto it = run.test_links.find(fragment.id); it != run.test_links.end()) return it->second;
  std::optional<TestLink> answer = search_test_links(run, fragment);
  run.test_links.emplace(fragment.id, answer);
  return answer;
}

std::vector<std::pair<const Fragment*, std::uint32_t>> fixture_users(ImpactRun& run, const Fragment& fixture,
                                                                     const FragmentIdSet& skip) {
  std::vector<std::pair<const Fragment*, std::uint32_t>> out;
  if (!fixture.symbol) return out;
  const std::string name(name_before_bracket(*fixture.symbol));
  const std::string rel = relative_path_of(run, fixture);
  const std::string dir = path_parent(rel).value_or("");
  const bool conftest = file_name_component(rel) == std::optional<std::string_view>("conftest.py");
  for (const auto& [path, fragments] : run.indexes.fragments_by_path) {
    if (conftest ? !(dir.empty() || path.starts_with(dir + "/")) : path != rel) continue;
    for (const Fragment* f : fragments) {
      if (f->id == fixture.id || skip.contains(f->id)) continue;
      const auto lines = split_at_char(*f->content, '\n');
      std::size_t def = lines.size();
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view body = trim_unicode_white_space_front(lines[i]);
        if (body.starts_with("def ") || body.starts_with("async def ")) {
          def = i;
          break;
        }
      }
      if (def == lines.size()) continue;
      std::string joined;
      for (std::size_t i = def; i < lines.size() && i < def + 6; ++i) {
        if (i > def) joined += ' ';
        joined += lines[i];
      }
      const auto open = joined.find('(');
      if (open == std::string::npos) continue;
      const auto close = joined.find(')', open);
      if (close == std::string::npos) continue;
      for (std::string_view piece : split_at_char(std::string_view(joined).substr(open + 1, close - open - 1), ',')) {
        piece = piece.substr(0, piece.find_first_of("=:"));
        if (trim_unicode_white_space(piece) == name) {
          out.emplace_back(f, f->id.start_line() + static_cast<std::uint32_t>(def));
          break;
        }
      }
    }
  }
  return out;
}

bool imports_framework_annotation(std::string_view line, std::string_view name) {
  line = trim_unicode_white_space_front(line);
  if (line.size() < 7 || !line.starts_with("import ")) return false;
  std::string_view path = line.substr(7);
  while (!path.empty() && path.back() == ';') path.remove_suffix(1);
  path = trim_unicode_white_space(path);
  if (auto as = path.find(" as "); as != std::string_view::npos) path = path.substr(0, as);
  if (std::none_of(FRAMEWORK_PACKAGE_PREFIXES.begin(), FRAMEWORK_PACKAGE_PREFIXES.end(),
                   [&](std::string_view p) { return path.starts_with(p); }))
    return false;
  return path.ends_with(".*") || (path.size() > name.size() && path.ends_with(name) &&
                                  path[path.size() - name.size() - 1] == '.');
}

std::optional<std::string> registering_decorator(std::string_view text) {
  for (std::string_view mark : leading_marks(text)) {
    if (listed(PLAIN_DECORATORS, after_last(mark, "."))) continue;
    if (mark.size() > 6 && mark.starts_with("pytest.")) continue;
    return std::string(mark);
  }
  return std::nullopt;
}

std::optional<std::string> registered_entry_points(ImpactRun& run, const Fragment& d) {
  const std::string rel = relative_path_of(run, d);
  const std::string lower = ascii_lowercase(rel);
  auto it = run.indexes.fragments_by_path.find(rel);
  const bool jvm = lower.ends_with(".kt") || lower.ends_with(".kts") || lower.ends_with(".java") ||
                   lower.ends_with(".scala");
  if (!jvm) {
    if (auto mark = registering_decorator(*d.content)) return mark;
    if (it == run.indexes.fragments_by_path.end()) return std::nullopt;
    const Fragment* container = enclosing_container(d, it->second);
    if (!container) return std::nullopt;
    return registering_decorator(*container->content);
  }
  std::vector<std::string> names;
  const LocatedKotlinDeclaration* declaration = nullptr;
  if (lower.ends_with(".kt") || lower.ends_with(".kts")) declaration = kotlin_declaration_of(run, d);
  if (declaration) {
    names = declaration->declaration.annotations;
  } else {
    for (std::string_view mark : leading_marks(*d.content)) names.emplace_back(after_last(mark, "."));
  }
  if (it == run.indexes.fragments_by_path.end()) return std::nullopt;
  for (const std::string& name : names) {
    if (!listed(FRAMEWORK_ANNOTATIONS, name)) continue;
    for (const Fragment* f : it->second)
      for (std::string_view line : split_at_char(*f->content, '\n'))
        if (imports_framework_annotation(line, name)) return name;
  }
  return std::nullopt;
}

}  // namespace vornask
