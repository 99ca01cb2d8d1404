#include "lang/fragmentation.hpp"

#include <array>
#include <string>

#include "lang/languages.hpp"
#include "base/types.hpp"

namespace vornask {
namespace {

constexpr std::array<std::string_view, 10> kGeneratedSuffixes = {
    ".pb.go", "_pb2.py", "_pb2_grpc.py", ".pb.h", ".pb.cc", ".pb.swift", ".min.js", ".min.css", ".designer.cs", ".api"};
constexpr std::array<std::string_view, 9> kGeneratedDirMarkers = {
    "generated", "gen-java", "gen-go", "gen-py", "gen-cpp", "gen-swift", "__generated__", "autogen", "codegen"};
constexpr std::array<std::string_view, 6> kGeneratedHeadMarkers = {
    "@generated", "code generated", "auto-generated", "this file is generated", "automatically generated",
    "auto generated"};
constexpr std::size_t kGeneratedHeadLines = 10;

// The components of `path` below `root`, compared component by component;
// the whole path when it does not lie under the root.
std::string_view part_below_root(std::string_view path, std::string_view root) {
  if (root.empty()) return path;
  std::size_t p = 0, r = 0;
  auto next = [](std::string_view s, std::size_t& i) -> std::string_view {
    while (i < s.size() && s[i] == '/') ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] != '/') ++i;
    return s.substr(start, i - start);
  };
  bool absolute_path = path.starts_with('/'), absolute_root = root.starts_with('/');
  if (absolute_path != absolute_root) return path;
  while (true) {
    std::string_view rc = next(root, r);
    while (rc == ".") rc = next(root, r);
    if (rc.empty()) break;
    std::string_view pc = next(path, p);
    while (pc == ".") pc = next(path, p);
    if (pc != rc) return path;
  }
  return path.substr(p);
}

bool matches_name(std::string_view name) {
  for (auto suffix : kGeneratedSuffixes)
    if (name.ends_with(suffix)) return true;
  if (name.size() >= 15 && name.ends_with("OuterClass.java")) return true;
  return name.ends_with("_generated.");
}

bool matches_directory(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    std::string_view comp = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (!comp.empty()) {
      std::string lower = unicode_lowercase(utf8_lossy(comp));
      for (auto marker : kGeneratedDirMarkers)
        if (lower == marker) return true;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

bool matches_head(std::string_view text) {
  auto lines = next_head_line(text, kGeneratedHeadLines);
  std::string head;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) head += '\n';
    head.append(lines[i]);
  }
  head = unicode_lowercase(head);
  if (head.find("do not edit") != std::string::npos && head.find("generat") != std::string::npos) return true;
  for (auto phrase : kGeneratedHeadMarkers) {
    auto at = head.find(phrase);
    if (at == std::string::npos) continue;
    if (phrase != "@generated") return true;
    std::size_t after = at + phrase.size();
    if (after >= head.size() || !(head[after] >= 'a' && head[after] <= 'z')) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string_view> next_head_line(std::string_view text, std::size_t n) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (lines.size() < n && start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool is_generated_file(std::string_view path, std::string_view text, std::string_view root) {
  auto name = path_file_name(path);
  if (name && matches_name(*name)) return true;
  if (matches_directory(part_below_root(path, root))) return true;
  return matches_head(text);
}

}  // namespace vornask
