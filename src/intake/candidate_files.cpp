#include "intake/candidate_files.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <system_error>

#include "config/effective_config.hpp"
#include "git/git.hpp"
#include "git/ignore_ahead.hpp"
#include "lang/languages.hpp"
#include "lang/sanitize.hpp"
#include "git/source.hpp"
#include "base/paths.hpp"
#include "base/tree_file.hpp"
#include "base/types.hpp"

namespace vornask {
namespace {

constexpr std::size_t kSniffBytes = 128;

std::string normalized_key(std::string_view path) {
  if (is_plain_path(path)) return std::string(path);
  return std::filesystem::path(std::string(path)).lexically_normal().generic_string();
}

// The file name has an extension when its last "." is not its first character.
bool name_has_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return false;
  auto dot = name->rfind('.');
  return dot != std::string::npos && dot != 0;
}

// A chart keeps its named templates in templates/*.tpl, an extension with no
// language of its own; such a file is admitted by its place instead: below a
// "templates" directory whose parent holds the chart definition.
bool has_chart_template_extension(std::string_view path) { return lowercase_extension(path) == ".tpl"; }

// Whether a root-relative path lies below a "templates" directory of a
// chart; `has_chart` answers for a root-relative directory ("" is the root).
template <class HasChart>
bool in_chart_templates_dir(std::string_view rel, HasChart has_chart) {
  const auto comps = path_components(rel);
  std::string dir;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    if (comps[i] == "templates" && has_chart(std::string_view(dir))) return true;
    if (!dir.empty()) dir += '/';
    dir.append(comps[i]);
  }
  return false;
}

constexpr std::string_view kChartDefinitionNames[] = {"Chart.yaml", "chart.yaml"};

bool is_chart_definition_name(std::string_view name) {
  return std::find(std::begin(kChartDefinitionNames), std::end(kChartDefinitionNames), name) !=
         std::end(kChartDefinitionNames);
}

// What a file's name says of it as a candidate: a language of its own, a
// chart template that its place must admit, no extension and so a head to
// sniff, or no candidate at all.
enum class CandidateName { Language, ChartTemplate, Sniffed, Refused };

CandidateName candidate_name(std::string_view text) {
  if (language_of_file_name(text)) return CandidateName::Language;
  if (!name_has_extension(text)) return CandidateName::Sniffed;
  return has_chart_template_extension(text) ? CandidateName::ChartTemplate : CandidateName::Refused;
}

// Whether the file is a candidate by its name: `in_chart_templates()` places
// a chart template, `head()` reads the first bytes of a file without an
// extension (none when it cannot be read).
template <class InChartTemplates, class Head>
bool candidate_by_name(std::string_view text, const InChartTemplates& in_chart_templates, const Head& head) {
  switch (candidate_name(text)) {
    case CandidateName::Language: return true;
    case CandidateName::ChartTemplate: return in_chart_templates();
    case CandidateName::Sniffed: {
      const std::optional<std::string> h = head();
      return h && language_for_path(text, *h);
    }
    case CandidateName::Refused: return false;
  }
  return false;
}

std::optional<std::string> sniff_head(const std::filesystem::path& root, const std::filesystem::path& path) {
  TreeFileText head = read_tree_file_head(root.native(), path.native(), kSniffBytes);
  if (!head.ok()) return std::nullopt;
  return utf8_lossy(head.bytes);
}

// Keeps the entries for which keep(i) holds, in order, deciding in parallel.
template <class Keep>
std::vector<std::string> parallel_filter(const std::vector<std::string>& items, Keep keep) {
  std::vector<char> flags(items.size(), 0);
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, items.size(), [&](std::size_t i) { flags[i] = keep(i) ? 1 : 0; });
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (flags[i]) out.push_back(items[i]);
  return out;
}

std::vector<std::string> filter_with_withheld(const std::filesystem::path& root, const std::vector<std::string>& listed,
                                              const std::unordered_set<std::string>& withheld) {
  const std::string root_text = utf8_lossy(root.native());
  return parallel_filter(listed, [&](std::size_t i) {
    return !is_secret_file_name(listed[i]) && !is_withheld_path(root_text, listed[i], withheld);
  });
}

bool skipped_directory_name(const std::filesystem::path& name) {
  const std::string& n = name.native();
  if (n.empty() || !is_valid_utf8(n)) return false;
  return n.front() == '.' || n == "__pycache__" || n == "node_modules";
}

