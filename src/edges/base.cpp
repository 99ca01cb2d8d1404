/*
 * Stores weighted directed edges between fragments and turns names and path references found in
 * text into such edges. Fragment ids become 32-bit numbers first, so an edge is a pair of integers
 * in an insertion-ordered entry list, with a hash table of slots over it; a pair offered again
 * keeps the larger weight. Linking needs a path index built beforehand: references are looked up
 * in its lower-cased segments and the hits are written to an EdgeMap. Discovery works on plain
 * paths instead, reading text, gathering names and matching them against candidates. The current
 * numbering and the builder's admission are per-thread state, installed and restored by scope
 * objects.
 */
#include "edges/base.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "base/text.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "run/resource.hpp"

namespace vornask {

// ---------------------------------------------------------------------------
// Fragment numbers.

namespace {

// Per thread, so a pool worker sees null unless a scope is opened on it. An EdgeMap built while
// this is set keeps the bare pointer, so the numbering must outlive that map.
thread_local const FragmentNumbering* t_fragment_numbering = nullptr;

// Fibonacci hashing of the packed pair: the slot is the top bits of the
// product, so neighbouring numbers spread over the table.
std::uint64_t edge_pair_key(std::uint32_t source, std::uint32_t target) {
  // The source sits in the high half, so (1, 2) and (2, 1) have different keys, and sorting by key
  // sorts by source, then target.
  return (static_cast<std::uint64_t>(source) << 32) | target;
}
std::size_t edge_pair_slot(std::uint64_t key, std::size_t mask) {
  // The mask must be a power of two minus one. In a table of 16 (mask 15), key 1 gives 0x9E3779B9
  // after the shift and slot 9, while key 2 gives 0x3C6EF372 and slot 2.
  return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
}

}  // namespace

// A fragment's number is the position of the first fragment with the same id: ids A, B, A get 0,
// 1, 0, and 2 is never handed out. The span is kept, not the fragments, so the array must stay in
// place while the numbering is used.
FragmentNumbering::FragmentNumbering(std::span<const Fragment> fragments) : fragments_(fragments) {
  // Checked before the casts below, so that a position cannot wrap round in 32 bits and share a
  // number with another id.
  if (fragments.size() >= std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("FragmentNumbering: too many fragments");
  numbers_.resize(fragments.size());
  by_id_.reserve(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    // try_emplace leaves an existing id alone, so a later duplicate reads back the first position.
    auto [it, fresh] = by_id_.try_emplace(fragments[i].id, static_cast<std::uint32_t>(i));
    numbers_[i] = it->second;
  }
}

// Gets the number from the fragment's address without looking up its id. It knows only the
// elements of the span itself: a copy of a fragment yields nullopt even when its id is numbered,
// and find() serves that case.
std::optional<std::uint32_t> FragmentNumbering::number_of(const Fragment& fragment) const noexcept {
  // Compared as addresses, not as iterators: the fragment may lie outside the span.
  auto at = reinterpret_cast<std::uintptr_t>(&fragment);
  auto first = reinterpret_cast<std::uintptr_t>(fragments_.data());
  if (at < first) return std::nullopt;
  std::size_t position = (at - first) / sizeof(Fragment);
  // The division rounds down, so an address inside an element would pass the range check;
  // comparing with the element's own address rules that out.
  if (position >= fragments_.size() || &fragments_[position] != &fragment) return std::nullopt;
  return numbers_[position];
}

std::optional<std::uint32_t> FragmentNumbering::find(const FragmentId& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

const FragmentNumbering* current_fragment_numbering() noexcept { return t_fragment_numbering; }

// Scopes nest: each keeps the pointer it replaced and puts it back at its end, so they must end in
// reverse order and on the thread that opened them. A null numbering switches the current one off
// for the scope.
FragmentNumberingScope::FragmentNumberingScope(const FragmentNumbering* numbering)
    : saved_(std::exchange(t_fragment_numbering, numbering)) {}

FragmentNumberingScope::~FragmentNumberingScope() { t_fragment_numbering = saved_; }

// ---------------------------------------------------------------------------
// Edge map.

EdgeMap::EdgeMap() : numbering_(t_fragment_numbering) {
  // Numbers below base_size_ belong to the shared numbering, and ids it does not know are numbered
  // from base_size_ on. With 100 fragments, the first such id gets 100.
  if (numbering_) base_size_ = static_cast<std::uint32_t>(numbering_->size());
}

EdgeMap::EdgeMap(std::span<const Fragment> fragments) {
  const FragmentNumbering* current = t_fragment_numbering;
  // The current numbering is reused only for the same array at the same length. Maps that then
  // hold the same pointer can be merged without translating numbers, which merge() and
  // merge_in_order() test for.
  if (current && current->fragments().data() == fragments.data() && current->size() == fragments.size()) {
    numbering_ = current;
  } else {
    owned_numbering_ = std::make_shared<const FragmentNumbering>(fragments);
    numbering_ = owned_numbering_.get();
  }
  base_size_ = static_cast<std::uint32_t>(numbering_->size());
}

// Makes room for `pairs` entries in total, with at least two slots for each: 100 pairs ask for 200
// slots and get 256. It never shrinks the table.
void EdgeMap::reserve(std::size_t pairs) {
  // After assign_distinct() there can be entries without slots. Indexing them first keeps the
  // table from being sized for `pairs` alone when more entries than that are already held.
  ensure_index();
  entries_.reserve(pairs);
  std::size_t slots = 16;
  while (slots < pairs * 2) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

// Looks in the same order as number() but adds nothing, so asking about an unknown id leaves the
// map unchanged.
std::optional<std::uint32_t> EdgeMap::find_number(const FragmentId& id) const {
  if (numbering_)
    if (auto n = numbering_->find(id)) return n;
  auto it = own_numbers_.find(id);
  if (it == own_numbers_.end()) return std::nullopt;
  return it->second;
}

// Gives an id its number, adding it to the map's own ids if it is new. The shared numbering must
// be asked first, or one id could have two numbers and its pair two entries.
std::uint32_t EdgeMap::number(const FragmentId& id) {
  if (numbering_)
    if (auto n = numbering_->find(id)) return *n;
  // The number is worked out before the id is appended, so number minus base_size_ is always the
  // id's position in own_ids_. merge() relies on this to translate numbers.
  auto [it, fresh] = own_numbers_.try_emplace(id, static_cast<std::uint32_t>(base_size_ + own_ids_.size()));
  if (fresh) own_ids_.push_back(id);
  return it->second;
}

// Linear probing: returns the slot that holds the key or, failing that, the empty slot where it
// belongs. The table must not be empty and must have a free slot, since only a match or an empty
// slot ends the loop.
std::size_t EdgeMap::find_slot(std::uint64_t key) const {
  std::size_t mask = slots_.size() - 1;
  std::size_t i = edge_pair_slot(key, mask);
  while (true) {
    std::uint32_t s = slots_[i];
    // A slot holds an entry's position plus one, which leaves 0 to mean empty.
    if (s == 0) return i;
    const Entry& e = entries_[s - 1];
    if (edge_pair_key(e.source, e.target) == key) return i;
    i = (i + 1) & mask;
  }
}

// Rebuilds the slots at size n, a power of two larger than the number of entries. Entries keep
// their places, so the insertion order survives. Their pairs are distinct, so looking for an empty
// slot is enough and no keys are compared.
void EdgeMap::grow(std::size_t n) {
  slots_.assign(n, 0);
  std::size_t mask = n - 1;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    std::size_t i = edge_pair_slot(edge_pair_key(entries_[k].source, entries_[k].target), mask);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

// Serves lookups in a map filled by assign_distinct(), whose slots are not built yet. A const
// lookup cannot build them, so each such call walks the entries; ensure_index() ends that.
const EdgeMap::Entry* EdgeMap::find_unindexed(std::uint32_t source, std::uint32_t target) const {
  for (const Entry& e : entries_)
    if (e.source == source && e.target == target) return &e;
  return nullptr;
}

// An absent pair reads as 0.0, which no offered edge can have, because offer() takes only weights
// above zero.
double EdgeMap::weight(const FragmentId& source, const FragmentId& target) const {
  if (entries_.empty()) return 0.0;
  auto s = find_number(source);
  auto t = find_number(target);
  if (!s || !t) return 0.0;
  // find_slot() cannot work on a table without slots, so this case has to be split off before it.
  if (slots_.empty()) {
    const Entry* e = find_unindexed(*s, *t);
    return e ? e->weight : 0.0;
  }
  std::uint32_t slot = slots_[find_slot(edge_pair_key(*s, *t))];
  return slot == 0 ? 0.0 : entries_[slot - 1].weight;
}

bool EdgeMap::contains(const FragmentId& source, const FragmentId& target) const {
  if (entries_.empty()) return false;
  auto s = find_number(source);
  auto t = find_number(target);
  if (!s || !t) return false;
  if (slots_.empty()) return find_unindexed(*s, *t) != nullptr;
  return slots_[find_slot(edge_pair_key(*s, *t))] != 0;
}

void EdgeMap::offer(const FragmentId& source, const FragmentId& target, double weight) {
  // Tested before number() is called, so a refused edge does not leave its ids behind among the
  // map's own ids.
  if (!(weight > 0.0)) return;
  std::uint32_t s = number(source);
  // The source is numbered in a statement of its own because C++ does not fix the order in which
  // arguments are evaluated. Two new ids thus always get their numbers source first.
  offer_numbers(s, number(target), weight);
}

// Adds the pair or raises its weight to the larger of the two. Both numbers must come from this
// map's numbering or its own ids; they are not checked here.
void EdgeMap::offer_numbers(std::uint32_t source, std::uint32_t target, double weight) {
  if (!(weight > 0.0)) return;  // never beats an absent pair (0.0); NaN fails too
  // Keeps the table at most half full, so that probes stay short and end. 16 slots hold 8 entries;
  // with 8 held, the next offer finds 18 > 16 and grows to 32, even if its pair turns out to be
  // known.
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    // Entries without slots need a table sized for all of them at once. Starting at 16 could leave
    // fewer slots than entries.
    if (slots_.empty() && !entries_.empty())
      ensure_index();
    else
      grow(slots_.empty() ? 16 : slots_.size() * 2);
  }
  std::uint64_t key = edge_pair_key(source, target);
  // Looked up after any growth, because growing moves the slots and would make an earlier position
  // stale.
  std::size_t i = find_slot(key);
  if (slots_[i] != 0) {
    Entry& e = entries_[slots_[i] - 1];
    if (weight > e.weight) e.weight = weight;
    return;
  }
  entries_.push_back(Entry{source, target, weight});
  slots_[i] = static_cast<std::uint32_t>(entries_.size());
}

// Offers the other map's entries in their order, so new pairs are appended in that order and known
// ones keep the larger weight. The other map is not changed.
void EdgeMap::merge(const EdgeMap& other) {
  if (&other == this) return;  // every pair is there already with its weight
  if (other.empty()) return;
  // The same numbering object means that numbers below base_size_ mean the same fragments in both
  // maps and can be used as they are.
  const bool shared = other.numbering_ == numbering_;
  std::vector<std::uint32_t> own_map(other.own_ids_.size());
  // Own numbers are private to each map, so the other map's own ids are renumbered here once,
  // before the entries are walked.
  for (std::size_t k = 0; k < other.own_ids_.size(); ++k) own_map[k] = number(other.own_ids_[k]);
  auto translate = [&](std::uint32_t n) {
    // With a base_size_ of 100 in the other map, its number 102 is its own id 2 and becomes
    // own_map[2].
    if (n >= other.base_size_) return own_map[n - other.base_size_];
    return shared ? n : number(other.numbering_->id(n));
  };
  if (entries_.empty()) reserve(other.size());
  for (const Entry& e : other.entries_) offer_numbers(translate(e.source), translate(e.target), e.weight);
}

// Adds the entries from `from` on to the slot table in parallel. The table must already have room
// for them, their pairs must be distinct, and none may be indexed yet. Which thread wins a slot
// can vary, but a filled slot is never emptied, so find_slot() reaches each entry whatever the
// layout.
void EdgeMap::index_entries(std::size_t from) {
  const std::size_t mask = slots_.size() - 1;
  // Isolated: a thread waiting here must not pick up another run's task.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(from, entries_.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t k = r.begin(); k != r.end(); ++k) {
                          std::size_t i = edge_pair_slot(edge_pair_key(entries_[k].source, entries_[k].target), mask);
                          const auto value = static_cast<std::uint32_t>(k + 1);
                          while (true) {
                            // A failed exchange writes the value it found into `empty`, so it has
                            // to be set back to 0 for each attempt.
                            std::uint32_t empty = 0;
                            if (std::atomic_ref<std::uint32_t>(slots_[i]).compare_exchange_strong(empty, value)) break;
                            i = (i + 1) & mask;
                          }
                        }
                      });
  });
}

