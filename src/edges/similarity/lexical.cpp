/*
 * Turns the words of each fragment into a unit-length TF-IDF vector and offers edges between
 * fragments whose vectors are close enough. The file's extension or name picks the stop words
 * before counting, and the language weights of both files turn a similarity into an edge weight
 * afterwards. Extracting terms and building vectors run in parallel, each iteration writing only
 * its own slot; numbering terms, summing products and offering edges run serially on shared
 * tables. One failed poll sets a flag that ends the passes, and it is read again after each
 * parallel loop because skipped iterations leave empty slots.
 */
#include "edges/similarity/lexical.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <unordered_map>

#include "lang/extension_sets.hpp"
#include "lang/languages.hpp"
#include "lang/words.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

// The pieces join into one text, so each inner line has to end in a space; without it "default"
// and "each" would fuse into one word.
constexpr std::string_view kEnglishStopwords =
    "about add after all also and any are been before between both but can class code content could data default "
    "each error even example false field file first for from function get has have heading how input into item its "
    "just last like list long many may method more most must name need new next not note old one only other output "
    "over page result return same section see set should some such text than that the their then there they this "
    "three through true two type under use used using value very was well were what when where which why will with "
    "within without would you";

std::string dotted_extension(std::string_view path) {
  auto name = file_name_component(path);
  if (!name) return {};
  std::size_t dot = name->rfind('.');
  // The last dot decides: "a.tar.GZ" gives ".gz", while ".bashrc" has its only dot at position 0
  // and gives an empty string.
  if (dot == std::string_view::npos || dot == 0) return {};
  return "." + unicode_lowercase(utf8_lossy(name->substr(dot + 1)));
}

const WordSet& stopwords_for(LexicalFileClass c) {
  switch (c) {
    case LexicalFileClass::Code:
    case LexicalFileClass::Generic:
      return code_stopwords();
    case LexicalFileClass::Docs:
    case LexicalFileClass::Legal:
      return english_stopwords();
    case LexicalFileClass::Data:
      break;
  }
  return empty_score_map();
}

}  // namespace

const LexicalEdgeParams& lexical_edge_params() {
  static const LexicalEdgeParams params{0.3, 5, 0.15, 2.0, 100, 0.5};
  return params;
}

const WordSet& english_stopwords() {
  static const WordSet set = word_set_from_text(kEnglishStopwords);
  return set;
}

std::string_view lexical_file_class_name(LexicalFileClass c) {
  switch (c) {
    case LexicalFileClass::Code: return "code";
    case LexicalFileClass::Docs: return "docs";
    case LexicalFileClass::Data: return "data";
    case LexicalFileClass::Legal: return "legal";
    case LexicalFileClass::Generic: return "generic";
  }
  return "generic";
}

LexicalFileClass lexical_file_class(std::string_view path) {
  std::string ext = dotted_extension(path);
  if (!ext.empty()) {
    // The sets are tried in this order, and the file name is looked at only when none of them
    // holds the extension.
    if (code_extensions().contains(ext)) return LexicalFileClass::Code;
    if (DOC_EXTENSIONS().contains(ext) || ext == ".tex" || ext == ".markdown") return LexicalFileClass::Docs;
    static const StringSet data = {".csv", ".yml", ".xml", ".ini", ".env", ".json", ".yaml", ".toml", ".jsonl"};
    if (data.contains(ext)) return LexicalFileClass::Data;
  }
  if (auto name = file_name_component(path)) {
    std::string lname = unicode_lowercase(utf8_lossy(*name));
    std::size_t dot = lname.rfind('.');
    std::string stem = (dot == std::string::npos || dot == 0) ? lname : lname.substr(0, dot);
    static const StringSet legal = {"tos",     "eula",    "legal",    "terms",    "policy",
                                    "license", "licence", "privacy", "contract", "agreement"};
    // The listed words have to be the whole stem, since "photos" contains "tos" too; the three
    // searched for match anywhere in the name, as in "sublicense".
    if (legal.contains(stem) || lname.find("license") != std::string::npos ||
        lname.find("legal") != std::string::npos || lname.find("terms") != std::string::npos)
      return LexicalFileClass::Legal;
  }
  return LexicalFileClass::Generic;
}

