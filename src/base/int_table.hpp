// An open-addressed table of unsigned integer keys, with a value each or
// none (a set): the hot loops that meet a key per name or per pair would
// spend most of their time on a node each in a standard table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace vornask {

// Linear probing over a power-of-two array kept at most half full. The
// all-ones key marks an empty slot, so it is no key. clear() empties the
// table in place: a table asked afresh for each file keeps its array.
template <class Key, class Value = void>
class IntTable {
  static_assert(std::is_unsigned_v<Key>, "IntTable keys are unsigned integers");
  static constexpr bool kSet = std::is_void_v<Value>;
  struct NoValue {};
  // A key and its value side by side: a probe reads one cache line.
  struct Slot {
    Key key;
    [[no_unique_address]] std::conditional_t<kSet, NoValue, Value> value;
  };

 public:
  static constexpr Key kEmpty = std::numeric_limits<Key>::max();

  IntTable() : IntTable(0) {}
  // Room for `expected` keys before the first growth.
  explicit IntTable(std::size_t expected) { allocate(slots_for(expected)); }

  std::size_t size() const noexcept { return size_; }

  // Whether the key was not in the set yet; it is now.
  bool insert(Key key)
    requires kSet
  {
    std::size_t at;
    if (find(key, at)) return false;
    take(key, at);
    return true;
  }

  // The key's value; a new key's is make()'s, made once it is placed. The
  // reference lasts until the next key is added.
  template <class Make>
    requires(!kSet)
  auto& find_or_add(Key key, Make&& make) {
    std::size_t at;
    if (Slot* found = find(key, at)) return found->value;
    Slot& slot = take(key, at);
    slot.value = make();
    return slot.value;
  }

  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_) s.key = kEmpty;
    size_ = 0;
  }

 private:
  static std::size_t slots_for(std::size_t expected) {
    std::size_t slots = 16;
    while (slots < 2 * expected) slots <<= 1;
    return slots;
  }
  // The top bits of the key times 2^64 over the golden ratio.
  std::size_t slot_of(Key key) const noexcept {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void allocate(std::size_t slots) {
    slots_.assign(slots, Slot{kEmpty, {}});
    mask_ = slots - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
  }
  // The key's slot, else none and the empty slot where it would go.
  Slot* find(Key key, std::size_t& at) {
    for (at = slot_of(key);; at = (at + 1) & mask_) {
      Slot& s = slots_[at];
      if (s.key == key) return &s;
      if (s.key == kEmpty) return nullptr;
    }
  }
  // Places a new key at the empty slot `at` that find gave, or, when the
  // table would be more than half full, at its place in a table twice the
  // size: a key found never pays for the growth check.
  Slot& take(Key key, std::size_t at) {
    if (2 * (size_ + 1) > slots_.size()) {
      grow();
      at = slot_of(key);
      while (slots_[at].key != kEmpty) at = (at + 1) & mask_;
    }
    ++size_;
    slots_[at].key = key;
    return slots_[at];
  }
  void grow() {
    std::vector<Slot> previous;
    previous.swap(slots_);
    allocate(previous.size() * 2);
    for (Slot& s : previous) {
      if (s.key == kEmpty) continue;
      std::size_t at = slot_of(s.key);
      while (slots_[at].key != kEmpty) at = (at + 1) & mask_;
      slots_[at] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace vornask
