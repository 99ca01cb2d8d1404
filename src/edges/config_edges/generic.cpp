#include "edges/config_edges/generic.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "lang/extension_sets.hpp"
#include "run/resource.hpp"
#include "edges/sharded.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& yaml_key_re() {
  static const Regex re(R"((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*:)");
  return re;
}
const Regex& assign_key_re() {
  static const Regex re(R"((?m)^\s*([a-zA-Z_][a-zA-Z0-9_-]*)\s*=)");
  return re;
}
const Regex& env_key_re() {
  static const Regex re(R"((?m)^([A-Za-z_]\w*)\s*=)");
  return re;
}
const Regex& xml_tag_re() {
  static const Regex re(R"(<([a-zA-Z_][\w.-]*)[>\s/])");
  return re;
}
const Regex& properties_key_re() {
  static const Regex re(R"((?m)^\s*([a-zA-Z_][a-zA-Z0-9_./-]*)\s*[=:])");
  return re;
}
const Regex& json_key_re() {
  static const Regex re(R"re("([a-zA-Z_][a-zA-Z0-9_-]*)"\s*:)re");
  return re;
}

const Regex* key_pattern_for(std::string_view ext) {
  if (ext == ".yaml" || ext == ".yml") return &yaml_key_re();
  if (ext == ".json") return &json_key_re();
  if (ext == ".toml" || ext == ".ini" || ext == ".cfg" || ext == ".conf") return &assign_key_re();
  if (ext == ".env") return &env_key_re();
  if (ext == ".xml") return &xml_tag_re();
  if (ext == ".properties") return &properties_key_re();
  return nullptr;
}

const StringSet& config_extensions_and_env() {
  static const StringSet set = [] {
    StringSet s(CONFIG_FILE_EXTENSIONS().begin(), CONFIG_FILE_EXTENSIONS().end());
    s.insert(".env");
    return s;
  }();
  return set;
}

