/*
 * Finds files related to a change by asking several independent strategies and merging what they
 * propose. The ensemble runs its members in parallel over one shared context, drops repeated path
 * keys and tags each path with the member whose proposal was kept. The token corpus and the diff's
 * terms are built lazily, once per context, by whichever caller asks first. A strategy's
 * corpus_terms tells which terms it will look up in that corpus, so it must cover what its
 * discover reads. Long loops poll the run's governor and stop early once it says no.
 */
#include "edges/discovery.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "edges/base.hpp"
#include "edges/mod.hpp"
#include "git/source.hpp"

namespace vornask {

namespace {

// Upper bound on the paths the reverse search returns; documents that match both stem and name use
// it up first.
constexpr std::size_t kReverseReferenceLimit = 256;
// A name found in more unchanged documents than this cannot carry a name-only hit; exactly 64
// still can.
constexpr std::uint64_t kReverseReferenceMaxDf = 64;
// A signal term held by one to three documents adds their paths; one held by four adds none.
constexpr std::size_t kSignalTermMaxFiles = 3;  // ScaleLimits::signal_term_max_files

// Only the last extension is cut, so "a.test.ts" gives "a.test", which the ".test" and ".spec"
// pairing rules depend on. A leading dot starts no extension: ".env" stays whole. A path without a
// file name gives an empty stem.
std::string lower_stem(std::string_view path) {
  auto name = file_name_component(path);
  if (!name) return {};
  std::size_t dot = name->rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? *name : name->substr(0, dot);
  return unicode_lowercase(utf8_lossy(stem));
}

// Two files count as being in the same directory when these keys are equal; a path without a
// parent gets the empty key.
std::string directory_key(std::string_view path) {
  auto parent = path_parent(path);
  return parent ? path_key(*parent) : std::string{};
}

// The text of a changed file: the pipeline's copy, else the snapshot's bytes
// when they are valid UTF-8; the pipeline's copy is shared, not copied again.
std::shared_ptr<const std::string> cached_source_or_read(const DiscoveryContext& ctx, const std::string& path) {
  // A cache entry holding a null pointer counts as absent and falls through to the snapshot read.
  if (auto it = ctx.text_cache.find(path); it != ctx.text_cache.end() && it->second) return it->second;
  auto bytes = read_snapshot_file(ctx.source, std::filesystem::path(ctx.root), std::filesystem::path(path));
  if (!bytes || !is_valid_utf8(*bytes)) return nullptr;
  return std::make_shared<const std::string>(std::move(*bytes));
}

// Compares component by component, not byte by byte: "a/z.py" comes before "a-b/c.py" because "a"
// sorts before "a-b", although '-' is a smaller byte than '/'.
void sort_by_path(std::vector<std::string>& paths) {
  // The keys are views into the strings of paths, so those strings must stay in place until the
  // sort is done.
  std::vector<std::pair<std::vector<std::string_view>, std::size_t>> keyed;
  keyed.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) keyed.emplace_back(path_components(paths[i]), i);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (auto& [k, i] : keyed) out.push_back(std::move(paths[i]));
  paths = std::move(out);
}

}  // namespace

// ---------------------------------------------------------------------------
// Context and the common tagging.

const TokenCorpus& CorpusCell::get_or_init(const std::function<TokenCorpus()>& build) const {
  // Concurrent callers wait here until the one build finishes. If the build throws, the flag stays
  // unset and a later call builds again.
  std::call_once(once_, [&] {
    value_ = build();
    // Set after value_ is written; the release store pairs with the acquire load in initialized(),
    // so a thread that reads true also sees the finished value.
    done_.store(true, std::memory_order_release);
  });
  return value_;
}

bool CorpusCell::initialized() const { return done_.load(std::memory_order_acquire); }

