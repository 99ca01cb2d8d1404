#include "hook/core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <set>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "config/limits.hpp"
#include "git/git.hpp"
#include "hook/answers.hpp"
#include "hook/command_walk.hpp"
#include "hook/fingerprint.hpp"
#include "hook/invocation.hpp"
#include "hook/landing.hpp"
#include "hook/search.hpp"
#include "hook/state_files.hpp"
#include "hook/sweep.hpp"
#include "hook/triggers.hpp"
#include "hook/workers.hpp"
#include "lang/sanitize.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t LOG_ROTATE_BYTES = 4194304;

const std::string* string_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const nlohmann::json* tool_input(const nlohmann::json& input) {
  if (!input.is_object()) return nullptr;
  auto it = input.find("tool_input");
  if (it == input.end() || !it->is_object()) return nullptr;
  return &*it;
}

bool is_landing_verb_command(const ShellCommand& c) {
  return c.name == "push" || c.name == "commit" || c.name == "revert" || c.name == "merge" ||
         c.name == "cherry-pick";
}

// The top level of the repository at `dir`, byte for byte: git prints the
// top level as text, which would turn a path that is not UTF-8 into another
// path, while the way up from `dir` is plain ASCII.
std::optional<fs::path> top_level_of(const fs::path& dir) {
  auto cdup = run_git(dir, {"rev-parse", "--show-cdup"});
  if (!cdup) return std::nullopt;
  std::error_code ec;
  fs::path top = fs::canonical(dir / std::string(trim_unicode_white_space(*cdup)), ec);
  if (ec) return std::nullopt;
  return top;
}

// The repositories a landing line may change: the one of the event's
// directory, then the one of each landing git command's directory, each
// once; a label when a landing command's directory or repository cannot be
// told, or the budget ran out. A line may repeat one command thousands of
// times and each directory costs one git child, so each is asked once, and
// only while the budget lasts.
std::variant<std::vector<fs::path>, SkipLabel> landing_roots(const fs::path& cwd, const std::string& command) {
  std::vector<fs::path> roots;
  std::set<fs::path> known_roots;
  std::set<fs::path> asked;
  auto add_root_of = [&](const fs::path& dir) {
    if (!asked.insert(dir).second) return;
    if (auto top = top_level_of(dir); top && known_roots.insert(*top).second) roots.push_back(std::move(*top));
  };
  add_root_of(cwd);
  for (const ShellCommand& c : split_shell_command(command)) {
    if (!is_landing_verb_command(c)) continue;
    if (c.dir_unknown) return SkipLabel::UnresolvedDir;
    if (c.repo_unknown) return SkipLabel::UnresolvedRepo;
    if (hook_out_of_time()) return SkipLabel::Timeout;
    add_root_of(join_cd_path(cwd, c.dir));
  }
  return roots;
}

// A label or nothing (the stage wrote its snapshots).
std::optional<std::string_view> before_stage(const nlohmann::json& input, const std::string& command,
                                             const HookLogRecord& log) {
  if (find_command_substitutions(command)) return skip_label_text(SkipLabel::UnsupportedSyntax);
  auto cwd = input_cwd(input);
  if (!cwd) return skip_label_text(SkipLabel::NotGit);
  auto roots = landing_roots(*cwd, command);
  if (auto* label = std::get_if<SkipLabel>(&roots)) return skip_label_text(*label);
  std::vector<Before> snapshots;
  for (const auto& root : std::get<std::vector<fs::path>>(roots)) {
    if (hook_out_of_time()) return skip_label_text(SkipLabel::Timeout);
    if (auto snapshot = take_before_snapshot(root)) snapshots.push_back(std::move(*snapshot));
  }
  if (snapshots.empty()) return skip_label_text(SkipLabel::NotGit);
  auto json = before_records_json(snapshots);
  if (!json) return "error:record";
  // Past the size a reader takes, the snapshot would only be refused later:
  // it is not kept, as any state that cannot be written.
  if (json->size() <= STATE_BEFORE_MAX_BYTES) write_state_file(before_marker_name(command, log.session_id), *json);
  return std::nullopt;
}

// What a landing command landed, from the snapshots taken before it ran in
// the repositories it reaches from the event's directory.
LandedAnalysis landed_by(const nlohmann::json& input, const std::string& command, HookLogRecord& log) {
  std::vector<fs::path> roots;
  if (auto cwd = input_cwd(input)) {
    auto reached = landing_roots(*cwd, command);
    if (auto* list = std::get_if<std::vector<fs::path>>(&reached)) roots = std::move(*list);
    else if (std::get<SkipLabel>(reached) == SkipLabel::Timeout) return SkipLabel::Timeout;
  }
  return read_before_snapshot(command, roots, log);
}

