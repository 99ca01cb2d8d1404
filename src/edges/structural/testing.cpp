#include "edges/structural/testing.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

#include "regex.hpp"
#include "weights.hpp"

namespace vornask {

namespace {

constexpr std::array<std::string_view, 5> kTestDirWords = {"test", "tests", "spec", "specs", "__tests__"};
constexpr std::array<std::string_view, 6> kTestStemWords = {"test", "tests", "spec", "specs", "selftest", "selftests"};
constexpr std::array<std::string_view, 4> kTestAffixes = {"Test", "Tests", "Spec", "Specs"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// ASCII A-Z, or a non-ASCII character with the Unicode Uppercase property.
bool starts_with_uppercase(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  int32_t i = 0;
  UChar32 cp;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), cp);
  return cp >= 0 && u_hasBinaryProperty(cp, UCHAR_UPPERCASE);
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

const Regex& test_import_re() {
  static const Regex re(R"((?m)^\s*(?:from\s+([\w.]+)\s+import|import\s+([\w.]+)))");
  return re;
}

std::string relative_or_given(std::string_view path, std::string_view root) {
  auto rel = path_relative_to(path, root);
  return rel ? std::move(*rel) : std::string(path);
}

bool same_directory(std::string_view a, std::string_view b) {
  auto pa = path_parent(a);
  auto pb = path_parent(b);
  if (!pa || !pb) return !pa && !pb;
  return same_path(*pa, *pb);
}

}  // namespace

bool is_test_path(std::string_view path) {
  for (std::string_view c : path_components(path))
    if (one_of(unicode_lowercase(c), kTestDirWords)) return true;
  if (!file_name_component(path)) return false;
  std::string stem = utf8_lossy(file_stem_of(path));
  std::size_t i = 0;
  while (i <= stem.size()) {
    std::size_t j = stem.find_first_of("-._", i);
    if (j == std::string::npos) j = stem.size();
    if (j > i && one_of(unicode_lowercase(std::string_view(stem).substr(i, j - i)), kTestStemWords)) return true;
    i = j + 1;
  }
  if (stem.size() < 4) return false;
  std::string_view s = stem;
  for (std::string_view a : kTestAffixes)
    if (s.ends_with(a)) return true;
  for (std::string_view a : kTestAffixes)
    if (s.starts_with(a) && starts_with_uppercase(s.substr(a.size()))) return true;
  return false;
}

std::optional<std::string> tested_base_name(std::string_view stem) {
  std::string lower = unicode_lowercase(stem);
  if (lower.size() >= 5) {
    if (lower.starts_with("test_")) return lower.substr(5);
    if (lower.ends_with("_test")) return lower.substr(0, lower.size() - 5);
  }
  if (std::size_t at = lower.find(".test"); at != std::string::npos) return lower.substr(0, at);
  if (std::size_t at = lower.find(".spec"); at != std::string::npos) return lower.substr(0, at);
  std::string_view s = stem;
  std::size_t n = s.size();
  if (n < 2) return std::nullopt;
  if (n > 4 && s.starts_with("Test") && ascii_upper(s[4])) return unicode_lowercase(s.substr(4));
  if (n >= 6 && s.ends_with("Tests")) return unicode_lowercase(s.substr(0, n - 5));
  if (n > 4 && s.ends_with("Spec")) return unicode_lowercase(s.substr(0, n - 4));
  if (n >= 3 && s.ends_with("IT") && ascii_lower_letter(s[n - 3])) return unicode_lowercase(s.substr(0, n - 2));
  if (n > 4 && s.ends_with("Test")) return unicode_lowercase(s.substr(0, n - 4));
  return std::nullopt;
}

bool is_test_file(std::string_view path, std::string_view root) {
  return is_test_path(relative_or_given(path, root)) || lowercase_extension(path) == ".t";
}

EdgeMap TestEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  const double direct = edge_kind_weights("test_direct").forward;
  const double naming = edge_kind_weights("test_naming").forward;
  const double reverse = edge_kind_weights("test_reverse").forward;