// The first caller builds the corpus under the context's governor or, without one, under the
// governor of its own thread. Later callers share that result, whatever governor they run under.
const TokenCorpus& DiscoveryContext::corpus() const {
  return corpus_cell.get_or_init([this] {
    GovernorHandle g = governor ? governor : current_governor();
    return init_token_corpus(CorpusInput{root, changed_files, candidate_files, text_cache, source, g, corpus_blob_map,
                                         corpus_terms ? &*corpus_terms : nullptr});
  });
}

const StringSet& DiscoveryContext::diff_terms() const {
  // The result of the first completed collection is kept for the life of the context. The callback
  // lets the governor interrupt the scan of a large diff; with no governor it runs to the end.
  std::call_once(diff_terms_once_, [this] {
    GovernorHandle g = governor ? governor : current_governor();
    diff_terms_ = collect_regex_matches(diff_text, BM25_PARAMS.min_token_len, [&g] { return !g || poll_governor(*g); });
  });
  return diff_terms_;
}

// The default for a strategy that cannot list its terms. One such member makes the ensemble's
// whole answer nullopt, which differs from an empty set, meaning that no term is needed.
std::optional<StringSet> DiscoveryStrategy::corpus_terms(const DiscoveryContext&) const { return std::nullopt; }

// Paths and tags are filled in step, so the same index in both refers to the same proposal.
DiscoveryResult DiscoveryStrategy::discover_tagged(const DiscoveryContext& ctx) const {
  DiscoveryResult out;
  out.paths = discover(ctx);
  out.tagged.reserve(out.paths.size());
  for (const std::string& p : out.paths) out.tagged.push_back({p, name()});
  return out;
}

// ---------------------------------------------------------------------------
// Ensemble.

namespace {

// Runs one member with the run's governor installed on the worker, so the
// corpus build and the builders' own checkpoints see the deadline and cancel.
struct GovernedMember {
  // Both pointers are borrowed: the member belongs to the ensemble and the governor handle is a
  // local of discover_tagged, so a wrapper must not outlive that call.
  const DiscoveryStrategy* member;
  const GovernorHandle* governor;
  std::vector<std::string> discover(const DiscoveryContext& ctx) const {
    if (!*governor) return member->discover(ctx);
    GovernorScope scope(*governor);
    return member->discover(ctx);
  }
  std::string_view name() const { return member->name(); }
};

}  // namespace

DiscoveryResult EnsembleStrategy::discover_tagged(const DiscoveryContext& ctx) const {
  GovernorHandle governor = ctx.governor ? ctx.governor : current_governor();
  std::vector<std::unique_ptr<GovernedMember>> wrapped;
  // The wrappers give the parallel collector the discover and name calls it needs while each
  // worker gets the governor installed around its member.
  for (const auto& m : members_) wrapped.push_back(std::make_unique<GovernedMember>(GovernedMember{m.get(), &governor}));
  auto results = collect_with_source_context_par(wrapped, ctx, ctx.source);
  DiscoveryResult out;
  StringSet seen;
  for (auto& [member_name, paths] : results) {
    for (std::string& p : paths) {
      // Duplicates are judged by path key, not by spelling, and the first result in the
      // collector's order keeps both its spelling and its tag.
      if (!seen.insert(path_key(p)).second) continue;
      // The tagged entry copies the path, so it has to come before the move on the next line.
      out.tagged.push_back({p, member_name});
      out.paths.push_back(std::move(p));
    }
  }
  return out;
}

std::vector<std::string> EnsembleStrategy::discover(const DiscoveryContext& ctx) const {
  return discover_tagged(ctx).paths;
}

// Builds the union of what the members will look up, since they all read the same corpus.
std::optional<StringSet> EnsembleStrategy::corpus_terms(const DiscoveryContext& ctx) const {
  GovernorHandle governor = ctx.governor ? ctx.governor : current_governor();
  StringSet all;
  for (const auto& m : members_) {
    // Past the deadline the corpus reads no file, so the terms so far serve.
    if (governor && !poll_governor(*governor)) return all;
    std::optional<StringSet> terms = m->corpus_terms(ctx);
    // With one member's needs unknown, no finite set would cover all members, so the union so far
    // is dropped.
    if (!terms) return std::nullopt;
    all.merge(*terms);
  }
  return all;
}

