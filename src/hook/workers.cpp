/*
 * Computes the reviews a hook call can show, one for a gated command and one for a search, on a
 * detached thread that the caller waits for only a limited time. The two run functions share a
 * template that hands the thread a heap payload, then blocks on a channel until a message, a
 * failure or the deadline settles the result. Both bodies start from the same impact analysis, but
 * the gate renders one report while the search renders one answer per reached name. Failures of
 * the analysis travel as labels in the result variant.
 */
#include "hook/workers.hpp"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "config/limits.hpp"
#include "git/git.hpp"
#include "git/source.hpp"
#include "impact/impact.hpp"
#include "rank/modes.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

// One message from the worker to the waiting call. The worker may outlive
// the wait; the shared state keeps the channel alive for whichever side ends
// last.
template <class Message>
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Message> message;
  // Set under the same lock as the message, so the waiter can tell a worker that ended without one
  // from a worker still running.
  bool sender_done = false;
};

// Owned by run_worker until the thread exists, and by worker_main from then on.
template <class Message>
struct WorkerStart {
  std::shared_ptr<Channel<Message>> channel;
  std::function<Message()> body;
  // The calling thread's view of the working tree: the analysis reads the
  // index copy and the listings the call's own questions already had.
  std::shared_ptr<WorkTreeIndexScope::State> work_tree;
};

template <class Message>
void* worker_main(void* arg) {
  // Taking ownership first frees the payload on every way out of the thread.
  std::unique_ptr<WorkerStart<Message>> start(static_cast<WorkerStart<Message>*>(arg));
  std::optional<Message> result;
  // An exception that escaped a thread's start function would end the whole process.
  try {
    // Declared outside the condition so that it covers the body, and inside the try so that it is
    // gone before the message is published.
    std::optional<WorkTreeIndexScope> work_tree;
    if (start->work_tree) work_tree.emplace(std::move(start->work_tree));
    result = start->body();
  } catch (...) {
    // Ends without a message: the waiting call reports it as a panic.
  }
  auto& ch = *start->channel;
  {
    std::lock_guard lock(ch.mu);
    ch.message = std::move(result);
    // Set even when the result is empty; otherwise a failed body would keep the caller waiting
    // until its deadline.
    ch.sender_done = true;
  }
  ch.cv.notify_all();
  return nullptr;
}

template <class Message>
Message run_worker(std::function<Message()> body, HookClock::time_point start, HookClock::duration budget) {
  auto channel = std::make_shared<Channel<Message>>();
  // The working tree state is asked for here because this still runs on the calling thread.
  auto* payload = new WorkerStart<Message>{channel, std::move(body), WorkTreeIndexScope::current()};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete payload;
    throw std::runtime_error("worker thread attributes");
  }
  pthread_attr_setstacksize(&attr, HOOK_WORKER_STACK_BYTES);
  // Nobody joins the thread, since the caller may return on a timeout while it still runs.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &worker_main<Message>, payload);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took the payload over, so it is still this function's to free.
    delete payload;
    throw std::runtime_error("worker thread start");
  }
  const auto now = HookClock::now();
  // The wait counts from start, not from thread creation: a start 12 seconds ago with a budget of
  // 30 leaves 18. A start in the future counts as no time elapsed, and a spent budget leaves zero.
  const auto elapsed = now > start ? now - start : HookClock::duration::zero();
  const auto remaining = elapsed < budget ? budget - elapsed : HookClock::duration::zero();
  std::unique_lock lock(channel->mu);
  // The predicate covers spurious wakeups and a worker that finished before the wait began, so a
  // message already present is returned even with no time left.
  if (!channel->cv.wait_until(lock, now + remaining, [&] { return channel->sender_done; }))
    return Message{WorkerLabel{"timeout"}};
  if (!channel->message) return Message{WorkerLabel{"error:panic"}};
  return std::move(*channel->message);
}

// The analysis both workers share, under a governor and git time limit of
// the worker's own so nothing it runs waits past the analysis deadline.
std::variant<ImpactReport, WorkerLabel> hook_impact(const std::filesystem::path& root, const std::string& range,
                                                    ReportNames names) {
  RunScope scope(new_resource_governor(limits_from_env(HOOK_ANALYSIS_TIMEOUT_SECS), HOOK_ANALYSIS_TIMEOUT_SECS),
                 HOOK_ANALYSIS_TIMEOUT_SECS);
  auto report = run_impact_with_deadline(root.string(), range, {}, kDefaultAlpha, kDefaultScoringMode,
                                         HOOK_ANALYSIS_TIMEOUT_SECS, names);
  if (!report) return WorkerLabel{"error:pipeline"};
  return std::move(*report);
}