bool landed(const InvocationKind& kind) { return std::holds_alternative<LandedInvocation>(kind); }

// One trigger's reply before it is written, so that the triggers of one
// command line make one answer.
using TriggerReply = std::variant<SilentReply, HookAnswer>;

HookAnswer plain_answer(std::string text) { return HookAnswer{std::move(text), false, {}}; }

TriggerReply review_trigger(HookTrigger& trigger, HookEvent event, bool gate,
                            std::chrono::steady_clock::time_point start, HookLogRecord& log) {
  if (!tool_has_run(event) && state_file_is_fresh(trigger.rec_marker, STATE_FILE_MAX_AGE_SECS)) return SilentReply{"seen"};
  if (trigger.prior_review && !trigger.prior_review->partial) {
    if (!trigger.prior_review->text.empty()) {
      if (tool_has_run(event) && !landed(trigger.invocation)) return SilentReply{"seen"};
      write_state_file(trigger.rec_marker, "");
      log.outcome = "reminder";
      return plain_answer(
          reminder_text(event, trigger.prior_review->text, !trigger.prior_review_elsewhere));
    }
    if (!tool_has_run(event)) write_state_file(trigger.rec_marker, "");
    if (landed(trigger.invocation)) return plain_answer(nothing_reached_text(log));
    return SilentReply{"empty"};
  }
  const auto attempts = read_attempt_count(trigger.try_marker);
  if (attempts >= 2) return SilentReply{"retry-exhausted"};
  write_state_file(trigger.try_marker, std::to_string(attempts + 1));

  GateRequest request{trigger.root, trigger.range, trigger.invocation, event};
  auto message = run_gate_worker([request = std::move(request)] { return hook_gate_worker(request); }, start);
  if (auto* label = std::get_if<WorkerLabel>(&message)) {
    if (*label != "empty") return SilentReply{*label};
    write_state_file(trigger.id_marker, "");
    remove_state_file(trigger.try_marker);
    if (!tool_has_run(event)) write_state_file(trigger.rec_marker, "");
    // Before the command runs nothing has landed yet, so "nothing reached"
    // would only interrupt; it is said once the change is recorded.
    if (tool_has_run(event) && landed(trigger.invocation)) return plain_answer(nothing_reached_text(log));
    return SilentReply{"empty"};
  }
  const auto& review = std::get<GateReview>(message);
  write_hook_marker(trigger.id_marker, review.summary, review.partial);
  if (!review.partial) remove_state_file(trigger.try_marker);
  if (!tool_has_run(event)) write_state_file(trigger.rec_marker, "");
  return gate_answer(gate, event, log, review);
}

HookReply written_reply(HookEvent event, TriggerReply reply) {
  if (auto* silent = std::get_if<SilentReply>(&reply)) return *silent;
  return AnswerReply{hook_answer_json(event, std::get<HookAnswer>(reply))};
}

// The triggers of the repositories one command line lands in, reviewed in
// order; their answers join into one, which denies while any of them does,
// and silence comes only when each is silent (with the first one's label).
HookReply review_triggers(std::vector<HookTrigger>& triggers, HookEvent event, bool gate,
                          std::chrono::steady_clock::time_point start, HookLogRecord& log) {
  std::vector<HookAnswer> answers;
  std::optional<std::string_view> first_outcome;
  std::optional<SilentReply> first_silence;
  HookLogRecord shown;
  for (HookTrigger& trigger : triggers) {
    HookLogRecord own = log;
    own.outcome.reset();
    own.subject = trigger.range;
    own.detail = utf8_lossy(trigger.root.native());
    TriggerReply reply = review_trigger(trigger, event, gate, start, own);
    if (auto* silent = std::get_if<SilentReply>(&reply)) {
      if (!first_silence) first_silence = *silent;
      continue;
    }
    if (answers.empty()) {
      shown = own;
      first_outcome = own.outcome;
    }
    answers.push_back(std::move(std::get<HookAnswer>(reply)));
  }
  if (answers.empty()) return first_silence.value_or(SilentReply{"no-trigger"});
  HookAnswer joined = answers.size() == 1 ? std::move(answers.front()) : join_answers(answers);
  log.subject = shown.subject;
  log.detail = shown.detail;
  log.outcome = joined.deny ? std::optional<std::string_view>("denied") : first_outcome;
  return written_reply(event, std::move(joined));
}