// Gives the result of merging the maps one after another, but does the heavy work in parallel when
// it can. `step` is asked before each map with the size so far: kStop leaves that map and the rest
// out, kTakeLast takes it and ends. All the maps are emptied at the end, including those not
// taken.
void EdgeMap::merge_in_order(std::span<EdgeMap> maps,
                             const std::function<MergeStep(std::size_t k, std::size_t size)>& step) {
  ensure_index();
  bool bulk = true;
  // The bulk way compares packed numbers across maps, so each map must use this map's numbering
  // and have no ids of its own. One map that fails this sends them all through merge().
  for (const EdgeMap& m : maps)
    bulk = bulk && &m != this && m.own_ids_.empty() && (m.empty() || m.numbering_ == numbering_);
  if (!bulk) {
    for (std::size_t k = 0; k < maps.size(); ++k) {
      const MergeStep s = step(k, size());
      if (s == MergeStep::kStop) break;
      merge(maps[k]);
      // Emptied as soon as it is merged, so its entries are not held twice while the rest are
      // merged.
      maps[k] = EdgeMap();
      if (s == MergeStep::kTakeLast) break;
    }
    for (EdgeMap& m : maps) m = EdgeMap();
    return;
  }
  // Every pair of the maps is either one this map holds, or new: the first
  // map that has it adds it, in that map's order, and later ones only raise
  // its weight. A map holds each pair once, so sorting the new pairs by
  // (pair, map) puts the one that adds it first in each run.
  constexpr std::uint32_t kFresh = std::numeric_limits<std::uint32_t>::max();
  // kFresh has this bit set too, so a state must be compared with kFresh before the bit is tested.
  constexpr std::uint32_t kRepeat = 0x80000000u;
  const std::size_t count = maps.size();
  // By map and entry: the entry of this map it raises, kFresh for a pair new
  // to this map, then kRepeat | its run for one an earlier map adds.
  std::vector<std::vector<std::uint32_t>> state(count);
  // Shifted by one so that a running sum turns counts into starts: counts 3, 0, 2 become 0, 3, 3,
  // 5, and map 2 writes its new pairs from position 3.
  std::vector<std::size_t> fresh_begin(count + 1, 0);
  // Runs the body once for each number below n. The calls may overlap in time, so a body may write
  // only to what belongs to its own number.
  auto on_pool = [](std::size_t n, const auto& body) {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) body(k);
      });
    });
  };
  // Sorts out each map's entries against this map. The slots and entries here are only read
  // meanwhile, so the lookups need no lock.
  on_pool(count, [&](std::size_t k) {
    const Entries& list = maps[k].entries_;
    state[k].assign(list.size(), kFresh);
    std::size_t fresh = 0;
    // After ensure_index(), no slots means that this map has no entries either. Everything then
    // stays kFresh, and find_slot() is not called on an empty table.
    if (!slots_.empty())
      for (std::size_t j = 0; j < list.size(); ++j) {
        const std::uint32_t slot = slots_[find_slot(edge_pair_key(list[j].source, list[j].target))];
        if (slot != 0) state[k][j] = slot - 1;
      }
    for (std::uint32_t v : state[k]) fresh += v == kFresh ? 1 : 0;
    fresh_begin[k + 1] = fresh;
  });
  for (std::size_t k = 0; k < count; ++k) fresh_begin[k + 1] += fresh_begin[k];
  struct Fresh {
    std::uint64_t key;
    std::uint32_t map;
    std::uint32_t at;
  };
  std::vector<Fresh> fresh(fresh_begin[count]);
  // Runs are named by a position in this list, which must fit in the 31 bits below kRepeat.
  if (fresh.size() >= kRepeat) throw std::length_error("EdgeMap::merge_in_order: too many pairs");
  on_pool(count, [&](std::size_t k) {
    // Each map fills its own stretch, from its start to the next map's, so the parallel writes do
    // not meet.
    Fresh* out = fresh.data() + fresh_begin[k];
    const Entries& list = maps[k].entries_;
    for (std::size_t j = 0; j < list.size(); ++j)
      if (state[k][j] == kFresh)
        *out++ = {edge_pair_key(list[j].source, list[j].target), static_cast<std::uint32_t>(k),
                  static_cast<std::uint32_t>(j)};
  });
  tbb::this_task_arena::isolate([&] {
    // A pair occurs once per map, so no two elements compare equal. The order is therefore fixed,
    // although the parallel sort is not stable.
    tbb::parallel_sort(fresh.begin(), fresh.end(),
                       [](const Fresh& a, const Fresh& b) { return a.key != b.key ? a.key < b.key : a.map < b.map; });
  });
  // Runs are numbered by their first element; a repeat names its run.
  std::vector<std::size_t> adds(count, 0);
  // Walks the runs of equal pairs. Sorted as (p, map 0), (p, map 2), (q, map 1), the runs are 0
  // and 2: map 2's entry becomes kRepeat | 0, and maps 0 and 1 each add one pair.
  for (std::size_t r = 0; r < fresh.size();) {
    std::size_t e = r + 1;
    while (e < fresh.size() && fresh[e].key == fresh[r].key) {
      state[fresh[e].map][fresh[e].at] = kRepeat | static_cast<std::uint32_t>(r);
      ++e;
    }
    ++adds[fresh[r].map];
    r = e;
  }
  // How many maps are taken, asked with the sizes one merge after another
  // would have.
  std::size_t taken = 0;
  {
    std::size_t size = entries_.size();
    // The taken maps are always the first ones. So if a taken map repeats a pair from an earlier
    // map, the map that adds the pair is taken too, and the counts in `adds` hold wherever the
    // taking stops.
    for (std::size_t k = 0; k < count; ++k) {
      const MergeStep s = step(k, size);
      if (s == MergeStep::kStop) break;
      taken = k + 1;
      size += adds[k];
      if (s == MergeStep::kTakeLast) break;
    }
  }
  std::size_t total = entries_.size();
  for (std::size_t k = 0; k < taken; ++k) total += adds[k];
  const std::size_t before = entries_.size();
  entries_.reserve(total);
  // The new pairs in order; where each run's pair now sits.
  std::vector<std::uint32_t> run_entry(fresh.size(), 0);
  for (std::size_t k = 0; k < taken; ++k) {
    const Entries& list = maps[k].entries_;
    // Appending runs on one thread, map by map, because the order of the entries is part of the
    // result.
    for (std::size_t j = 0; j < list.size(); ++j)
      if (state[k][j] == kFresh) entries_.push_back(list[j]);
  }
  // Each run's first element is the pair a taken map added, if any.
  {
    std::vector<std::size_t> at_entry(taken, 0);
    // Entries were appended map by map, in each map's order: the position of
    // (map, entry) is the map's start plus the rank of the entry among its
    // map's additions. Ranks follow entry order, so they are found by
    // counting the additions before each one.
    std::vector<std::vector<std::uint32_t>> rank(taken);
    // With 10 entries before and 2 additions from map 0, map 1 starts at 12. If its entries are
    // new, repeat, new, their ranks are 0, 1, 1, and the third one sits at 13.
    std::size_t start = before;
    for (std::size_t k = 0; k < taken; ++k) {
      at_entry[k] = start;
      const std::vector<std::uint32_t>& st = state[k];
      rank[k].resize(st.size());
      std::uint32_t c = 0;
      for (std::size_t j = 0; j < st.size(); ++j) {
        rank[k][j] = c;
        c += st[j] == kFresh ? 1 : 0;
      }
      start += c;
    }
    for (std::size_t r = 0; r < fresh.size(); ++r) {
      if (r > 0 && fresh[r].key == fresh[r - 1].key) continue;
      // A run whose first map was not taken keeps 0 here. That value is not read, since no taken
      // map can hold the pair.
      if (fresh[r].map < taken)
        run_entry[r] = static_cast<std::uint32_t>(at_entry[fresh[r].map] + rank[fresh[r].map][fresh[r].at]);
    }
  }
  // Later copies only raise weights; the largest wins whatever the order.
  for (std::size_t k = 0; k < taken; ++k) {
    const Entries& list = maps[k].entries_;
    for (std::size_t j = 0; j < list.size(); ++j) {
      const std::uint32_t v = state[k][j];
      // A new pair was appended with its own weight, so there is nothing to raise. This test must
      // also come before the kRepeat bit is looked at.
      if (v == kFresh) continue;
      // With the bit set, the low bits name a run and run_entry gives its place. Otherwise the
      // state is already the position of an entry that was here before.
      Entry& e = entries_[(v & kRepeat) ? run_entry[v & ~kRepeat] : v];
      if (list[j].weight > e.weight) e.weight = list[j].weight;
    }
  }
  // Done only now, because the loops above read the maps' entries in place.
  for (EdgeMap& m : maps) m = EdgeMap();
  // The slot table merge() would have grown to, then the new pairs' slots.
  std::size_t slots = slots_.empty() ? 16 : slots_.size();
  while ((entries_.size() + 1) * 2 > slots) slots *= 2;
  // A slot's position depends on the table size, so a new size means indexing every entry again.
  // At the same size the old slots stand and only the appended entries are added.
  if (slots != slots_.size()) {
    slots_.assign(slots, 0);
    index_entries(0);
  } else {
    index_entries(before);
  }
}

