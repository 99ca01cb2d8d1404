/*
 * Holds a run's limits, stop signals and degradation reasons in a shared `ResourceGovernor`, and
 * parses source files into fragments under it. Limits from the environment and the operating
 * limits become a governor with a deadline and a cancel flag, which work loops poll directly or
 * through `governor_checkpoint`. The first failed poll records its reason and latches the stop
 * flag, so later polls fail at once. Reasons are bits in a mask with the limited files kept beside
 * them, and the report functions sort both into a status. The current governor and cancel token
 * are thread-local, so work handed to another thread must enter them again there.
 */
#include "resource.hpp"

#include <algorithm>

#include "effective_config.hpp"

namespace vornask {

namespace {

// Indexed by the numeric value of `LimitReason`, so this order must match the enumerators. The
// same value is the bit position in the reason mask, and reports list reasons in this order too.
constexpr std::array<std::string_view, LIMIT_REASON_COUNT> REASON_NAMES = {
    "file_too_large",      "fragment_limit", "non_utf8_content", "total_byte_limit",
    "candidate_limit",     "edge_contribution_limit", "edge_limit", "need_limit",
    "discovery_truncated", "diffusion_truncated", "deadline", "cancelled",
    "read_failed",         "evidence_budget_exceeded", "selection_budget_exceeded", "sanitization_redaction",
};

// The mask is 32 bits wide, so a reason's value has to stay below 32.
constexpr std::uint32_t bit(LimitReason r) { return 1u << static_cast<unsigned>(r); }

// A missing deadline means no time limit. Zero seconds gives a deadline equal to `now`, which the
// `>=` test in `poll_stop_tests` treats as already passed.
std::optional<ResourceGovernor::Clock::time_point> deadline_after(ResourceGovernor::Clock::time_point now,
                                                                   std::uint64_t secs) {
  using Rep = ResourceGovernor::Clock::duration::rep;
  if (secs == UNLIMITED) return std::nullopt;
  // Overflow of the clock's representation gives no deadline.
  constexpr auto ticks_per_sec = std::chrono::duration_cast<ResourceGovernor::Clock::duration>(std::chrono::seconds(1)).count();
  Rep now_ticks = now.time_since_epoch().count();
  Rep max_ticks = std::numeric_limits<Rep>::max();
  // Compares in whole seconds before adding, because the addition itself could overflow. With
  // nanosecond ticks and a clock at 0, up to 9223372036 seconds fit and one more gives no
  // deadline. A negative clock reading counts as 0, which keeps the subtraction from overflowing.
  if (secs > static_cast<std::uint64_t>((max_ticks - std::max<Rep>(now_ticks, 0)) / ticks_per_sec)) return std::nullopt;
  return now + std::chrono::duration_cast<ResourceGovernor::Clock::duration>(std::chrono::seconds(static_cast<Rep>(secs)));
}

// Each thread has its own slot, empty until a scope is entered on it; with an empty slot
// `governor_checkpoint` lets the work go on.
thread_local GovernorHandle t_governor;
thread_local CancelFlag t_cancel;
thread_local std::uint64_t t_edge_charge = 0;

}  // namespace

// --- reasons --------------------------------------------------------------------

std::string_view limit_reason_name(LimitReason reason) noexcept {
  auto i = static_cast<std::size_t>(reason);
  // A value outside the table, such as one cast from a larger integer, is reported as
  // "read_failed" instead of reading past the end.
  return i < REASON_NAMES.size() ? REASON_NAMES[i] : std::string_view("read_failed");
}

nlohmann::ordered_json limit_reason_str(LimitReason reason) { return std::string(limit_reason_name(reason)); }

// Appends the name as a quoted JSON string to what `out` already holds.
void degradation_reason_name(LimitReason reason, std::string& out) {
  out += '"';
  out += limit_reason_name(reason);  // names need no escaping
  out += '"';
}

// --- limits ----------------------------------------------------------------------

ResourceLimits limits_from_env(std::uint64_t timeout_secs) {
  ResourceLimits l;
  // The test switch sets the wall limit to 0, so the governor's deadline has passed by its first
  // poll. Values other than "1" leave the caller's timeout in force.
  l.max_wall_secs = env_text("VORNASK_TEST_DEADLINE_EXPIRED") == std::optional<std::string>("1") ? 0 : timeout_secs;
  // The default is 256 MiB (256 * 1024 * 1024), compared with the running total of loaded text
  // rather than with one file.
  l.max_source_bytes = env_u64_or("VORNASK_MAX_SOURCE_BYTES", 268435456);
  const OperatingLimits& op = operating_limits();
  l.max_file_bytes = op.max_file_bytes;
  l.max_changed_file_bytes = op.max_changed_file_bytes;
  l.max_candidate_files = env_u64_or("VORNASK_MAX_CANDIDATE_FILES", 200000);
  l.max_fragments_per_file = op.max_fragments_per_file;
  l.max_edge_contributions = env_u64_or("VORNASK_MAX_EDGE_CONTRIBUTIONS", 20000000);
  l.max_out_edges_per_node = max_edges_per_node();
  l.max_needs = env_u64_or("VORNASK_MAX_NEEDS", 4000);
  return l;
}

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// --- governor ------------------------------------------------------------------------

GovernorHandle new_resource_governor(const ResourceLimits& limits, std::uint64_t timeout_secs) {
  GovernorHandle g(new ResourceGovernor());
  g->limits_ = limits;
  g->deadline_ = deadline_after(ResourceGovernor::Clock::now(), limits.max_wall_secs);
  // Test hook that limits the number of polls instead of the time. A value that does not parse as
  // an unsigned decimal leaves the budget unset.
  if (auto v = env_text("VORNASK_TEST_DEADLINE_AFTER_POLLS")) {
    if (auto n = parse_unsigned_decimal(*v)) g->poll_budget_.emplace(*n);
  }
  // Built from `timeout_secs` and not from `limits.max_wall_secs`, so forcing the main deadline
  // through the limits does not move this one.
  g->child_deadline_ = deadline_after(ResourceGovernor::Clock::now(), timeout_secs);
  // A token already set on this thread is shared, so cancelling it also stops this governor.
  // Without one the governor gets a fresh flag, and `cancel_` is never null.
  CancelFlag token = current_cancel_token();
  g->cancel_ = token ? std::move(token) : new_cancel_flag();
  return g;
}

GovernorHandle governor_from_env(std::uint64_t timeout_secs) {
  return new_resource_governor(limits_from_env(timeout_secs), timeout_secs);
}

// Returns true while work may go on. Cancellation is tested before the poll budget and the clock,
// so a run that is both cancelled and late records `Cancelled`. Each branch records its reason
// before raising the stop flag, so the flag is not raised without an explanation.
bool ResourceGovernor::poll_stop_tests() {
  if (stopped()) return false;
  if (cancelled()) {
    record_degradation(*this, LimitReason::Cancelled);
    stopped_.store(true, std::memory_order_release);
    return false;
  }
  // A budget of 2 lets two polls through and stops the third. Zero is tested on each round of the
  // loop, so threads racing for the last unit cannot wrap the counter below zero.
  if (poll_budget_) {
    std::uint64_t cur = poll_budget_->load(std::memory_order_relaxed);
    while (true) {
      if (cur == 0) {
        record_degradation(*this, LimitReason::Deadline);
        stopped_.store(true, std::memory_order_release);
        return false;
      }
      // A failed exchange, including a spurious one, reloads `cur`, so the next round decides on
      // the current value.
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

// Meant for hot loops: only indices divisible by `interval` reach the governor, so with an
// interval of 100 the calls at 0, 100 and 200 poll and the others return true at once. A charge
// passed at a skipped index is not counted.
bool governor_checkpoint(std::size_t index, std::size_t interval, std::uint64_t charge) {
  if (interval == 0) interval = 1;
  // Avoids a modulo by zero; an interval of 0 checks at every index.
  if (index % interval != 0) return true;
  // Clone the handle so nothing stays borrowed from the slot while we record.
  GovernorHandle g = t_governor;
  if (!g) return true;
  if (!g->poll_stop_tests()) return false;
  if (charge != 0) {
    std::uint64_t total = g->add_edge_contributions(charge);
    // Reaching the limit exactly is still allowed. Going over returns false without raising the
    // stop flag, so plain polls elsewhere still succeed, while later charges fail again because
    // the total stays above the limit.
    if (total > g->limits_.max_edge_contributions) {
      record_degradation(*g, LimitReason::EdgeContributionLimit);
      return false;
    }
  }
  return true;
}

// Setting a bit twice changes nothing, so any thread may report the same reason repeatedly.
void record_degradation(ResourceGovernor& governor, LimitReason reason) {
  std::lock_guard lock(governor.reasons_mu_);
  governor.reasons_ |= bit(reason);
}

// Sets the reason bit as well as the file entry, so a listed file has its reason in the mask. The
// two locks are taken one after the other and never held together.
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
    // The lock covers only the copy of the mask; the list is built from that copy, in enumerator
    // order and without duplicates.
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

// Adds to running totals, unlike `set_candidate_count` and `set_final_edges`, which replace the
// stored value.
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

std::shared_ptr<void> ResourceGovernor::history_cache() const {
  std::lock_guard lock(history_mu_);
  return history_cache_;
}

void ResourceGovernor::set_history_cache(std::shared_ptr<void> cache) {
  // Declared before the lock so that it is destroyed after it: the old cache is freed once the
  // mutex is released, and its destructor cannot block other users of the lock.
  std::shared_ptr<void> old;
  std::lock_guard lock(history_mu_);
  old = std::exchange(history_cache_, std::move(cache));
}

std::shared_ptr<SourceSnapshot> ResourceGovernor::source() const {
  std::lock_guard lock(source_mu_);
  return source_;
}

void ResourceGovernor::set_source(std::shared_ptr<SourceSnapshot> snapshot) {
  std::shared_ptr<SourceSnapshot> old;
  {
    std::lock_guard lock(source_mu_);
    old = std::exchange(source_, std::move(snapshot));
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
  // Read through its own accessor after the stats lock is released, so while work is still running
  // it can be slightly newer than the other counters.
  c.edge_contributions = governor.edge_contributions();
  return c;
}

// Keeps the names themselves, not a count; `governor_names` reads them back. The vector is taken
// by value so its strings can be moved in.
void add_counter(ResourceGovernor& governor, std::vector<std::string> names) {
  std::lock_guard lock(governor.names_mu_);
  for (auto& n : names) governor.names_.insert(std::move(n));
}

std::vector<std::string> governor_names(const ResourceGovernor& governor) {
  std::lock_guard lock(governor.names_mu_);
  return {governor.names_.begin(), governor.names_.end()};
}

// Splits the reasons into `limit_reasons` and `capped`, and lists the files behind the former.
// `extra` adds reasons the governor has not recorded, and `keep` restricts which files count; an
// empty filter accepts every file.
LimitReport limited_files_report(const ResourceGovernor& governor, std::span<const LimitReason> extra,
                                 const PathFilter& keep) {
  std::uint32_t bits = 0;
  // Merging through a mask drops duplicates between the governor's reasons and `extra`.
  for (LimitReason r : governor.reasons()) bits |= bit(r);
  for (LimitReason r : extra) bits |= bit(r);

  std::vector<LimitedFile> files;
  for (auto& f : limit_snapshot(governor))
    if (!keep || keep(f.path)) files.push_back(std::move(f));

  LimitReport report;
  for (std::size_t i = 0; i < LIMIT_REASON_COUNT; ++i) {
    if (!(bits & (1u << i))) continue;
    auto r = static_cast<LimitReason>(i);
    switch (r) {
      case LimitReason::FileTooLarge:
      case LimitReason::FragmentLimit:
      case LimitReason::NonUtf8Content: {
        // These three reasons concern single files, so they count as a limit only if a file that
        // passed `keep` has them. If the filter removed every such file, the reason moves to
        // `capped`.
        bool any = std::any_of(files.begin(), files.end(), [&](const LimitedFile& f) { return f.reason == r; });
        (any ? report.limit_reasons : report.capped).push_back(r);
        break;
      }
      // These go to `capped` whatever the files are, so on their own they leave the status at
      // "complete".
      case LimitReason::EdgeLimit:
      case LimitReason::NeedLimit:
      case LimitReason::DiffusionTruncated:
        report.capped.push_back(r);
        break;
      default:
        report.limit_reasons.push_back(r);
    }
  }
  // Runs after the classification because it moves entries out of `files`, which the `any_of`
  // above still needs intact. At most 20 files are listed, and files whose reason ended up in
  // `capped` are passed over.
  for (auto& f : files) {
    if (report.limited_files.size() >= 20) break;
    if (std::find(report.limit_reasons.begin(), report.limit_reasons.end(), f.reason) != report.limit_reasons.end())
      report.limited_files.push_back(std::move(f));
  }
  return report;
}

// Returns nothing when there is no reason of either sort, so an undisturbed run has no status at
// all.
std::optional<RunStatus> degradation_status(const ResourceGovernor& governor, std::span<const LimitReason> extra,
                                            const PathFilter& keep) {
  LimitReport report = limited_files_report(governor, extra, keep);
  if (report.limit_reasons.empty() && report.capped.empty()) return std::nullopt;
  RunStatus s;
  bool degraded = std::find(report.limit_reasons.begin(), report.limit_reasons.end(),
                            LimitReason::EvidenceBudgetExceeded) != report.limit_reasons.end();
  // An exceeded evidence budget outranks the rest and gives "degraded". Otherwise any limit reason
  // gives "partial", and capped reasons alone give "complete".
  s.status = degraded ? "degraded" : report.limit_reasons.empty() ? "complete" : "partial";
  s.limit_reasons = std::move(report.limit_reasons);
  s.capped = std::move(report.capped);
  s.limited_files = std::move(report.limited_files);
  s.counters = governor_counters(governor);
  // Taken from a new snapshot instead of the report, so neither `keep` nor the cut at 20 files
  // applies to this list.
  for (auto& f : limit_snapshot(governor))
    if (f.reason == LimitReason::NonUtf8Content) s.lossy_files.push_back(std::move(f.path));
  return s;
}

void limits_to_json(const ResourceLimits& l, std::string& out) {
  // The same keys in the same order as `limits_to_pydict`; a new limit has to be added in both
  // places. The keys are plain literals, so they are written without escaping.
  const std::pair<std::string_view, std::uint64_t> entries[] = {
      {"max_wall_secs", l.max_wall_secs},
      {"max_source_bytes", l.max_source_bytes},
      {"max_file_bytes", l.max_file_bytes},
      {"max_changed_file_bytes", l.max_changed_file_bytes},
      {"max_candidate_files", l.max_candidate_files},
      {"max_fragments_per_file", l.max_fragments_per_file},
      {"max_edge_contributions", l.max_edge_contributions},
      {"max_out_edges_per_node", l.max_out_edges_per_node},
      {"max_needs", l.max_needs},
  };
  out += '{';
  bool first = true;
  for (auto& [k, v] : entries) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += k;
    out += "\":";
    out += std::to_string(v);
  }
  out += '}';
}

nlohmann::ordered_json limits_to_pydict(const ResourceLimits& l) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["max_wall_secs"] = l.max_wall_secs;
  o["max_source_bytes"] = l.max_source_bytes;
  o["max_file_bytes"] = l.max_file_bytes;
  o["max_changed_file_bytes"] = l.max_changed_file_bytes;
  o["max_candidate_files"] = l.max_candidate_files;
  o["max_fragments_per_file"] = l.max_fragments_per_file;
  o["max_edge_contributions"] = l.max_edge_contributions;
  o["max_out_edges_per_node"] = l.max_out_edges_per_node;
  o["max_needs"] = l.max_needs;
  return o;
}

// --- thread-local run context ---------------------------------------------------------

GovernorHandle current_governor() { return t_governor; }

// Returns the governor that was in the slot, which the caller must keep and hand to
// `set_thread_resource_context` to restore it. The thread's edge charge starts again from zero and
// the old charge is not returned.
GovernorHandle enter_governor_scope(GovernorHandle governor) {
  GovernorHandle previous = std::exchange(t_governor, std::move(governor));
  t_edge_charge = 0;
  return previous;
}

// Takes the handle out of `saved` and leaves it empty. The edge charge is not restored with the
// governor.
void set_thread_resource_context(GovernorHandle& saved) {
  GovernorHandle replaced = std::exchange(t_governor, std::move(saved));
  saved.reset();
  // `replaced` is released after the slot already holds the restored value,
  // so a governor freed here never sees a half-restored slot.
}

CancelFlag current_cancel_token() { return t_cancel; }

// Returns the previous flag, to be given back to `set_current_cancel_token` when the scope ends. A
// governor created in between picks up the new flag.
CancelFlag enter_cancel_scope(CancelFlag flag) { return std::exchange(t_cancel, std::move(flag)); }

void set_current_cancel_token(CancelFlag saved) {
  CancelFlag replaced = std::exchange(t_cancel, std::move(saved));
}

std::uint64_t builder_edge_charge() noexcept { return t_edge_charge; }
void add_builder_edge_charge(std::uint64_t n) noexcept { t_edge_charge += n; }
void set_builder_edge_charge(std::uint64_t n) noexcept { t_edge_charge = n; }

// Only the first call stores a governor and returns true; later calls, even with another governor,
// change nothing and return false.
bool GovernorLink::link_once(const GovernorHandle& governor) {
  bool did = false;
  std::call_once(once_, [&] {
    governor_ = governor;
    // Published after `governor_` is written. The acquire load in `lock` pairs with this store, so
    // a reader that sees true also sees the finished pointer.
    set_.store(true, std::memory_order_release);
    did = true;
  });
  return did;
}

// Gives null both before linking and after the governor is gone, because the link does not keep it
// alive. Callers have to test the result.
GovernorHandle GovernorLink::lock() const {
  if (!set_.load(std::memory_order_acquire)) return nullptr;
  return governor_.lock();
}

std::shared_ptr<SourceSnapshot> current_source_snapshot(const ResourceGovernor& governor) { return governor.source(); }

}  // namespace vornask

// ===========================================================================
// Governed parallel parse
// ===========================================================================

#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include "fragmentation.hpp"
#include "git.hpp"
#include "parsers/mod.hpp"
#include "source.hpp"
#include "tokens.hpp"

namespace vornask {
namespace {

struct LoadedSource {
  std::filesystem::path path;
  std::string text;
};

std::string relative_for_record(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_path_string(root, path);
}

// Loads paths in order and returns only those that gave text, so the result can be shorter than
// `batch` and must not be matched to it by index. Failures are recorded on the governor and do not
// end the loop.
std::vector<LoadedSource> collect_governed_sources(std::span<const std::filesystem::path> batch,
                                                   const std::filesystem::path& root,
                                                   const std::vector<std::string>& revisions, GitRepo* repo,
                                                   bool changed, ResourceGovernor& governor) {
  std::vector<LoadedSource> out;
  out.reserve(batch.size());
  for (const auto& path : batch) {
    SourceText loaded = load_candidate_source(path, root, revisions, repo, changed);
    if (auto* text = std::get_if<SourceText::Text>(&loaded.value)) {
      // Text with a lossy conversion is still used; the record only marks the file as affected.
      if (text->lossy) record_file_degradation(governor, LimitReason::NonUtf8Content, relative_for_record(root, path));
      out.push_back({path, std::move(text->text)});
    } else if (loaded.is_too_large()) {
      record_file_degradation(governor, LimitReason::FileTooLarge, relative_for_record(root, path));
    } else if (const auto* stop = loaded.interrupted()) {
      record_file_degradation(governor, stop->reason, relative_for_record(root, path));
    }
  }
  return out;
}

// Lines of a fragment's content: "\n" or "\r\n" end a line, a final line end
// opens no further line.
std::size_t content_line_count(std::string_view content) {
  if (content.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  // Both "a\nb" and "a\nb\n" count as 2 lines: the first has one line end plus an open last line,
  // the second has two line ends.
  return content.back() == '\n' ? n : n + 1;
}

// Matches a fragment of at most two lines whose first line starts with one of these manifest keys.
// `parse_files_governed_par` keeps such fragments of generated files even when they are tiny and
// the cap applies.
bool is_manifest_head(const Fragment& f) {
  std::string_view c = *f.content;
  if (content_line_count(c) > 2) return false;
  auto nl = c.find('\n');
  std::string_view first = c.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  return first.starts_with("apiVersion:") || first.starts_with("kind:") || first.starts_with("metadata:");
}

// True when the fragment shares a line with a hunk of the same path, in new-file line numbers. The
// path must equal the hunk's path exactly, and hunks without a path are skipped.
bool touches_hunk(const Fragment& f, std::string_view path, const std::vector<ChangedHunk>& hunks) {
  for (const auto& h : hunks) {
    if (!h.path || *h.path != path) continue;
    if (h.new_count > 0) {
      std::uint64_t last = std::uint64_t{h.new_start} + h.new_count - 1;
      if (f.id.start_line() <= last && f.id.end_line() >= h.new_start) return true;
    } else {
      // A pure deletion has no new lines, so it is placed at the single line `new_start`. Deleting
      // from the top of a file gives position 0, which is moved to 1 because no fragment line
      // would match 0.
      std::uint32_t a = h.new_start == 0 && h.old_count != 0 ? 1 : h.new_start;
      if (f.id.start_line() <= a && f.id.end_line() >= a) return true;
    }
  }
  return false;
}

// Needs more than `max_lines` lines in the content, otherwise the count of remaining lines would
// wrap around. Carriage returns at line ends are dropped from the copied lines.
Fragment excerpt_of(const Fragment& f, std::size_t max_lines) {
  std::string_view c = *f.content;
  std::size_t total = content_line_count(c);
  std::string text;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < max_lines; ++i) {
    auto nl = c.find('\n', pos);
    std::string_view line = c.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (i) text += '\n';
    text.append(line);
    pos = nl == std::string_view::npos ? c.size() : nl + 1;
  }
  text += "\n# ... [" + std::to_string(total - max_lines) + " more lines]";
  Fragment e;
  e.symbol = f.symbol;
  e.id = fragment_id(f.id.shared_path(), f.id.start_line(),
                     f.id.start_line() + static_cast<std::uint32_t>(max_lines) - 1);
  // Identifiers and tokens are computed from the shortened text including its marker, and before
  // `text` is moved into the content below.
  e.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
  e.token_count = estimate_tokens(text) + operating_limits().fragment_token_overhead;
  e.content = make_shared_str(std::move(text));
  e.kind = f.kind;
  return e;
}

}  // namespace

// Parses one file and thins out the result when it has too many fragments. It runs on several
// threads at once, so its only shared writes go through the governor's locked record functions.
std::vector<Fragment> parse_files_governed_par(const std::filesystem::path& path, std::string_view text,
                                               const std::filesystem::path& root, bool changed,
                                               ResourceGovernor& governor, const std::vector<ChangedHunk>& hunks) {
  auto shared_path = make_shared_str(utf8_lossy(path.native()));
  std::vector<Fragment> fragments = parse_with_strategies(shared_path, text);
  if (fragments.empty()) return fragments;

  const OperatingLimits& limits = operating_limits();
  bool generated = false;
  std::optional<std::uint64_t> cap;
  if (changed) {
    // Changed files get ten times the usual cap. The test avoids overflow in the multiplication,
    // and a limit too large for it, such as `UNLIMITED`, leaves the file without a cap.
    if (limits.max_fragments_per_file <= UNLIMITED / 10) cap = limits.max_fragments_per_file * 10;
  } else {
    generated = is_generated_file(*shared_path, text, root.native());
    cap = generated ? limits.generated_file_fragment_cap : limits.max_fragments_per_file;
  }

  if (cap && fragments.size() > *cap) {
    std::vector<Fragment> kept, others;
    for (auto& f : fragments) {
      // Fragments touching a hunk are set aside and do not count towards the cap. With a cap of
      // 100 and 130 fragments, 5 of them touching a hunk, 100 of the other 125 stay and the result
      // has 105.
      bool keep = (generated && is_manifest_head(f)) || touches_hunk(f, *shared_path, hunks);
      (keep ? kept : others).push_back(std::move(f));
    }
    // Puts the longest line ranges first so the cut below drops the shortest; ties keep their
    // parse order.
    std::stable_sort(others.begin(), others.end(), [](const Fragment& a, const Fragment& b) {
      return a.id.end_line() - a.id.start_line() > b.id.end_line() - b.id.start_line();
    });
    if (others.size() > *cap) others.resize(static_cast<std::size_t>(*cap));
    for (auto& f : kept) others.push_back(std::move(f));
    // Restores id order, which the sort by length and the appended kept fragments have disturbed.
    std::stable_sort(others.begin(), others.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
    fragments = std::move(others);
    // Capping a generated file is not recorded as a degradation.
    if (!generated) record_file_degradation(governor, LimitReason::FragmentLimit, relative_for_record(root, path));
  }

  if (generated) {
    const std::size_t max_lines = static_cast<std::size_t>(limits.excerpt_max_lines);
    for (auto& f : fragments) {
      // The content test guarantees the precondition of `excerpt_of`; the line range in the id
      // alone may disagree with the actual text.
      if (f.id.end_line() - f.id.start_line() + 1 > max_lines && content_line_count(*f.content) > max_lines)
        f = excerpt_of(f, max_lines);
    }
  }
  return fragments;
}

// Fragments come back in path order although parsing is parallel. Ids in `seen` are skipped and
// new ones added, so passing the same set to several calls removes duplicates across them.
std::vector<Fragment> parse_files_governed(const std::vector<std::filesystem::path>& paths,
                                           const std::filesystem::path& root,
                                           const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                           GitRepo* repo, bool changed, ResourceGovernor& governor,
                                           const std::vector<ChangedHunk>& hunks) {
  const std::size_t batch_size =
      static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Files are loaded one after another in path order and parsed as soon as
  // they are loaded, so one slow file does not hold up a whole batch. The
  // governor is still consulted before each batch of `batch_size` paths,
  // and at most a few batches of texts are in memory at once.
  struct Item {
    LoadedSource source;
    std::vector<Fragment> fragments;
  };
  // Fetched on the calling thread, since the loading stage may run on a thread whose own slots are
  // empty.
  const SnapshotHandle source = source_text();
  const GovernorHandle current = current_governor();
  std::size_t next = 0;
  std::uint64_t batch_bytes = 0, batch_files = 0;
  bool finished = false;
  // The batch counters need no lock because only the serial loading stage touches them.
  auto flush_batch = [&] {
    governor.add_parsed_source(batch_bytes, batch_files);
    batch_bytes = batch_files = 0;
  };
  std::vector<std::vector<Fragment>> per_file;
  per_file.reserve(paths.size());

  auto load_next = [&](tbb::flow_control& fc) -> std::unique_ptr<Item> {
    // Loading reads through the run's snapshot, found through the calling
    // thread's context, which is repeated on whichever thread loads.
    std::optional<GovernorScope> governor_scope;
    if (current) governor_scope.emplace(current);
    CurrentSourceScope source_scope(source);
    while (!finished) {
      if (next >= paths.size()) {
        flush_batch();
        finished = true;
        break;
      }
      // `next` counts paths, including those that gave no text, so each batch boundary is met
      // exactly once. Flushing comes first so the byte check below includes the batch just loaded.
      if (next % batch_size == 0) {
        if (next > 0) flush_batch();
        // Changed files skip both checks, so they are loaded even after a deadline or beyond the
        // byte limit, though their bytes still count in the total.
        if (!changed) {
          if (!poll_governor(governor)) {
            finished = true;
            break;
          }
          // Tested only at batch starts, so the total can overshoot: with batches of 8, a limit of
          // 100 bytes and files of 20 bytes, 160 bytes are loaded before the check at index 8
          // stops. Bytes from earlier calls on the same governor count as well.
          if (governor_counters(governor).source_bytes > governor.limits().max_source_bytes) {
            record_degradation(governor, LimitReason::TotalByteLimit);
            finished = true;
            break;
          }
        }
      }
      const auto& path = paths[next++];
      std::span<const std::filesystem::path> one(&path, 1);
      auto loaded = collect_governed_sources(one, root, revisions, repo, changed, governor);
      if (loaded.empty()) continue;
      batch_bytes += loaded[0].text.size();
      ++batch_files;
      auto item = std::make_unique<Item>();
      item->source = std::move(loaded[0]);
      return item;
    }
    fc.stop();
    return nullptr;
  };

  // Isolation keeps a thread that waits inside this pipeline from picking up unrelated outer tasks
  // meanwhile. The outer stages run serially and in order, so `next` and `per_file` need no lock,
  // and `4 * batch_size` bounds the files in flight.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_pipeline(
        4 * batch_size,
        tbb::make_filter<void, std::shared_ptr<Item>>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& fc) -> std::shared_ptr<Item> { return load_next(fc); }) &
            tbb::make_filter<std::shared_ptr<Item>, std::shared_ptr<Item>>(
                tbb::filter_mode::parallel,
                [&](std::shared_ptr<Item> item) {
                  item->fragments = parse_files_governed_par(item->source.path, item->source.text, root, changed,
                                                             governor, hunks);
                  // Frees the text as soon as it is parsed, since the item may still wait for
                  // slower files ahead of it in the ordered last stage.
                  item->source.text = std::string();
                  return item;
                }) &
            tbb::make_filter<std::shared_ptr<Item>, void>(
                tbb::filter_mode::serial_in_order,
                [&](std::shared_ptr<Item> item) { per_file.push_back(std::move(item->fragments)); }));
  });

  std::vector<Fragment> out;
  for (auto& list : per_file) {
    for (auto& f : list) {
      // The first fragment with an id wins. This runs after the pipeline has ended, so `seen` is
      // touched by the calling thread alone.
      if (seen.contains(f.id)) continue;
      seen.insert(f.id);
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace vornask
