#include "lang/tokens.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <stdexcept>
#include <vector>

#include "config/effective_config.hpp"
#include "base/int_table.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/types.hpp"
#include "lang/rank_table.hpp"
#include "run/resource.hpp"

extern "C" const char vornask_o200k_ranks_begin[];
extern "C" const char vornask_o200k_ranks_end[];
extern "C" const std::uint32_t vornask_o200k_pair_ranks[];
extern "C" const vornask::RankSlot vornask_o200k_slots[];
extern "C" const vornask::RankSlot vornask_o200k_slots_end[];

namespace vornask {

// Counts of recently seen pieces, one table per thread. Source text repeats
// its pieces (names, keywords, indentation) so often that most are answered
// here, in memory a core keeps close, instead of by a probe of the rank table
// and a merge. Direct-mapped by a mix of the piece's words; a slot holds
// every byte, so a hit is exact. `owner` names the tokenizer the counts are
// of. The tokenizer's methods take it, so the type is not private to this file.
struct PieceMemo {
  static constexpr std::size_t kSlotBits = 13;
  static constexpr std::size_t kMaxBytes = 16;
  // A piece of 3 to 16 bytes as two words that hold every byte of it (see
  // piece_words); with the length they name the piece.
  struct Slot {
    std::uint64_t head;
    std::uint64_t tail;
    std::uint8_t length;  // 0: empty
    std::uint8_t count;   // at most the length
  };
  std::uint64_t owner = 0;
  Slot slots[std::size_t{1} << kSlotBits];
};

namespace {

constexpr std::string_view kSplitPattern =
#include "o200k_pattern.inc"
    ;

// The published pattern is written for a JavaScript-style engine, whose \s is
// not PCRE2's Unicode \s (it adds U+FEFF and lacks U+0085). Spell the JS set
// out, and make the groups non-capturing since only the spans matter.
constexpr std::string_view kJsSpace =
    R"(\t\n\x{0B}\f\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})";

std::string adapt_split_pattern(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char e = p[i + 1];
      ++i;
      if (e == 's') {
        if (in_class) {
          out.append(kJsSpace);
        } else {
          out.append("[").append(kJsSpace).append("]");
        }
      } else if (e == 'S') {
        if (in_class) throw std::logic_error("\\S inside a character class is not supported");
        out.append("[^").append(kJsSpace).append("]");
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      // A leading ']' or '^]' is a literal, not the end of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    if (c == '(' && (i + 1 >= p.size() || p[i + 1] != '?')) {
      out.append("(?:");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::uint32_t checked_add_u32(std::uint64_t a) {
  return a > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(a);
}

// Byte classes for the split of ASCII text; 0 is a byte of a longer UTF-8
// sequence, whose class only the pattern can tell.
constexpr std::uint8_t kUpper = 1;
constexpr std::uint8_t kLower = 2;
constexpr std::uint8_t kDigit = 4;
constexpr std::uint8_t kBlank = 8;     // white space other than a line end: \t \v \f and space
constexpr std::uint8_t kLineEnd = 16;  // \r and \n
constexpr std::uint8_t kOther = 32;    // any other ASCII byte: punctuation, symbols, controls
constexpr std::uint8_t kTextEnd = 64;  // past the last byte

constexpr std::array<std::uint8_t, 256> kAsciiClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 128; ++c) {
    if (c >= 'A' && c <= 'Z') t[c] = kUpper;
    else if (c >= 'a' && c <= 'z') t[c] = kLower;
    else if (c >= '0' && c <= '9') t[c] = kDigit;
    else if (c == '\r' || c == '\n') t[c] = kLineEnd;
    else if (c == '\t' || c == '\v' || c == '\f' || c == ' ') t[c] = kBlank;
    else t[c] = kOther;
  }
  return t;
}();

// Where the split pattern's match at `pos` ends, found by a scan of bytes
// instead of the regex, for the common case of ASCII; none when a byte of a
// longer UTF-8 sequence takes part in the decision (it may be a letter, a
// digit or white space), and the regex must decide. Every ASCII byte starts a
// match of one of the pattern's alternatives, tried in the pattern's order:
//   1, 2. an optional byte that is no letter, digit or line end before a run
//         of capitals then small letters, and an optional contraction;
//   3.    one to three digits;
//   4.    an optional space before a run of other bytes, then line ends and '/';
//   5.    white space up to its last line end;
//   6, 7. white space but the last byte before a non-space, else all of it.
// Runs once per piece over every text counted, so it is written as plain
// loops over the class table: no helper calls, no optional results inside.
constexpr std::size_t kNoSplit = std::numeric_limits<std::size_t>::max();

[[gnu::always_inline]] inline std::uint8_t class_at(const char* s, std::size_t n, std::size_t i) {
  return i < n ? kAsciiClass[static_cast<unsigned char>(s[i])] : kTextEnd;
}

// The end of a run of capitals then small letters from `i`, with a
// contraction after it; kNoSplit when a non-ASCII byte ends either run.
[[gnu::always_inline]] inline std::size_t letters_end(const char* s, std::size_t n, std::size_t i) {
  std::uint8_t c;
  while ((c = class_at(s, n, i)) & kUpper) ++i;
  if (c == 0) return kNoSplit;
  while ((c = class_at(s, n, i)) & kLower) ++i;
  if (c == 0) return kNoSplit;
  if (i < n && s[i] == '\'' && i + 1 < n) {
    const char a = ascii_lower(s[i + 1]);
    const char b = i + 2 < n ? ascii_lower(s[i + 2]) : '\0';
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (((a == 'r' || a == 'v') && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
  }
  return i;
}

[[gnu::always_inline]] inline std::size_t ascii_split_at(const char* s, std::size_t n, std::size_t pos) {
  const std::uint8_t c = class_at(s, n, pos);
  if (c == 0) return kNoSplit;
  if (c & (kUpper | kLower)) return letters_end(s, n, pos);
  const std::uint8_t next = class_at(s, n, pos + 1);
  if (c & (kBlank | kOther)) {
    if (next == 0) return kNoSplit;
    if (next & (kUpper | kLower)) return letters_end(s, n, pos + 1);
  }
  if (c & kDigit) {
    std::size_t i = pos + 1;
    while (i < pos + 3 && (class_at(s, n, i) & kDigit)) ++i;
    if (i < pos + 3 && class_at(s, n, i) == 0) return kNoSplit;
    return i;
  }
  if ((c & kOther) || (s[pos] == ' ' && (next & kOther))) {
    std::size_t i = c & kOther ? pos : pos + 1;
    std::uint8_t k;
    while ((k = class_at(s, n, i)) & kOther) ++i;
    if (k == 0) return kNoSplit;
    while (i < n && (s[i] == '\r' || s[i] == '\n' || s[i] == '/')) ++i;
    return i;
  }
  std::size_t end = pos;
  std::size_t line_end = kNoSplit;
  std::uint8_t k;
  while ((k = class_at(s, n, end)) & (kBlank | kLineEnd)) {
    if (k & kLineEnd) line_end = end;
    ++end;
  }
  if (k == 0) return kNoSplit;
  if (line_end != kNoSplit) return line_end + 1;
  if (end == n || end - pos == 1) return end;
  return end - 1;
}

// Whether two byte ranges of a short length are equal. Tokens are short, so
// a few overlapping word loads beat a call to memcmp; no load leaves either
// range.
[[gnu::always_inline]] inline bool same_short_bytes(const char* a, const char* b, std::size_t n) {
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

// Made on a thread's first count, so a thread that never counts (and every
// thread of a process that never does) holds none.
PieceMemo& thread_piece_memo() {
  static thread_local std::unique_ptr<PieceMemo> memo;
  if (!memo) memo = std::make_unique<PieceMemo>();
  return *memo;
}

std::atomic<std::uint64_t> next_tokenizer_number{1};

}  // namespace

struct BpeTokenizer::Impl {
  std::string_view blob;
  // The table made here for this blob, empty when the build made it.
  RankTable owned;
  std::span<const RankSlot> slots;
  std::size_t mask = 0;
  std::size_t max_len = 0;
  std::span<const std::uint32_t> pair_ranks;  // every two-byte token, indexed by its bytes
  Regex split;
  // Told apart from every other tokenizer of the process, also one made
  // later at the same address, so a thread's memo never answers for another.
  std::uint64_t number = next_tokenizer_number.fetch_add(1, std::memory_order_relaxed);

  explicit Impl(std::string_view b) : blob(b), split(adapt_split_pattern(kSplitPattern), PCRE2_MATCH_INVALID_UTF) {}

  std::uint32_t rank_of(const char* p, std::size_t n) const {
    if (n == 2) return pair_ranks[static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])];
    if (n > max_len) return kNoRank;
    const std::uint64_t hash = XXH3_64bits(p, n);
    const std::uint32_t tag = rank_tag(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const RankSlot& s = slots[i];
      if (s.meta == 0) return kNoRank;
      if (s.tag == tag && (s.meta & 0xFF) == n && same_short_bytes(blob.data() + (s.meta >> 8), p, n))
        return record_rank(blob.data() + (s.meta >> 8) - 5);
    }
  }

  std::uint32_t count_piece(std::string_view piece) const {
    if (piece.size() <= 1) return static_cast<std::uint32_t>(piece.size());
    if (rank_of(piece.data(), piece.size()) != kNoRank) return 1;
    return piece.size() <= 256 ? merge_small(piece) : merge_large(piece);
  }

  // count_piece, answered from the thread's memo where it can be. A hit
  // costs a multiply and a compare of two words: no hash of the bytes, no
  // probe of the table.
  std::uint32_t count_piece(std::string_view piece, PieceMemo& memo) const {
    const std::size_t n = piece.size();
    if (n <= 1) return static_cast<std::uint32_t>(n);
    const char* p = piece.data();
    if (n == 2) return pair_ranks[static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1])] != kNoRank ? 1 : 2;
    if (n > PieceMemo::kMaxBytes) return count_piece(piece);
    const auto [head, tail] = piece_words(p, n);
    const std::uint64_t mix = (head ^ (tail * 0xC2B2AE3D27D4EB4FULL) ^ n) * 0x9E3779B97F4A7C15ULL;
    PieceMemo::Slot& slot = memo.slots[mix >> (64 - PieceMemo::kSlotBits)];
    if (slot.length == n && slot.head == head && slot.tail == tail) return slot.count;
    const std::uint32_t count = rank_of(p, n) != kNoRank ? 1 : merge_small(piece);
    slot = {head, tail, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(count)};
    return count;
  }