// Takes over a ready list without hashing it. The caller must make sure that no pair occurs twice
// and that the numbers fit this map, as neither is checked. Slots are built later, when a change
// or merge needs them.
void EdgeMap::assign_distinct(Entries entries) {
  if (!entries_.empty()) throw std::logic_error("EdgeMap::assign_distinct: the map is not empty");
  entries_ = std::move(entries);
  slots_.clear();
}

// Hands the entries out and leaves the map without pairs. The slots must go too, since they point
// at entries that are no longer there, and the swap gives back their memory where clear() would
// keep it.
EdgeMap::Entries EdgeMap::release_entries() {
  BigVector<std::uint32_t>().swap(slots_);
  return std::exchange(entries_, {});
}

// Does nothing if the slots exist or there is nothing to index. For 100 entries it needs 202 slots
// and takes 256, which leaves room for one more pair.
void EdgeMap::ensure_index() {
  if (!slots_.empty() || entries_.empty()) return;
  // The table offer_numbers() would have grown to for as many pairs.
  std::size_t slots = 16;
  while ((entries_.size() + 1) * 2 > slots) slots *= 2;
  slots_.assign(slots, 0);
  index_entries(0);
}

// Adds the edge and its weaker or stronger reverse: weight 0.8 with factor 0.5 gives 0.4 the other
// way. With a factor of 0 only the forward edge is kept, because offer() drops weights that are
// not above zero.
void add_weighted_edge(EdgeMap& map, const FragmentId& source, const FragmentId& target, double weight,
                       double reverse_factor) {
  map.offer(source, target, weight);
  map.offer(target, source, weight * reverse_factor);
}

