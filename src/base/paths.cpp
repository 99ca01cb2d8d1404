/*
 * Cuts slash-separated path texts into components and derives parents, order, prefixes, keys and
 * stems from them by text alone, without asking the file system. path_components is the common
 * base for equality, order, parent, key and prefix tests; its views point into the caller's text,
 * which must outlive them, while joined results come back as owned strings. Name and stem lookups
 * scan from the end instead. is_plain_path and collapse_dot_segments split for themselves, because
 * they treat dots and empty pieces by other rules.
 */
#include "base/paths.hpp"

#include <algorithm>
#include <span>

namespace vornask {
namespace {

bool is_normal_component(std::string_view c) { return c != "/" && c != "." && c != ".."; }

// The root component already ends in a slash, so no separator follows it: "/", "a", "b" gives
// "/a/b", and an empty list gives "".
std::string join_components(std::span<const std::string_view> comps) {
  std::string out;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (comps[i] == "/") {
      out += '/';
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(comps[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  // Only a relative path can keep a leading ".": "./a" yields "." and "a", while "a/./b" and
  // "/./a" lose theirs.
  bool first = out.empty();
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty()) {
      if (c != "." || (first && out.empty())) out.push_back(c);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

std::string_view last_path_component(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    // For "/" the trimming leaves end at 0 while rfind still finds the slash at 0. Without the end
    // == 0 case begin would be 1, end would be set back to 1, and the loop would never finish.
    const std::size_t begin = slash == std::string_view::npos || end == 0 ? 0 : slash + 1;
    std::string_view c = path.substr(begin, end - begin);
    if (!c.empty() && c != ".") return c;
    end = begin;
  }
  return {};
}

std::optional<std::string_view> file_name_component(std::string_view path) {
  // Called per fragment and per candidate: the last component is found from
  // the end rather than by listing every component.
  std::string_view last = last_path_component(path);
  if (last.empty() || !is_normal_component(last)) return std::nullopt;
  return last;
}

// A ".." counts as a component like any other, so the parent of "a/.." is "a"; the parent of "/a"
// is "/".
std::optional<std::string> path_parent(std::string_view path) {
  auto comps = path_components(path);
  if (comps.empty() || comps.back() == "/") return std::nullopt;
  comps.pop_back();
  return join_components(comps);
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Differs from comparing whole texts: "a/b" sorts before "a-b" because "a" is a prefix of "a-b",
// although the byte "-" is below "/".
bool path_less(std::string_view a, std::string_view b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::optional<std::string> path_relative_to(std::string_view path, std::string_view root) {
  if (root.empty()) return std::nullopt;
  auto cp = path_components(path);
  auto cr = path_components(root);
  // The size test must come first, as std::equal reads cr.size() elements of cp. Whole components
  // are compared, so "/x/ab" does not lie under "/x/a".
  if (cr.size() > cp.size() || !std::equal(cr.begin(), cr.end(), cp.begin())) return std::nullopt;
  return join_components(std::span(cp).subspan(cr.size()));
}

bool is_plain_path(std::string_view path) {
  // Only one slash is taken off: "//a" still starts with an empty piece and fails, as does "a/"
  // with its empty last piece.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string path_key(std::string_view path) {
  auto comps = path_components(path);
  return join_components(comps);
}

std::string root_relative_text(std::string_view path, std::string_view root) {
  if (auto rel = path_relative_to(path, root)) return std::move(*rel);
  return std::string(path);
}

std::string root_joined_text(std::string_view path, std::string_view root) {
  if (root.empty() || path.starts_with('/')) return std::string(path);
  std::string out(root);
  if (!out.ends_with('/')) out += '/';
  out.append(path);
  return out;
}

// With "a/../../b" the second ".." finds nothing left: Refuse gives no result, Stay gives "b". A
// path that cancels out, such as "a/..", gives "", which is not a refusal.
std::optional<std::string> collapse_dot_segments(std::string_view path, DotDotAtTop at_top) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(start, slash - start);
    start = slash + 1;
    if (piece == "..") {
      if (!kept.empty()) {
        kept.pop_back();
      } else if (at_top == DotDotAtTop::Refuse) {
        return std::nullopt;
      }
    } else if (!piece.empty() && piece != ".") {
      kept.push_back(piece);
    }
  }
  std::string out;
  for (std::string_view piece : kept) {
    if (!out.empty()) out += '/';
    out.append(piece);
  }
  return out;
}

std::string file_stem_of(std::string_view path) {
  auto name = file_name_component(path);
  if (!name) return {};
  std::size_t dot = name->rfind('.');
  // A leading dot belongs to the name: ".rc" stays whole, while "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(*name);
  return std::string(name->substr(0, dot));
}

}  // namespace vornask