std::vector<std::string> directory_walk(const std::filesystem::path& root, const CandidateExclusionSet& excluded,
                                        const std::vector<std::string>& filters, ResourceGovernor& governor) {
  const std::size_t cap = RUN_SIZE_LIMITS.walk_admitted_files;
  std::vector<std::string> list;
  std::vector<std::filesystem::path> walk_roots;
  if (filters.empty()) {
    walk_roots.push_back(root);
  } else {
    for (const auto& f : filters) walk_roots.push_back(join_path(root, f));
  }
  // Depth first, a directory before its contents, entries by file-name
  // bytes; the open directories are a stack, so depth costs no frames. A
  // link is never entered, whatever it points to.
  auto sorted_entries = [](const std::filesystem::path& dir) {
    std::vector<std::filesystem::directory_entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return entries;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.path().filename().native() < b.path().filename().native();
    });
    return entries;
  };
  struct OpenDir {
    std::vector<std::filesystem::directory_entry> entries;
    std::size_t next = 0;
  };
  auto walk = [&](const std::filesystem::path& start) -> bool {
    std::vector<OpenDir> stack;
    stack.push_back({sorted_entries(start), 0});
    while (!stack.empty()) {
      OpenDir& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      const std::filesystem::directory_entry e = top.entries[top.next++];
      std::error_code sec;
      auto status = e.symlink_status(sec);
      if (sec) continue;
      if (std::filesystem::is_directory(status)) {
        if (!skipped_directory_name(e.path().filename())) stack.push_back({sorted_entries(e.path()), 0});
        continue;
      }
      if (!std::filesystem::is_regular_file(status)) continue;
      if (admit_candidate_path(e.path(), root, excluded, governor)) {
        list.push_back(e.path().native());
        if (list.size() >= cap) return false;
      }
    }
    return true;
  };
  for (const auto& wr : walk_roots) {
    if (!is_tree_directory(root.native(), wr.native())) continue;
    if (!walk(wr)) break;
  }
  auto withheld = ignored_path_set(root, paths_under_root(list, root));
  return filter_with_withheld(root, list, withheld);
}

}  // namespace

CandidateExclusionSet::CandidateExclusionSet(const std::vector<std::string>& paths) {
  for (const auto& p : paths) insert(p);
}
void CandidateExclusionSet::insert(std::string_view path) { set_.insert(normalized_key(path)); }
bool CandidateExclusionSet::contains(std::string_view path) const {
  return !set_.empty() && set_.contains(normalized_key(path));
}

std::vector<std::string> paths_under_root(const std::vector<std::string>& paths, const std::filesystem::path& root) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  const auto r = root.lexically_normal();
  // A plain path below a plain root is the rest after the root and its
  // separator, which is what the normalising below gives it.
  std::string prefix = r.native();
  const bool plain_root = r.is_absolute() && is_plain_path(prefix);
  prefix += '/';
  for (const auto& p : paths) {
    if (plain_root && p.size() > prefix.size() && p.starts_with(prefix) && is_plain_path(p)) {
      out.push_back(p.substr(prefix.size()));
      continue;
    }
    auto rel = std::filesystem::path(p).lexically_normal().lexically_relative(r);
    // Outside the root only when its first component is ".." itself, not a name beginning with two dots.
    if (rel.empty() || *rel.begin() == "..") continue;
    out.push_back(rel.generic_string());
  }
  return out;
}

namespace {

enum class CandidateAdmission { Admitted, Dropped, Unreadable };

CandidateAdmission candidate_admission(const std::filesystem::path& path, const std::filesystem::path& root,
                                       const CandidateExclusionSet& excluded, ResourceGovernor& governor) {
  using enum CandidateAdmission;
  // Only regular files reached without passing a link: a link holds no code
  // of its own (its content is its target text), the tree listing of a
  // revision leaves links out too, and a FIFO or device is never opened.
  TreeFileInfo info = stat_tree_file(root.native(), path.native());
  if (info.status == TreeFileStatus::Failed) return Unreadable;
  if (info.status != TreeFileStatus::Ok || info.symlink) return Dropped;
  const std::string text = utf8_lossy(path.native());
  auto chart_template = [&] {
    return in_chart_templates_dir(relative_path_string(root, path), [&](std::string_view dir) {
      for (std::string_view name : kChartDefinitionNames) {
        const auto chart = join_path(join_path(root, std::string(dir)), std::string(name));
        TreeFileInfo c = stat_tree_file(root.native(), chart.native());
        if (c.status == TreeFileStatus::Ok && !c.symlink) return true;
      }
      return false;
    });
  };
  if (!candidate_by_name(text, chart_template, [&] { return sniff_head(root, path); })) return Dropped;
  if (excluded.contains(path.native())) return Dropped;
  if (info.size > operating_limits().max_file_bytes) {
    record_file_degradation(governor, LimitReason::FileTooLarge, relative_path_string(root, path));
    return Dropped;
  }
  return Admitted;
}

}  // namespace