// The lexical member is added even for a top_k of 0; it then asks for no terms and returns no
// paths. The reverse search joins only when impact is set.
EnsembleStrategy discovery_strategies(std::size_t top_k, bool impact) {
  std::vector<std::unique_ptr<DiscoveryStrategy>> members;
  members.push_back(std::make_unique<StructuralStrategy>());
  members.push_back(std::make_unique<TestPairingStrategy>());
  members.push_back(std::make_unique<LexicalBm25Strategy>(top_k));
  if (impact) members.push_back(std::make_unique<ReverseReferenceStrategy>());
  return EnsembleStrategy(std::move(members));
}

// ---------------------------------------------------------------------------
// Structural.

std::vector<std::string> StructuralStrategy::discover(const DiscoveryContext& ctx) const {
  // The builders propose in parallel, each with this thread's run state; the
  // proposals are then taken in registry order, as one loop would take them.
  const auto& entries = all_builder_entries();
  // One slot per builder lets the tasks write without a lock and keeps registry order whichever
  // task finishes first.
  std::vector<std::vector<std::string>> proposals(entries.size());
  {
    // Source and governor are taken on the calling thread, because the pool's workers do not
    // inherit its run state; each task installs both again.
    const SnapshotHandle source = source_text();
    const GovernorHandle governor = current_governor();
    tbb::parallel_for(std::size_t{0}, entries.size(), [&](std::size_t i) {
      std::optional<GovernorScope> governor_scope;
      if (governor) governor_scope.emplace(governor);
      CurrentSourceScope source_scope(source);
      proposals[i] =
          entries[i].builder->discover_related_files(ctx.changed_files, ctx.candidate_files, ctx.root, &ctx.text_cache);
    });
  }
  StringMap<std::string> proposed;  // path key -> first spelling
  for (auto& list : proposals) {
    for (std::string& p : list) {
      // The key is computed before the path is moved into the map. When two builders propose the
      // same file, the spelling of the earlier one in the registry stays.
      std::string key = path_key(p);
      proposed.try_emplace(std::move(key), std::move(p));
    }
  }
  StringSet changed;
  for (const std::string& c : ctx.changed_files) changed.insert(path_key(c));
  std::vector<std::string> builder_list;
  // Changed files are filtered out here, after all proposals are merged, so a builder may name
  // them freely.
  for (auto& [key, p] : proposed)
    if (!changed.contains(key)) builder_list.push_back(p);
  sort_by_path(builder_list);

  // The builder proposals stand on their own: each early return below hands back at least this
  // list, and signal terms can only add to it.
  std::vector<std::string> out = builder_list;
  const GovernorHandle governor = current_governor();
  auto going = [&governor] { return !governor || poll_governor(*governor); };
  if (!going()) return out;
  const TokenCorpus& corpus = ctx.corpus();
  if (corpus.empty() || ctx.signal_terms.empty()) return out;
  // Which signal terms each document holds is found in parallel; the postings
  // are then filled document by document, each document's terms in the set's
  // order, exactly as a nested loop over both would fill them.
  std::vector<const std::string*> signal(ctx.signal_terms.size());
  // Maps a term to its position in signal, so a document's hits can be kept as small integers that
  // sort in the set's order.
  StringMap<std::uint32_t> rank;
  {
    std::uint32_t r = 0;
    for (const std::string& term : ctx.signal_terms) {
      if (r % 4096 == 0 && !going()) return out;
      signal[r] = &term;
      rank.emplace(term, r++);
    }
  }
  std::vector<std::vector<std::uint32_t>> held(corpus.size());
  tbb::parallel_for(std::size_t{0}, corpus.size(), [&](std::size_t d) {
    // A skipped document keeps an empty list; the check after the loop returns before such
    // incomplete lists are used.
    if (!going()) return;
    const TermCounts& terms = corpus[d].terms;
    // This out is the document's own list of ranks and hides the result list of the same name.
    std::vector<std::uint32_t>& out = held[d];
    // Walks the smaller side. For a document of 1000 distinct terms, 10 signal terms are below
    // 125, so each is probed in the document; with 200, the document's terms are looked up in rank
    // instead.
    if (signal.size() < terms.size() / 8) {
      for (std::uint32_t r = 0; r < signal.size(); ++r)
        if (terms.contains(*signal[r])) out.push_back(r);
    } else {
      for (const auto& [term, count] : terms)
        if (auto it = rank.find(std::string_view(term)); it != rank.end()) out.push_back(it->second);
      // Walking the document's terms yields ranks in the document's order; sorting makes this
      // branch agree with the other, which produces them ascending.
      std::sort(out.begin(), out.end());
    }
  });
  if (!going()) return out;
  // The postings point at paths inside the corpus, which stays alive in the context, so no path is
  // copied until it is accepted.
  StringMap<std::vector<const std::string*>> postings;
  for (std::size_t d = 0; d < corpus.size(); ++d)
    for (std::uint32_t r : held[d]) postings[*signal[r]].push_back(&corpus[d].path);
  StringSet in_builder_list;
  for (const std::string& p : builder_list) in_builder_list.insert(path_key(p));
  StringSet seen;
  for (auto& [term, paths] : postings) {
    if (paths.empty() || paths.size() > kSignalTermMaxFiles) continue;
    for (const std::string* p : paths) {
      std::string key = path_key(*p);
      // A document may be reached through several rare terms; it is considered once.
      if (!seen.insert(key).second) continue;
      if (!in_builder_list.contains(key)) out.push_back(*p);
    }
  }
  return out;
}

