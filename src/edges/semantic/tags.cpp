#include "edges/semantic/tags.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/blocked_buckets.hpp"
#include "edges/sharded.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

constexpr std::string_view kGenericIdentifiers =
    "self this cls super def fn func function lambda return none null nil undefined true false void var let "
    "const val new class struct enum interface impl trait type import from export package module use pub public "
    "private protected static final async await yield int str bool float double char string object any";

// Fragments a block hashes at least, blocks at most, and fragments a bucket
// of hashes serves at least (about a hundred occurrences each), up to 2^14
// buckets; the buckets are sorted in at most 64 pieces.
constexpr std::size_t kTagsBlockFragments = 256;
constexpr std::size_t kTagsMaxBlocks = 64;
constexpr std::size_t kTagsFragmentsPerBucket = 4;
constexpr unsigned kTagsMaxBucketBits = 14;
constexpr std::size_t kTagsMaxPieces = 64;

// The generic words as numbers: a word of up to eight bytes is packed into
// one, so that asking for a word is a search among the few numbers of its
// length rather than a hash of its text.
class GenericWords {
 public:
  explicit GenericWords(const StringSet& words) {
    for (const std::string& w : words) {
      if (w.size() <= 8)
        packed_[w.size()].push_back(pack(w));
      else
        long_.push_back(w);
    }
    for (auto& v : packed_) std::sort(v.begin(), v.end());
  }
  bool contains(std::string_view word) const noexcept {
    if (word.size() <= 8) return std::binary_search(packed_[word.size()].begin(), packed_[word.size()].end(), pack(word));
    return std::find(long_.begin(), long_.end(), word) != long_.end();
  }

 private:
  static std::uint64_t pack(std::string_view word) noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, word.data(), word.size());
    return v;
  }
  std::array<std::vector<std::uint64_t>, 9> packed_;
  std::vector<std::string> long_;
};

}  // namespace

const StringSet& generic_identifier_stopwords() {
  static const StringSet set = [] {
    StringSet s;
    std::size_t i = 0;
    while (i < kGenericIdentifiers.size()) {
      std::size_t j = kGenericIdentifiers.find(' ', i);
      if (j == std::string_view::npos) j = kGenericIdentifiers.size();
      if (j > i) s.emplace(kGenericIdentifiers.substr(i, j - i));
      i = j + 1;
    }
    return s;
  }();
  return set;
}

