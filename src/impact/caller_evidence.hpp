// How a candidate caller of a changed definition is judged: the binding
// model the pair shares, the textual evidence where none applies, and the
// ordered checks that keep or drop it. Private to the impact library.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/types.hpp"
#include "bindings/binding_state.hpp"
#include "bindings/go_bindings.hpp"
#include "edges/base.hpp"
#include "impact/run.hpp"

namespace vornask {

struct ImpactRun;
struct ProjectGraph;
class JsPyBindings;
class GoBindings;

JsPyBindings& js_py_bindings(ImpactRun& run);
GoBindings& go_bindings(ImpactRun& run);

// The Go declaration a fragment stands for.
std::optional<GoTarget> go_target_of(ImpactRun& run, const Fragment& target);

// The maximal runs of characters that `is_word` accepts.
std::vector<std::string_view> word_runs(std::string_view line, bool (*is_word)(char32_t));

// The name up to its first "[".
std::string_view name_before_bracket(std::string_view name) noexcept;

// Both Python, both JavaScript/TypeScript, both Kotlin or both Go.
bool shares_binding_model(std::string_view caller_path, std::string_view target_path);

// The binding model's verdict on the caller's mentions of `name`.
BestBinding resolve_caller_binding(ImpactRun& run, const Fragment& caller, const Fragment& target,
                                   std::string_view name);

// resolve_caller_binding of each caller, by position; a long list the
// JavaScript/TypeScript and Python model judges goes side by side.
std::vector<BestBinding> resolve_caller_bindings(ImpactRun& run, const Fragment& target, std::string_view name,
                                                 const std::vector<const Fragment*>& callers);

// The caller's side of the JavaScript/TypeScript and Python judgement of
// each (caller, target) pair, its masked text and the class around it,
// worked out side by side ahead of the judgements that may ask for them.
void read_caller_sides_ahead(ImpactRun& run, const std::vector<std::pair<const Fragment*, const Fragment*>>& pairs);

// What the classification says of one candidate: dropped (4) with its
// reason, bound (1 unresolved, 2 resolved) with the binding, or kept on text
// evidence (3).
struct CallerVerdict {
  std::uint8_t tag = 3;
  std::string_view reason;  // tag 4
  BestBinding binding;      // tags 1 and 2
};

// The target's side of the classification, worked out once per target.
struct ClassifyContext {
  const Fragment& target;
  std::optional<std::string> name;
  bool resolvable = false;
  bool member = false;
  std::string stem;
};

CallerVerdict classify_caller(ImpactRun& run, const ClassifyContext& context, const Fragment& candidate);
// classify_caller of each candidate, by position; a long list is judged side
// by side where the JavaScript/TypeScript and Python model decides.
std::vector<CallerVerdict> classify_callers(ImpactRun& run, const ClassifyContext& context,
                                            const std::vector<const Fragment*>& candidates);

// Every line is blank, a comment, a docstring or part of an import.
bool is_import_block(std::string_view text);
// The text binds the name with let (or let mut).
bool binds_name_locally(std::string_view name, std::string_view text);

struct ModuleQualifier {
  std::string stem;
  std::vector<std::string> aliases;
};
bool mentions_target_name(std::string_view content, const std::optional<std::string>& name,
                          const ModuleQualifier* qualifier);
std::vector<std::string> module_aliases(std::string_view stem, const std::vector<const Fragment*>& fragments);
// Paths are repository-relative.
bool references_target_module(ImpactRun& run, std::string_view caller, const std::optional<std::string>& name,
                              std::string_view target);
bool project_visible(ImpactRun& run, std::string_view caller, std::string_view target);
bool fragment_calls_target(ImpactRun& run, const Fragment& caller, const Fragment& target);
// fragment_calls_target for one target and many callers: what the caller's
// file and the target's decide is worked out once per caller file.
class TargetCallCheck {
 public:
  TargetCallCheck(ImpactRun& run, const Fragment& target);
  // False when nothing in the caller's file can call the target.
  bool file_may_call(const Fragment& caller);
  bool calls(const Fragment& caller);
  // The first of the fragments at `positions`, in that order, that both of
  // the above accept, or null. A long list of callers in the target's
  // JavaScript/TypeScript or Python is judged a stretch at a time side by
  // side; a judgement a worker may not finish is made here, in turn.
  const Fragment* first_calling(const std::vector<const Fragment*>& fragments,
                                const std::vector<std::uint32_t>& positions);

 private:
  std::uint8_t file_pair(const Fragment& caller);

  ImpactRun& run_;
  const Fragment& target_;
  std::string name_;
  // By the caller's path, which its fragments hold for the whole run.
  std::unordered_map<std::string_view, std::uint8_t, StringHash, std::equal_to<>> by_caller_file_;
  const std::string* last_path_ = nullptr;
  std::uint8_t last_pair_ = 0;
};
bool file_depends_on(ImpactRun& run, std::string_view dependent, std::string_view dependency);
// Some test file of the run's indexes depends on `dependency`, as
// file_depends_on of each in turn finds; what a test file's side decides is
// kept for the next path asked.
bool some_test_file_depends_on(ImpactRun& run, std::string_view dependency);

// The run's graph by node number. fragments_by_node: the fragment each node
// stands for (null where the run knows none). edge_at: the category of the
// edge a -> b (NO_EDGE_CATEGORY when there is none) and its weight (0 when
// none).
const std::vector<const Fragment*>& fragments_by_node(ImpactRun& run);
struct GraphEdgeAt {
  std::uint8_t category = NO_EDGE_CATEGORY;
  double weight = 0.0;
};
GraphEdgeAt edge_at(const ProjectGraph& graph, std::uint32_t a, std::uint32_t b);

// A test that names and calls the fragment, or one at most two caller hops
// away in the graph; asked once per fragment.
std::optional<TestLink> static_test_links(ImpactRun& run, const Fragment& fragment);
// The test functions that take the fixture as a parameter, with the line of
// their def.
std::vector<std::pair<const Fragment*, std::uint32_t>> fixture_users(ImpactRun& run, const Fragment& fixture,
                                                                     const FragmentIdSet& skip);
// The annotation or decorator that registers the definition with a framework.
std::optional<std::string> registered_entry_points(ImpactRun& run, const Fragment& definition);
std::optional<std::string> registering_decorator(std::string_view text);
bool imports_framework_annotation(std::string_view line, std::string_view name);

}  // namespace vornask