HookReply skip_reply(SkipLabel label, HookEvent event, bool landing, HookLogRecord& log) {
  if (!tool_has_run(event) && landing &&
      (label == SkipLabel::UnresolvedDir || label == SkipLabel::UnresolvedRepo || label == SkipLabel::UnsupportedSyntax))
    return AnswerReply{unanalysed_command_answer(event, skip_label_text(label), log)};
  return SilentReply{skip_label_text(label)};
}

HookReply analyse_and_review(const nlohmann::json& input, HookEvent event, bool gate, bool landing,
                             std::chrono::steady_clock::time_point start, HookLogRecord& log) {
  // An inspection's fingerprint and listing, and then its analysis, read one
  // copy of the index and ask git each question of the working tree once.
  WorkTreeIndexScope work_tree_index;
  TriggerAnalysis analysis = hook_trigger_analysis(input, event, log);
  if (auto* label = std::get_if<SkipLabel>(&analysis)) return skip_reply(*label, event, landing, log);
  return written_reply(event, review_trigger(std::get<HookTrigger>(analysis), event, gate, start, log));
}

// With the gate on, before the command runs: every repository that a
// commit of the line lands in is reviewed, so a chain of commits in two
// repositories is held until both reviews were shown.
HookReply gate_every_landing(const nlohmann::json& input, bool landing,
                             std::chrono::steady_clock::time_point start, HookLogRecord& log) {
  std::vector<TriggerAnalysis> analyses = hook_landing_trigger_analyses(input, log);
  std::vector<HookTrigger> triggers;
  std::optional<SkipLabel> first_label;
  for (TriggerAnalysis& analysis : analyses) {
    if (auto* trigger = std::get_if<HookTrigger>(&analysis)) triggers.push_back(std::move(*trigger));
    else if (!first_label) first_label = std::get<SkipLabel>(analysis);
  }
  if (triggers.empty()) return skip_reply(first_label.value_or(SkipLabel::NoTrigger), HookEvent::PreToolUse, landing, log);
  return review_triggers(triggers, HookEvent::PreToolUse, true, start, log);
}

}  // namespace

HookReply hook_core(HookEvent event, std::string_view stdin_json, bool gate,
                    std::chrono::steady_clock::time_point start, HookLogRecord& log) {
  nlohmann::json input = nlohmann::json::parse(stdin_json, nullptr, false);
  if (input.is_discarded()) return SilentReply{"error:payload"};
  if (const std::string* session = string_member(input, "session_id")) log.session_id = *session;
  const nlohmann::json* tool = tool_input(input);
  const std::string* command_text = tool ? string_member(*tool, "command") : nullptr;
  const std::string command = command_text ? *command_text : std::string();

  if (tool_has_run(event)) {
    const std::string* tool_name = string_member(input, "tool_name");
    const std::string* pattern = tool ? string_member(*tool, "pattern") : nullptr;
    if (tool_name && *tool_name == "Grep" && pattern) {
      std::optional<std::string> hint;
      if (const std::string* path = string_member(*tool, "path")) hint = *path;
      return search_trigger(input, SearchPattern{*pattern, hint, true}, event, start, log);
    }
    for (const ShellCommand& c : split_shell_command(command)) {
      if ((c.name != "grep" && c.name != "git grep") || c.dir_unknown || c.repo_unknown) continue;
      if (auto search = grep_search_pattern(c)) return search_trigger(input, *search, event, start, log);
      break;
    }
  }

  const bool landing = mentions_landing_git(command).has_value();
  if (!tool_has_run(event) && landing) {
    auto label = before_stage(input, command, log);
    if (!label) {
      auto invocation = parse_git_invocation(command, HookEvent::PreToolUse);
      const bool commit = invocation && std::holds_alternative<CommitInvocation>(invocation->kind);
      if (!((gate && commit) || command.find("gh pr create") != std::string::npos)) return SilentReply{"recorded"};
    } else if (*label == skip_label_text(SkipLabel::Timeout)) {
      return SilentReply{*label};
    } else if (*label != skip_label_text(SkipLabel::NotGit)) {
      return AnswerReply{unanalysed_command_answer(event, *label, log)};
    }
  }
  if (gate && !tool_has_run(event)) {
    for (const GitInvocation& invocation : parse_landing_invocations(command)) {
      if (auto* commit = std::get_if<CommitInvocation>(&invocation.kind); commit && !commit->exact_index) {
        log.outcome = "denied";
        return AnswerReply{strict_gate_answer()};
      }
    }
    return gate_every_landing(input, landing, start, log);
  }
  if (tool_has_run(event) && landing) {
    LandedAnalysis landed_analysis = landed_by(input, command, log);
    if (auto* triggers = std::get_if<std::vector<HookTrigger>>(&landed_analysis))
      return review_triggers(*triggers, event, gate, start, log);
    const SkipLabel label = std::get<SkipLabel>(landed_analysis);
    if (label != SkipLabel::NoRecord && label != SkipLabel::NothingLanded) return SilentReply{skip_label_text(label)};
  }
  return analyse_and_review(input, event, gate, landing, start, log);
}

