#include "intake/governed_parse.hpp"
#include "config/effective_config.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <queue>

#include <algorithm>

#include "base/core.hpp"
#include "lang/fragmentation.hpp"
#include "git/git.hpp"
#include "intake/parsers/mod.hpp"
#include "git/source.hpp"
#include "lang/languages.hpp"
#include "lang/tokens.hpp"
#include "syntax/grammar_limits.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {

struct LoadedSource {
  std::filesystem::path path;
  std::string text;
};

std::string relative_for_record(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_path_string(root, path);
}

// A changed file named as source whose bytes are no text (UTF-16, NULs):
// the change is there but nothing of it could be read.
void record_unreadable_changed_text(ResourceGovernor& governor, const std::filesystem::path& root,
                                    const std::filesystem::path& path) {
  std::string rel = relative_for_record(root, path);
  if (language_of_file_name(rel)) record_file_degradation(governor, LimitReason::NonUtf8Content, rel);
}

// What a load left for the admission: the text, or the reason to record.
// Reading is done beside the other loads; recording waits for the file's
// turn in path order, so a file past a limit's stop leaves no trace.
std::optional<LoadedSource> admit_loaded_source(const std::filesystem::path& path, SourceText& loaded,
                                                const std::filesystem::path& root, bool changed,
                                                ResourceGovernor& governor) {
  if (auto* text = std::get_if<SourceText::Text>(&loaded.value)) {
    if (text->lossy) record_file_degradation(governor, LimitReason::NonUtf8Content, relative_for_record(root, path));
    return LoadedSource{path, std::move(text->text)};
  }
  if (loaded.is_too_large()) {
    record_file_degradation(governor, LimitReason::FileTooLarge, relative_for_record(root, path));
  } else if (const auto* stop = loaded.interrupted()) {
    record_file_degradation(governor, stop->reason, relative_for_record(root, path));
  } else if (changed && loaded.is_not_text()) {
    record_unreadable_changed_text(governor, root, path);
  }
  return std::nullopt;
}

// Lines of a fragment's content: "\n" or "\r\n" end a line, a final line end
// opens no further line.
std::size_t content_line_count(std::string_view content) {
  if (content.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  return content.back() == '\n' ? n : n + 1;
}

bool is_manifest_head(const Fragment& f) {
  std::string_view c = *f.content;
  if (content_line_count(c) > 2) return false;
  auto nl = c.find('\n');
  std::string_view first = c.substr(0, nl);
  if (first.ends_with('\r')) first.remove_suffix(1);
  return first.starts_with("apiVersion:") || first.starts_with("kind:") || first.starts_with("metadata:");
}

// The new-side lines a file's hunks stand for, sorted, so that whether a
// fragment meets one of them is a search rather than a pass over every hunk
// of the run: a file edited in thousands of places has as many hunks.
class HunkLines {
 public:
  HunkLines(std::string_view path, const std::vector<ChangedHunk>& hunks) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    for (const auto& h : hunks) {
      if (!h.path || *h.path != path) continue;
      const ChangedLineRange r = hunk_line_range(path, h.new_start, h.new_count, h.old_count);
      spans.emplace_back(r.start_line, r.end_line);
    }
    std::sort(spans.begin(), spans.end());
    for (const auto& [first, last] : spans) {
      firsts_.push_back(first);
      reach_.push_back(reach_.empty() ? last : std::max(reach_.back(), last));
    }
  }
  // Whether some span starts at or before the fragment's last line and ends
  // at or after its first.
  bool touch(const Fragment& f) const {
    const auto k = std::upper_bound(firsts_.begin(), firsts_.end(), f.id.end_line()) - firsts_.begin();
    return k > 0 && reach_[static_cast<std::size_t>(k) - 1] >= f.id.start_line();
  }

 private:
  std::vector<std::uint32_t> firsts_;  // ascending
  std::vector<std::uint32_t> reach_;   // the largest last line of the spans up to each
};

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
  e.identifiers = collect_regex_matches(text, TOKEN_LENGTH_LIMITS.identifier_min_len);
  e.token_count = estimate_tokens(text) + operating_limits().fragment_token_overhead;
  e.content = make_shared_str(std::move(text));
  e.kind = f.kind;
  return e;
}

// Whether the text is one the tree-sitter strategy must keep from its
// grammar (the language found as that strategy finds it), so the file is cut
// by the simpler strategies instead.
bool governed_text_beyond_grammar(std::string_view path, std::string_view text) {
  const TsLanguageRow* row = nullptr;
  if (auto lang = language_for_path(path, text)) {
    row = ts_row_for_language(*lang);
  } else {
    row = language_for_extension(path);
  }
  return row && tree_sitter_language(row->language) && !grammar_can_hold(row->language, text);
}

}  // namespace