  // Two words that together hold each of the n (3 to 16) bytes at `p`, read
  // without leaving them: the first and last eight, overlapping when n < 16,
  // or the first and last four when n < 8.
  static std::pair<std::uint64_t, std::uint64_t> piece_words(const char* p, std::size_t n) {
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      return {a, b};
    }
    if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      return {a, b};
    }
    return {static_cast<unsigned char>(p[0]) | static_cast<std::uint64_t>(static_cast<unsigned char>(p[1])) << 8 |
                static_cast<std::uint64_t>(static_cast<unsigned char>(p[2])) << 16,
            0};
  }

  // Repeatedly merges the adjacent pair of lowest rank (leftmost on ties)
  // until no pair is a token; the count is the number of parts left.
  std::uint32_t merge_small(std::string_view piece) const {
    const std::size_t n = piece.size();
    std::array<std::uint32_t, 258> start;
    std::array<std::uint32_t, 258> rank;
    const char* p = piece.data();
    for (std::size_t i = 0; i + 1 < n; ++i) {
      start[i] = static_cast<std::uint32_t>(i);
      rank[i] = rank_of(p + i, 2);
    }
    start[n - 1] = static_cast<std::uint32_t>(n - 1);
    rank[n - 1] = kNoRank;
    start[n] = static_cast<std::uint32_t>(n);
    rank[n] = kNoRank;
    std::size_t len = n + 1;
    auto pair_rank = [&](std::size_t i) {
      return i + 3 < len ? rank_of(p + start[i], start[i + 3] - start[i]) : kNoRank;
    };
    for (;;) {
      std::uint32_t best = kNoRank;
      std::size_t at = 0;
      for (std::size_t i = 0; i + 1 < len; ++i) {
        if (rank[i] < best) {
          best = rank[i];
          at = i;
        }
      }
      if (best == kNoRank) break;
      if (at > 0) rank[at - 1] = pair_rank(at - 1);
      rank[at] = pair_rank(at);
      std::memmove(&start[at + 1], &start[at + 2], (len - at - 2) * sizeof(std::uint32_t));
      std::memmove(&rank[at + 1], &rank[at + 2], (len - at - 2) * sizeof(std::uint32_t));
      --len;
    }
    return static_cast<std::uint32_t>(len - 1);
  }

  // The same merge order for long pieces without rescanning: candidate pairs
  // wait in one queue per rank, and a small heap holds the ranks that have
  // candidates. A rank's queue is a sorted run (pairs arrive left to right
  // as a sweep goes) with a heap beside it for the rest, so a long run of one
  // letter, of spaces or of one ideograph costs about linear time. Parts are
  // named by their first byte; `pair_rank[k]` is the rank of part k joined
  // with the part after it (kNoRank: no such token, or k is no part), which
  // also tells a waiting candidate from a stale one: a part only grows, so its
  // pair never has the same rank twice.
  std::uint32_t merge_large(std::string_view piece) const {
    const std::uint32_t n = static_cast<std::uint32_t>(piece.size());
    const char* p = piece.data();
    std::vector<std::uint32_t> next(n), prev(n), pair_rank(n, kNoRank);
    for (std::uint32_t i = 0; i < n; ++i) {
      next[i] = i + 1;  // n: no next part; also the end of part i
      prev[i] = i == 0 ? n : i - 1;
    }

    struct Queue {
      std::vector<std::uint32_t> run;   // ascending; taken from `head`
      std::size_t head = 0;
      std::vector<std::uint32_t> heap;  // min-heap of the others
      bool listed = false;              // its rank is in `ranks`
    };
    std::vector<Queue> queues;
    // Rank to queue index (no rank is kNoRank).
    IntTable<std::uint32_t, std::uint32_t> index(32);
    std::uint32_t last_rank = kNoRank, last_queue = 0;  // runs of one rank ask for the same queue
    auto queue_of = [&](std::uint32_t rank) -> std::uint32_t {
      if (rank == last_rank) return last_queue;
      last_rank = rank;
      return last_queue = index.find_or_add(rank, [&] {
        queues.emplace_back();
        return static_cast<std::uint32_t>(queues.size() - 1);
      });
    };
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ranks;

    // Sets the pair rank of part k and queues it when it is a token.
    auto update = [&](std::uint32_t k) {
      std::uint32_t j = next[k];
      std::uint32_t r = j < n ? rank_of(p + k, next[j] - k) : kNoRank;
      pair_rank[k] = r;
      if (r == kNoRank) return;
      Queue& q = queues[queue_of(r)];
      if (q.head == q.run.size() && q.heap.empty()) {
        q.run.clear();
        q.head = 0;
      }
      if (q.heap.empty() && (q.head == q.run.size() || k > q.run.back())) {
        q.run.push_back(k);
      } else {
        q.heap.push_back(k);
        std::push_heap(q.heap.begin(), q.heap.end(), std::greater<>());
      }
      if (!q.listed) {
        q.listed = true;
        ranks.push(r);
      }
    };
    for (std::uint32_t i = 0; i + 1 < n; ++i) update(i);

    std::uint32_t parts = n;
    while (!ranks.empty()) {
      const std::uint32_t r = ranks.top();
      Queue& q = queues[queue_of(r)];
      const bool from_run = q.head < q.run.size();
      const bool from_heap = !q.heap.empty();
      if (!from_run && !from_heap) {
        q.listed = false;
        ranks.pop();
        continue;
      }
      std::uint32_t k;
      if (from_run && (!from_heap || q.run[q.head] < q.heap.front())) {
        k = q.run[q.head++];
      } else {
        std::pop_heap(q.heap.begin(), q.heap.end(), std::greater<>());
        k = q.heap.back();
        q.heap.pop_back();
      }
      if (pair_rank[k] != r) continue;  // stale: the pair changed since it was queued
      // `q` may move when a new rank's queue is made below.
      std::uint32_t j = next[k];
      next[k] = next[j];
      if (next[j] < n) prev[next[j]] = k;
      pair_rank[j] = kNoRank;
      --parts;
      update(k);
      if (prev[k] < n) update(prev[k]);
    }
    return parts;
  }

  // With a governor, it is polled between pieces once kPollBytes were
  // counted since the last poll; when the run must stop, the rest of the text
  // is estimated by its bytes.
  static constexpr std::size_t kPollBytes = 256 * 1024;

  // Cuts the text into the pieces merged on their own, in order: `piece(begin,
  // end)` for each, after `go_on(pos)` agreed to go on from `pos`. The byte
  // scan decides where it can, the pattern elsewhere (everywhere with
  // `pattern_only`).
  template <class GoOn, class Piece>
  void split_pieces(std::string_view text, bool pattern_only, GoOn&& go_on, Piece&& piece) const {
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (!go_on(pos)) return;
      if (!pattern_only) {
        const std::size_t end = ascii_split_at(text.data(), text.size(), pos);
        if (end != kNoSplit && end > pos) {
          piece(pos, end);
          pos = end;
          continue;
        }
      }
      auto m = split.find(text, pos);
      std::size_t begin = m ? m->begin : text.size();
      std::size_t end = m ? m->end : text.size();
      // Only bytes that are not UTF-8 (or a match limit) leave a stretch
      // unsplit; it is merged as raw bytes.
      if (begin > pos) piece(pos, begin);
      if (end > begin) {
        piece(begin, end);
        pos = end;
      } else if (m) {
        piece(begin, begin + 1);  // never an empty match; still make progress
        pos = begin + 1;
      } else {
        pos = text.size();
      }
    }
  }

  std::uint32_t count(std::string_view text, ResourceGovernor* governor) const {
    PieceMemo& memo = thread_piece_memo();
    if (memo.owner != number) {
      for (auto& slot : memo.slots) slot.length = 0;
      memo.owner = number;
    }
    std::uint64_t total = 0;
    std::size_t polled_at = 0;
    split_pieces(
        text, false,
        [&](std::size_t pos) {
          if (governor && pos - polled_at >= kPollBytes) {
            polled_at = pos;
            if (!poll_governor(*governor)) {
              total += byte_fallback_tokens(text.size() - pos);
              return false;
            }
          }
          return true;
        },
        [&](std::size_t begin, std::size_t end) { total += count_piece(std::string_view(text.data() + begin, end - begin), memo); });
    return checked_add_u32(total);
  }
};

