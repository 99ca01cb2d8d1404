/*
 * Scores how much two contents share, pairs removed with added files by that score, and writes the
 * line diff between two texts. For a score, each content is cut into hashed spans and the two
 * sorted lists are walked together. Pairing takes identical contents first and scores only what is
 * left, best candidates first. The diff turns lines into numbers, trims the common ends, marks the
 * edits between them and builds hunks and patch text from the marks. Nothing is kept between
 * calls, but views into the callers' texts are held during one.
 */
#include "git/similarity.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <cstring>
#include <optional>
#include <tuple>
#include <unordered_map>

namespace vornask {

namespace {

// Hashes are reduced modulo this number, so different spans can share one and then count as common
// text: the score is an estimate.
constexpr std::uint32_t SPAN_HASH_BASE = 107927;
// Git takes a file with a NUL byte in its first 8000 bytes for binary.
constexpr std::size_t BINARY_PROBE_BYTES = 8000;

bool similarity_binary(std::string_view bytes) {
  // A NUL at offset 8000 or later goes unseen, and the content still counts as text.
  return std::memchr(bytes.data(), '\0', std::min(bytes.size(), BINARY_PROBE_BYTES)) != nullptr;
}

// The text cut into spans that end at a line break or after 64 bytes, each
// hashed; per hash, the bytes of its spans, sorted by hash. A CR before a LF
// of a text file is not counted, so line endings do not tell files apart.
std::vector<std::pair<std::uint32_t, std::uint64_t>> span_counts(std::string_view bytes) {
  const bool text = !similarity_binary(bytes);
  std::vector<std::pair<std::uint32_t, std::uint64_t>> spans;
  std::uint32_t accum1 = 0, accum2 = 0, n = 0;
  auto flush = [&] {
    // The unsigned arithmetic wraps at 32 bits, which is part of the hash. Both accumulators
    // restart with each span, so a span hashes the same wherever it stands.
    spans.emplace_back((accum1 + accum2 * 0x61u) % SPAN_HASH_BASE, n);
    n = 0;
    accum1 = accum2 = 0;
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The dropped CR adds neither to the hash nor to the length: "ab\r\n" becomes the same
    // three-byte span as "ab\n".
    if (text && c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    // Kept because accum2 needs the bits shifted out of accum1 before the line below overwrites
    // them.
    const std::uint32_t old1 = accum1;
    accum1 = (accum1 << 7) ^ (accum2 >> 25);
    accum2 = (accum2 << 7) ^ (old1 >> 25);
    accum1 += c;
    // A line of 100 bytes with its line feed gives one span of 64 bytes and one of 36.
    if (++n < 64 && c != '\n') continue;
    flush();
  }
  if (n > 0) flush();
  // Sorting puts equal hashes side by side for the merge below and gives score_of_counts the order
  // it relies on.
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::uint32_t, std::uint64_t>> merged;
  for (const auto& [hash, count] : spans) {
    if (!merged.empty() && merged.back().first == hash)
      merged.back().second += count;
    else
      merged.emplace_back(hash, count);
  }
  return merged;
}

std::uint32_t score_of_counts(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& old_spans,
                              const std::vector<std::pair<std::uint32_t, std::uint64_t>>& new_spans,
                              std::size_t old_size, std::size_t new_size) {
  const std::uint64_t max_size = std::max(old_size, new_size);
  const std::uint64_t delta = max_size - std::min(old_size, new_size);
  // Too great a difference in size rules out the minimum score before anything is compared: 100
  // bytes against 49 gives 3000000 < 3060000 and returns 0, while 100 against 50 goes on. The zero
  // test also protects the division below.
  if (max_size == 0 || max_size * (RENAME_MAX_SCORE - RENAME_MIN_SCORE) < delta * RENAME_MAX_SCORE) return 0;
  std::uint64_t copied = 0;
  std::size_t j = 0;
  for (const auto& [hash, count] : old_spans) {
    while (j < new_spans.size() && new_spans[j].first < hash) ++j;
    // Only the smaller amount can have been kept: 10 bytes in the old side against 30 in the new
    // count as 10.
    if (j < new_spans.size() && new_spans[j].first == hash) copied += std::min(count, new_spans[j].second);
  }
  // 75 shared bytes of 100 score 45000. The sizes include the CRs that span_counts skips, so texts
  // differing only in line endings can score below the maximum.
  return static_cast<std::uint32_t>(static_cast<double>(copied) * RENAME_MAX_SCORE / static_cast<double>(max_size));
}

std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Lines with their line breaks.
std::vector<std::string_view> diff_line_list(std::string_view text) {
  // The pieces are views into the text, which must outlive them. "a\nb" gives "a\n" and "b"; empty
  // text gives none.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// Marks, between the common head and tail, the old lines the edit deletes and
// the new lines it inserts, by the greedy shortest edit (Myers): each line a
// number, so the walk compares integers.
void mark_edits(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::size_t lo_a,
                std::size_t hi_a, std::size_t lo_b, std::size_t hi_b, std::vector<char>& deleted,
                std::vector<char>& inserted) {
  // Signed, because the diagonals k = x - y run below zero.
  const long n = static_cast<long>(hi_a - lo_a), m = static_cast<long>(hi_b - lo_b);
  auto replace_all = [&] {
    for (std::size_t i = lo_a; i < hi_a; ++i) deleted[i] = 1;
    for (std::size_t j = lo_b; j < hi_b; ++j) inserted[j] = 1;
  };
  if (n == 0 || m == 0) return replace_all();
  const long max_d = std::min<long>(n + m, DIFF_MAX_EDITS);
  // One spare slot on either side keeps k - 1 and k + 1 inside v on the outermost diagonals.
  const long offset = max_d + 1;
  // For each diagonal, the furthest old position reached so far. The zeros let step 0 start at x =
  // 0 through its k + 1 neighbour.
  std::vector<long> v(static_cast<std::size_t>(2 * offset + 1), 0);
  std::vector<std::vector<long>> trace;  // v over -d..d before step d
  long found = -1;
  // Old lines a, b against new b, c: step 1 deletes a and slides over the shared b, step 2 inserts
  // c and reaches the end, so found is 2.
  for (long d = 0; d <= max_d && found < 0; ++d) {
    // The way back needs the values each step started from. With the cap of 1000 edits these
    // copies come to about a million numbers at most.
    trace.emplace_back(v.begin() + (offset - d), v.begin() + (offset + d + 1));
    for (long k = -d; k <= d; k += 2) {
      // Coming from k + 1 keeps x and inserts a new line; coming from k - 1 moves x on and deletes
      // an old one. The edges have only one neighbour, and a tie goes to the deletion.
      long x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1] : v[offset + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[lo_a + x] == b[lo_b + y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return replace_all();
  long x = n, y = m;
  for (long d = found; d > 0; --d) {
    const std::vector<long>& prev = trace[static_cast<std::size_t>(d)];
    auto at = [&](long k) { return prev[static_cast<std::size_t>(k + d)]; };
    const long k = x - y;
    // Must repeat the forward choice exactly, ties included, or the walk leaves the path that was
    // found.
    const long prev_k = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? k + 1 : k - 1;
    const long prev_x = at(prev_k), prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) --x, --y;
    // With the shared lines walked back, one edit remains: an unchanged x means a new line was
    // inserted, otherwise an old one was deleted.
    if (x == prev_x)
      inserted[lo_b + static_cast<std::size_t>(prev_y)] = 1;
    else
      deleted[lo_a + static_cast<std::size_t>(prev_x)] = 1;
    x = prev_x;
    y = prev_y;
  }
}

std::string hunk_range_text(std::size_t from, std::size_t count) {
  // from counts from zero: (4, 1) gives "5", (4, 3) gives "5,3", and the empty (4, 0) gives "4,0",
  // the line before.
  if (count == 1) return std::to_string(from + 1);
  return std::to_string(count == 0 ? from : from + 1) + "," + std::to_string(count);
}

void append_patch_line(std::string& out, char mark, std::string_view line) {
  out.push_back(mark);
  out.append(line);
  if (line.empty() || line.back() != '\n') out.append("\n\\ No newline at end of file\n");
}

}  // namespace

LineDiff diff_lines(std::string_view old_text, std::string_view new_text) {
  const auto old_lines = diff_line_list(old_text), new_lines = diff_line_list(new_text);
  // Shared by both sides, so equal lines get equal numbers. The keys include the line break, which
  // is why a last line without one differs.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto numbered = [&](const std::vector<std::string_view>& lines) {
    std::vector<std::uint32_t> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) out.push_back(ids.try_emplace(l, static_cast<std::uint32_t>(ids.size())).first->second);
    return out;
  };
  const auto a = numbered(old_lines), b = numbered(new_lines);
  const std::size_t n = a.size(), m = b.size();
  std::size_t head = 0;
  while (head < n && head < m && a[head] == b[head]) ++head;
  // Limited to what the head left over, so no line is counted twice: two equal lines against one
  // of them give head 1 and tail 0, and one deletion.
  std::size_t tail = 0;
  while (tail < n - head && tail < m - head && a[n - 1 - tail] == b[m - 1 - tail]) ++tail;
  std::vector<char> deleted(n, 0), inserted(m, 0);
  if (head + tail < n || head + tail < m) mark_edits(a, b, head, n - tail, head, m - tail, deleted, inserted);

  // Runs as (old from, old to, new from, new to), half open.
  std::vector<std::array<std::size_t, 4>> runs;
  for (std::size_t i = 0, j = 0; i < n || j < m;) {
    // Lines unmarked on both sides are a matching pair, so both positions move together.
    if (i < n && j < m && !deleted[i] && !inserted[j]) {
      ++i, ++j;
      continue;
    }
    const std::size_t i0 = i, j0 = j;
    while ((i < n && deleted[i]) || (j < m && inserted[j])) {
      if (i < n && deleted[i])
        ++i;
      else
        ++j;
    }
    runs.push_back({i0, i, j0, j});
  }
  LineDiff out;
  for (const auto& [i0, i1, j0, j1] : runs) {
    const auto oc = static_cast<std::uint32_t>(i1 - i0), nc = static_cast<std::uint32_t>(j1 - j0);
    out.hunks.push_back({static_cast<std::uint32_t>(oc ? i0 + 1 : i0), oc, static_cast<std::uint32_t>(nc ? j0 + 1 : j0), nc});
  }
  constexpr std::size_t context = 3;
  // Runs with at most six common lines between them share one hunk, as their contexts would touch
  // or overlap; with seven between them they stay apart.
  for (std::size_t r = 0; r < runs.size();) {
    std::size_t last = r;
    while (last + 1 < runs.size() && runs[last + 1][0] - runs[last][1] <= 2 * context) ++last;
    const std::size_t before = std::min(context, runs[r][0]);
    const std::size_t after = std::min(context, n - runs[last][1]);
    // The same number is taken off both sides, as the lines before a run are common to both.
    const std::size_t old_from = runs[r][0] - before, new_from = runs[r][2] - before;
    const std::size_t old_to = runs[last][1] + after, new_to = runs[last][3] + after;
    out.patch_body += "@@ -" + hunk_range_text(old_from, old_to - old_from) + " +" +
                      hunk_range_text(new_from, new_to - new_from) + " @@\n";
    std::size_t i = old_from, j = new_from;
    for (std::size_t k = r; k <= last; ++k) {
      // Moves j along with i, so j stands at the run's first new line when its insertions are
      // written.
      for (; i < runs[k][0]; ++i, ++j) append_patch_line(out.patch_body, ' ', old_lines[i]);
      for (; i < runs[k][1]; ++i) append_patch_line(out.patch_body, '-', old_lines[i]);
      for (; j < runs[k][3]; ++j) append_patch_line(out.patch_body, '+', new_lines[j]);
    }
    for (; i < old_to; ++i, ++j) append_patch_line(out.patch_body, ' ', old_lines[i]);
    r = last + 1;
  }
  return out;
}

std::uint32_t rename_similarity(std::string_view old_bytes, std::string_view new_bytes) {
  if (old_bytes.empty() || new_bytes.empty()) return 0;
  return score_of_counts(span_counts(old_bytes), span_counts(new_bytes), old_bytes.size(), new_bytes.size());
}

std::vector<std::pair<std::size_t, std::size_t>> pair_renames(const std::vector<RenameSide>& removed,
                                                              const std::vector<RenameSide>& added) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // Both passes share these flags, which keep a file from being paired twice.
  std::vector<char> removed_used(removed.size(), 0), added_used(added.size(), 0);
  // Identical contents: among several sources of the same bytes, the one
  // with the destination's file name is taken first.
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_bytes;
  for (std::size_t i = 0; i < removed.size(); ++i)
    if (!removed[i].bytes.empty()) by_bytes[removed[i].bytes].push_back(i);
  for (std::size_t j = 0; j < added.size(); ++j) {
    if (added[j].bytes.empty()) continue;
    auto it = by_bytes.find(added[j].bytes);
    if (it == by_bytes.end()) continue;
    std::optional<std::size_t> pick;
    for (std::size_t i : it->second) {
      if (removed_used[i]) continue;
      // The first free source is taken, then given up only for one with the destination's file
      // name when it lacks that name itself.
      if (!pick || (last_component(removed[i].path) == last_component(added[j].path) &&
                    last_component(removed[*pick].path) != last_component(added[j].path)))
        pick = i;
    }
    if (!pick) continue;
    removed_used[*pick] = added_used[j] = 1;
    pairs.emplace_back(*pick, j);
  }

  std::vector<std::size_t> sources, destinations;
  for (std::size_t i = 0; i < removed.size(); ++i)
    if (!removed_used[i] && !removed[i].bytes.empty()) sources.push_back(i);
  for (std::size_t j = 0; j < added.size(); ++j)
    if (!added_used[j] && !added[j].bytes.empty()) destinations.push_back(j);
  // Dividing avoids overflow in the product, and the tests before it rule out a zero divisor. With
  // 300 destinations up to 3333 sources are scored.
  if (!sources.empty() && !destinations.empty() &&
      sources.size() <= RENAME_LIMIT * RENAME_LIMIT / destinations.size()) {
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> source_spans(sources.size());
    for (std::size_t s = 0; s < sources.size(); ++s) source_spans[s] = span_counts(removed[sources[s]].bytes);
    // (score, same file name, destination, source): best first.
    std::vector<std::tuple<std::uint32_t, bool, std::size_t, std::size_t>> scored;
    for (std::size_t j : destinations) {
      const auto spans = span_counts(added[j].bytes);
      for (std::size_t s = 0; s < sources.size(); ++s) {
        const std::size_t i = sources[s];
        const std::uint32_t score = score_of_counts(source_spans[s], spans, removed[i].bytes.size(), added[j].bytes.size());
        if (score >= RENAME_MIN_SCORE)
          scored.emplace_back(score, last_component(removed[i].path) == last_component(added[j].path), j, i);
      }
    }
    // The indices settle equal scores, so the result does not depend on how the sort treats ties.
    std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
      if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a);
      return std::tie(std::get<2>(a), std::get<3>(a)) < std::tie(std::get<2>(b), std::get<3>(b));
    });
    for (const auto& candidate : scored) {
      const std::size_t j = std::get<2>(candidate), i = std::get<3>(candidate);
      // A better candidate may already have taken either file.
      if (added_used[j] || removed_used[i]) continue;
      removed_used[i] = added_used[j] = 1;
      pairs.emplace_back(i, j);
    }
  }
  // The two passes add pairs out of order. Each destination occurs once, so its index alone fixes
  // the order.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return pairs;
}

}  // namespace vornask
