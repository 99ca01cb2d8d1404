// File-level findings: lines that still name a deleted or renamed path, the
// schema contracts of the changed files, and the order and cap of the
// contract list.
#include <algorithm>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "impact/code_paths.hpp"
#include "impact/contracts.hpp"
#include "impact/path_mentions.hpp"
#include "impact/run.hpp"
#include "intake/change_class.hpp"
#include "lang/test_paths.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

constexpr std::size_t kPerTargetCap = 8;
constexpr std::size_t kTotalCap = 24;

const Regex& path_token_re() {
  static const Regex re("[A-Za-z0-9_./@~$+-]*[A-Za-z0-9_$][A-Za-z0-9_./@~$+-]*");
  return re;
}

std::vector<StaleTarget> stale_targets(const PreparedRun& p) {
  std::vector<StaleTarget> out;
  for (const auto& d : p.deleted_files) out.push_back({run_relative_path(p, d), "deleted"});
  for (const auto& r : p.renamed_files)
    out.push_back({run_relative_path(p, r.old_path), "renamed to " + run_relative_path(p, r.new_path)});
  return out;
}

bool is_comment_text(std::string_view t) {
  return t.starts_with("#") || t.starts_with("//") || t.starts_with("/*") || t.starts_with("* ") || t == "*";
}

std::string removed_line_key(std::string_view path, std::string_view text) {
  std::string key(path);
  key.push_back('\0');
  key.append(trim_unicode_white_space_front(text));
  return key;
}

}  // namespace

void add_schema_contracts(ImpactRun& run) {
  const PreparedRun& p = run.prepared;
  StringMap<ChangeClass> classes;
  for (const auto& e : p.change_entries) classes.emplace(e.path, e.change_class);
  for (const auto& f : p.changed_files) {
    const std::string rel = run_relative_path(p, f);
    if (is_test_path(rel)) continue;
    auto c = classes.find(rel);
    if (c != classes.end() && c->second == ChangeClass::Layout) continue;
    if (is_schema_path(rel)) run.schema_contracts.push_back(Contract{rel, std::nullopt, "schema"});
  }
}

void order_and_cap_contracts(ImpactRun& run) {
  run.report.contracts = order_contracts(std::move(run.schema_contracts), std::move(run.definition_contracts),
                                         run.report.contracts_omitted);
}

namespace {

// The words of the deleted and renamed paths that the search looks for:
// each file name, and a code file's stem.
std::vector<std::string> stale_words(const std::vector<StaleTarget>& targets) {
  std::vector<std::string> words;
  for (const auto& t : targets) {
    const std::string_view name = after_last(t.path, "/");
    words.emplace_back(name);
    if (is_code_path(t.path)) {
      const std::string stem = file_stem_of(t.path);
      if (!stem.empty()) words.push_back(stem);
    }
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::optional<std::string> stale_search_tree(const ImpactRun& run) {
  const SnapshotHandle snapshot = current_source_snapshot(run.governor);
  std::optional<std::string> tree;
  if (snapshot) tree = snapshot->revision();
  return tree;
}

}  // namespace

// The search for the lines naming the deleted and renamed paths: one git
// grep over the whole tree that needs nothing the other phases find, so it
// runs on a thread aside while they work.
struct StaleSearch {
  std::vector<std::string> words;
  std::optional<std::string> tree;
  std::optional<Aside<GitResult<GrepResult>>> grep;
};

void start_stale_references(ImpactRun& run) {
  const std::vector<StaleTarget> targets = stale_targets(run.prepared);
  if (targets.empty() || run.governor.stopped()) return;
  auto search = std::make_shared<StaleSearch>();
  search->words = stale_words(targets);
  search->tree = stale_search_tree(run);
  search->grep.emplace([root = run.prepared.root, words = search->words, tree = search->tree] {
    return git_grep_fixed(root, words, tree);
  });
  run.stale_search = std::move(search);
}

void find_stale_references(ImpactRun& run) {
  const PreparedRun& p = run.prepared;
  const std::vector<StaleTarget> targets = stale_targets(p);
  if (targets.empty()) return;
  const std::vector<std::string> words = stale_words(targets);

  // A file name that still exists somewhere is no evidence by itself. The
  // listing still holds a file deleted from the working tree but not from
  // the index: the stale paths themselves do not count.
  StringSet stale_paths;
  for (const auto& t : targets) stale_paths.insert(t.path);
  StringSet existing_names;
  for (const auto& path : run.indexes.universe)
    if (!stale_paths.contains(path)) existing_names.emplace(after_last(path, "/"));

  // The search begun early stands for this one while the run goes on; a run
  // that has stopped searches now, as its git child would have found it.
  const std::optional<std::string> tree = stale_search_tree(run);
  std::shared_ptr<StaleSearch> early = std::move(run.stale_search);
  std::optional<GitResult<GrepResult>> searched;
  GitResult<GrepResult>* found = nullptr;
  if (early && !run.governor.stopped() && early->words == words && early->tree == tree) {
    found = &early->grep->get();
  } else {
    searched.emplace(git_grep_fixed(p.root, words, tree));
    found = &*searched;
  }
  auto& grep = *found;
  if (!grep) {
    record_degradation(run.governor, git_failure_reason(grep.error()));
    return;
  }
  if (!grep->withheld.empty()) add_counter(run.governor, grep->withheld);

  StringSet renamed_new;
  for (const auto& r : p.renamed_files) renamed_new.insert(run_relative_path(p, r.new_path));
  StringSet removed_lines;
  for (const auto& h : p.diff_files)
    for (const auto& l : h.removed_lines) removed_lines.insert(removed_line_key(h.path, l));

  StringMap<std::size_t> per_target;
  ImpactReport& report = run.report;
  for (const GrepMatch& hit : grep->matches) {
    if (!poll_governor(run.governor)) break;
    if (renamed_new.contains(hit.path)) continue;
    if (!removed_lines.empty() && removed_lines.contains(removed_line_key(hit.path, hit.text))) {
      const std::string_view text = trim_unicode_white_space_front(hit.text);
      if (!is_code_path(hit.path) || is_comment_text(text)) continue;
    }
    std::optional<PathMatch> best;
    for (const RegexMatch& token : path_token_re().find_all(hit.text)) {
      PathMention mention{hit.text, token.begin, token.end, hit.path, &existing_names};
      best = best_path_mention(mention, hit.path, targets, best);
    }
    if (!best) continue;
    std::size_t& count = per_target[best->target->path];
    if (count >= kPerTargetCap || report.stale_references.size() >= kTotalCap) {
      ++report.stale_references_omitted;
      continue;
    }
    ++count;
    report.stale_references.push_back(StaleReference{hit.path, best->target->path, best->target->kind, hit.line});
  }
}

}  // namespace vornask