void add_directed_edge(EdgeMap& map, const FragmentId& source, const FragmentId& target, double weight) {
  map.offer(source, target, weight);
}

bool EdgeChargeCheckpoint::go_on(std::size_t index, const EdgeMap& edges) { return go_on(index, edges.size()); }

namespace {

// Set and restored together with the index below, which says which builder this thread is running.
thread_local const ContributionAdmission* t_admission = nullptr;
thread_local std::size_t t_admission_index = 0;

}  // namespace

// Tells whether the builders before `index` have already charged more than the limit: with charges
// 60 and 50 and a limit of 100, builder 2 is closed. A sum equal to the limit is still open. The
// relaxed reads may lag behind, which with growing charges can only delay the answer.
bool ContributionAdmission::closed_before(std::size_t index) const {
  std::uint64_t before = 0;
  for (std::size_t j = 0; j < index && j < progress.size(); ++j) {
    before += progress[j].load(std::memory_order_relaxed);
    if (before > limit) return true;
  }
  return false;
}

// Publishes this builder's own charge for the later ones to read, then checks it and the sum
// before it separately. An index past the end is not recorded.
bool ContributionAdmission::go_on(std::size_t index, std::uint64_t own) const {
  if (index < progress.size()) progress[index].store(own, std::memory_order_relaxed);
  // The charges before it only grow, so a total past the limit stays past it.
  return own <= limit && !closed_before(index);
}