  std::vector<const Fragment*> test_fragments;
  StringMap<std::vector<const Fragment*>> test_fragments_by_path;
  StringMap<std::vector<const Fragment*>> sources_by_stem;
  std::vector<const std::string*> source_paths;
  StringSet seen_sources;
  StringMap<bool> test_by_path;
  for (const Fragment& f : fragments) {
    const std::string& p = f.id.path();
    auto known = test_by_path.find(p);
    bool test = known != test_by_path.end() ? known->second : test_by_path.emplace(p, is_test_file(p, root)).first->second;
    if (test) {
      test_fragments.push_back(&f);
      test_fragments_by_path[p].push_back(&f);
    } else {
      sources_by_stem[unicode_lowercase(file_stem_of(p))].push_back(&f);
      if (seen_sources.insert(p).second) source_paths.push_back(&p);
    }
  }
  StringMap<std::string> module_by_source_path;
  for (const std::string* p : source_paths) module_by_source_path.emplace(*p, module_name_for_path(*p, root));
  RepresentativeMap reps = representative_fragment_by_path(fragments);

  EdgeMap edges;
  StringSet handled_tests;
  StringSet linked_pairs;
  for (const Fragment* t : test_fragments) {
    const std::string& tpath = t->id.path();
    if (!handled_tests.insert(tpath).second) continue;
    auto base = tested_base_name(file_stem_of(tpath));
    if (!base) continue;
    auto it = sources_by_stem.find(*base);
    if (it == sources_by_stem.end()) continue;
    const std::vector<const Fragment*>& candidates = it->second;
    std::vector<const Fragment*> chosen;
    for (const Fragment* c : candidates)
      if (same_directory(c->id.path(), tpath)) chosen.push_back(c);
    if (chosen.empty()) {
      StringSet distinct;
      for (const Fragment* c : candidates) distinct.insert(c->id.path());
      if (distinct.size() > 8) continue;
      chosen = candidates;
    }
    const FragmentId& test_rep = reps.at(tpath);
    StringSet imports;
    for (const Fragment* tf : test_fragments_by_path[tpath]) {
      test_import_re().for_each(*tf->content, [&](const RegexCaptures& m) {
        imports.emplace(m.matched(1) ? m.str(1) : m.str(2));
        return true;
      });
    }
    for (const Fragment* c : chosen) {
      const std::string& cpath = c->id.path();
      std::string pair_key = tpath;
      pair_key.push_back('\0');
      pair_key += cpath;
      if (!linked_pairs.insert(std::move(pair_key)).second) continue;
      const FragmentId& src_rep = reps.at(cpath);
      const std::string& m = module_by_source_path.at(cpath);
      bool is_direct = false;
      if (!m.empty()) {
        for (const std::string& x : imports) {
          if (x == m || (x.size() > m.size() && x.ends_with(m) && x[x.size() - m.size() - 1] == '.')) {
            is_direct = true;
            break;
          }
        }
      }
      add_directed_edge(edges, test_rep, src_rep, is_direct ? direct : naming);
      add_directed_edge(edges, src_rep, test_rep, reverse);
    }
  }
  return edges;
}

std::vector<std::string> TestEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* /*content_cache*/) const {
  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(path_key(c));
  StringMap<std::vector<const std::string*>> candidates_by_stem;
  for (const std::string& c : candidates) {
    if (changed_keys.contains(path_key(c))) continue;
    candidates_by_stem[unicode_lowercase(file_stem_of(c))].push_back(&c);
  }
  std::vector<std::string> out;
  auto propose = [&](const std::string& stem, const std::string& ext, bool tests_only) {
    auto it = candidates_by_stem.find(stem);
    if (it == candidates_by_stem.end()) return;
    for (const std::string* c : it->second)
      if (lowercase_extension(std::string_view(*c)) == ext && (!tests_only || is_test_file(*c, root))) out.push_back(*c);
  };
  for (const std::string& p : changed) {
    std::string e = lowercase_extension(std::string_view(p));
    if (is_test_file(p, root)) {
      if (auto base = tested_base_name(file_stem_of(p))) propose(*base, e, false);
      continue;
    }
    std::string s = unicode_lowercase(file_stem_of(p));
    std::vector<std::string> wanted = {"test_" + s, s + "_test"};
    if (e == ".kt" || e == ".kts" || e == ".java" || e == ".scala" || e == ".groovy")
      for (const char* suffix : {"test", "tests", "spec", "it"}) wanted.push_back(s + suffix);
    if (e == ".js" || e == ".ts" || e == ".jsx" || e == ".tsx" || e == ".mjs" || e == ".cjs")
      for (const char* suffix : {".test", ".spec"}) wanted.push_back(s + suffix);
    for (const std::string& w : wanted) propose(w, e, true);
  }
  return out;
}

}  // namespace vornask