std::string hook_log_line(std::uint64_t epoch_secs, HookEvent event, const HookLogRecord& log,
                          std::string_view outcome, std::uint64_t elapsed_ms) {
  std::string session = log.session_id ? sanitize_session_id(*log.session_id) : std::string();
  auto field = [](const std::optional<std::string>& v) -> std::string { return v && !v->empty() ? *v : "-"; };
  std::string detail = field(log.detail);
  std::replace(detail.begin(), detail.end(), '\n', '?');
  std::replace(detail.begin(), detail.end(), '\r', '?');
  std::string line = std::to_string(epoch_secs);
  line += ' ';
  line += session.empty() ? "-" : session;
  line += ' ';
  line += hook_event_name(event);
  line += ' ';
  line += log.trigger ? std::string(*log.trigger) : "-";
  line += ' ';
  line += field(log.subject);
  line += ' ';
  line += outcome;
  line += ' ';
  line += std::to_string(elapsed_ms);
  line += "ms ";
  line += detail;
  line += '\n';
  return line;
}

void append_hook_log(std::string_view line) {
  auto dir = hook_cache_dir();
  if (!dir) return;
  const fs::path log_path = *dir / "hook.log";
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > LOG_ROTATE_BYTES) {
    std::error_code ec;
    fs::rename(log_path, *dir / "hook.log.1", ec);
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // A link planted in place of the log must not redirect the append, and a
  // FIFO or a device must not hold the call: such a log loses the line.
  const int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  }
  ::close(fd);
}

std::optional<std::string> hook_respond_engine(HookEvent event, std::string_view stdin_json, bool gate,
                                               HookCore core) {
  const auto start = std::chrono::steady_clock::now();
  HookLogRecord log;
  GovernorScope governed(
      new_resource_governor(limits_from_env(HOOK_BUDGET.count()), static_cast<std::uint64_t>(HOOK_BUDGET.count())));
  std::optional<HookReply> reply;
  const std::uint64_t writes_before = state_file_writes();
  // A fault never blocks the agent's tool call: the answer is silence, and
  // the log line names the fault (credentials redacted) instead of keeping
  // quiet about it.
  auto fault = [&](std::string text) {
    sanitize_in_place(text);
    log.detail = std::move(text);
    reply = SilentReply{"internal-fault"};
  };
  try {
    reply = core(event, stdin_json, gate, start, log);
  } catch (const std::exception& e) {
    fault(std::string("internal fault: ") + e.what());
  } catch (...) {
    fault("internal fault");
  }
  if (state_file_writes() != writes_before) {
    try {
      sweep_state_files(std::chrono::system_clock::now());
    } catch (const std::bad_alloc&) {
      // The sweep allocates only its listing; what it could not sweep now,
      // a later call sweeps.
    }
  }
  const auto end = std::chrono::steady_clock::now();
  const auto elapsed = end > start ? std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count() : 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto epoch = now.count() > 0 ? std::chrono::duration_cast<std::chrono::seconds>(now).count() : 0;
  std::optional<std::string> answer;
  std::string_view outcome;
  if (auto* silent = std::get_if<SilentReply>(&*reply)) {
    outcome = silent->outcome;
  } else {
    outcome = log.outcome ? *log.outcome : std::string_view("shown");
    answer = std::move(std::get<AnswerReply>(*reply).json);
  }
  try {
    append_hook_log(hook_log_line(static_cast<std::uint64_t>(epoch), event, log, outcome,
                                  static_cast<std::uint64_t>(elapsed)));
  } catch (...) {
    // The log is best effort: a line that cannot be written is lost.
  }
  return answer;
}

}  // namespace vornask
