// The resource governor of a run: limits, deadline, cancellation, the limit
// reasons a run ran into and the reports built from them, plus the
// thread-local run context through which deep code finds the governor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/limits.hpp"

namespace vornask {


// ---------------------------------------------------------------------------
// Limit reasons
// ---------------------------------------------------------------------------

// How a recorded reason reaches a run's report.
enum class LimitClass : std::uint8_t {
  // Counts against the run: listed in "limit_reasons", the run is "partial".
  Partial,
  // A file-level limit: "partial" when a reported file carries it, else an
  // internal cap (the files it hit are not the caller's to see).
  PerFile,
  // An internal cap: listed in "capped", the run stays "complete".
  Cap,
  // Counts against the run and marks it "degraded".
  Degrades,
};

// Every limit reason, once: its enumerator, the name documents show and how
// it is reported. The codes are the rows' places.
#define VORNASK_LIMIT_REASONS(X)                                                                  \
  X(FileTooLarge, "file_too_large", PerFile)                                                      \
  X(FragmentLimit, "fragment_limit", PerFile)                                                     \
  X(NonUtf8Content, "non_utf8_content", PerFile)                                                  \
  X(TotalByteLimit, "total_byte_limit", Partial)                                                  \
  X(CandidateLimit, "candidate_limit", Partial)                                                   \
  X(EdgeContributionLimit, "edge_contribution_limit", Partial)                                    \
  X(EdgeLimit, "edge_limit", Cap)                                                                 \
  X(NeedLimit, "need_limit", Cap)                                                                 \
  X(DiscoveryTruncated, "discovery_truncated", Partial)                                           \
  X(DiffusionTruncated, "diffusion_truncated", Cap)                                               \
  X(Deadline, "deadline", Partial)                                                                \
  X(Cancelled, "cancelled", Partial)                                                              \
  X(ReadFailed, "read_failed", Partial)                                                           \
  X(EvidenceBudgetExceeded, "evidence_budget_exceeded", Degrades)                                 \
  X(SelectionBudgetExceeded, "selection_budget_exceeded", Partial)                                \
  X(SanitizationRedaction, "sanitization_redaction", Partial)

enum class LimitReason : std::uint8_t {
#define VORNASK_LIMIT_REASON_ENUMERATOR(enumerator, name, report_class) enumerator,
  VORNASK_LIMIT_REASONS(VORNASK_LIMIT_REASON_ENUMERATOR)
#undef VORNASK_LIMIT_REASON_ENUMERATOR
};

inline constexpr std::string_view LIMIT_REASON_NAMES[] = {
#define VORNASK_LIMIT_REASON_NAME(enumerator, name, report_class) name,
    VORNASK_LIMIT_REASONS(VORNASK_LIMIT_REASON_NAME)
#undef VORNASK_LIMIT_REASON_NAME
};

inline constexpr LimitClass LIMIT_REASON_CLASSES[] = {
#define VORNASK_LIMIT_REASON_CLASS(enumerator, name, report_class) LimitClass::report_class,
    VORNASK_LIMIT_REASONS(VORNASK_LIMIT_REASON_CLASS)
#undef VORNASK_LIMIT_REASON_CLASS
};

inline constexpr std::size_t LIMIT_REASON_COUNT = std::size(LIMIT_REASON_NAMES);
// The governor keeps the recorded reasons as one bit each in a 32-bit word.
static_assert(LIMIT_REASON_COUNT <= 32, "limit reasons no longer fit the governor's bit mask");

// The row's report class. A code outside the table is a fault: std::logic_error.
LimitClass limit_reason_class(LimitReason reason);

// "file_too_large", ..., "sanitization_redaction". A code outside the table
// is a fault: std::logic_error.
std::string_view limit_reason_name(LimitReason reason);
// The name as a JSON string value.
nlohmann::ordered_json limit_reason_str(LimitReason reason);
// Appends the name as a JSON string (quoted) to `out`.
void degradation_reason_name(LimitReason reason, std::string& out);

// ---------------------------------------------------------------------------
// Cancellation flag
// ---------------------------------------------------------------------------

// One atomic boolean in a reference-counted cell, shared by a token and the
// governors made while it was current.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();

// The engine side of the Python class: owns one shared flag, false at birth.
class CancelToken {
 public:
  CancelToken() : flag_(new_cancel_flag()) {}
  void cancel() const noexcept { flag_->store(true, std::memory_order_release); }
  bool cancelled() const noexcept { return flag_->load(std::memory_order_acquire); }
  const CancelFlag& flag() const noexcept { return flag_; }

 private:
  CancelFlag flag_;
};

// ---------------------------------------------------------------------------
// The governor
// ---------------------------------------------------------------------------

// What a run keeps on its governor without this layer knowing its type: the
// snapshot the run reads its sources from (a higher layer's record). The
// governor owns it for the run and frees it outside its locks, since freeing
// one may shut a reader down.
class RunSource {
 public:
  virtual ~RunSource() = default;
};

struct LimitedFile {
  std::string path;
  LimitReason reason;
  auto operator<=>(const LimitedFile&) const = default;
};

struct GovernorCounters {
  std::uint64_t source_bytes = 0;
  std::uint64_t parsed_files = 0;
  std::uint64_t candidate_files = 0;  // files the walk found; see set_candidate_count
  std::uint64_t edge_contributions = 0;
  std::uint64_t final_edges = 0;
  bool operator==(const GovernorCounters&) const = default;
};

class ResourceGovernor {
 public:
  using Clock = std::chrono::steady_clock;