bool admit_candidate_path(const std::filesystem::path& path, const std::filesystem::path& root,
                          const CandidateExclusionSet& excluded, ResourceGovernor& governor) {
  return candidate_admission(path, root, excluded, governor) == CandidateAdmission::Admitted;
}

std::vector<std::string> filter_listed_candidates(const std::filesystem::path& root,
                                                  const std::vector<std::string>& listed) {
  auto withheld = check_ignored_paths(root, paths_under_root(listed, root), true);
  return filter_with_withheld(root, listed, withheld);
}

void answer_walk_ignore_check_ahead(const std::filesystem::path& root, const SnapshotHandle& snapshot,
                                    const std::function<bool()>& wanted) {
  if (!snapshot) return;
  auto tree = git_ls_tree(snapshot, {});
  if (!tree || !*tree || !wanted()) return;
  // Every file the walk's name tests may let through; the walk's other tests
  // (the changed files, the size cap, a sniffed language) only take away.
  std::vector<std::string> listed;
  for (const auto& entry : **tree) {
    const std::string text = utf8_lossy(entry.path);
    if (candidate_name(text) != CandidateName::Refused) listed.push_back(entry.path);
  }
  answer_ignore_checks_ahead(paths_under_root(listed, root));
}

std::vector<std::string> walk_candidate_files(const std::filesystem::path& root, const CandidateExclusionSet& excluded,
                                              const std::vector<std::string>& path_filters,
                                              ResourceGovernor& governor, std::vector<std::string>* unreadable) {
  auto tree = git_ls_tree(source_text(), path_filters);
  if (!tree) {
    switch (tree.error().kind()) {
      case GitError::Kind::Timeout:
      case GitError::Kind::Cancelled: record_degradation(governor, LimitReason::Deadline); break;
      case GitError::Kind::BlobTooLarge: record_degradation(governor, LimitReason::FileTooLarge); break;
      default: record_degradation(governor, LimitReason::ReadFailed); break;
    }
    return {};
  }
  if (*tree) {
    std::vector<std::string> listed;
    const auto snapshot = source_text();
    StringSet chart_dirs;
    for (const auto& entry : **tree) {
      if (!entry.path.ends_with("hart.yaml")) continue;
      const auto name = path_file_name(entry.path);
      if (!name || !is_chart_definition_name(*name)) continue;
      chart_dirs.insert(path_parent(relative_path_string(root, entry.path)).value_or(""));
    }
    for (const auto& entry : **tree) {
      if (excluded.contains(entry.path)) continue;
      const std::string text = utf8_lossy(entry.path);
      auto chart_template = [&] {
        return in_chart_templates_dir(relative_path_string(root, entry.path),
                                      [&](std::string_view dir) { return chart_dirs.contains(dir); });
      };
      auto head = [&]() -> std::optional<std::string> {
        auto content = read_snapshot_file(snapshot, root, entry.path);
        if (!content) return std::nullopt;
        return utf8_lossy(std::string_view(*content).substr(0, kSniffBytes));
      };
      if (!candidate_by_name(text, chart_template, head)) continue;
      if (entry.size > operating_limits().max_file_bytes) {
        record_file_degradation(governor, LimitReason::FileTooLarge, relative_path_string(root, entry.path));
        continue;
      }
      listed.push_back(entry.path);
    }
    (void)wait_for_ignore_checks_ahead();
    return filter_listed_candidates(root, listed);
  }

  std::vector<std::string> args = {"ls-files", "-z"};
  if (!path_filters.empty()) {
    args.push_back("--");
    args.insert(args.end(), path_filters.begin(), path_filters.end());
  }
  auto records = run_git_lines(root, args);
  if (!records) return directory_walk(root, excluded, path_filters, governor);
  std::vector<std::string> joined;
  joined.reserve(records->size());
  for (const auto& r : *records) joined.push_back(join_path(root, r).native());
  std::vector<char> refused(unreadable ? joined.size() : 0, 0);
  auto admitted = parallel_filter(joined, [&](std::size_t i) {
    const CandidateAdmission a = candidate_admission(joined[i], root, excluded, governor);
    if (unreadable && a == CandidateAdmission::Unreadable) refused[i] = 1;
    return a == CandidateAdmission::Admitted;
  });
  for (std::size_t i = 0; i < refused.size(); ++i)
    if (refused[i]) unreadable->push_back(joined[i]);
  return filter_listed_candidates(root, admitted);
}

}  // namespace vornask