const LanguageWeights& language_weights_for_path(std::string_view path) {
  std::string ext = dotted_extension(path);
  if (ext.empty()) return DEFAULT_LANGUAGE_WEIGHTS;
  // The extension alone decides: a bare name with that extension never hits
  // the special-file-name rules.
  auto lang = language_of_file_name("x" + ext);
  return lexical_language_weights(lang ? std::optional<std::string_view>(*lang) : std::nullopt);
}

double lexical_edge_weight(std::string_view a, std::string_view b, double similarity) {
  const double threshold = lexical_edge_params().similarity_threshold;
  if (similarity < threshold) return 0.0;
  const LanguageWeights& wa = language_weights_for_path(a);
  const LanguageWeights& wb = language_weights_for_path(b);
  const double lo = std::max(wa.lexical_floor, wb.lexical_floor);
  const double hi = std::max(wa.lexical_ceiling, wb.lexical_ceiling);
  // At the threshold the fraction is 0 and gives lo, at similarity 1 it gives hi; 0.65 gives (0.65
  // - 0.3) / 0.7 = 0.5, halfway between.
  return lo + (hi - lo) * (similarity - threshold) / (1 - threshold);
}

EdgeMap LexicalEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  EdgeMap edges;
  const std::size_t n = fragments.size();
  if (n == 0) return edges;
  const LexicalEdgeParams& params = lexical_edge_params();

  // Every fragment's text is read twice before the first checkpoint: the
  // passes poll on their own, so a run past its deadline leaves at once.
  const GovernorHandle governor = current_governor();
  std::atomic<bool> stopped{false};
  auto stop_here = [&](std::size_t i) {
    // Only every 64th index polls; once the flag is set, later calls return true without polling.
    if (i % 64 == 0 && governor && !stopped.load(std::memory_order_relaxed) && !poll_governor(*governor))
      stopped.store(true, std::memory_order_relaxed);
    return stopped.load(std::memory_order_relaxed);
  };

  // Terms of every fragment, in parallel, in fragment order.
  std::vector<std::vector<std::string>> terms(n);
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (stop_here(i)) return;
    const Fragment& f = fragments[i];
    const WordSet& stop = stopwords_for(lexical_file_class(f.id.path()));
    std::vector<std::string> list = regex_tokens(*f.content, TOKEN_LENGTH_LIMITS.token_min_len);
    std::erase_if(list, [&](const std::string& t) { return t.size() < 3 || stop.contains(t); });
    terms[i] = std::move(list);
  });

  // Dense term ids in order of first appearance; document frequencies.
  StringMap<std::uint32_t> ids;
  std::vector<std::uint32_t> df;
  std::vector<std::vector<std::uint32_t>> term_ids(n);
  // A stop leaves some term lists empty, so document frequencies counted from them would be wrong.
  if (stopped) return edges;
  for (std::size_t i = 0; i < n; ++i) {
    if (stop_here(i)) return edges;
    auto& out = term_ids[i];
    out.reserve(terms[i].size());
    for (std::string& t : terms[i]) {
      auto [it, fresh] = ids.try_emplace(std::move(t), static_cast<std::uint32_t>(df.size()));
      if (fresh) df.push_back(0);
      out.push_back(it->second);
    }
    terms[i].clear();
    // The repeats in out stay, as term counts are taken from it later; df counts fragments, so
    // repeats are dropped from a copy.
    std::vector<std::uint32_t> distinct = out;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (std::uint32_t id : distinct) ++df[id];
  }
  const double nd = static_cast<double>(n);
  std::vector<float> idf(df.size());
  // With 99 fragments and a term in 9 of them, ln(100 / 10) + 1 is about 3.3.
  for (std::size_t t = 0; t < df.size(); ++t)
    idf[t] = static_cast<float>(std::log((nd + 1.0) / (static_cast<double>(df[t]) + 1.0)) + 1.0);
  // Rounded down, but at least 1. With 13 fragments 1.95 becomes 1, so no shared term passes and
  // no edge results; 14 fragments give 2.1, and terms found in two of them count.
  const auto max_df = static_cast<std::uint64_t>(std::max(1.0, params.max_df_fraction * nd));
  const auto min_idf = static_cast<float>(params.min_idf);

  // Normalised TF-IDF vectors over the terms that pass the cuts.
  std::vector<std::vector<std::pair<std::uint32_t, float>>> vectors(n);
  tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
    if (stop_here(i)) return;
    std::vector<std::uint32_t> ids_sorted = term_ids[i];
    std::sort(ids_sorted.begin(), ids_sorted.end());
    std::vector<std::pair<std::uint32_t, float>> v;
    // Equal ids lie together after the sort, so e - k is the term's count: ids 4, 4, 7 give term 4
    // its idf twice and term 7 once.
    for (std::size_t k = 0; k < ids_sorted.size();) {
      std::size_t e = k;
      while (e < ids_sorted.size() && ids_sorted[e] == ids_sorted[k]) ++e;
      std::uint32_t id = ids_sorted[k];
      if (df[id] >= 1 && df[id] <= max_df && idf[id] >= min_idf)
        v.emplace_back(id, idf[id] * static_cast<float>(e - k));
      k = e;
    }
    float norm2 = 0.0f;
    for (auto& [id, w] : v) norm2 += w * w;
    float norm = std::sqrt(norm2);
    if (norm > 0.0f)
      for (auto& [id, w] : v) w /= norm;
    vectors[i] = std::move(v);
  });

  if (stopped) return edges;

  // Similarity through the postings of the rarer terms.
  std::vector<std::vector<std::pair<std::uint32_t, float>>> postings(df.size());
  for (std::size_t i = 0; i < n; ++i)
    for (auto [id, w] : vectors[i]) postings[id].emplace_back(static_cast<std::uint32_t>(i), w);
  std::unordered_map<std::uint64_t, float> similarity;
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const auto& list : postings) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    // A term of one fragment makes no pair, and pairs grow with the square of the list: 100
    // entries give 4950. A longer list adds nothing to the sums although its term counted in the
    // norms, so similarities can come out lower.
    if (list.size() < 2 || list.size() > params.max_postings) continue;
    // The lists ascend by fragment index, so the smaller index lands in the upper half of the key
    // and a pair has one key whichever term it shares: fragments 2 and 5 give 2 * 2^32 + 5.
    for (std::size_t a = 0; a < list.size(); ++a)
      for (std::size_t b = a + 1; b < list.size(); ++b)
        similarity[(static_cast<std::uint64_t>(list[a].first) << 32) | list[b].first] +=
            list[a].second * list[b].second;
  }

  // Candidate edges, five kept per fragment.
  const auto threshold = static_cast<float>(params.similarity_threshold);
  const auto reverse = static_cast<float>(params.reverse_factor);
  std::vector<std::vector<std::pair<float, std::uint32_t>>> candidates(n);
  for (const auto& [key, s] : similarity) {
    if (!(s >= threshold)) continue;
    auto i = static_cast<std::uint32_t>(key >> 32), j = static_cast<std::uint32_t>(key);
    auto w = static_cast<float>(lexical_edge_weight(fragments[i].id.path(), fragments[j].id.path(), s));
    // The edge from the earlier fragment to the later gets the full weight and the one back half
    // of it, so the order of the input matters.
    candidates[i].emplace_back(w, j);
    candidates[j].emplace_back(reverse * w, i);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    auto& c = candidates[i];
    if (c.empty()) continue;
    // The hash map yields pairs in no fixed order; breaking ties by index makes the cut to top_k
    // repeatable. The cut limits outgoing edges only.
    std::sort(c.begin(), c.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    if (c.size() > params.top_k) c.resize(params.top_k);
    for (auto [w, other] : c) edges.offer(fragments[i].id, fragments[other].id, static_cast<double>(w));
  }
  return edges;
}

}  // namespace vornask
