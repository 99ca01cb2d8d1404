// The probe table of a rank blob (records: u32 rank LE, u8 length, bytes):
// made by the build for the embedded ranks, so a process reads it from its
// image instead of hashing 200,000 tokens into fresh pages on its first
// count, and made at run time for any other blob. Standalone (the standard
// library and xxhash), since the build's table maker compiles it on its own.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornask {

inline constexpr std::uint32_t kNoRank = std::numeric_limits<std::uint32_t>::max();
// Every two-byte token has its rank in a direct table indexed by its bytes.
inline constexpr std::size_t kPairRankCount = std::size_t{1} << 16;

// One entry of the probe table, 8 bytes: the tag (the hash's high half)
// turns away nearly every probe that is not the token without touching the
// blob, whose record also holds the rank.
struct RankSlot {
  std::uint32_t tag = 0;
  std::uint32_t meta = 0;  // offset of the token's bytes in the blob << 8 | length; 0 = empty
  bool operator==(const RankSlot&) const = default;
};

inline std::uint32_t rank_tag(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

// A record is its rank (4 bytes, little-endian), its length (1 byte) and its bytes.
inline std::uint32_t record_rank(const char* record) {
  std::uint32_t rank;
  std::memcpy(&rank, record, 4);
  if constexpr (std::endian::native == std::endian::big) rank = __builtin_bswap32(rank);
  return rank;
}

// The probe table of one blob, held or viewed.
struct RankTableView {
  std::span<const RankSlot> slots;  // a power of two of them
  std::span<const std::uint32_t> pair_ranks;
  std::size_t max_len = 0;
};

struct RankTable {
  std::vector<RankSlot> slots;
  std::vector<std::uint32_t> pair_ranks;
  std::size_t max_len = 0;
  std::size_t records = 0;
  RankTableView view() const { return {slots, pair_ranks, max_len}; }
};

// Checks the blob (no truncated, empty, duplicate or unranked record; every
// byte ranked) and makes its table; the error says what is wrong and where.
std::expected<RankTable, std::string> build_rank_table(std::string_view blob);

// The table the build made of the embedded blob, when it is one of a blob
// of `blob_bytes` bytes; empty otherwise (the caller then builds it).
std::optional<RankTableView> embedded_rank_table(std::size_t blob_bytes);

}  // namespace vornask
