// The few helpers the analytics files share: texts of paths, the interner of
// group keys and the hashes of its tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <xxhash.h>

namespace vornask {

// Valid UTF-8.
bool valid_utf8(std::string_view s);
// The last component when it is an ordinary name, valid UTF-8.
std::optional<std::string> normal_file_name(const std::string& path);
// The last component, or the whole text when it has none.
std::string name_or_whole(const std::string& path);

struct AnalyticsTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return static_cast<std::size_t>(XXH3_64bits(k.data(), k.size())); }
};

// Interns texts as dense numbers in first-met order.
class AnalyticsInterner {
 public:
  std::uint32_t add(std::string key, bool& fresh) {
    auto it = index_.find(std::string_view(key));
    fresh = it == index_.end();
    if (!fresh) return it->second;
    auto n = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(std::make_unique<std::string>(std::move(key)));
    index_.emplace(std::string_view(*keys_.back()), n);
    return n;
  }
  const std::string& key(std::uint32_t n) const { return *keys_[n]; }
  std::size_t size() const { return keys_.size(); }

 private:
  std::vector<std::unique_ptr<std::string>> keys_;
  std::unordered_map<std::string_view, std::uint32_t, AnalyticsTextHash> index_;
};

inline std::uint64_t pair_key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

struct AnalyticsPairHash {
  std::size_t operator()(std::uint64_t k) const { return static_cast<std::size_t>(XXH3_64bits(&k, sizeof k)); }
};

}  // namespace vornask