std::expected<BpeTokenizer, std::string> BpeTokenizer::build(std::string_view blob) {
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(blob);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("split pattern: ") + e.what());
  }
  std::optional<RankTableView> table = embedded_rank_table(blob.size());
  if (!table || blob.data() != vornask_o200k_ranks_begin) {
    auto made = build_rank_table(blob);
    if (!made) return std::unexpected(std::move(made.error()));
    impl->owned = std::move(*made);
    table = impl->owned.view();
  }
  impl->slots = table->slots;
  impl->mask = table->slots.size() - 1;
  impl->max_len = table->max_len;
  impl->pair_ranks = table->pair_ranks;
  return BpeTokenizer(impl.release());
}

std::uint32_t BpeTokenizer::count(std::string_view text, ResourceGovernor* governor) const {
  return impl_->count(text, governor);
}

std::vector<std::size_t> BpeTokenizer::piece_ends(std::string_view text, bool pattern_only) const {
  std::vector<std::size_t> ends;
  impl_->split_pieces(
      text, pattern_only, [](std::size_t) { return true; },
      [&](std::size_t, std::size_t end) { ends.push_back(end); });
  return ends;
}

BpeTokenizer::BpeTokenizer(BpeTokenizer&& o) noexcept : impl_(std::exchange(o.impl_, nullptr)) {}
BpeTokenizer& BpeTokenizer::operator=(BpeTokenizer&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = std::exchange(o.impl_, nullptr);
  }
  return *this;
}
BpeTokenizer::~BpeTokenizer() { delete impl_; }

