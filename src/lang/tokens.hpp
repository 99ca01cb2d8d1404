// Token counting in the o200k_base encoding, the unit of every budget.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vornask {

struct Fragment;
class ResourceGovernor;

// A tokenizer over a given rank blob (records: u32 rank LE, u8 length,
// bytes). The process-wide one uses the embedded blob; tests build others.
class BpeTokenizer {
 public:
  static std::expected<BpeTokenizer, std::string> build(std::string_view blob);
  // With a governor, polls it between pieces of a long text; once the run
  // must stop, the rest is estimated by its bytes.
  std::uint32_t count(std::string_view text, ResourceGovernor* governor = nullptr) const;
  // Where the pieces merged on their own end, in order. ASCII is cut by a
  // scan of bytes, the rest by the split pattern; `pattern_only` cuts it all
  // by the pattern, which the scan must always agree with.
  std::vector<std::size_t> piece_ends(std::string_view text, bool pattern_only = false) const;

  BpeTokenizer(BpeTokenizer&&) noexcept;
  BpeTokenizer& operator=(BpeTokenizer&&) noexcept;
  ~BpeTokenizer();

  struct Impl;

 private:
  explicit BpeTokenizer(Impl* impl) : impl_(impl) {}
  Impl* impl_ = nullptr;
};

// Exact count of the ordinary o200k_base encoding (special-token spellings are
// plain text). Fails only when the embedded rank table cannot be loaded; the
// message then starts with "failed to load o200k_base BPE tables: ".
Result<std::uint32_t> count_o200k_tokens(std::string_view text);

// The estimate every budget uses: the exact count, or bytes/4 (at least 1 for
// a non-empty text) when the table cannot be loaded, times the safety factor.
// A long text polls the thread's current governor between its pieces.
std::uint32_t estimate_tokens(std::string_view text);

// Multiplies a count by the process's token safety factor (read once) (rounded up,
// clamped to u32); returns it unchanged when the factor is exactly 1.
std::uint32_t apply_token_safety_factor(std::uint64_t count);
std::uint32_t apply_token_safety_factor(std::uint64_t count, double factor);

// The byte rule used when the table cannot be loaded.
std::uint32_t byte_fallback_tokens(std::size_t bytes);

// The same count and estimate over a given tokenizer outcome: the
// process-wide one, or (in tests) one that failed to build.
using TokenizerOutcome = std::expected<BpeTokenizer, std::string>;
Result<std::uint32_t> count_tokens_with(const TokenizerOutcome& tokenizer, std::string_view text);
std::uint32_t estimate_tokens_with(const TokenizerOutcome& tokenizer, std::string_view text);

// Fills token_count of every fragment whose count is still 0 with
// estimate_tokens(content) plus the operating limits' fragment overhead (40),
// in parallel on the process-wide pool.
void count_fragment_tokens_par(std::span<Fragment> fragments);

}  // namespace vornask
