// Many literals found in one pass over a text (Vectorscan): every occurrence
// of every literal, overlapping ones included, ASCII letters compared without
// regard to case. The compiled database is read-only and may be shared; each
// scanning thread needs its own Scratch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vornask {

class LiteralMatcher {
 public:
  struct Occurrence {
    std::uint32_t literal;  // position in the list the matcher was built from
    std::size_t begin;      // byte offsets into the scanned text
    std::size_t end;
  };

  // Scan space for one thread; made from the matcher it serves.
  class Scratch {
   public:
    ~Scratch();
    Scratch(Scratch&&) noexcept;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Scratch& operator=(Scratch&& other) noexcept;

   private:
    friend class LiteralMatcher;
    Scratch() = default;
    void* scratch_ = nullptr;  // hs_scratch_t*
  };

  // Fails (with the compiler's message) on an empty list, an empty literal,
  // or when the compiler refuses the set.
  static Result<LiteralMatcher> build(std::span<const std::string> literals);

  ~LiteralMatcher();
  LiteralMatcher(LiteralMatcher&&) noexcept;
  LiteralMatcher(const LiteralMatcher&) = delete;
  LiteralMatcher& operator=(const LiteralMatcher&) = delete;
  LiteralMatcher& operator=(LiteralMatcher&& other) noexcept;

  Result<Scratch> make_scratch() const;

  // Calls f for each occurrence, in order of the occurrence's end. A text
  // the scanner cannot take (over 4 GiB) or a scan error is a fault:
  // std::runtime_error.
  void scan(std::string_view text, Scratch& scratch, const std::function<void(const Occurrence&)>& f) const;

 private:
  LiteralMatcher() = default;
  void* database_ = nullptr;  // hs_database_t*
  std::vector<std::uint32_t> lengths_;
};

}  // namespace vornask
