/*
 * Looks a path's language up in a fixed table of runtime families and compares two paths by the
 * result, without opening either file.
 */
#include "impact/code_paths.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/types.hpp"
#include "edges/base.hpp"
#include "lang/languages.hpp"

namespace vornask {

bool is_code_path(std::string_view path) { return code_extensions().contains(lowercase_extension(path)); }

std::string runtime_family(std::string_view path) {
  // The length is written out, so a new row needs the 21 raised with it or the code won't compile.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kFamilies = {{
      {"c", "native"},          {"cpp", "native"},      {"swift", "native"},      {"objectivec", "native"},
      {"javascript", "js"},     {"typescript", "js"},   {"tsx", "js"},            {"jsx", "js"},
      {"vue", "js"},            {"svelte", "js"},       {"html", "js"},           {"java", "jvm"},
      {"kotlin", "jvm"},        {"scala", "jvm"},       {"groovy", "jvm"},        {"clojure", "jvm"},
      {"python", "python"},     {"cython", "python"},   {"csharp", "dotnet"},     {"fsharp", "dotnet"},
      {"c_sharp", "dotnet"},
  }};
  const auto language = language_of_file_name(path);
  if (!language) return {};
  auto it = std::find_if(kFamilies.begin(), kFamilies.end(), [&](const auto& e) { return e.first == *language; });
  // A language missing from the table comes back under its own name, so two files in it still
  // match.
  return it == kFamilies.end() ? *language : std::string(it->second);
}

bool same_runtime_family(std::string_view a, std::string_view b) {
  const std::string fa = runtime_family(a), fb = runtime_family(b);
  // An unknown language rules nothing out; two known ones must agree, as kotlin and java do
  // through jvm.
  return fa.empty() || fb.empty() || fa == fb;
}

}  // namespace vornask