EdgeMap TagsEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  static const GenericWords generic(generic_identifier_stopwords());
  const StringSet& code = code_extensions();
  const std::size_t n = fragments.size();

  // Whether a fragment's file is code, where the generic words are skipped,
  // and its file's number, so that pairs compare numbers, not paths.
  std::vector<std::uint8_t> in_code(n);
  std::vector<std::uint32_t> file_of(n);
  {
    StringMap<std::uint32_t> file_number;
    const std::string* last_path = nullptr;
    bool is_code = false;
    std::uint32_t file = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& path = fragments[i].id.path();
      if (!last_path || path != *last_path) {
        last_path = &path;
        is_code = code.contains(lowercase_extension(std::string_view(path)));
        file = file_number.try_emplace(path, static_cast<std::uint32_t>(file_number.size())).first->second;
      }
      in_code[i] = is_code;
      file_of[i] = file;
    }
  }
  // Identifier sets hold lower-cased text already.
  auto tagged = [&](std::string_view ident, std::size_t i) {
    return ident.size() >= 3 && !(in_code[i] && generic.contains(ident));
  };

  // Every (identifier, fragment) occurrence, sorted so that each identifier's
  // occurrences sit together in fragment order. Sorting instead of hashing
  // into per-identifier lists keeps this parallel and light on memory: each
  // occurrence is 16 bytes (the identifier is its place in its fragment's
  // set). Each block of fragments gathers and counts its own, which are then
  // placed into buckets by the top bits of their hash, so that each bucket is
  // sorted, and its runs read, on its own; buckets in order keep the order
  // of one sort of every occurrence.
  struct Occurrence {
    std::uint64_t hash;
    std::uint32_t fragment;
    std::uint32_t at;
  };
  static_assert(sizeof(Occurrence) == 16);
  auto ident_of = [&](const Occurrence& o) { return fragments[o.fragment].identifiers.at(o.at); };
  const std::size_t block_size = std::max<std::size_t>(kTagsBlockFragments, (n + kTagsMaxBlocks - 1) / kTagsMaxBlocks);
  const std::size_t blocks = (n + block_size - 1) / block_size;
  unsigned bucket_bits = 0;
  while (bucket_bits < kTagsMaxBucketBits && (std::size_t{1} << bucket_bits) * kTagsFragmentsPerBucket < n)
    ++bucket_bits;
  const std::size_t buckets = std::size_t{1} << bucket_bits;
  auto bucket_of = [&](std::uint64_t hash) -> std::size_t { return bucket_bits == 0 ? 0 : hash >> (64 - bucket_bits); };
  // cursor[block * buckets + bucket]: that block's count in the bucket, then
  // where its next occurrence in the bucket goes. A block keeps its
  // occurrences as it counts them: placing them then reads no identifier
  // again and hashes none a second time.
  BigVector<std::size_t> cursor(blocks * buckets, 0);
  std::vector<BigVector<Occurrence>> block_occ(blocks);
  if (!sharded_for_each(blocks, 1, [&](std::size_t b) {
    std::size_t* count = cursor.data() + b * buckets;
    BigVector<Occurrence>& mine = block_occ[b];
    for (std::size_t i = b * block_size; i < std::min(n, (b + 1) * block_size); ++i) {
      std::uint32_t at = 0;
      for (std::string_view ident : fragments[i].identifiers) {
        if (tagged(ident, i)) {
          const std::uint64_t hash = fixed_string_hash(ident);
          ++count[bucket_of(hash)];
          mine.push_back({hash, static_cast<std::uint32_t>(i), at});
        }
        ++at;
      }
    }
  })) return EdgeMap();
  const std::vector<std::size_t> bucket_begin =
      blocked_bucket_offsets(std::span<std::size_t>(cursor.data(), cursor.size()), blocks, buckets);
  BigVector<Occurrence> occ(bucket_begin[buckets]);
  if (!sharded_for_each(blocks, 1, [&](std::size_t b) {
    std::size_t* next = cursor.data() + b * buckets;
    for (const Occurrence& o : block_occ[b]) occ[next[bucket_of(o.hash)]++] = o;
    BigVector<Occurrence>().swap(block_occ[b]);
  })) return EdgeMap();
  BigVector<std::size_t>().swap(cursor);
  std::vector<BigVector<Occurrence>>().swap(block_occ);

  // Runs of one identifier with 2 to 5 occurrences in at least two files.
  using Pairs = BigVector<std::pair<std::uint32_t, std::uint32_t>>;
  auto link_run = [&](const Occurrence* run, std::size_t count, Pairs& pairs) {
    if (count < 2 || count > 5) return;
    for (std::size_t a = 0; a < count; ++a)
      for (std::size_t b = a + 1; b < count; ++b)
        if (file_of[run[a].fragment] != file_of[run[b].fragment]) pairs.emplace_back(run[a].fragment, run[b].fragment);
  };
  auto link_runs = [&](std::size_t first, std::size_t last, Pairs& pairs) {
    for (std::size_t i = first; i < last;) {
      std::size_t j = i + 1;
      while (j < last && occ[j].hash == occ[i].hash) ++j;
      // More than five occurrences of one hash link nothing unless two
      // identifiers share it; text is compared only to find that out.
      bool collision = false;
      for (std::size_t k = i + 1; k < j && !collision; ++k) collision = ident_of(occ[k]) != ident_of(occ[i]);
      if (!collision) {
        link_run(&occ[i], j - i, pairs);
      } else {
        // Two identifiers share a hash: split the run by text, keeping fragment order.
        std::stable_sort(occ.begin() + static_cast<std::ptrdiff_t>(i), occ.begin() + static_cast<std::ptrdiff_t>(j),
                         [&](const Occurrence& a, const Occurrence& b) { return ident_of(a) < ident_of(b); });
        for (std::size_t k = i; k < j;) {
          std::size_t e = k + 1;
          while (e < j && ident_of(occ[e]) == ident_of(occ[k])) ++e;
          link_run(&occ[k], e - k, pairs);
          k = e;
        }
      }
      i = j;
    }
  };
  // Buckets are sorted and read in pieces of consecutive buckets, and the
  // pieces' pairs joined in order.
  const std::size_t pieces = std::min(buckets, kTagsMaxPieces);
  std::vector<Pairs> piece_pairs(pieces);
  if (!sharded_for_each(pieces, 1, [&](std::size_t p) {
    for (std::size_t k = p * buckets / pieces; k < (p + 1) * buckets / pieces; ++k) {
      auto first = occ.begin() + static_cast<std::ptrdiff_t>(bucket_begin[k]);
      auto last = occ.begin() + static_cast<std::ptrdiff_t>(bucket_begin[k + 1]);
      std::sort(first, last, [](const Occurrence& a, const Occurrence& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.fragment < b.fragment;
      });
      link_runs(bucket_begin[k], bucket_begin[k + 1], piece_pairs[p]);
    }
  })) return EdgeMap();
  BigVector<Occurrence>().swap(occ);
  Pairs pairs;
  {
    std::size_t total = 0;
    for (const Pairs& p : piece_pairs) total += p.size();
    pairs.reserve(total);
    for (Pairs& p : piece_pairs) {
      pairs.insert(pairs.end(), p.begin(), p.end());
      Pairs().swap(p);
    }
  }
  EdgeMap edges(fragments);
  edges.reserve(pairs.size() * 2);
  EdgeChargeCheckpoint checkpoint(256);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    add_weighted_edge(edges, fragments[pairs[i].first], fragments[pairs[i].second], edge_weight::SHARED_TAG.forward,
                      edge_weight::SHARED_TAG.reverse_factor);
  }
  return edges;
}

}  // namespace vornask