// Words too common in configuration files to say which code reads them.
const StringSet& config_key_stopwords() {
  static const StringSet set = word_set_from_text(
      "action actions assert author before branch change client config create default delete deploy "
      "description enable engine engines export exports format health ignore import inputs keywords module "
      "modules number object openapi option options output outputs params plugin plugins private public "
      "remove render report require result return script scripts server source status string target update "
      "verbose version");
  return set;
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// What a Unicode-aware \w matches: letters, numbers and the underscore.
// Undecodable bytes count as word characters, so they never accept a match.
bool is_word_code_point(UChar32 c) {
  return c < 0 || c == '_' || (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// A literal occurrence counts only where a Unicode word boundary would:
// the characters on both sides are no word characters.
bool at_word_boundaries(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > 0) {
    std::size_t i = begin;
    if (is_word_code_point(prev_code_point(text, i))) return false;
  }
  if (end < text.size()) {
    std::size_t i = end;
    if (is_word_code_point(next_code_point(text, i))) return false;
  }
  return true;
}

std::string term_pattern_text(std::string_view term) {
  std::string p = "(?i)\\b";
  p += regex_escape(term);
  p += "\\b";
  return p;
}

// Null when the pattern does not compile; the term is then left out.
std::unique_ptr<Regex> compile_term_pattern(std::string_view term) {
  try {
    return std::make_unique<Regex>(term_pattern_text(term));
  } catch (const std::logic_error&) {
    return nullptr;
  }
}

// A small set of code paths that stops growing at `kCodeFileLimit`.
constexpr std::size_t kCodeFileLimit = 9;
constexpr std::size_t kConfigFileLimit = 9;
constexpr std::size_t kInterval = 64;

struct CodePaths {
  std::vector<const std::string*> paths;
  bool full() const { return paths.size() >= kCodeFileLimit; }
  void add(const std::string& p) {
    if (full()) return;
    for (const std::string* q : paths)
      if (*q == p) return;
    paths.push_back(&p);
  }
};

std::size_t distinct_paths(const std::vector<std::uint32_t>& positions, const std::vector<const Fragment*>& configs) {
  std::vector<const std::string*> seen;
  for (std::uint32_t i : positions) {
    const std::string& p = configs[i]->id.path();
    if (std::none_of(seen.begin(), seen.end(), [&](const std::string* q) { return *q == p; })) seen.push_back(&p);
  }
  return seen.size();
}

}  // namespace

namespace generic {

ConfigKeyTable config_keys(std::string_view extension, std::string_view content) {
  ConfigKeyTable table;
  const Regex* re = key_pattern_for(extension);
  if (!re) return table;
  auto enter = [&](std::string term, bool full) {
    auto [it, fresh] = table.try_emplace(std::move(term), full);
    if (!fresh && full) it->second = true;
  };
  re->for_each(content, [&](const RegexCaptures& c) {
    std::string key = unicode_lowercase(c.str(1));
    if (key.size() < 2) return true;
    if (key.find_first_of("_-") != std::string::npos) {
      std::string compact;
      std::size_t i = 0;
      while (i <= key.size()) {
        std::size_t j = key.find_first_of("_-", i);
        if (j == std::string::npos) j = key.size();
        // Pieces of three bytes or fewer (max, url, id) name nothing in particular.
        if (j - i > 3) enter(key.substr(i, j - i), false);
        compact.append(key, i, j - i);
        i = j + 1;
      }
      if (compact.size() >= 4) enter(std::move(compact), false);
    }
    enter(std::move(key), true);
    return true;
  });
  return table;
}

bool is_config_path(std::string_view path) { return config_extensions_and_env().contains(lowercase_extension(path)); }

bool is_code_path(std::string_view path) { return code_extensions().contains(lowercase_extension(path)); }

std::optional<LiteralMatcher> term_matcher_or_record(std::span<const std::string> terms) {
  auto m = LiteralMatcher::build(terms);
  if (!m) {
    // The config-to-code edges of the run are lost: say so in its status.
    if (auto gov = current_governor()) record_degradation(*gov, LimitReason::EdgeLimit);
    return std::nullopt;
  }
  return std::move(*m);
}

std::optional<LiteralMatcher::Scratch> term_scratch_or_record(Result<LiteralMatcher::Scratch> made) {
  if (!made) {
    if (auto gov = current_governor()) record_degradation(*gov, LimitReason::EdgeLimit);
    return std::nullopt;
  }
  return std::move(*made);
}

}  // namespace generic

EdgeMap ConfigToCodeEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view) const {
  const EdgeKindWeights& w = edge_kind_weights(edge_kind::CONFIG_CODE);
  EdgeMap edges;
  std::vector<const Fragment*> configs, codes;
  // 1 for a configuration file, 2 for a code file.
  for_each_by_path(
      fragments,
      [](const std::string& path) -> int {
        return generic::is_config_path(path) ? 1 : generic::is_code_path(path) ? 2 : 0;
      },
      [&](const Fragment& f, int kind) {
        if (kind == 1)
          configs.push_back(&f);
        else if (kind == 2)
          codes.push_back(&f);
      });
  if (configs.empty() || codes.empty()) return edges;

  // Terms. Those that are plain ASCII words go to the one-pass matcher; the
  // rest need a Unicode word-boundary pattern each, shared by every
  // configuration fragment that names the term.
  StringMap<std::vector<std::uint32_t>> literal_positions;
  struct PatternTerm {
    std::unique_ptr<Regex> re;
    std::vector<std::uint32_t> positions;
  };
  StringMap<PatternTerm> pattern_terms;
  StringSet full_keys;
  const StringSet& stop = config_key_stopwords();
  // The keys of each configuration fragment are read side by side; they are
  // taken in fragment order below, as one loop would take them.
  std::vector<generic::ConfigKeyTable> tables(configs.size());
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, configs.size(), [&](std::size_t i) {
      const Fragment& f = *configs[i];
      tables[i] = generic::config_keys(lowercase_extension(std::string_view(f.id.path())), *f.content);
    });
  });
  for (std::size_t i = 0; i < configs.size(); ++i) {
    generic::ConfigKeyTable table = std::move(tables[i]);
    for (auto& [term, full] : table) {
      if (term.size() < 4 || stop.contains(term)) continue;
      if (full) full_keys.insert(term);
      auto pos = static_cast<std::uint32_t>(i);
      if (is_ascii(term) && is_word_byte(term.front()) && is_word_byte(term.back())) {
        literal_positions[term].push_back(pos);
        continue;
      }
      auto it = pattern_terms.find(term);
      if (it == pattern_terms.end()) {
        auto re = compile_term_pattern(term);
        if (!re) continue;
        it = pattern_terms.emplace(term, PatternTerm{std::move(re), {}}).first;
      }
      it->second.positions.push_back(pos);
    }
  }

  // Frequency filters: a key in many configuration files, or a fragment of
  // keys in more than a quarter of them, says too little to link on.
  std::size_t n_files = 0;
  {
    StringSet seen;
    for (const Fragment* f : configs)
      if (seen.insert(f->id.path()).second) ++n_files;
  }
  std::vector<std::string> terms;
  std::vector<std::vector<std::uint32_t>> term_positions;
  for (auto& [term, positions] : literal_positions) {
    std::size_t d = distinct_paths(positions, configs);
    if (d >= kConfigFileLimit) continue;
    if (!full_keys.contains(term) && n_files >= 4 && 4 * d > n_files) continue;
    terms.push_back(term);
    term_positions.push_back(std::move(positions));
  }
  std::vector<PatternTerm> patterns;
  for (auto& [term, item] : pattern_terms)
    if (distinct_paths(item.positions, configs) < kConfigFileLimit) patterns.push_back(std::move(item));
  if (terms.empty() && patterns.empty()) return edges;

  std::optional<LiteralMatcher> matcher;
  std::optional<LiteralMatcher::Scratch> scratch;
  if (!terms.empty()) {
    matcher = generic::term_matcher_or_record(terms);
    if (matcher) {
      scratch = generic::term_scratch_or_record(matcher->make_scratch());
      if (!scratch) matcher.reset();
    }
  }

  // First pass: the terms and patterns each code fragment names, scanned on
  // the pool, every fragment into its own lists. The chunks are those at
  // which one loop would poll the governor, so a run stops after as many
  // polls on any number of threads.
  std::vector<std::vector<std::uint32_t>> found(codes.size()), pattern_hits(codes.size());
  struct ScanState {
    LiteralMatcher::Scratch scratch;
    std::vector<std::size_t> seen_at;
  };
  tbb::enumerable_thread_specific<std::optional<ScanState>> states;
  std::optional<LiteralMatcher::Scratch> first_scratch = std::move(scratch);
  std::mutex first_mutex;
  auto state_here = [&]() -> ScanState& {
    std::optional<ScanState>& state = states.local();
    if (!state) {
      std::optional<LiteralMatcher::Scratch> made;
      {
        std::lock_guard lock(first_mutex);
        if (first_scratch) made.swap(first_scratch);
      }
      if (!made) {
        auto more = matcher->make_scratch();
        if (!more) throw std::runtime_error("config-to-code scan: " + more.error().display());
        made.emplace(std::move(*more));
      }
      state.emplace(ScanState{std::move(*made), std::vector<std::size_t>(terms.size(), SIZE_MAX)});
    }
    return *state;
  };
  const std::size_t chunks = (codes.size() + kInterval - 1) / kInterval;
  if (!sharded_for_each(chunks, 1, [&](std::size_t c) {
        const std::size_t end = std::min(codes.size(), (c + 1) * kInterval);
        ScanState* state = matcher ? &state_here() : nullptr;
        for (std::size_t k = c * kInterval; k < end; ++k) {
          const std::string& text = *codes[k]->content;
          if (state) {
            matcher->scan(text, state->scratch, [&](const LiteralMatcher::Occurrence& o) {
              if (state->seen_at[o.literal] == k || !at_word_boundaries(text, o.begin, o.end)) return;
              state->seen_at[o.literal] = k;
              found[k].push_back(o.literal);
            });
          }
          for (std::size_t p = 0; p < patterns.size(); ++p)
            if (patterns[p].re->is_match(text)) pattern_hits[k].push_back(static_cast<std::uint32_t>(p));
        }
      }))
    return edges;

  // In how many code files each term occurs.
  std::vector<CodePaths> term_files(terms.size()), pattern_files(patterns.size());
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::string& path = codes[k]->id.path();
    for (std::uint32_t t : found[k]) term_files[t].add(path);
    for (std::uint32_t p : pattern_hits[k]) pattern_files[p].add(path);
  }

  // Second pass: edges from every configuration fragment of a term that is
  // still specific (fewer than 9 code files) to each fragment naming it.
  std::vector<std::size_t> stamp(configs.size(), SIZE_MAX);
  EdgeChargeCheckpoint checkpoint(kInterval);
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (!checkpoint.go_on(k, edges)) return edges;
    std::vector<std::uint32_t> linked;
    auto take = [&](std::uint32_t i) {
      if (stamp[i] == k) return;
      stamp[i] = k;
      linked.push_back(i);
    };
    for (std::uint32_t t : found[k])
      if (!term_files[t].full())
        for (std::uint32_t i : term_positions[t]) take(i);
    for (std::uint32_t p : pattern_hits[k])
      if (!pattern_files[p].full())
        for (std::uint32_t i : patterns[p].positions) take(i);
    for (std::uint32_t i : linked) add_weighted_edge(edges, configs[i]->id, codes[k]->id, w.forward, w.reverse_factor);
  }
  return edges;
}

