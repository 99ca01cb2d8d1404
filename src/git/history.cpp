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

RangeHistory git_range_history(const fs::path& root, const RangeSides& range, bool head_message) {
  RangeHistory out;
  bool counted = false, head_read = false;
  if (validate_rev_arg(range.base) && validate_rev_arg(range.head) && range.base != range.head) {
    // Each git start costs more than these answers: one log gives the
    // messages, the count when it stays under the cap, and the head's own
    // message when the head leads it. A record is three fields, each led by
    // a NUL, which no message git prints holds: the commit id, the message
    // as last_commit_message reads it, and the message as the plain log
    // prints it, whose records, the NULs and the two first fields left out,
    // are that log's output byte for byte.
    auto r = run_git(root, {"log", "--format=%x00%H%x00%s%n%b%x00%B%x1e",
                            "--max-count=" + std::to_string(COMMIT_MESSAGE_MAX_COUNT),
                            range.base + ".." + range.head, "--"});
    if (r) {
      const std::string_view text = *r;
      constexpr auto npos = std::string_view::npos;
      std::size_t at = text.find('\0');
      std::string plain(text.substr(0, at));
      std::size_t records = 0;
      std::string_view lead_id, lead_message;
      bool shaped = true;
      while (at != npos) {
        const std::size_t id_end = text.find('\0', at + 1);
        const std::size_t message_end = id_end == npos ? npos : text.find('\0', id_end + 1);
        if (message_end == npos) {
          shaped = false;
          break;
        }
        const std::size_t next = text.find('\0', message_end + 1);
        if (records++ == 0) {
          lead_id = text.substr(at + 1, id_end - at - 1);
          lead_message = text.substr(id_end + 1, message_end - id_end - 1);
        }
        plain.append(text.substr(message_end + 1, next == npos ? npos : next - message_end - 1));
        at = next;
      }
      if (shaped) {
        out.messages = split_commit_messages(plain);
        if (records < COMMIT_MESSAGE_MAX_COUNT) {
          out.count = records;
          counted = true;
        }
        if (head_message && records > 0 && lead_id == range.head) {
          out.head_message = std::string(trim_unicode_white_space(lead_message));
          head_read = true;
        }
      } else {
        out.messages = git_commit_messages(root, range.base, range.head);
      }
    }
    if (!counted) out.count = git_rev_list_count(range, root);
  }
  if (head_message && !head_read) out.head_message = last_commit_message(root, range.head);
  return out;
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