std::optional<RankTableView> embedded_rank_table(std::size_t blob_bytes) {
#include "o200k_table_sizes.inc"
  const auto slots = static_cast<std::size_t>(vornask_o200k_slots_end - vornask_o200k_slots);
  if (blob_bytes != kEmbeddedRankBlobBytes || slots != kEmbeddedRankSlots || !std::has_single_bit(slots))
    return std::nullopt;
  return RankTableView{{vornask_o200k_slots, slots}, {vornask_o200k_pair_ranks, kPairRankCount}, kEmbeddedRankMaxLen};
}

namespace {

const TokenizerOutcome& o200k() {
  static const TokenizerOutcome tokenizer = BpeTokenizer::build(
      std::string_view(vornask_o200k_ranks_begin,
                       static_cast<std::size_t>(vornask_o200k_ranks_end - vornask_o200k_ranks_begin)));
  return tokenizer;
}

}  // namespace

Result<std::uint32_t> count_tokens_with(const TokenizerOutcome& tokenizer, std::string_view text) {
  if (!tokenizer) return fail("failed to load o200k_base BPE tables: " + tokenizer.error());
  if (text.empty()) return 0u;
  return tokenizer->count(text);
}

Result<std::uint32_t> count_o200k_tokens(std::string_view text) { return count_tokens_with(o200k(), text); }