std::vector<std::string> ConfigToCodeEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                         const std::vector<std::string>& candidates,
                                                                         std::string_view root,
                                                                         const ContentCache* content_cache) const {
  std::vector<std::string> out;
  StringSet terms;
  bool any_config = false;
  for (const std::string& path : changed) {
    if (!generic::is_config_path(path)) continue;
    any_config = true;
    auto text = discovery_text(path, root, content_cache);
    if (!text) continue;
    for (auto& [term, full] : generic::config_keys(lowercase_extension(std::string_view(path)), *text)) terms.insert(term);
  }
  if (!any_config) return out;
  // Terms are searched in groups of alternatives: a file matches a group
  // exactly when it matches one of the group's term patterns.
  constexpr std::size_t kGroup = 48;
  std::vector<std::string> searched;
  const StringSet& stop = config_key_stopwords();
  for (const std::string& term : terms)
    if (term.size() >= 4 && !stop.contains(term)) searched.push_back(term);
  std::sort(searched.begin(), searched.end());
  std::vector<std::unique_ptr<Regex>> groups;
  for (std::size_t i = 0; i < searched.size(); i += kGroup) {
    std::size_t end = std::min(i + kGroup, searched.size());
    std::string p = "(?i)\\b(?:";
    for (std::size_t j = i; j < end; ++j) {
      if (j > i) p += '|';
      p += regex_escape(searched[j]);
    }
    p += ")\\b";
    try {
      groups.push_back(std::make_unique<Regex>(p));
    } catch (const std::logic_error&) {
      // Too large as one pattern (very long keys): one pattern per term.
      for (std::size_t j = i; j < end; ++j)
        if (auto re = compile_term_pattern(searched[j])) groups.push_back(std::move(re));
    }
  }
  if (groups.empty()) return out;
  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(discovery_path_key(c, root));
  StringSet returned;
  for (const std::string& cand : candidates) {
    std::string key = discovery_path_key(cand, root);
    if (changed_keys.contains(key) || returned.contains(key) || !generic::is_code_path(cand)) continue;
    auto text = discovery_text(cand, root, content_cache);
    if (!text) continue;
    for (const auto& g : groups) {
      if (g->is_match(*text)) {
        returned.insert(key);
        out.push_back(cand);
        break;
      }
    }
  }
  return out;
}

}  // namespace vornask
