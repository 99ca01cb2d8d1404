// Files the run could not analyse, or only in part: the changed files listed
// at the end of the report, and among the run's limited files those that
// name a target, where a caller may have been missed.
#include <algorithm>

#include "base/text.hpp"
#include "base/types.hpp"
#include "impact/code_paths.hpp"
#include "impact/file_texts.hpp"
#include "impact/run.hpp"
#include "lang/languages.hpp"
#include "pipeline/pipeline.hpp"
#include "run/resource.hpp"
#include "syntax/tree_sitter.hpp"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace vornask {

namespace {

struct Scanned {
  std::optional<UnanalysedFile> record;
  std::string text;  // when the file was read
};

bool limited_for_size(ImpactRun& run, std::string_view rel) {
  if (!run.size_limited) {
    run.size_limited.emplace();
    for (LimitedFile& f : limit_snapshot(run.governor))
      if (f.reason == LimitReason::FileTooLarge) run.size_limited->insert(std::move(f.path));
  }
  return run.size_limited->contains(rel);
}

// What scanning a path reads and parses. These are worked out for many
// paths side by side; the governor hears of the read only when the scan
// takes them, in path order.
struct ScanReads {
  FileText file;
  std::optional<ParseStatus> status;  // of an analysed file read as text
};

ScanReads scan_reads(ImpactRun& run, std::string_view rel) {
  ScanReads in;
  if (run.indexes.fragments_by_path.contains(rel)) {
    const TsLanguageRow* row = language_for_extension(rel);
    if (!row || !tree_sitter_language(row->language)) return in;
    in.file = read_run_file_text_unnoted(run.prepared, run.governor, rel);
    if (in.file.usable()) in.status = parse_for_language(rel, in.file.text);
    return in;
  }
  if (is_code_path(rel)) in.file = read_run_file_text_unnoted(run.prepared, run.governor, rel);
  return in;
}

Scanned scan(ImpactRun& run, std::string_view rel, ScanReads in) {
  Scanned out;
  auto make = [&](UnanalysedReason reason, std::vector<std::uint32_t> lines = {}) {
    out.record = UnanalysedFile{std::string(rel), std::move(lines), reason, language_of_file_name(rel)};
  };
  FileText& file = in.file;
  auto analysed = run.indexes.fragments_by_path.find(rel);
  if (analysed != run.indexes.fragments_by_path.end()) {
    const TsLanguageRow* row = language_for_extension(rel);
    if (!row) return out;
    if (!tree_sitter_language(row->language)) {
      make(UnanalysedReason::NoGrammar);
      return out;
    }
    note_file_text(run.governor, file.state, rel);
    if (file.state == FileText::State::Unreadable) make(UnanalysedReason::Unreadable);
    if (!file.usable()) return out;
    const auto& status = in.status;
    out.text = std::move(file.text);
    if (!status || status->kind == ParseStatus::Kind::Clean) return out;
    if (status->kind == ParseStatus::Kind::Failed) {
      // A text kept from its grammar was limited like a file over the size
      // cap; it did not time out.
      make(limited_for_size(run, rel) ? UnanalysedReason::TooLarge : UnanalysedReason::ParseTimeout);
      return out;
    }
    const bool marked = std::any_of(analysed->second.begin(), analysed->second.end(),
                                    [](const Fragment* f) { return is_owning_definition_kind(f->kind); });
    make(marked ? UnanalysedReason::ParsePartial : UnanalysedReason::ParseFailed, status->error_lines);
    return out;
  }
  if (!is_code_path(rel)) return out;
  const bool too_large = limited_for_size(run, rel);
  note_file_text(run.governor, file.state, rel);
  if (too_large) {
    make(UnanalysedReason::TooLarge);
  } else if (file.state == FileText::State::Unreadable) {
    make(UnanalysedReason::Unreadable);
  }
  if (file.usable()) out.text = std::move(file.text);
  return out;
}

bool is_word_char(char32_t c) { return c == U'_' || is_unicode_alphanumeric(c); }

// The code point that ends just before byte `pos`.
char32_t code_point_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return code_point_at(text, start);
}

bool names_as_word(std::string_view text, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t pos = text.find(name); pos != std::string_view::npos; pos = text.find(name, pos + 1)) {
    if (pos > 0 && is_word_char(code_point_before(text, pos))) continue;
    std::size_t after = pos + name.size();
    if (after < text.size() && is_word_char(code_point_at(text, after))) continue;
    return true;
  }
  return false;
}