std::optional<StringSet> StructuralStrategy::corpus_terms(const DiscoveryContext& ctx) const {
  return ctx.signal_terms;
}

// ---------------------------------------------------------------------------
// Test pairing.

std::optional<StringSet> TestPairingStrategy::corpus_terms(const DiscoveryContext&) const { return StringSet{}; }

// Pairs changed sources with their tests, and with files of the same stem beside them. For a
// changed src/foo.py, a candidate test_foo in any directory matches, while a plain foo matches
// only inside src.
std::vector<std::string> TestPairingStrategy::discover(const DiscoveryContext& ctx) const {
  StringSet changed;
  for (const std::string& c : ctx.changed_files) changed.insert(path_key(c));
  StringMap<StringSet> dir_stems;
  StringSet wanted;
  for (const std::string& p : ctx.changed_files) {
    std::string s = lower_stem(p);
    // Each marker is five characters long, so a shorter stem cannot carry one: a file called just
    // "test" is treated as a source.
    bool is_test = s.size() >= 5 && (s.starts_with("test_") || s.starts_with("spec_") || s.ends_with("_test") ||
                                     s.ends_with("_spec") || s.ends_with(".test") || s.ends_with(".spec") ||
                                     s.ends_with("-test") || s.ends_with("-spec"));
    // Pairing runs from source to test only; a changed test adds no stems and so does not pull in
    // its source.
    if (is_test) continue;
    dir_stems[directory_key(p)].insert(s);
    for (const char* prefix : {"test_", "spec_"}) wanted.insert(prefix + s);
    for (const char* suffix : {"_test", "_spec", ".test", ".spec", "-test", "-spec"}) wanted.insert(s + suffix);
    // These languages also get endings without a separator: Foo.java asks for "footest",
    // "footests", "foospec" and "fooit". The stem is already lower-case, so FooTest.java matches.
    std::string e = lowercase_extension(std::string_view(p));
    if (e == ".kt" || e == ".kts" || e == ".java" || e == ".scala" || e == ".groovy")
      for (const char* suffix : {"test", "tests", "spec", "it"}) wanted.insert(s + suffix);
  }
  std::vector<std::string> out;
  if (dir_stems.empty()) return out;
  for (const std::string& c : ctx.candidate_files) {
    if (changed.contains(path_key(c))) continue;
    std::string t = lower_stem(c);
    auto d = dir_stems.find(directory_key(c));
    // The stem set is tied to the directory, whereas the wanted test names are compared regardless
    // of where the candidate lies.
    if ((d != dir_stems.end() && d->second.contains(t)) || wanted.contains(t)) out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lexical BM25.

std::optional<StringSet> LexicalBm25Strategy::corpus_terms(const DiscoveryContext& ctx) const {
  // An empty set, not nullopt: a disabled search needs no terms and must not lift the limit for
  // the other members.
  if (top_k_ == 0) return StringSet{};
  return ctx.diff_terms();
}

std::vector<std::string> LexicalBm25Strategy::discover(const DiscoveryContext& ctx) const {
  const Bm25Params& p = BM25_PARAMS;
  if (top_k_ == 0) return {};
  const StringSet& query = ctx.diff_terms();
  if (query.empty()) return {};
  const TokenCorpus& corpus = ctx.corpus();
  // Besides saving work, this keeps the document count used as a divisor below above zero.
  if (corpus.empty()) return {};
  // Past the deadline the search stops with what it has found: nothing
  // (the ensemble's results are not used then).
  const GovernorHandle governor = current_governor();
  auto going = [&governor] { return !governor || poll_governor(*governor); };
  // The query lookups run in parallel; the counts and postings are then
  // taken in document order, as one pass over the documents takes them.
  std::vector<std::vector<const std::string*>> held(corpus.size());
  // Each task writes only its own slot, and the stored pointers refer to terms inside the corpus,
  // so no strings are copied.
  tbb::parallel_for(std::size_t{0}, corpus.size(), [&](std::size_t i) {
    if (!going()) return;
    for (const auto& [term, count] : corpus[i].terms)
      if (query.contains(term)) held[i].push_back(&term);
  });
  if (!going()) return {};
  StringMap<std::uint32_t> df;
  StringMap<std::vector<std::uint32_t>> postings;
  double total_len = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    total_len += corpus[i].len;
    for (const std::string* term : held[i]) {
      // A document lists each of its terms once, so this counts documents holding the term, not
      // occurrences.
      ++df[*term];
      postings[*term].push_back(static_cast<std::uint32_t>(i));
    }
  }
  const double n = static_cast<double>(corpus.size());
  const double avgdl = total_len / n;
  std::vector<std::pair<const std::string*, double>> idf;
  idf.reserve(query.size());
  for (const std::string& t : query) {
    if (idf.size() % 4096 == 0 && !going()) return {};
    auto it = df.find(t);
    double d = it == df.end() ? 0.0 : it->second;
    // Rare terms weigh more. A term in exactly half the documents gives a ratio of 1 and a weight
    // of ln 2, about 0.69, whatever the smoothing. The log1p form keeps the weight positive even
    // for a term found in all documents, given positive smoothing.
    idf.emplace_back(&t, std::log1p((n - d + p.idf_smoothing) / (d + p.idf_smoothing)));
  }
  // Only documents sharing at least one term with the diff are scored; the others would score
  // zero.
  std::unordered_set<std::uint32_t> candidate_set;
  for (const auto& [t, list] : postings) candidate_set.insert(list.begin(), list.end());
  std::vector<std::uint32_t> candidates(candidate_set.begin(), candidate_set.end());
  std::vector<double> scores(candidates.size(), 0.0);
  tbb::parallel_for(std::size_t{0}, candidates.size(), [&](std::size_t k) {
    if (!going()) return;
    const CorpusDoc& doc = corpus[candidates[k]];
    const double dl = doc.len;
    double score = 0;
    for (const auto& [term, w] : idf) {
      const std::uint32_t* count = doc.terms.find(*term);
      if (!count || *count == 0) continue;
      const double tf = *count;
      // Repeats of a term bring less and less: its share approaches w * k1 but does not reach it.
      // At average length the bracket is 1, so a tf equal to k1 gives half of that limit. With a
      // positive b, longer documents score lower for the same count.
      score += w * (p.k1 * tf) / (tf + p.k1 * (1 - p.b + p.b * dl / avgdl));
    }
    scores[k] = score;
  });
  // Documents skipped by the workers still have a score of 0, so the ranking is given up rather
  // than built from partial scores.
  if (!going()) return {};
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < candidates.size(); ++k)
    if (scores[k] > 0) order.push_back(k);
  // Sorts positions, not documents, so candidates and scores keep matching indices.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < order.size() && i < top_k_; ++i) out.push_back(corpus[candidates[order[i]]].path);
  return out;
}