ContributionAdmissionScope::ContributionAdmissionScope(const ContributionAdmission* admission, std::size_t index)
    : saved_(std::exchange(t_admission, admission)), saved_index_(std::exchange(t_admission_index, index)) {}

ContributionAdmissionScope::~ContributionAdmissionScope() {
  t_admission = saved_;
  t_admission_index = saved_index_;
}

// Charges the growth of the edge map since the last check and tells whether the builder should
// carry on. Only indexes divisible by the interval do any work, and an interval of 0 turns the
// checks off.
bool EdgeChargeCheckpoint::go_on(std::size_t index, std::size_t size) {
  if (interval_ == 0 || index % interval_ != 0) return true;
  // Guards against the unsigned difference wrapping round when the map is smaller than at the last
  // check. That check charges nothing.
  std::size_t delta = size > charged_size_ ? size - charged_size_ : 0;
  // Updated before any return below, so the same growth is not charged again at the next check.
  charged_size_ = size;
  add_builder_edge_charge(delta);
  // Under the driver, the run is charged once every builder is done, in
  // builder order; here the builder only learns whether going on matters.
  if (const ContributionAdmission* admission = t_admission) {
    // Passes 0 rather than the growth, which on this path is counted only in the builder's own
    // charge.
    if (!governor_checkpoint(index, interval_, 0)) return false;
    return admission->go_on(t_admission_index, builder_edge_charge());
  }
  return governor_checkpoint(index, interval_, delta);
}

// ---------------------------------------------------------------------------
// Representatives and names.

namespace {

template <class Get>
RepresentativeMap representatives_impl(std::size_t n, Get get) {
  // Holds addresses, so `get` must return a reference to a fragment that outlives the loop, never
  // a temporary.
  StringMap<const Fragment*> best;
  for (std::size_t i = 0; i < n; ++i) {
    const Fragment& f = get(i);
    auto [it, fresh] = best.try_emplace(f.id.path(), &f);
    // Replaced only by a strictly better fragment, so of equal ones the first in the input stays.
    if (!fresh && better_representative(f, *it->second)) it->second = &f;
  }
  RepresentativeMap out;
  out.reserve(best.size());
  for (auto& [p, f] : best) out.emplace(p, f->id);
  return out;
}

}  // namespace

bool better_representative(const Fragment& candidate, const Fragment& current) noexcept {
  if (candidate.token_count != current.token_count) return candidate.token_count > current.token_count;
  if (candidate.id.start_line() != current.id.start_line()) return candidate.id.start_line() < current.id.start_line();
  return candidate.id.end_line() < current.id.end_line();
}

RepresentativeMap representative_fragment_by_path(std::span<const Fragment> fragments) {
  // The return type is spelled out because a lambda would otherwise return a copy, whose address
  // would dangle in the map.
  return representatives_impl(fragments.size(), [&](std::size_t i) -> const Fragment& { return fragments[i]; });
}

RepresentativeMap representative_fragment_by_path_refs(std::span<const Fragment* const> fragments) {
  return representatives_impl(fragments.size(), [&](std::size_t i) -> const Fragment& { return *fragments[i]; });
}

// File stems that stand for the folder they are in; module_name_for_path() drops them from the end
// of a name.
const StringSet& index_module_names() {
  static const StringSet set = {"__init__", "index", "mod"};
  return set;
}

