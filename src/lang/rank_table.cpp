/*
 * Turns a blob of token records into an open-addressing hash table plus a direct table for
 * two-byte tokens. A first pass checks record bounds and counts, so the second can read records
 * without bounds checks while it fills slots and rejects bad ranks and duplicates. Slots store
 * offsets into the blob, so lookups need the same blob kept at hand.
 */
#include "lang/rank_table.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <array>

namespace vornask {

std::expected<RankTable, std::string> build_rank_table(std::string_view blob) {
  // Count the records first so the table can be sized.
  std::size_t records = 0;
  for (std::size_t i = 0; i < blob.size();) {
    if (i + 5 > blob.size()) return std::unexpected("rank table truncated at byte " + std::to_string(i));
    std::size_t len = static_cast<unsigned char>(blob[i + 4]);
    if (len == 0) return std::unexpected("empty token at byte " + std::to_string(i));
    if (i + 5 + len > blob.size()) return std::unexpected("rank table truncated at byte " + std::to_string(i));
    i += 5 + len;
    ++records;
  }
  if (records == 0) return std::unexpected(std::string("rank table is empty"));
  // A slot keeps the token's offset in the upper 24 bits of meta, so offsets must stay below 2^24.
  if (blob.size() >= (std::size_t{1} << 24)) return std::unexpected(std::string("rank table too large"));
  RankTable table;
  table.records = records;
  table.pair_ranks.assign(kPairRankCount, kNoRank);
  std::size_t cap = 1;
  // Filled to at most four fifths: most lookups are answered by the threads'
  // memos, so probes may run a little longer for a table of half the size.
  while (cap * 4 < records * 5) cap <<= 1;
  // Five records give 8 slots, since 4 * 4 < 25 but 8 * 4 is not. Some slots stay empty, which
  // ends every probe.
  table.slots.assign(cap, RankSlot{});
  const std::size_t mask = cap - 1;
  std::array<bool, 256> have_byte{};
  for (std::size_t i = 0; i < blob.size();) {
    const std::uint32_t rank = record_rank(blob.data() + i);
    std::size_t len = static_cast<unsigned char>(blob[i + 4]);
    const char* key = blob.data() + i + 5;
    // kNoRank marks absent pairs in pair_ranks, so it cannot serve as a real rank.
    if (rank == kNoRank) return std::unexpected("invalid rank at byte " + std::to_string(i));
    const std::uint64_t hash = XXH3_64bits(key, len);
    const std::uint32_t tag = rank_tag(hash);
    for (std::size_t slot_at = hash & mask;; slot_at = (slot_at + 1) & mask) {
      RankSlot& slot = table.slots[slot_at];
      if (slot.meta == 0) {
        // A 3-byte token in the first record gives 5 << 8 | 3 = 1283. Length is at least 1, so a
        // filled slot never looks empty.
        slot = {tag, static_cast<std::uint32_t>((i + 5) << 8 | len)};
        break;
      }
      if (slot.tag == tag && (slot.meta & 0xFF) == len &&
          std::memcmp(blob.data() + (slot.meta >> 8), key, len) == 0)
        return std::unexpected("duplicate token at rank " + std::to_string(rank));
    }
    // The first byte is the high half: "ab" lands at 0x6162.
    if (len == 2) table.pair_ranks[static_cast<unsigned char>(key[0]) << 8 | static_cast<unsigned char>(key[1])] = rank;
    if (len == 1) have_byte[static_cast<unsigned char>(key[0])] = true;
    table.max_len = std::max(table.max_len, len);
    i += 5 + len;
  }
  for (std::size_t b = 0; b < 256; ++b) {
    if (!have_byte[b]) return std::unexpected("byte " + std::to_string(b) + " has no rank");
  }
  return table;
}

}  // namespace vornask