std::vector<Fragment> parse_files_governed_par(const std::filesystem::path& path, std::string_view text,
                                               const std::filesystem::path& root, bool changed,
                                               ResourceGovernor& governor, const std::vector<ChangedHunk>& hunks) {
  auto shared_path = make_shared_str(path.native());
  // Its grammar cannot take the text, so it is cut by lines: limited like a
  // file over the size cap.
  const bool beyond_grammar = governed_text_beyond_grammar(*shared_path, text);
  if (beyond_grammar) record_file_degradation(governor, LimitReason::FileTooLarge, relative_for_record(root, path));
  const std::uint64_t stopped_before = parses_stopped_by_run();
  std::vector<Fragment> fragments = parse_with_strategies(shared_path, text);
  // A changed file whose parse ran out of its time was cut by lines instead:
  // its definitions are not what the run shows. Stopped by the run, it is
  // named with the run's reason; out of its own parse time, with the run's
  // deadline far off (a large file, or one that grew while the run read it),
  // it is limited like a file its grammar cannot take.
  if (changed && !beyond_grammar) {
    if (parses_stopped_by_run() != stopped_before) {
      record_file_degradation(governor, governor.cancelled() ? LimitReason::Cancelled : LimitReason::Deadline,
                              relative_for_record(root, path));
    } else if (auto status = cached_parse_status(*shared_path, text);
               status && status->kind == ParseStatus::Kind::Failed) {
      record_file_degradation(governor, LimitReason::FileTooLarge, relative_for_record(root, path));
    }
  }
  if (fragments.empty()) return fragments;

  const OperatingLimits& limits = operating_limits();
  bool generated = false;
  std::optional<std::uint64_t> cap;
  if (changed) {
    if (limits.max_fragments_per_file <= UNLIMITED / 10) cap = limits.max_fragments_per_file * 10;
  } else {
    generated = is_generated_file(*shared_path, text, root.native());
    cap = generated ? limits.generated_file_fragment_cap : limits.max_fragments_per_file;
  }

  if (cap && fragments.size() > *cap) {
    const HunkLines touched(*shared_path, hunks);
    std::vector<Fragment> kept, others;
    for (auto& f : fragments) {
      bool keep = (generated && is_manifest_head(f)) || touched.touch(f);
      (keep ? kept : others).push_back(std::move(f));
    }
    std::stable_sort(others.begin(), others.end(), [](const Fragment& a, const Fragment& b) {
      return a.id.end_line() - a.id.start_line() > b.id.end_line() - b.id.start_line();
    });
    if (others.size() > *cap) others.resize(static_cast<std::size_t>(*cap));
    for (auto& f : kept) others.push_back(std::move(f));
    std::stable_sort(others.begin(), others.end(), [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
    fragments = std::move(others);
    if (!generated) record_file_degradation(governor, LimitReason::FragmentLimit, relative_for_record(root, path));
  }

  if (generated) {
    const std::size_t max_lines = static_cast<std::size_t>(limits.excerpt_max_lines);
    for (auto& f : fragments) {
      if (f.id.end_line() - f.id.start_line() + 1 > max_lines && content_line_count(*f.content) > max_lines)
        f = excerpt_of(f, max_lines);
    }
  }
  return fragments;
}

std::vector<Fragment> parse_files_governed(const std::vector<std::filesystem::path>& paths,
                                           const std::filesystem::path& root,
                                           const std::vector<std::string>& revisions, FragmentIdSet& seen,
                                           GitRepo* repo, bool changed, ResourceGovernor& governor,
                                           const std::vector<ChangedHunk>& hunks,
                                           const std::function<void()>& meanwhile, SnapshotTexts* read_before) {
  const std::size_t batch_size =
      static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // Files are admitted one after another in path order on the calling
  // thread, with the governor consulted before each batch of `batch_size`
  // paths, so which files a limit keeps never depends on the parse or on
  // which loads ran first. The loaded texts wait for a worker, the largest
  // first: a large file left for the end would run alone while the other
  // threads idle.
  struct Pending {
    std::size_t bytes = 0;
    std::size_t index = 0;  // the path's place, where its fragments go
    LoadedSource source;
  };
  struct LargestFirst {
    bool operator()(const std::unique_ptr<Pending>& a, const std::unique_ptr<Pending>& b) const {
      if (a->bytes != b->bytes) return a->bytes < b->bytes;
      return a->index > b->index;
    }
  };
  std::mutex pending_mutex;
  std::priority_queue<std::unique_ptr<Pending>, std::vector<std::unique_ptr<Pending>>, LargestFirst> pending;
  // Bytes loaded but not yet parsed: the loader runs ahead of the parse by at
  // most this much, so memory stays near what the pool works on.
  constexpr std::size_t kLookaheadBytes = std::size_t{8} << 20;
  std::atomic<std::size_t> waiting_bytes{0};

  const GovernorHandle current = current_governor();
  // One slot per path, filled by whichever thread parses it; the path order
  // comes back when the slots are joined.
  std::vector<std::vector<Fragment>> per_file(paths.size());

  // Parses the largest waiting text; false when none waits.
  auto parse_one = [&] {
    std::unique_ptr<Pending> item;
    {
      std::lock_guard lock(pending_mutex);
      if (pending.empty()) return false;
      // The queue hands out const references only; the element is popped right after.
      item = std::move(const_cast<std::unique_ptr<Pending>&>(pending.top()));
      pending.pop();
    }
    // The parse looks up the run's deadline through the thread's governor.
    std::optional<GovernorScope> governor_scope;
    if (current) governor_scope.emplace(current);
    per_file[item->index] =
        parse_files_governed_par(item->source.path, item->source.text, root, changed, governor, hunks);
    waiting_bytes.fetch_sub(item->bytes, std::memory_order_relaxed);
    return true;
  };

  // The texts are read a window of paths at a time, beside one another, and
  // then admitted one by one in path order exactly as if each had been read
  // at its turn: a window holds at most about the lookahead in texts.
  const OperatingLimits& limits = operating_limits();
  const std::uint64_t file_limit = std::max<std::uint64_t>(
      1, changed ? limits.max_changed_file_bytes : limits.max_file_bytes);
  const std::size_t window =
      std::max(batch_size, static_cast<std::size_t>(std::min<std::uint64_t>(kLookaheadBytes / file_limit, 64)));
  std::vector<std::optional<SourceText>> window_loads(std::min(window, paths.size()));
  std::mutex repo_mutex;
  // The reads consult the run's deadline, cancellation and snapshot through
  // the thread's own: each loading thread gets the caller's.
  const SnapshotHandle source = source_text();
  const std::uint64_t timeout = run_timeout_secs();

  tbb::this_task_arena::isolate([&] {
    tbb::task_group parsers;
    std::uint64_t batch_bytes = 0, batch_files = 0;
    auto flush_batch = [&] {
      governor.add_parsed_source(batch_bytes, batch_files);
      batch_bytes = batch_files = 0;
    };
    auto load_window = [&](std::size_t from, std::size_t n) {
      // Only the loads: a parse taken up meanwhile would hold the window.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
          const RunScope scope(current, timeout, source);
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const std::string* known = nullptr;
            if (read_before) {
              if (auto it = read_before->find(paths[from + i].native()); it != read_before->end() && it->second)
                known = it->second.get();
            }
            window_loads[i] =
                load_candidate_source(paths[from + i], root, revisions, repo, changed, &repo_mutex, known);
          }
        });
      });
    };
    std::size_t window_from = 0, window_end = 0;
    for (std::size_t index = 0;; ++index) {
      if (index >= paths.size()) {
        flush_batch();
        break;
      }
      if (index % batch_size == 0) {
        if (index > 0) flush_batch();
        if (!changed) {
          if (!poll_governor(governor)) break;
          if (governor_counters(governor).source_bytes > governor.limits().max_source_bytes) {
            record_degradation(governor, LimitReason::TotalByteLimit);
            break;
          }
        }
      }
      if (index == window_end) {
        // Far enough ahead: the loader takes a share of the parse instead.
        while (waiting_bytes.load(std::memory_order_relaxed) > kLookaheadBytes && parse_one()) {
        }
        window_from = index;
        window_end = std::min(paths.size(), index + window_loads.size());
        load_window(window_from, window_end - window_from);
      }
      auto loaded = admit_loaded_source(paths[index], *window_loads[index - window_from], root, changed, governor);
      window_loads[index - window_from].reset();
      if (read_before) read_before->erase(paths[index].native());
      if (!loaded) continue;
      const std::size_t bytes = loaded->text.size();
      batch_bytes += bytes;
      ++batch_files;
      waiting_bytes.fetch_add(bytes, std::memory_order_relaxed);
      {
        std::lock_guard lock(pending_mutex);
        pending.push(std::make_unique<Pending>(Pending{bytes, index, std::move(*loaded)}));
      }
      // One task per text; each parses whichever text is largest when it runs.
      parsers.run([&] { parse_one(); });
    }
    if (meanwhile) {
      try {
        meanwhile();
      } catch (...) {
        // The tasks hold references to this frame: those not begun are
        // dropped and the rest end before the caller's exception leaves.
        parsers.cancel();
        try {
          parsers.wait();
        } catch (...) {
        }
        throw;
      }
    }
    parsers.wait();
  });

  // Sized first: moving every fragment again each time the list grows was a
  // good part of this serial tail.
  std::size_t total = 0;
  for (const auto& list : per_file) total += list.size();
  std::vector<Fragment> out;
  out.reserve(total);
  seen.reserve(seen.size() + total);
  for (auto& list : per_file) {
    for (auto& f : list) {
      if (!seen.insert(f.id).second) continue;
      out.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace vornask