// Builds a dotted name from the path's components. If ".py" is among the code extensions,
// "src/app/util/__init__.py" becomes "app.util", and "src/index.py" becomes an empty string.
std::string module_name_for_path(std::string_view path, std::string_view root) {
  std::optional<std::string> rel;
  if (!root.empty() && !path.empty() && path[0] == '/') rel = path_relative_to(path, root);
  std::string_view p = rel ? std::string_view(*rel) : path;
  auto comps = path_components(p);
  std::vector<std::string> names(comps.begin(), comps.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Only the first such folder counts, and everything up to and including it is cut:
    // "a/src/lib/x" leaves "lib/x".
    if (names[i] == "src" || names[i] == "lib" || names[i] == "packages") {
      bool was_src = names[i] == "src";
      names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i + 1));
      // After "src", "main/kotlin/a/B.kt" also loses its first two parts. Asking for three parts
      // makes sure that at least one is left.
      if (was_src && names.size() >= 3 &&
          (names[1] == "kotlin" || names[1] == "groovy" || names[1] == "scala" || names[1] == "java"))
        names.erase(names.begin(), names.begin() + 2);
      break;
    }
  }
  if (names.empty()) return {};
  std::string& last = names.back();
  std::size_t dot = last.rfind('.');
  // Only known code extensions are cut, so a dot that belongs to the name itself stays.
  if (dot != std::string::npos && code_extensions().contains(std::string_view(last).substr(dot)))
    last.erase(dot);
  if (index_module_names().contains(last)) names.pop_back();
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += '.';
    out += names[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Path index and reference linking.

FragmentPathIndex index_fragments_by_path(std::span<const Fragment> fragments, std::string_view root) {
  // The file name lists take every fragment, while the entries and segment lists have one item per
  // distinct path, standing for its representative fragment. Segment lists hold positions in
  // `entries`, in rising order.
  FragmentPathIndex index;
  for (const Fragment& f : fragments) {
    if (auto name = file_name_component(f.id.path())) index.by_file_name[unicode_lowercase(*name)].push_back(f.id);
  }
  RepresentativeMap reps = representative_fragment_by_path(fragments);
  StringSet handled;
  for (const Fragment& f : fragments) {
    const std::string& p = f.id.path();
    if (!handled.insert(p).second) continue;
    auto rel = path_relative_to(p, root);
    std::string lowered = unicode_lowercase(rel ? std::string_view(*rel) : std::string_view(p));
    auto n = static_cast<std::uint32_t>(index.entries.size());
    for_each_path_segment(lowered, [&](std::string_view segment, std::string_view pair) {
      auto& list = index.by_segment[std::string(segment)];
      // Positions are added in rising order, so looking at the last one is enough to avoid
      // duplicates: "a/b/a" is listed once under "a".
      if (list.empty() || list.back() != n) list.push_back(n);
      if (!pair.empty()) {
        auto& pairs = index.by_segment_pair[std::string(pair)];
        if (pairs.empty() || pairs.back() != n) pairs.push_back(n);
      }
      return true;
    });
    // Moved only after the segment walk, whose views point into this string.
    index.entries.emplace_back(std::move(lowered), reps.at(p));
  }
  if (!root.empty()) index.root = std::string(root);
  return index;
}

void index_names_for_fragment(NameIndex& index, StringSet names, const FragmentId& id) {
  // Names that differ only in case list the id twice under one key. link_to_listed() is not
  // affected, since the edge map keeps one entry per pair.
  for (const std::string& name : names) index[unicode_lowercase(name)].push_back(id);
}

// The index keys are lower-cased, so the caller must pass a lower-cased key. The number of targets
// is not limited here, unlike for path references.
void link_to_listed(const FragmentId& from, const NameIndex& index, std::string_view key, EdgeMap& edges,
                    double weight, double reverse_factor) {
  auto it = index.find(key);
  if (it == index.end()) return;
  for (const FragmentId& d : it->second)
    if (!(d == from)) add_weighted_edge(edges, from, d, weight, reverse_factor);
}

namespace {

// More targets than this make a reference ambiguous: it links none.
constexpr std::size_t kMaxReferenceTargets = 8;

// Links all the candidates or none. The source fragment itself is skipped, but another fragment of
// the same file is still linked to that file's representative.
void link_candidates(const FragmentId& from, const std::vector<std::uint32_t>& candidates,
                     const FragmentPathIndex& index, EdgeMap& edges, double weight, double reverse_factor) {
  if (candidates.empty() || candidates.size() > kMaxReferenceTargets) return;
  for (std::uint32_t c : candidates) {
    const FragmentId& rep = index.entries[c].second;
    if (!(rep == from)) add_weighted_edge(edges, from, rep, weight, reverse_factor);
  }
}

}  // namespace

namespace {

// Finds paths that hold the reference as whole components at the end, start or middle: "pkg/util"
// matches "a/pkg/util", "pkg/util/x.c" and "a/pkg/util/x.c", but not "pkg/utility". Returns at
// most nine positions, enough for link_candidates() to see that there are too many.
std::vector<std::uint32_t> relative_path_targets(std::string_view reference, const FragmentPathIndex& index) {
  std::vector<std::uint32_t> candidates;
  while (!reference.empty() && reference.front() == '/') reference.remove_prefix(1);
  while (!reference.empty() && reference.back() == '/') reference.remove_suffix(1);
  if (reference.empty()) return candidates;
  std::string t = unicode_lowercase(reference);
  // Every target holds each segment of the reference, so the shortest list
  // of any of them holds all targets, in the same order: a reference ending
  // in BUILD or main.rs need not walk every such file.
  const std::vector<std::uint32_t>* shortest = nullptr;
  // Returning false stops the walk: a segment or pair that no path holds means that the reference
  // has no target at all.
  auto narrow = [&](const StringMap<std::vector<std::uint32_t>>& map, std::string_view key) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    if (!shortest || it->second.size() < shortest->size()) shortest = &it->second;
    return true;
  };
  bool every_segment_indexed = for_each_path_segment(t, [&](std::string_view segment, std::string_view pair) {
    return narrow(index.by_segment, segment) && (pair.empty() || narrow(index.by_segment_pair, pair));
  });
  if (!every_segment_indexed || !shortest) return candidates;
  const std::string inner = "/" + t + "/";
  for (std::uint32_t n : *shortest) {
    std::string_view p = index.entries[n].first;
    bool ok = path_ends_with_components(p, t);
    // The "/" after the prefix makes the match end at a component; without it "pkg/util" would
    // match "pkg/utility".
    if (!ok && p.size() > t.size() && p.starts_with(t) && p[t.size()] == '/') ok = true;
    if (!ok) ok = p.find(inner) != std::string_view::npos;
    // Nine matches already make the reference ambiguous: a folder name shared
    // by thousands of files costs no more than one shared by nine.
    if (ok) candidates.push_back(n);
    if (candidates.size() > kMaxReferenceTargets) break;
  }
  return candidates;
}

// A reference with no "/" is first matched against the last component of each path. Only if no
// path ends with it may it name a folder, so a file takes precedence over folders of the same
// name.
std::vector<std::uint32_t> reference_targets(std::string_view reference, const FragmentPathIndex& index) {
  if (reference.find('/') != std::string_view::npos) return relative_path_targets(reference, index);
  std::string key = unicode_lowercase(reference);
  std::vector<std::uint32_t> candidates;
  if (auto it = index.by_segment.find(key); it != index.by_segment.end()) {
    for (std::uint32_t n : it->second) {
      std::string_view p = index.entries[n].first;
      if (path_ends_with_components(p, key)) candidates.push_back(n);
      if (candidates.size() > kMaxReferenceTargets) break;
    }
  }
  if (candidates.empty()) return relative_path_targets(reference, index);
  return candidates;
}

}  // namespace

void link_relative_path_reference(const FragmentId& from, std::string_view reference,
                                  const FragmentPathIndex& index, EdgeMap& edges, double weight,
                                  double reverse_factor) {
  link_candidates(from, relative_path_targets(reference, index), index, edges, weight, reverse_factor);
}

