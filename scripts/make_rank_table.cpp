// Makes the probe table of the rank blob at build time, so that the module
// carries it ready instead of hashing every token in each process's first
// count: make_rank_table BLOB SLOTS_OUT PAIRS_OUT SIZES_OUT. The table is
// built by the same code the engine uses for any other blob; a blob that
// code refuses stops the build with its reason.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "lang/rank_table.hpp"

namespace {

bool write_bytes(const char* path, const void* data, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: make_rank_table BLOB SLOTS_OUT PAIRS_OUT SIZES_OUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::cerr << "make_rank_table: cannot read " << argv[1] << "\n";
    return 1;
  }
  auto table = vornask::build_rank_table(blob);
  if (!table) {
    std::cerr << "make_rank_table: " << argv[1] << ": " << table.error() << "\n";
    return 1;
  }
  const std::string sizes = "constexpr std::size_t kEmbeddedRankBlobBytes = " + std::to_string(blob.size()) +
                            ";\nconstexpr std::size_t kEmbeddedRankSlots = " +
                            std::to_string(table->slots.size()) +
                            ";\nconstexpr std::size_t kEmbeddedRankMaxLen = " +
                            std::to_string(table->max_len) + ";\n";
  if (!write_bytes(argv[2], table->slots.data(), table->slots.size() * sizeof(vornask::RankSlot)) ||
      !write_bytes(argv[3], table->pair_ranks.data(), table->pair_ranks.size() * sizeof(std::uint32_t)) ||
      !write_bytes(argv[4], sizes.data(), sizes.size())) {
    std::cerr << "make_rank_table: cannot write the table\n";
    return 1;
  }
  return 0;
}
