/*
 * Decides when a run must stop and turns what it ran into into a status report. A governor is
 * built with its deadlines and cancel flag, then placed in a thread-local slot where checkpoints
 * in deep loops find it and poll it. Polls and callers record reasons as bits in one mask, and
 * file-level hits also go into an ordered set. Reports read copies of that state, sort the reasons
 * by class and derive the status. Each group of shared fields has its own mutex, while the stop
 * flag, poll budget and edge total are atomics.
 */
#include "run/resource.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/effective_config.hpp"

namespace vornask {

namespace {

// The enumerator's code is its bit position: Deadline has code 10, so its mask is 1024.
constexpr std::uint32_t bit(LimitReason r) { return 1u << static_cast<unsigned>(r); }


// A new thread starts with an empty slot, so a worker thread needs its own scope before its
// checkpoints see a governor.
thread_local GovernorHandle t_governor;
thread_local CancelFlag t_cancel;
thread_local std::uint64_t t_edge_charge = 0;

}  // namespace

std::optional<ResourceGovernor::Clock::time_point> deadline_after(ResourceGovernor::Clock::time_point now,
                                                                   std::uint64_t secs) {
  using Rep = ResourceGovernor::Clock::duration::rep;
  if (secs == UNLIMITED) return std::nullopt;
  // Overflow of the clock's representation gives no deadline.
  constexpr auto ticks_per_sec = std::chrono::duration_cast<ResourceGovernor::Clock::duration>(std::chrono::seconds(1)).count();
  Rep now_ticks = now.time_since_epoch().count();
  Rep max_ticks = std::numeric_limits<Rep>::max();
  // Dividing the ticks still left avoids a multiplication that could overflow. With a maximum of
  // 1000 ticks, now at 400 and 100 ticks per second, 6 seconds fit exactly and 7 give no deadline.
  // A negative now counts as 0, since subtracting it would push the maximum past its range.
  if (secs > static_cast<std::uint64_t>((max_ticks - std::max<Rep>(now_ticks, 0)) / ticks_per_sec)) return std::nullopt;
  return now + std::chrono::duration_cast<ResourceGovernor::Clock::duration>(std::chrono::seconds(static_cast<Rep>(secs)));
}

// --- reasons --------------------------------------------------------------------

std::string_view limit_reason_name(LimitReason reason) {
  auto i = static_cast<std::size_t>(reason);
  if (i >= LIMIT_REASON_COUNT)
    throw std::logic_error("limit reason code " + std::to_string(i) + " is not in the table");
  return LIMIT_REASON_NAMES[i];
}

LimitClass limit_reason_class(LimitReason reason) {
  // Called for its throw alone; without it a bad code would index past the end of the class table.
  limit_reason_name(reason);  // the code's range check
  return LIMIT_REASON_CLASSES[static_cast<std::size_t>(reason)];
}

nlohmann::ordered_json limit_reason_str(LimitReason reason) { return std::string(limit_reason_name(reason)); }

void degradation_reason_name(LimitReason reason, std::string& out) {
  out += '"';
  out += limit_reason_name(reason);  // names need no escaping
  out += '"';
}

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// --- governor ------------------------------------------------------------------------

GovernorHandle new_resource_governor(const ResourceLimits& limits, std::uint64_t timeout_secs) {
  // The constructor is private and open to this friend function, so std::make_shared could not
  // reach it.
  GovernorHandle g(new ResourceGovernor());
  g->limits_ = limits;
  g->deadline_ = deadline_after(ResourceGovernor::Clock::now(), limits.max_wall_secs);
  if (auto v = env_text(env_name(EnvVar::TestDeadlineAfterPolls))) {
    // Text that does not parse leaves the budget unset, and polls then skip that test. The atomic
    // can be neither copied nor moved, hence the emplace in place.
    if (auto n = parse_unsigned_decimal(*v)) g->poll_budget_.emplace(*n);
  }
  g->child_deadline_ = deadline_after(ResourceGovernor::Clock::now(), timeout_secs);
  CancelFlag token = current_cancel_token();
  // Sharing the thread's flag lets a cancel on that token reach this governor from any thread. The
  // choice is made once here: a token entered later does not affect it.
  g->cancel_ = token ? std::move(token) : new_cancel_flag();
  return g;
}

GovernorHandle governor_from_env(std::uint64_t timeout_secs) {
  return new_resource_governor(limits_from_env(timeout_secs), timeout_secs);
}

// The tests run in a fixed order, and the first that fails decides the recorded reason: a run both
// cancelled and past its deadline reports Cancelled. Once stopped, later polls return false at
// once and record nothing more.
bool ResourceGovernor::poll_stop_tests() {
  if (stopped()) return false;
  if (cancelled()) {
    record_degradation(*this, LimitReason::Cancelled);
    // The reason is recorded before the release store, so a thread that sees stopped() as true
    // also finds the reason.
    stopped_.store(true, std::memory_order_release);
    return false;
  }
  if (poll_budget_) {
    // Each passing poll takes one unit: a budget of 2 lets two polls through and stops the third.
    // A failed exchange reloads cur, so the zero test runs again and concurrent polls cannot wrap
    // the counter below 0.
    std::uint64_t cur = poll_budget_->load(std::memory_order_relaxed);
    while (true) {
      if (cur == 0) {
        record_degradation(*this, LimitReason::Deadline);
        stopped_.store(true, std::memory_order_release);
        return false;
      }
      if (poll_budget_->compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) break;
    }
  }
  if (deadline_ && Clock::now() >= *deadline_) {
    record_degradation(*this, LimitReason::Deadline);
    stopped_.store(true, std::memory_order_release);
    return false;
  }
  return true;
}

bool poll_governor(ResourceGovernor& governor) { return governor.poll_stop_tests(); }

bool governor_checkpoint(std::size_t index, std::size_t interval, std::uint64_t charge) {
  // An interval of 0 would divide by zero in the modulo; as 1 it polls on every item.
  if (interval == 0) interval = 1;
  // With an interval of 64, indexes 0, 64 and 128 poll. A charge passed with a skipped index is
  // not added.
  if (index % interval != 0) return true;
  // Clone the handle so nothing stays borrowed from the slot while we record.
  GovernorHandle g = t_governor;
  if (!g) return true;
  if (!g->poll_stop_tests()) return false;
  if (charge != 0) {
    std::uint64_t total = g->add_edge_contributions(charge);
    // The charge is added before the test, and landing exactly on the limit passes: with a limit
    // of 100, a total of 100 goes on and 101 returns false.
    if (total > g->limits_.max_edge_contributions) {
      record_degradation(*g, LimitReason::EdgeContributionLimit);
      return false;
    }
  }
  return true;
}

void record_degradation(ResourceGovernor& governor, LimitReason reason) {
  std::lock_guard lock(governor.reasons_mu_);
  governor.reasons_ |= bit(reason);
}

// The two locks are taken one after the other, never nested, so no lock order arises between them.
// The set drops a repeated path and reason pair but keeps one path under several reasons.
void record_file_degradation(ResourceGovernor& governor, LimitReason reason, std::string_view path) {
  record_degradation(governor, reason);
  std::lock_guard lock(governor.files_mu_);
  governor.limited_files_.insert(LimitedFile{std::string(path), reason});
}

void set_candidate_count(ResourceGovernor& governor, std::size_t count) {
  std::lock_guard lock(governor.stats_mu_);
  governor.candidate_files_ = count;
}

std::vector<LimitReason> ResourceGovernor::reasons() const {
  std::uint32_t bits;
  {
    // The mask is copied under the lock and decoded after it, so building the vector does not hold
    // up threads that are recording.
    std::lock_guard lock(reasons_mu_);
    bits = reasons_;
  }
  std::vector<LimitReason> out;
  for (std::size_t i = 0; i < LIMIT_REASON_COUNT; ++i)
    if (bits & (1u << i)) out.push_back(static_cast<LimitReason>(i));
  return out;
}

bool ResourceGovernor::has_reason(LimitReason reason) const {
  std::lock_guard lock(reasons_mu_);
  return (reasons_ & bit(reason)) != 0;
}

void ResourceGovernor::add_parsed_source(std::uint64_t bytes, std::uint64_t files) {
  std::lock_guard lock(stats_mu_);
  source_bytes_ += bytes;
  parsed_files_ += files;
}

void ResourceGovernor::set_final_edges(std::uint64_t count) {
  std::lock_guard lock(stats_mu_);
  final_edges_ = count;
}

std::optional<std::string> ResourceGovernor::base_label() const {
  std::lock_guard lock(stats_mu_);
  return base_label_;
}

void ResourceGovernor::set_base_label(std::optional<std::string> label) {
  std::lock_guard lock(stats_mu_);
  base_label_ = std::move(label);
}

std::shared_ptr<RunSource> ResourceGovernor::source() const {
  std::lock_guard lock(source_mu_);
  return source_;
}

void ResourceGovernor::set_source(std::shared_ptr<RunSource> source) {
  std::shared_ptr<RunSource> old;
  {
    std::lock_guard lock(source_mu_);
    old = std::exchange(source_, std::move(source));
  }
  // `old` is released here, outside the lock: freeing a snapshot shuts down
  // its git reader, which must not happen while others wait on the lock.
}

// --- reports -----------------------------------------------------------------------------

std::vector<LimitedFile> limit_snapshot(const ResourceGovernor& governor) {
  std::lock_guard lock(governor.files_mu_);
  return {governor.limited_files_.begin(), governor.limited_files_.end()};
}

GovernorCounters governor_counters(const ResourceGovernor& governor) {
  GovernorCounters c;
  {
    std::lock_guard lock(governor.stats_mu_);
    c.source_bytes = governor.source_bytes_;
    c.parsed_files = governor.parsed_files_;
    c.candidate_files = governor.candidate_files_;
    c.final_edges = governor.final_edges_;
  }
  // This total is an atomic outside stats_mu_, so during a run it may be slightly newer than the
  // four counters copied above.
  c.edge_contributions = governor.edge_contributions();
  return c;
}

void add_counter(ResourceGovernor& governor, std::vector<std::string> names) {
  std::lock_guard lock(governor.names_mu_);
  for (auto& n : names) governor.names_.insert(std::move(n));
}

std::vector<std::string> governor_names(const ResourceGovernor& governor) {
  std::lock_guard lock(governor.names_mu_);
  return {governor.names_.begin(), governor.names_.end()};
}

// Merges recorded and extra reasons into one mask, which removes duplicates and yields ascending
// order, then sorts each reason by its class. An empty keep lets every file through.
LimitReport limited_files_report(const ResourceGovernor& governor, std::span<const LimitReason> extra,
                                 const PathFilter& keep) {
  std::uint32_t bits = 0;
  for (LimitReason r : governor.reasons()) bits |= bit(r);
  for (LimitReason r : extra) bits |= bit(r);

  std::vector<LimitedFile> files;
  for (auto& f : limit_snapshot(governor))
    if (!keep || keep(f.path)) files.push_back(std::move(f));

  LimitReport report;
  for (std::size_t i = 0; i < LIMIT_REASON_COUNT; ++i) {
    if (!(bits & (1u << i))) continue;
    auto r = static_cast<LimitReason>(i);
    switch (limit_reason_class(r)) {
      case LimitClass::PerFile: {
        // A file-level reason counts against the run only if a kept file carries it. If
        // FileTooLarge was hit only by files that keep rejects, or came in through extra without a
        // file, it goes to capped.
        bool any = std::any_of(files.begin(), files.end(), [&](const LimitedFile& f) { return f.reason == r; });
        (any ? report.limit_reasons : report.capped).push_back(r);
        break;
      }
      case LimitClass::Cap:
        report.capped.push_back(r);
        break;
      case LimitClass::Partial:
      case LimitClass::Degrades:
        report.limit_reasons.push_back(r);
        break;
    }
  }
  for (auto& f : files) {
    // The files arrive ordered by path, so the cut keeps the first 20 that qualify. The reason
    // lists are already complete and are not shortened by it.
    if (report.limited_files.size() >= 20) break;
    // Files whose reason landed in capped are left out, so each listed file explains an entry in
    // limit_reasons.
    if (std::find(report.limit_reasons.begin(), report.limit_reasons.end(), f.reason) != report.limit_reasons.end())
      report.limited_files.push_back(std::move(f));
  }
  return report;
}

std::optional<RunStatus> degradation_status(const ResourceGovernor& governor, std::span<const LimitReason> extra,
                                            const PathFilter& keep) {
  LimitReport report = limited_files_report(governor, extra, keep);
  if (report.limit_reasons.empty() && report.capped.empty()) return std::nullopt;
  RunStatus s;
  bool degraded = std::any_of(report.limit_reasons.begin(), report.limit_reasons.end(),
                              [](LimitReason r) { return limit_reason_class(r) == LimitClass::Degrades; });
  // One Degrades reason outweighs any number of Partial ones. A run with nothing but capped
  // reasons is still "complete".
  s.status = degraded ? "degraded" : report.limit_reasons.empty() ? "complete" : "partial";
  s.limit_reasons = std::move(report.limit_reasons);
  s.capped = std::move(report.capped);
  s.limited_files = std::move(report.limited_files);
  s.counters = governor_counters(governor);
  // Reads the full set again, because the report's list was filtered by keep and cut at 20.
  for (auto& f : limit_snapshot(governor))
    if (f.reason == LimitReason::NonUtf8Content) s.lossy_files.push_back(std::move(f.path));
  return s;
}

// --- thread-local run context ---------------------------------------------------------

GovernorHandle current_governor() { return t_governor; }

// The caller must keep the returned handle and give it to set_thread_resource_context, or the
// outer governor is lost to this thread. That restore step leaves the edge charge as it is.
GovernorHandle enter_governor_scope(GovernorHandle governor) {
  GovernorHandle previous = std::exchange(t_governor, std::move(governor));
  t_edge_charge = 0;
  return previous;
}

void set_thread_resource_context(GovernorHandle& saved) {
  GovernorHandle replaced = std::exchange(t_governor, std::move(saved));
  saved.reset();
  // `replaced` is released after the slot already holds the restored value,
  // so a governor freed here never sees a half-restored slot.
}

CancelFlag current_cancel_token() { return t_cancel; }

CancelFlag enter_cancel_scope(CancelFlag flag) { return std::exchange(t_cancel, std::move(flag)); }

void set_current_cancel_token(CancelFlag saved) {
  CancelFlag replaced = std::exchange(t_cancel, std::move(saved));
}

std::uint64_t builder_edge_charge() noexcept { return t_edge_charge; }
void add_builder_edge_charge(std::uint64_t n) noexcept { t_edge_charge += n; }
void set_builder_edge_charge(std::uint64_t n) noexcept { t_edge_charge = n; }

// Concurrent callers wait in call_once until the first has stored the link, so one that gets false
// can already use lock().
bool GovernorLink::link_once(const GovernorHandle& governor) {
  bool did = false;
  std::call_once(once_, [&] {
    governor_ = governor;
    // Published after governor_ is written; lock() tests this flag first and so never reads the
    // weak pointer while it is being assigned.
    set_.store(true, std::memory_order_release);
    did = true;
  });
  return did;
}

GovernorHandle GovernorLink::lock() const {
  if (!set_.load(std::memory_order_acquire)) return nullptr;
  return governor_.lock();
}

}  // namespace vornask