void link_reference_to_file(const FragmentId& from, std::string_view reference, const FragmentPathIndex& index,
                            EdgeMap& edges, double weight, double reverse_factor) {
  link_candidates(from, reference_targets(reference, index), index, edges, weight, reverse_factor);
}

// True for an ambiguous reference as well: one with nine matches names files, yet
// link_reference_to_file() adds no edge for it.
bool reference_names_a_file(std::string_view reference, const FragmentPathIndex& index) {
  return !reference_targets(reference, index).empty();
}

std::vector<std::string> candidate_paths_for_reference(std::string_view referring_path, std::string_view reference,
                                                       std::span<const std::string_view> suffixes) {
  // Candidates come in order of preference: the referring file's folder first, then the root, each
  // with the suffixes in the given order. From "a/b.ts", "./c" with suffixes "" and ".ts" gives
  // "a/c", "a/c.ts", "c", "c.ts".
  std::size_t slash = referring_path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : referring_path.substr(0, slash);
  reference = trim_ascii_space(reference);
  std::vector<std::string> out;
  for (std::string_view base : {dir, std::string_view{}}) {
    // An absolute reference is taken from the root: collapsing drops its "/".
    auto norm = collapse_dot_segments(root_joined_text(reference, base), DotDotAtTop::Refuse);
    // Skips only this base; the reference may still resolve from the other one.
    if (!norm || norm->empty()) continue;
    for (std::string_view suffix : suffixes) {
      std::string cand = *norm + std::string(suffix);
      // A file at the top level has an empty folder, so both bases give the same paths and the
      // second round would repeat them.
      if (std::find(out.begin(), out.end(), cand) == out.end()) out.push_back(std::move(cand));
    }
  }
  return out;
}

// Links to the first candidate that is exactly an indexed path. The result says whether the
// reference was resolved, not whether an edge was added: a file that refers to itself returns true
// without one.
bool link_resolved_reference(const FragmentId& from, std::string_view reference,
                             std::span<const std::string_view> suffixes, const FragmentPathIndex& index,
                             EdgeMap& edges, double weight, double reverse_factor) {
  std::optional<std::string> rel;
  // Indexed paths are relative to the root where possible, so the referring path is made relative
  // as well before candidates are built from it.
  if (index.root) rel = path_relative_to(from.path(), *index.root);
  std::string_view referring = rel ? std::string_view(*rel) : std::string_view(from.path());
  for (const std::string& cand : candidate_paths_for_reference(referring, reference, suffixes)) {
    std::string lowered = unicode_lowercase(cand);
    // Looks only at paths that share the candidate's last component rather than at all entries;
    // the full comparison below decides.
    auto it = index.by_segment.find(after_last(lowered, "/"));
    if (it == index.by_segment.end()) continue;
    for (std::uint32_t n : it->second) {
      if (index.entries[n].first != lowered) continue;
      const FragmentId& rep = index.entries[n].second;
      if (rep.path() != from.path()) add_weighted_edge(edges, from, rep, weight, reverse_factor);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Name-to-candidate resolution.

std::shared_ptr<const std::string> discovery_text(std::string_view path, std::string_view root,
                                                  const ContentCache* content_cache) {
  // The cache is asked for the path as given, joined to the root, and relative to it. A null cache
  // entry counts as a miss and falls through to reading the file; null is returned if that fails.
  std::string joined = root_joined_text(path, root);
  if (content_cache) {
    for (const std::string& key : {std::string(path), joined, root_relative_text(path, root)}) {
      auto it = content_cache->find(key);
      // The cached text itself: discovery reads every candidate, and a copy
      // of each is most of what a cache hit would cost.
      if (it != content_cache->end() && it->second) return it->second;
    }
  }
  std::optional<std::string> read =
      read_text_cached(std::filesystem::path(std::string(root)), std::filesystem::path(joined));
  if (!read) return nullptr;
  return std::make_shared<const std::string>(std::move(*read));
}

void for_each_discovery_text(std::span<const std::string* const> paths, std::string_view root,
                             const ContentCache* content_cache,
                             const std::function<void(std::size_t i, const std::string& text)>& use) {
  // `use` may run on several threads at once and in no fixed order, so it must guard what it
  // shares and can use `i` to put results in order. Paths without readable text are skipped.
  const GovernorHandle governor = current_governor();
  const SnapshotHandle source = source_text();
  // Isolated: the readers rely on the run state installed below.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
      std::optional<GovernorScope> governor_scope;
      if (governor) governor_scope.emplace(governor);
      // The governor and source are taken from the calling thread above and installed again for
      // each block of work, because a block may run on another thread.
      CurrentSourceScope source_scope(source);
      for (std::size_t i = r.begin(); i != r.end(); ++i)
        if (std::shared_ptr<const std::string> text = discovery_text(*paths[i], root, content_cache)) use(i, *text);
    });
  });
}

std::string discovery_path_key(std::string_view path, std::string_view root) {
  return path_key(root_relative_text(path, root));
}

// Sorts by components rather than by characters: "a/b" comes before "a-b", since the component "a"
// sorts before "a-b", although "-" sorts before "/".
void sort_paths(std::vector<std::string>& paths) {
  // Each path is cut into its components once rather than at every
  // comparison. Positions are sorted by the same comparisons a sort of the
  // paths would make, so they end in the same order, ties included.
  std::vector<std::vector<std::string_view>> components(paths.size());
  // These are views into the path strings, so the strings must not move until the sort is done.
  for (std::size_t i = 0; i < paths.size(); ++i) components[i] = path_components(paths[i]);
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::lexicographical_compare(components[a].begin(), components[a].end(), components[b].begin(),
                                        components[b].end());
  });
  std::vector<std::string> sorted;
  sorted.reserve(paths.size());
  for (const std::size_t i : order) sorted.push_back(std::move(paths[i]));
  paths = std::move(sorted);
}