// ---------------------------------------------------------------------------
// Reverse references.

const Regex& definition_regex() {
  // The alternatives fill different groups: "const limit = 1" at the start of a line fills group
  // 1, an indented "pub fn load" group 2, and "public int count(" group 3. A Go receiver is
  // stepped over, so "func (s *Server) Run" yields Run. Indented const, let, var and val lines do
  // not match, which leaves out most local variables. A new alternative with its own group also
  // needs a change where the groups are read.
  static const Regex re(
      R"((?m)^(?:export\s+(?:default\s+)?)?(?:const|let|var|val)\s+([A-Za-z_][A-Za-z0-9_]*)|^\s*(?:export\s+(?:default\s+)?|pub(?:\([^)]*\))?\s+|public\s+|private\s+|protected\s+|internal\s+|static\s+|async\s+|abstract\s+|final\s+|data\s+|sealed\s+|open\s+|override\s+|suspend\s+)*(?:fn|def|class|struct|enum|interface|trait|type|function|func|fun|proc|object|protocol|module|record)\s+(?:\([^)]*\)\s*)?([A-Za-z_][A-Za-z0-9_]*)|^\s*(?:(?:public|private|protected|internal|static|final|abstract|synchronized|virtual|override|async)\s+)+[A-Za-z_][\w<>\[\],.?]*\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  return re;
}

namespace {

// What one changed file offers the reverse search: its lower-cased stem and
// the names it declares.
struct ReverseReferenceRecord {
  // Unset when the path has no file name, or its stem is shorter than four bytes or not valid
  // UTF-8.
  std::optional<std::string> stem;
  // Lower-cased and at least four bytes long, so a short name such as "get" is not searched for.
  StringSet names;
};

std::vector<ReverseReferenceRecord> reverse_reference_records(const DiscoveryContext& ctx) {
  std::vector<ReverseReferenceRecord> records;
  // A changed file of many definitions takes a while to scan: past the
  // deadline the records stop where they are.
  const GovernorHandle governor = ctx.governor ? ctx.governor : current_governor();
  // Counted across all changed files, so many small files are polled as regularly as one large
  // file.
  std::size_t matches = 0;
  bool going = true;
  // The answer is also stored in going, because a stop inside the regex callback has to end the
  // outer loop over files too.
  auto poll = [&] { return going = !governor || poll_governor(*governor); };
  for (const std::string& path : ctx.changed_files) {
    if (!poll()) break;
    ReverseReferenceRecord r;
    if (auto name = file_name_component(path)) {
      std::size_t dot = name->rfind('.');
      std::string_view stem = (dot == std::string_view::npos || dot == 0) ? *name : name->substr(0, dot);
      if (is_valid_utf8(stem) && stem.size() >= 4) r.stem = unicode_lowercase(stem);
    }
    if (auto text = cached_source_or_read(ctx, path)) {
      definition_regex().for_each(*text, [&](const RegexCaptures& m) {
        if (++matches % 1024 == 0 && !poll()) return false;
        // One of the three groups took part in the match, so the last is read without a test.
        std::string_view name = m.matched(1) ? m.str(1) : m.matched(2) ? m.str(2) : m.str(3);
        if (name.size() >= 4) r.names.insert(unicode_lowercase(name));
        return true;
      });
    }
    // A file whose scan was interrupted still contributes the names found so far; only then does
    // the loop end. A file with neither stem nor names is dropped.
    if (r.stem || !r.names.empty()) records.push_back(std::move(r));
    if (!going) break;
  }
  return records;
}

}  // namespace

// Uses the same records as discover, so the stems and names that discover looks up are the ones
// asked for here.
std::optional<StringSet> ReverseReferenceStrategy::corpus_terms(const DiscoveryContext& ctx) const {
  StringSet terms;
  for (ReverseReferenceRecord& r : reverse_reference_records(ctx)) {
    if (r.stem) terms.insert(std::move(*r.stem));
    terms.merge(r.names);
  }
  return terms;
}

// Looks for unchanged documents that mention what the changed files declare. Those containing both
// a file's stem and one of its names come first; those with names only follow, if a name is rare
// enough.
std::vector<std::string> ReverseReferenceStrategy::discover(const DiscoveryContext& ctx) const {
  std::vector<ReverseReferenceRecord> records = reverse_reference_records(ctx);
  if (records.empty()) return {};
  StringSet changed;
  for (const std::string& c : ctx.changed_files) changed.insert(path_key(c));
  const TokenCorpus& corpus = ctx.corpus();
  StringMap<std::uint64_t> df;
  std::vector<std::string> stem_and_name_hits;
  std::vector<std::pair<std::string, std::vector<std::string>>> name_only_hits;
  // Each document's hits are found in parallel, then taken in corpus order.
  struct Hits {
    // Stays true for changed files, which are thereby left out of both the results and the
    // document counts.
    bool skip = true;
    StringSet matched;
    bool stem_and_name = false;
  };
  std::vector<Hits> hits(corpus.size());
  tbb::parallel_for(std::size_t{0}, corpus.size(), [&](std::size_t d) {
    const CorpusDoc& doc = corpus[d];
    if (changed.contains(path_key(doc.path))) return;
    Hits& h = hits[d];
    h.skip = false;
    for (const ReverseReferenceRecord& r : records) {
      // Stem and name must come from the same changed file: the stem of one file with a name from
      // another is a name-only hit. A stem without any name gives no hit.
      bool stem_hit = r.stem && doc.terms.contains(*r.stem);
      for (const std::string& name : r.names) {
        if (!doc.terms.contains(name)) continue;
        h.matched.insert(name);
        if (stem_hit) h.stem_and_name = true;
      }
    }
  });
  for (std::size_t d = 0; d < corpus.size(); ++d) {
    const CorpusDoc& doc = corpus[d];
    if (hits[d].skip) continue;
    const StringSet& matched = hits[d].matched;
    const bool stem_and_name = hits[d].stem_and_name;
    // Matched names form a set, so a document adds at most one to each count, even if several
    // changed files declare the name.
    for (const std::string& name : matched) ++df[name];
    if (stem_and_name)
      stem_and_name_hits.push_back(doc.path);
    else if (!matched.empty())
      name_only_hits.emplace_back(doc.path, std::vector<std::string>(matched.begin(), matched.end()));
  }
  // Both groups are put in path order before the limit applies, so which paths are cut does not
  // depend on corpus order.
  sort_by_path(stem_and_name_hits);
  std::stable_sort(name_only_hits.begin(), name_only_hits.end(),
                   [](const auto& a, const auto& b) { return path_less(a.first, b.first); });
  std::vector<std::string> out;
  StringSet seen;
  for (const std::string& p : stem_and_name_hits) {
    if (out.size() >= kReverseReferenceLimit) return out;
    if (seen.insert(path_key(p)).second) out.push_back(p);
  }
  for (const auto& [p, names] : name_only_hits) {
    if (out.size() >= kReverseReferenceLimit) return out;
    // One rare name is enough: a document matching one name found in 500 documents and another
    // found in 12 is kept. The counts are complete by now and include the stem-and-name documents.
    bool rare = std::any_of(names.begin(), names.end(), [&](const std::string& n) { return df[n] <= kReverseReferenceMaxDf; });
    if (rare && seen.insert(path_key(p)).second) out.push_back(p);
  }
  return out;
}

}  // namespace vornask