// A carriage return is dropped only in front of a newline; text without a newline comes back
// unchanged.
std::string first_line(const std::string& text) {
  auto nl = text.find('\n');
  std::string line = nl == std::string::npos ? text : text.substr(0, nl);
  if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Takes what lies between the first "::" and the next " (", so "a.cpp::N::f (3-9)" gives "N::f".
// Entries lacking either mark are skipped, and repeated names collapse.
std::set<std::string> layout_only_symbol_names(const std::vector<std::string>& entries) {
  std::set<std::string> names;
  for (const auto& entry : entries) {
    auto sep = entry.find("::");
    if (sep == std::string::npos) continue;
    std::string_view rest = std::string_view(entry).substr(sep + 2);
    auto paren = rest.find(" (");
    if (paren == std::string_view::npos) continue;
    names.emplace(rest.substr(0, paren));
  }
  return names;
}

// The order of the tests matters: commit and landed invocations are decided by their kind alone,
// and the event is consulted only for the rest.
std::string review_scope_sentence(const InvocationKind& invocation, HookEvent event) {
  if (std::holds_alternative<CommitInvocation>(invocation))
    return "vornask reviewed the index this commit will record.";
  if (const auto* landed = std::get_if<LandedInvocation>(&invocation)) {
    const std::string verb(landing_verb_text(landed->verb));
    if (landed->other_refs == 0) return "vornask reviewed what this " + verb + " recorded.";
    return "vornask reviewed the first ref this " + verb + " moved; " + std::to_string(landed->other_refs) +
           " other pushed ref(s) are not analysed.";
  }
  if (!tool_has_run(event)) return "vornask reviewed the commits this pull request proposes.";
  if (const auto* inspect = std::get_if<InspectInvocation>(&invocation)) {
    if (!inspect->scope)
      return "vornask reviewed every pending change in this checkout, which you just inspected; without a readable "
             "transcript it cannot tell this session's edits from another session's.";
    if (inspect->excluded > 0)
      return "vornask reviewed the pending change this session and its subagents made, which you just inspected; " +
             std::to_string(inspect->excluded) +
             " other changed file(s) were not edited in this session or by its subagents and are not analysed.";
  }
  return "vornask reviewed the pending change you just inspected.";
}

// The heading and the partial flag are taken before the report is fitted to its size budget, so
// they reflect the full analysis.
GateMessage hook_gate_worker(const GateRequest& request) {
  auto analysed = hook_impact(request.root, request.range, ReportNames::Redacted);
  if (auto* label = std::get_if<WorkerLabel>(&analysed)) return *label;
  auto& report = std::get<ImpactReport>(analysed);
  if (report.empty) return WorkerLabel{"empty"};
  bool any_caller = false;
  for (const auto& symbol : report.changed) any_caller = any_caller || !symbol.callers.empty();
  const std::string_view heading = any_caller ? "Check these callers" : "Check these";
  GateReview review;
  review.partial = !report.limits.empty();
  fit_impact_to_budget(report, HOOK_REPORT_BUDGET, ImpactRendering::MarkdownFull);
  const std::string rendered = render_impact_markdown(report, true);
  // Taken from the rendered report, not from the review text, which opens with the scope sentence.
  review.summary = first_line(rendered);
  review.text = review_scope_sentence(request.invocation, request.event);
  review.text += " What it reaches outside the diff:\n";
  review.text += rendered;
  review.text += '\n';
  review.text += heading;
  review.text += " before going on, or tell the user why they are unaffected.";
  return review;
}

SearchMessage hook_search_worker(const std::filesystem::path& root, const std::vector<std::string>& symbols) {
  // The searched names are the names in the files: the report keeps them so
  // for the lookup, and each answer is redacted before it is rendered.
  auto analysed = hook_impact(root, "HEAD", ReportNames::AsInFiles);
  if (auto* label = std::get_if<WorkerLabel>(&analysed)) return *label;
  auto& report = std::get<ImpactReport>(analysed);
  SearchReview review;
  review.partial = !report.limits.empty();
  review.layout_only_names = layout_only_symbol_names(report.layout_only);
  std::map<std::string, std::vector<ChangedSymbol>> groups;
  // Each answer renders a copy of the whole report: only the names asked for
  // are grouped, so a change of thousands of definitions costs what the
  // search names, not a copy per definition.
  const std::set<std::string> asked(symbols.begin(), symbols.end());
  // Definitions sharing a name land in one group and so in one answer.
  for (auto& symbol : report.changed)
    if (symbol.symbol && asked.contains(*symbol.symbol)) groups[*symbol.symbol].push_back(std::move(symbol));
  // The entries were partly moved from, and each copy below should carry only its own group.
  report.changed.clear();
  for (auto& [name, group] : groups) {
    bool reached = false;
    // An unresolved symbol or one with missed places counts as reached even without callers; a
    // name where none of this holds gets no answer.
    for (const auto& s : group) reached = reached || !s.callers.empty() || s.unresolved || !s.missed_in.empty();
    if (!reached) continue;
    ImpactReport copy = report;
    copy.changed = group;
    // Must come before rendering, which writes the names into the text; the answer's key stays the
    // name as searched.
    redact_shown_names(copy);
    fit_impact_to_budget(copy, HOOK_REPORT_BUDGET, ImpactRendering::MarkdownFull);
    review.answers.emplace(name, render_impact_markdown(copy, true));
  }
  return review;
}

GateMessage run_gate_worker(std::function<GateMessage()> body, HookClock::time_point start,
                            HookClock::duration budget) {
  return run_worker<GateMessage>(std::move(body), start, budget);
}

SearchMessage run_search_worker(std::function<SearchMessage()> body, HookClock::time_point start,
                                HookClock::duration budget) {
  return run_worker<SearchMessage>(std::move(body), start, budget);
}

}  // namespace vornask
