/*
 * Links a stylesheet to the files its import rules name. Plain targets go straight to file lookup,
 * while targets of @use and @import in Sass files may need an extension or a leading underscore
 * added first. css_scan tries those spellings against the known paths and links the first that
 * fits; discovery has no such check and offers every spelling as a name.
 */
#include "edges/semantic/css.hpp"

#include "edges/name_scan.hpp"

namespace vornask {

namespace {

// The keyword is captured along with the target so that sass_load_targets can tell @forward from
// the other two. The quote has to follow the keyword directly, with only white space between.
const Regex& css_import_re() {
  static const Regex re(R"re((?m)^\s*@(import|use|forward)\s+['"]([^'"]+)['"])re");
  return re;
}

bool is_sass_path(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".scss" || ext == ".sass";
}

// Targets of @use and @import in a Sass file, which Sass resolves to
// partials and .scss files when they carry no extension.
StringSet sass_load_targets(std::string_view text) {
  StringSet out;
  for (auto& [keyword, target] : capture_group_strings(css_import_re(), text))
    if (keyword != "forward") out.insert(std::move(target));
  return out;
}

}  // namespace

namespace css {

bool is_stylesheet_path(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".css" || ext == ".scss" || ext == ".sass" || ext == ".less";
}

StringSet import_targets(std::string_view text) {
  StringSet out;
  for (auto& [keyword, target] : capture_group_strings(css_import_re(), text)) out.insert(std::move(target));
  return out;
}

std::vector<std::string> sass_candidates(std::string_view target) {
  // The empty test comes first because back() needs at least one character. A target ending in "/"
  // has no file name to build on, and one with an extension already says which file it means.
  if (target.empty() || target.back() == '/' || !lowercase_extension(target).empty()) return {};
  std::size_t slash = target.rfind('/');
  // dir keeps its trailing slash, or is empty for a bare name, so the partial's path is a plain
  // concatenation.
  std::string_view dir = slash == std::string_view::npos ? std::string_view{} : target.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  std::vector<std::string> out{std::string(target) + ".scss"};
  // A name that already starts with "_" is a partial as written: "_grid" gives only "_grid.scss",
  // not "__grid.scss".
  if (!name.starts_with('_')) out.push_back(std::string(dir) + "_" + std::string(name) + ".scss");
  return out;
}

}  // namespace css

namespace {

void css_scan(NameScanFile& file) {
  const double weight = file.weight(edge_kind::CSS_IMPORT);
  // Stays empty for .css and .less files, which sends all their targets to the direct link below.
  const StringSet sass = is_sass_path(file.id().path()) ? sass_load_targets(file.text()) : StringSet{};
  for (const std::string& target : css::import_targets(file.text())) {
    // The target as written wins if it already names a file; the Sass spellings are a fallback.
    if (sass.contains(target) && !reference_names_a_file(target, file.paths())) {
      for (const std::string& candidate : css::sass_candidates(target))
        if (reference_names_a_file(candidate, file.paths())) {
          file.link_file(candidate, weight);
          // Stops at the first hit, so "b.scss" is preferred to "_b.scss" and one target never
          // links to both.
          break;
        }
      // Reached whether or not a candidate was found: the bare target is known to name no file, so
      // it is not linked.
      continue;
    }
    file.link_file(target, weight);
  }
}

constexpr NameScan kCssScan{.owns = css::is_stylesheet_path, .scan = css_scan};

}  // namespace

EdgeMap CssEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kCssScan, fragments, root);
}

std::vector<std::string> CssEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, [](std::string_view p) { return css::is_stylesheet_path(p); },
      [](std::string_view path, const std::string& text, StringSet& names) {
        names.merge(css::import_targets(text));
        // A partial's file name differs from its target, so discovery names it too.
        if (is_sass_path(path))
          for (const std::string& target : sass_load_targets(text))
            for (std::string& candidate : css::sass_candidates(target)) names.insert(std::move(candidate));
      });
}

}  // namespace vornask