// Gives the lower-cased text that names are searched in: the path below the root if it is there,
// otherwise the path itself if it is relative and a root is given, otherwise just the file name.
// The last case keeps folders outside the root from matching.
std::string path_match_key(std::string_view path, std::string_view root) {
  if (auto rel = path_relative_to(path, root)) return unicode_lowercase(*rel);
  if (!root.empty() && !path.starts_with('/')) return unicode_lowercase(path_key(path));
  if (auto name = file_name_component(path)) return unicode_lowercase(*name);
  return {};
}

// Returns the unchanged candidates that some name points to, in candidate order. A name matches if
// its last part is the file name, or if the whole name stands between separators in the match key.
// "pkg/util" is found in "src/pkg/util.py" at 4 and ends at 12, between "/" and ".".
std::vector<std::string> resolve_names_to_candidate_paths(const StringSet& names,
                                                          const std::vector<std::string>& changed,
                                                          const std::vector<std::string>& candidates,
                                                          std::string_view root) {
  std::vector<std::string> out;
  if (names.empty()) return out;
  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(path_key(c));
  // Lower-case each name once, not once per candidate.
  struct Name {
    std::string tail;   // after the last "/", lower-cased
    std::string whole;  // lower-cased
  };
  std::vector<Name> prepared;
  prepared.reserve(names.size());
  for (const std::string& n : names) {
    std::string whole = unicode_lowercase(n);
    std::size_t slash = n.rfind('/');
    std::string tail = slash == std::string::npos ? whole : unicode_lowercase(std::string_view(n).substr(slash + 1));
    prepared.push_back({std::move(tail), std::move(whole)});
  }
  for (const std::string& cand : candidates) {
    if (changed_keys.contains(path_key(cand))) continue;
    auto fname = file_name_component(cand);
    std::string lname = fname ? unicode_lowercase(*fname) : std::string{};
    std::string key = path_match_key(cand, root);
    for (const Name& n : prepared) {
      if (n.tail == lname) {
        out.push_back(cand);
        // One match settles the candidate; going on could list it twice.
        break;
      }
      // Names under three bytes are matched by file name only.
      if (n.whole.size() >= 3) {
        std::size_t at = key.find(n.whole);
        if (at != std::string::npos) {
          bool left = at == 0 || key[at - 1] == '/' || key[at - 1] == '\\';
          std::size_t e = at + n.whole.size();
          // Both ends must fall on a separator, so "util" does not match inside "utility". A dot
          // counts only on the right, which lets a name leave out the extension.
          bool right = e == key.size() || key[e] == '.' || key[e] == '/' || key[e] == '\\';
          if (left && right) {
            out.push_back(cand);
            break;
          }
        }
      }
    }
  }
  return out;
}

// Returns groups 1 and 2 of each match in text order, with duplicates. Both must take part in
// every match, so a pattern that makes either optional throws as soon as such a match turns up.
std::vector<std::pair<std::string, std::string>> capture_group_strings(const Regex& pattern,
                                                                       std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  pattern.for_each(text, [&](const RegexCaptures& c) {
    if (!c.matched(1) || !c.matched(2))
      throw std::logic_error("capture_group_strings: pattern without two mandatory groups: " + pattern.pattern());
    out.emplace_back(std::string(c.str(1)), std::string(c.str(2)));
    return true;
  });
  return out;
}

// Keeps the order and repeats of the matches; group_set() is the choice when only the distinct
// strings matter.
std::vector<std::string> collect_group_strings(const Regex& pattern, std::string_view text) {
  std::vector<std::string> out;
  pattern.for_each(text, [&](const RegexCaptures& c) {
    out.push_back(capture_to_string(c));
    return true;
  });
  return out;
}

// Adds to what `out` already holds, so several patterns can fill one set. If a match without group
// 1 throws, the strings added before it stay in the set.
void add_group_strings(const Regex& pattern, std::string_view text, StringSet& out) {
  pattern.for_each(text, [&](const RegexCaptures& c) {
    if (!c.matched(1)) throw std::logic_error("group_set: group 1 did not take part in a match of " + pattern.pattern());
    out.emplace(c.str(1));
    return true;
  });
}

StringSet group_set(const Regex& pattern, std::string_view text) {
  StringSet out;
  add_group_strings(pattern, text, out);
  return out;
}

const Regex& capitalised_word_re() {
  // The word must begin at a boundary, so "fooBar" gives nothing, while "Foo_bar2" is taken whole.
  // The word is in group 1, as group_set() requires.
  static const Regex re(R"(\b([A-Z]\w*)\b)");
  return re;
}

void add_capitalised_words(std::string_view text, StringSet& out, LoneCapital lone) {
  for_each_capitalised_word(text, lone, [&](std::string_view word) { out.emplace(word); });
}

StringSet capitalised_words(std::string_view text, LoneCapital lone) {
  StringSet out;
  add_capitalised_words(text, out, lone);
  return out;
}

// Gathers names from the changed files that `is_own` accepts, then returns the candidates those
// names point to. A changed file whose text cannot be read adds no names but does not stop the
// rest.
std::vector<std::string> discover_by_names(
    const std::vector<std::string>& changed, const std::vector<std::string>& candidates, std::string_view root,
    const ContentCache* content_cache, const std::function<bool(std::string_view path)>& is_own,
    const std::function<void(std::string_view path, const std::string& text, StringSet& names)>& add_names) {
  StringSet names;
  bool any = false;
  for (const std::string& path : changed) {
    if (!is_own(path)) continue;
    any = true;
    // Called for one file after another on this thread, so `add_names` can write to the shared set
    // without a lock.
    if (auto text = discovery_text(path, root, content_cache)) add_names(path, *text, names);
  }
  if (!any) return {};
  return resolve_names_to_candidate_paths(names, changed, candidates, root);
}

std::size_t file_count(const StringMap<StringSet>& files, std::string_view name) {
  auto it = files.find(name);
  return it == files.end() ? 0 : it->second.size();
}

std::string lower_file_name(std::string_view path) {
  auto name = file_name_component(path);
  // The name goes through utf8_lossy() before it is lower-cased, so the lower-casing works on its
  // output and not on the raw bytes of the path. A path without a file name gives an empty string.
  return name ? unicode_lowercase(utf8_lossy(*name)) : std::string{};
}

}  // namespace vornask