std::uint32_t byte_fallback_tokens(std::size_t bytes) {
  if (bytes == 0) return 0;
  return std::max<std::uint32_t>(1, checked_add_u32(bytes / 4));
}

std::uint32_t apply_token_safety_factor(std::uint64_t count, double factor) {
  if (factor == 1.0) return checked_add_u32(count);
  double scaled = std::ceil(factor * static_cast<double>(count));
  if (!(scaled > 0)) return 0;
  if (scaled >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

std::uint32_t apply_token_safety_factor(std::uint64_t count) {
  return apply_token_safety_factor(count, token_safety_factor());
}

namespace {

std::uint32_t governed_estimate(const TokenizerOutcome& tokenizer, std::string_view text, ResourceGovernor* governor) {
  std::uint64_t n = !tokenizer ? byte_fallback_tokens(text.size()) : text.empty() ? 0 : tokenizer->count(text, governor);
  return apply_token_safety_factor(n);
}

}  // namespace

std::uint32_t estimate_tokens_with(const TokenizerOutcome& tokenizer, std::string_view text) {
  GovernorHandle governor = current_governor();
  return governed_estimate(tokenizer, text, governor.get());
}

std::uint32_t estimate_tokens(std::string_view text) { return estimate_tokens_with(o200k(), text); }

void count_fragment_tokens_par(std::span<Fragment> fragments) {
  const std::uint64_t overhead = operating_limits().fragment_token_overhead;
  // The pool's threads do not carry the caller's governor: hand it over.
  const GovernorHandle governor = current_governor();
  // Small grains: fragment sizes vary a lot, so let the pool balance them.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 16),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      for (std::size_t i = range.begin(); i != range.end(); ++i) {
                        Fragment& f = fragments[i];
                        if (f.token_count != 0) continue;
                        std::string_view content = f.content ? std::string_view(*f.content) : std::string_view{};
                        f.token_count = checked_add_u32(
                            std::uint64_t{governed_estimate(o200k(), content, governor.get())} + overhead);
                      }
                    });
}

}  // namespace vornask
