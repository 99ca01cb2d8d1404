#include "base/int_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace vornask {
namespace {

// Keys that crowd a few slots (multiples of a power of two) and keys at the
// top of the range, past several growths, checked against the standard tables.
TEST(IntTable, AgreesWithStandardTablesThroughGrowthAndClear) {
  IntTable<std::uint64_t> set;
  IntTable<std::uint32_t, std::uint32_t> map(4);
  std::unordered_set<std::uint64_t> set_model;
  std::unordered_map<std::uint32_t, std::uint32_t> map_model;
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t i = 0; i < 5000; ++i) {
      const std::uint64_t wide = i % 3 == 0 ? (std::uint64_t{i} << 40) : UINT64_MAX - 1 - i / 2;
      EXPECT_EQ(set.insert(wide), set_model.insert(wide).second) << wide;
      const std::uint32_t key = i % 2 == 0 ? i * 1024u : UINT32_MAX - 1 - i / 3;
      bool added = false;
      std::uint32_t& value = map.find_or_add(key, [&] {
        added = true;
        return i;
      });
      const auto [model, model_added] = map_model.try_emplace(key, i);
      EXPECT_EQ(added, model_added) << key;
      EXPECT_EQ(value, model->second) << key;
      if (i % 7 == 0) ++value, ++model->second;
    }
    EXPECT_EQ(set.size(), set_model.size());
    EXPECT_EQ(map.size(), map_model.size());
    for (const auto& [key, v] : map_model) EXPECT_EQ(map.find_or_add(key, [] { return 0u; }), v) << key;
    set.clear();
    map.clear();
    set_model.clear();
    map_model.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_TRUE(set.insert(0));
    set.clear();
  }
}

}  // namespace
}  // namespace vornask