  ResourceGovernor(const ResourceGovernor&) = delete;
  ResourceGovernor& operator=(const ResourceGovernor&) = delete;

  const ResourceLimits& limits() const noexcept { return limits_; }
  // Poll deadline: creation + max_wall_secs.
  std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }
  // Git child waits: creation + the timeout the governor was made with.
  std::optional<Clock::time_point> child_deadline() const noexcept { return child_deadline_; }
  const CancelFlag& cancel_flag() const noexcept { return cancel_; }
  bool cancelled() const noexcept { return cancel_->load(std::memory_order_acquire); }
  // Set once a poll or checkpoint decided the run must stop; never cleared.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

  std::uint64_t edge_contributions() const noexcept { return edge_contributions_.load(std::memory_order_relaxed); }
  // Adds and returns the new total.
  std::uint64_t add_edge_contributions(std::uint64_t n) noexcept {
    return edge_contributions_.fetch_add(n, std::memory_order_relaxed) + n;
  }

  // Copy of the recorded reasons, ascending by value.
  std::vector<LimitReason> reasons() const;
  bool has_reason(LimitReason reason) const;

  // The governed parse adds decoded bytes and loaded files.
  void add_parsed_source(std::uint64_t bytes, std::uint64_t files);
  // The pipeline stores the edge count of the final graph.
  void set_final_edges(std::uint64_t count);

  // The run's base label: the revision the change is measured from. The
  // co-change builder reads the history up to it.
  std::optional<std::string> base_label() const;
  void set_base_label(std::optional<std::string> label);

  // The run's source slot; see store_in_weak_slot.
  std::shared_ptr<RunSource> source() const;
  void set_source(std::shared_ptr<RunSource> source);

 private:
  friend std::shared_ptr<ResourceGovernor> new_resource_governor(const ResourceLimits&, std::uint64_t);
  friend bool poll_governor(ResourceGovernor&);
  friend bool governor_checkpoint(std::size_t, std::size_t, std::uint64_t);
  friend void record_degradation(ResourceGovernor&, LimitReason);
  friend void record_file_degradation(ResourceGovernor&, LimitReason, std::string_view);
  friend void set_candidate_count(ResourceGovernor&, std::size_t);
  friend std::vector<LimitedFile> limit_snapshot(const ResourceGovernor&);
  friend GovernorCounters governor_counters(const ResourceGovernor&);
  friend void add_counter(ResourceGovernor&, std::vector<std::string>);
  friend std::vector<std::string> governor_names(const ResourceGovernor&);

  ResourceGovernor() = default;
  // Steps 1-3 of a poll (stopped, cancel, poll budget) and the deadline test.
  bool poll_stop_tests();

  std::optional<std::atomic<std::uint64_t>> poll_budget_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> child_deadline_;
  CancelFlag cancel_;
  ResourceLimits limits_;
  std::atomic<std::uint64_t> edge_contributions_{0};

  mutable std::mutex reasons_mu_;
  std::uint32_t reasons_ = 0;  // bit per LimitReason value

  mutable std::mutex stats_mu_;
  std::uint64_t source_bytes_ = 0;
  std::uint64_t parsed_files_ = 0;
  std::uint64_t candidate_files_ = 0;
  std::uint64_t final_edges_ = 0;
  std::optional<std::string> base_label_;

  mutable std::mutex files_mu_;
  std::set<LimitedFile> limited_files_;

  mutable std::mutex names_mu_;
  std::set<std::string> names_;

  mutable std::mutex source_mu_;
  std::shared_ptr<RunSource> source_;

  std::atomic<bool> stopped_{false};
};

using GovernorHandle = std::shared_ptr<ResourceGovernor>;

// The shared governor of a run. `timeout_secs` bounds git child waits
// (UNLIMITED: none); the cancel flag is the thread's current token's, if any.
GovernorHandle new_resource_governor(const ResourceLimits& limits, std::uint64_t timeout_secs);
// `now` + `secs`; none when `secs` is UNLIMITED or the clock cannot hold the
// instant, so every entry point reads a huge timeout as "no deadline".
std::optional<ResourceGovernor::Clock::time_point> deadline_after(ResourceGovernor::Clock::time_point now,
                                                                   std::uint64_t secs);
// limits_from_env then new_resource_governor with the same timeout.
GovernorHandle governor_from_env(std::uint64_t timeout_secs);

// True: go on. False: stop (the reason is recorded once).
bool poll_governor(ResourceGovernor& governor);
// Polls the calling thread's current governor every `interval` items and
// charges `charge` edge contributions; true: go on. Without a current
// governor it always goes on.
bool governor_checkpoint(std::size_t index, std::size_t interval, std::uint64_t charge);

