/*
 * Rates how strongly one token points at a path that is gone, and picks the strongest of many such
 * targets. Each pair of token and target first has to pass a cheap substring test, then meets the
 * tests from strongest to weakest, so the first that holds sets the category. Relative and module
 * forms are compared with the target's path less its extension. No state is kept between calls;
 * `start` brings in an earlier match to compete with.
 */
#include "impact/path_mentions.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "bindings/js_py_bindings.hpp"

namespace vornask {

namespace {

std::string_view directory_part(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string joined(std::string_view a, std::string_view b) {
  std::string out(a);
  out.push_back('/');
  out.append(b);
  return out;
}

// Tries the last two parts of the stem path, then three, up to all of them, joined with dots and
// with slashes. For src/app/util that is app.util, app/util, src.app.util and src/app/util; util
// alone is not tried.
bool names_module(std::string_view token, std::string_view t, std::string_view stem_path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = stem_path.find('/', start);
    parts.push_back(stem_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2) return false;
  for (std::size_t k = 2; k <= parts.size(); ++k) {
    std::string dotted, slashed;
    for (std::size_t i = parts.size() - k; i < parts.size(); ++i) {
      if (!dotted.empty()) {
        dotted.push_back('.');
        slashed.push_back('/');
      }
      dotted.append(parts[i]);
      slashed.append(parts[i]);
    }
    if (token == dotted || t == slashed) return true;
    // A longer dotted token matches only where a dot follows: app.util.load names app.util,
    // app.utility does not.
    if (token.size() > dotted.size() && token.starts_with(dotted) && token[dotted.size()] == '.') return true;
  }
  return false;
}

bool better(const PathMatch& candidate, const PathMatch& best) {
  if (candidate.category != best.category) return candidate.category < best.category;
  const auto& a = candidate.target->path;
  const auto& b = best.target->path;
  if (a.size() != b.size()) return a.size() > b.size();
  if (a != b) return a < b;
  return candidate.target->kind < best.target->kind;
}

// Every way of naming a target writes the last part of its stem path (its
// file name without extension), or, for a package's __init__ file, its
// directory's name: a token with neither cannot name it. Checked before any
// text is built, since each line is tried against every target.
bool may_name(std::string_view token, std::string_view target_path) {
  std::string_view name = after_last(target_path, "/");
  const auto dot = name.rfind('.');
  // Has to cut the name as strip_file_extension does: a longer stem here would turn away tokens
  // that later tests accept.
  const std::string_view stem = dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
  if (token.find(stem) != std::string_view::npos) return true;
  return stem == "__init__" && token.find(after_last(directory_part(target_path), "/")) != std::string_view::npos;
}

}  // namespace

std::string strip_file_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  const auto slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  if (dot == std::string_view::npos || dot < name_start || dot == name_start) return std::string(path);
  return std::string(path.substr(0, dot));
}

MentionCategory path_mention_category(const PathMention& m, const StaleTarget& target) {
  std::string_view token = m.line.substr(m.start, m.end - m.start);
  while (token.ends_with('.')) token.remove_suffix(1);
  if (!may_name(token, target.path)) return MentionCategory::None;
  std::string_view t = token;
  while (t.starts_with("./")) t.remove_prefix(2);
  const std::string stem_path = strip_file_extension(target.path);
  const std::string_view file_name = after_last(target.path, "/");

  if (t == target.path) return MentionCategory::FullPath;
  // A longer path counts only when a slash stands before the target: /work/src/a.ts names
  // src/a.ts, mysrc/a.ts does not.
  if (token.size() > target.path.size() && token.ends_with(target.path) &&
      token[token.size() - target.path.size() - 1] == '/')
    return MentionCategory::FullPath;

  const std::string_view ref_dir = directory_part(m.referencing_path);
  if (token.find('/') != std::string_view::npos) {
    const std::string resolved = normalize_repo_path(joined(ref_dir, token));
    if (resolved == target.path || resolved == stem_path) return MentionCategory::Relative;
  } else if (token.starts_with('.')) {
    std::size_t dots = 0;
    while (dots < token.size() && token[dots] == '.') ++dots;
    std::string_view base = ref_dir;
    // The first dot means the referencing file's own directory and each further dot one level up,
    // hence the start at 1. In src/app/ui/view.py, ..util.text gets the base src/app and becomes
    // src/app/util/text.
    for (std::size_t i = 1; i < dots; ++i) base = directory_part(base);
    std::string rest(token.substr(dots));
    std::replace(rest.begin(), rest.end(), '.', '/');
    if (!rest.empty()) {
      const std::string resolved = normalize_repo_path(joined(base, rest));
      // A package is named by its directory, so ..util there also finds src/app/util/__init__.
      if (resolved == stem_path || resolved + "/__init__" == stem_path) return MentionCategory::Relative;
    }
  }

  if (names_module(token, t, stem_path)) return MentionCategory::ModuleName;

  const bool still_exists = m.existing_file_names && m.existing_file_names->contains(file_name);
  // A null set counts as no name still existing. Names without a dot, such as Makefile, never
  // match by bare name.
  if (!still_exists && file_name.find('.') != std::string_view::npos && t == file_name)
    return MentionCategory::FileName;
  return MentionCategory::None;
}

std::optional<PathMatch> best_path_mention(const PathMention& mention, std::string_view referencing_path,
                                           const std::vector<StaleTarget>& targets, std::optional<PathMatch> start) {
  std::optional<PathMatch> best = start;
  for (const StaleTarget& target : targets) {
    if (target.path == referencing_path) continue;
    const MentionCategory c = path_mention_category(mention, target);
    if (c == MentionCategory::None) continue;
    // The match holds a pointer into `targets`, so that vector must outlive the result and stay
    // unchanged.
    PathMatch candidate{&target, c};
    if (!best || better(candidate, *best)) best = candidate;
  }
  return best;
}

}  // namespace vornask
