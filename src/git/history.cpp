// Commit history: messages and counts.
#include "git/git.hpp"

#include <charconv>

#include "base/text.hpp"
#include "git/internal.hpp"

namespace vornask {
namespace fs = std::filesystem;
using namespace detail;

// ---------------------------------------------------------------------------
// Commit history

std::string last_commit_message(const fs::path& root, std::string_view revision) {
  if (!validate_rev_arg(revision)) return {};
  auto r = run_git(root, {"log", "-1", "--format=%s%n%b", std::string(revision)});
  if (!r) return {};
  return std::string(trim_unicode_white_space(*r));
}

std::vector<std::string> split_commit_messages(std::string_view log_output) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= log_output.size()) {
    auto sep = log_output.find('\x1e', start);
    if (sep == std::string_view::npos) sep = log_output.size();
    std::string_view piece = trim_unicode_white_space(log_output.substr(start, sep - start));
    start = sep + 1;
    if (piece.empty()) continue;
    std::size_t i = 0, chars = 0;
    while (i < piece.size() && chars < COMMIT_MESSAGE_MAX_CHARS) {
      next_code_point_or_replacement(piece, i);
      ++chars;
    }
    if (i >= piece.size()) {
      out.emplace_back(piece);
    } else {
      std::string_view cut(piece.data(), i);
      // Only the end of the cut text can carry white space: the piece was trimmed.
      cut = trim_unicode_white_space(cut);
      out.push_back(std::string(cut) + "\u2026");
    }
    if (sep == log_output.size()) break;
  }
  return out;
}

std::vector<std::string> git_commit_messages(const fs::path& root, std::string_view base, std::string_view head) {
  if (!validate_rev_arg(base) || !validate_rev_arg(head)) return {};
  // A..A holds no commit: the working tree against HEAD asks this on every run.
  if (base == head) return {};
  auto r = run_git(root, {"log", "--format=%B%x1e", "--max-count=" + std::to_string(COMMIT_MESSAGE_MAX_COUNT),
                          std::string(base) + ".." + std::string(head), "--"});
  if (!r) return {};
  return split_commit_messages(*r);
}

std::size_t git_rev_list_count(const std::optional<RangeSides>& range, const fs::path& root) {
  if (!range || !validate_rev_arg(range->base) || !validate_rev_arg(range->head)) return 0;
  if (range->base == range->head) return 0;
  auto r = run_git(root, {"rev-list", "--count", range->base + ".." + range->head, "--"});
  if (!r) return 0;
  std::string_view t = trim_unicode_white_space(*r);
  if (t.starts_with('+')) t.remove_prefix(1);
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return 0;
  return n;
}

}  // namespace vornask
