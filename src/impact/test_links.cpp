// Static evidence that some test reaches a definition: a test that names and
// calls it, a short chain of callers ending in test code, the users of a
// pytest fixture, and the framework registrations that reach code no static
// caller does.
#include <algorithm>
#include <array>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "impact/caller_evidence.hpp"
#include "impact/definition_shape.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"

namespace vornask {
namespace {

// Caller hops followed from a definition to a test; the markdown note prints
// the same limit.
constexpr int TEST_LINK_HOPS = 2;

std::optional<std::string> search_direct_test_link(ImpactRun& run, const Fragment& fragment) {
  const std::string rel = relative_path_of(run, fragment);
  if (is_test_path(rel)) return fragment.id.path();
  if (!fragment.symbol) return std::nullopt;
  const std::string_view name = name_before_bracket(*fragment.symbol);
  if (name.size() < 3) return std::nullopt;
  TargetCallCheck check(run, fragment);
  // A file that cannot call the fragment spares the search of its texts.
  // Which files can is worked out from what the run holds, so it is asked of
  // every test at once; the texts of the tests that may call are then
  // searched for the name side by side, a stretch at a time, and only the
  // calls asked in order: the first test that calls ends the search, so a
  // common name costs the tests up to its first caller, not all of them.
  std::vector<const Fragment*> may_call;
  for (const Fragment* test : run.indexes.test_fragments)
    if (check.file_may_call(*test)) may_call.push_back(test);
  std::vector<char> names(may_call.size());
  auto search = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      names[i] = std::string_view(*may_call[i]->content).find(name) != std::string_view::npos;
  };
  constexpr std::size_t kSideBySideBytes = 64 * 1024;
  std::size_t stretch = kSideBySideBytes;
  for (std::size_t from = 0; from < may_call.size();) {
    std::size_t to = from, bytes = 0;
    while (to < may_call.size() && bytes < stretch) bytes += may_call[to++]->content->size();
    if (bytes < kSideBySideBytes) {
      search(from, to);
    } else {
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(from, to, 64),
                          [&](const tbb::blocked_range<std::size_t>& r) { search(r.begin(), r.end()); });
      });
    }
    for (std::size_t i = from; i < to; ++i)
      if (names[i] && check.calls(*may_call[i])) return may_call[i]->id.path();
    from = to;
    stretch *= 2;
  }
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
  if (graph.node_count() == 0) return std::nullopt;
  FragmentIdSet visited{fragment.id};
  std::vector<const Fragment*> level{&fragment};
  for (int hop = 0; hop < TEST_LINK_HOPS && !level.empty(); ++hop) {
    std::vector<const Fragment*> next;
    for (const Fragment* w : level) {
      if (!graph.node_of(w->id)) continue;
      for (const auto& [x, forward] : out_edges(graph, w->id)) {
        (void)forward;
        if (visited.contains(x)) continue;
        if (edge_category_between(graph, x, w->id) != static_cast<std::uint8_t>(EdgeCategory::Semantic)) continue;
        const double in = edge_weight_between(graph, x, w->id).value_or(0.0);
        const double out = edge_weight_between(graph, w->id, x).value_or(0.0);
        if (!(in > out)) continue;
        auto known = run.indexes.fragment_by_id.find(x);
        if (known == run.indexes.fragment_by_id.end()) continue;
        if (!fragment_calls_target(run, *known->second, *w)) continue;
        visited.insert(x);
        next.push_back(known->second);
      }
    }
    for (const Fragment* f : next) {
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
  std::optional<LocatedKotlinDeclaration> declaration;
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