// The maximal runs of word characters of a text. A name made of word
// characters only is named as a word exactly when it is one of them.
FrozenStringSet word_runs(std::string_view text) {
  StringViewSet runs;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto byte = static_cast<unsigned char>(text[i]);
    bool word;
    if (byte < 0x80) {
      word = is_ascii_word_char(static_cast<char>(byte));
      ++i;
    } else {
      word = is_word_char(code_point_at(text, i));
    }
    if (word && start == kNone) {
      start = at;
    } else if (!word && start != kNone) {
      runs.insert(text.substr(start, at - start));
      start = kNone;
    }
  }
  if (start != kNone) runs.insert(text.substr(start));
  return FrozenStringSet(runs);
}

}  // namespace

std::optional<UnanalysedFile> unanalysed_record(ImpactRun& run, std::string_view rel_path) {
  return scan(run, rel_path, scan_reads(run, rel_path)).record;
}

std::vector<UnanalysedFile> missed_in_files(ImpactRun& run, std::string_view name, std::string_view own_path) {
  if (!run.missed_candidates) {
    std::vector<ImpactRun::MissedCandidate> pool;
    std::vector<std::string> limited;
    for (LimitedFile& f : limit_snapshot(run.governor)) limited.push_back(std::move(f.path));
    std::sort(limited.begin(), limited.end());
    limited.erase(std::unique(limited.begin(), limited.end()), limited.end());
    // Limited files are often the largest of the run, and each costs a read
    // and a parse: a batch is read and parsed side by side, then scanned in
    // order.
    constexpr std::size_t kBatch = 32;
    std::vector<ScanReads> reads(kBatch);
    bool stopped = false;
    for (std::size_t from = 0; from < limited.size() && !stopped; from += kBatch) {
      const std::size_t n = std::min(kBatch, limited.size() - from);
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
        tbb::this_task_arena::isolate([&] {
          RunScope installed(run.governor_handle, run.prepared.timeout_secs);
          reads[i] = run.governor.stopped() ? ScanReads{} : scan_reads(run, limited[from + i]);
        });
      });
      std::vector<std::string> texts;
      const std::size_t first = pool.size();
      for (std::size_t i = 0; i < n; ++i) {
        if (!poll_governor(run.governor)) {
          stopped = true;
          break;
        }
        Scanned s = scan(run, limited[from + i], std::move(reads[i]));
        if (s.record && !s.text.empty()) {
          pool.push_back({std::move(*s.record), {}});
          texts.push_back(std::move(s.text));
        }
      }
      tbb::parallel_for(std::size_t{0}, texts.size(), [&](std::size_t i) {
        pool[first + i].words = word_runs(texts[i]);
        std::string().swap(texts[i]);
      });
    }
    run.missed_candidates = std::move(pool);
  }
  // Each run of word characters in a well-formed name named as a word is a
  // whole word of the text, so a file lacking one cannot name it; a name that
  // is one such run is named exactly where it is a word of the text.
  const FrozenStringSet name_words = is_valid_utf8(name) ? word_runs(name) : FrozenStringSet();
  const bool word_name = name_words.size() == 1 && name_words.at(0) == name;
  std::vector<UnanalysedFile> out;
  for (const auto& c : *run.missed_candidates) {
    if (c.file.path == own_path || !same_runtime_family(c.file.path, own_path)) continue;
    if (word_name) {
      if (c.words.contains(name)) out.push_back(c.file);
      continue;
    }
    if (!std::all_of(name_words.begin(), name_words.end(), [&](std::string_view w) { return c.words.contains(w); }))
      continue;
    // A name with other characters is looked for in the text itself, read
    // again: such names are rare, and the texts are large.
    FileText again = read_run_file_text_unnoted(run.prepared, run.governor, c.file.path);
    if (again.usable() && names_as_word(again.text, name)) out.push_back(c.file);
  }
  return out;  // the pool is in path order
}

void list_unanalysed_files(ImpactRun& run) {
  std::vector<UnanalysedFile> records;
  for (const auto& path : run.prepared.changed_files) {
    if (!poll_governor(run.governor)) break;
    if (auto r = unanalysed_record(run, run_relative_path(run.prepared, path))) records.push_back(std::move(*r));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const UnanalysedFile& a, const UnanalysedFile& b) { return a.path < b.path; });
  run.report.unanalysed_files = std::move(records);
}

}  // namespace vornask
