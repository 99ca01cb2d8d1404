/*
 * Decides from a path's text alone whether it names a test, and derives from a test's stem the
 * name of the file it covers. The path check goes from broad to narrow: whole components, then
 * separator-delimited words of the stem, both in lower case, then capitalized affixes in the
 * original case. The name derivation has its own list of conventions, so a path can count as a
 * test and still yield no name.
 */
#include "lang/test_paths.hpp"

#include <unicode/uchar.h>

#include <array>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/types.hpp"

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
  UChar32 cp;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (utf8_seq_len(p, s.size()) == 0) return false;
  decode_utf8_at(p, s.size(), cp);
  return u_hasBinaryProperty(cp, UCHAR_UPPERCASE);
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

std::string relative_or_given(std::string_view path, std::string_view root) {
  auto rel = path_relative_to(path, root);
  return rel ? std::move(*rel) : std::string(path);
}

}  // namespace

bool is_test_path(std::string_view path) {
  for (std::string_view c : path_components(path))
    if (one_of(unicode_lowercase(c), kTestDirWords)) return true;
  if (!file_name_component(path)) return false;
  std::string stem = utf8_lossy(file_stem_of(path));
  std::size_t i = 0;
  // Walks the words between '-', '.' and '_': "parser_test" gives "parser", then "test", which
  // matches. Empty words from doubled separators are skipped.
  while (i <= stem.size()) {
    std::size_t j = stem.find_first_of("-._", i);
    if (j == std::string::npos) j = stem.size();
    if (j > i && one_of(unicode_lowercase(std::string_view(stem).substr(i, j - i)), kTestStemWords)) return true;
    i = j + 1;
  }
  if (stem.size() < 4) return false;
  std::string_view s = stem;
  // Case matters here: "ParserTest" matches, while "latest" does not.
  for (std::string_view a : kTestAffixes)
    if (s.ends_with(a)) return true;
  // The capital after the prefix keeps "Testing" out. "TestsParser" fails for "Test", since 's'
  // follows, but passes for "Tests".
  for (std::string_view a : kTestAffixes)
    if (s.starts_with(a) && starts_with_uppercase(s.substr(a.size()))) return true;
  return false;
}

// The first matching rule wins and strips only its own marker, so "test_a.test" gives "a.test". A
// bare "test_" gives an empty string, not nullopt.
std::optional<std::string> tested_base_name(std::string_view stem) {
  std::string lower = unicode_lowercase(stem);
  if (lower.size() >= 5) {
    if (lower.starts_with("test_")) return lower.substr(5);
    if (lower.ends_with("_test")) return lower.substr(0, lower.size() - 5);
  }
  if (std::size_t at = lower.find(".test"); at != std::string::npos) return lower.substr(0, at);
  if (std::size_t at = lower.find(".spec"); at != std::string::npos) return lower.substr(0, at);
  // The remaining rules need the original case, which marks the word boundary.
  std::string_view s = stem;
  std::size_t n = s.size();
  if (n < 2) return std::nullopt;
  if (n > 4 && s.starts_with("Test") && ascii_upper(s[4])) return unicode_lowercase(s.substr(4));
  if (n >= 6 && s.ends_with("Tests")) return unicode_lowercase(s.substr(0, n - 5));
  if (n > 4 && s.ends_with("Spec")) return unicode_lowercase(s.substr(0, n - 4));
  // The small letter before "IT" accepts "ParserIT" as "parser" but rejects "EXIT".
  if (n >= 3 && s.ends_with("IT") && ascii_lower_letter(s[n - 3])) return unicode_lowercase(s.substr(0, n - 2));
  if (n > 4 && s.ends_with("Test")) return unicode_lowercase(s.substr(0, n - 4));
  return std::nullopt;
}

bool is_test_file(std::string_view path, std::string_view root) {
  return is_test_path(relative_or_given(path, root)) || lowercase_extension(path) == ".t";
}

}  // namespace vornask