void record_degradation(ResourceGovernor& governor, LimitReason reason);
void record_file_degradation(ResourceGovernor& governor, LimitReason reason, std::string_view path);
// Stores the number of files the candidate walk found (after the cut to
// max_candidate_files): the counter documents show as
// "coverage.resource.candidate_files". Not the scored candidate fragments,
// which the latency record reports as "candidate_count".
void set_candidate_count(ResourceGovernor& governor, std::size_t count);

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

struct LimitReport {
  std::vector<LimitReason> limit_reasons;  // ascending, count against the run
  std::vector<LimitReason> capped;         // ascending, internal caps / unreported files
  std::vector<LimitedFile> limited_files;  // at most 20, by path then reason
  bool operator==(const LimitReport&) const = default;
};

struct RunStatus {
  std::vector<LimitReason> limit_reasons;
  std::vector<LimitReason> capped;
  std::vector<LimitedFile> limited_files;
  std::vector<std::string> lossy_files;  // every "non_utf8_content" file, unfiltered
  std::string status;                    // "complete", "partial" or "degraded"
  GovernorCounters counters;
  bool operator==(const RunStatus&) const = default;
};

using PathFilter = std::function<bool(std::string_view)>;

// All recorded (path, reason) pairs, by path then reason.
std::vector<LimitedFile> limit_snapshot(const ResourceGovernor& governor);
GovernorCounters governor_counters(const ResourceGovernor& governor);
// Adds texts to the governor's ordered name set (impact analysis).
void add_counter(ResourceGovernor& governor, std::vector<std::string> names);
// The name set, in order.
std::vector<std::string> governor_names(const ResourceGovernor& governor);

// `extra`: reasons the calling stage found without recording them on the
// governor; `keep`: which recorded files may be reported.
LimitReport limited_files_report(const ResourceGovernor& governor, std::span<const LimitReason> extra,
                                 const PathFilter& keep);
// Absent when nothing was recorded or passed.
std::optional<RunStatus> degradation_status(const ResourceGovernor& governor, std::span<const LimitReason> extra,
                                            const PathFilter& keep);


// ---------------------------------------------------------------------------
// Thread-local run context
// ---------------------------------------------------------------------------

// A new handle on the thread's current governor, or null.
GovernorHandle current_governor();

// Installs `governor` as the thread's current governor, resets the thread's
// builder edge charge to 0 and returns what was installed before.
GovernorHandle enter_governor_scope(GovernorHandle governor);
// The restore step: moves `saved` back into the slot (leaving it empty) and
// releases the handle that was there.
void set_thread_resource_context(GovernorHandle& saved);

// RAII form of enter_governor_scope / set_thread_resource_context.
class GovernorScope {
 public:
  explicit GovernorScope(GovernorHandle governor) : saved_(enter_governor_scope(std::move(governor))) {}
  ~GovernorScope() { set_thread_resource_context(saved_); }
  GovernorScope(const GovernorScope&) = delete;
  GovernorScope& operator=(const GovernorScope&) = delete;

 private:
  GovernorHandle saved_;
};

// The thread's current cancellation token flag, or null.
CancelFlag current_cancel_token();
// Installs `flag` as the thread's current token and returns the previous one.
CancelFlag enter_cancel_scope(CancelFlag flag);
// The restore step for the token slot.
void set_current_cancel_token(CancelFlag saved);

// RAII token scope (what CancelToken.scope does around its `work`).
class CancelTokenScope {
 public:
  explicit CancelTokenScope(CancelFlag flag) : saved_(enter_cancel_scope(std::move(flag))) {}
  ~CancelTokenScope() { set_current_cancel_token(std::move(saved_)); }
  CancelTokenScope(const CancelTokenScope&) = delete;
  CancelTokenScope& operator=(const CancelTokenScope&) = delete;

 private:
  CancelFlag saved_;
};

// Edge contributions charged by the edge builder running on this thread.
std::uint64_t builder_edge_charge() noexcept;
void add_builder_edge_charge(std::uint64_t n) noexcept;
void set_builder_edge_charge(std::uint64_t n) noexcept;

// A set-once, non-owning link from a snapshot back to the governor it was
// first installed in. Safe against concurrent installers.
class GovernorLink {
 public:
  // Sets the link unless it was set before; true when this call set it.
  bool link_once(const GovernorHandle& governor);
  // A temporary owning handle, or null when unset or the governor is gone.
  GovernorHandle lock() const;

 private:
  std::once_flag once_;
  std::weak_ptr<ResourceGovernor> governor_;
  std::atomic<bool> set_{false};
};

// Links the snapshot to `governor` unless it is linked already, then stores
// it (or nothing) as the governor's snapshot, replacing what was there.
// The snapshot type must expose its link as a public member `governor`
// of type GovernorLink.
template <class Snapshot>
void store_in_weak_slot(const GovernorHandle& governor, std::shared_ptr<Snapshot> snapshot) {
  if (snapshot) snapshot->governor.link_once(governor);
  governor->set_source(std::move(snapshot));
}

}  // namespace vornask
