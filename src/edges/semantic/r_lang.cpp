/*
 * Reads R text with regular expressions for the names it defines, the scripts it sources and the
 * functions it calls, and turns them into weighted links. The build hands kRScan to
 * build_by_name_scan, which gets the path test, the declared names and the per-file scan from it.
 * Related-file discovery gathers its names from the source targets alone.
 */
#include "edges/semantic/r_lang.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

// Control words such as `if (` and `while (` fit the call pattern just as a function does, so
// r_scan drops these words before it links names.
const StringSet& r_keywords() {
  static const StringSet set = word_set_from_text(
      "if else for while repeat function return next break in TRUE FALSE NULL NA Inf NaN library require source "
      "print cat paste c list data.frame matrix length nrow ncol which apply sapply lapply");
  return set;
}
// `area <- function(r)` gives "area"; the name has to open its line.
const Regex& r_function_re() {
  static const Regex re(R"((?m)^\s*(\w+)\s*<-\s*function\s*\()");
  return re;
}
const Regex& setclass_re() {
  static const Regex re(R"re((?m)setClass\s*\(\s*['"](\w+)['"])re");
  return re;
}
const Regex& setmethod_re() {
  static const Regex re(R"re((?m)setMethod\s*\(\s*['"](\w+)['"])re");
  return re;
}
const Regex& r_call_re() {
  static const Regex re(R"(\b([a-zA-Z_.]\w*)\s*\()");
  return re;
}
// Takes a quoted literal: `source("util.R")` gives "util.R", while `source(path)` gives nothing.
const Regex& r_source_re() {
  static const Regex re(R"re((?m)source\s*\(\s*['"]([^'"]+)['"])re");
  return re;
}

}  // namespace

namespace r_lang {

bool is_r_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".r" || ext == ".rmd";
}

StringSet definitions(std::string_view text) {
  StringSet out;
  add_group_strings(r_function_re(), text, out);
  add_group_strings(setclass_re(), text, out);
  add_group_strings(setmethod_re(), text, out);
  return out;
}

StringSet source_targets(std::string_view text) {
  StringSet out;
  add_group_strings(r_source_re(), text, out);
  return out;
}

}  // namespace r_lang

namespace {

void r_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  for (const std::string& target : r_lang::source_targets(text))
    file.link_file(target, file.weight(edge_kind::R_SOURCE));
  // The caller's S4 code, not the callee's kind, sets the weight of its calls.
  const bool s4 = setclass_re().is_match(text) || setmethod_re().is_match(text);
  // One weight serves the whole file: a single setClass or setMethod call moves all its linked
  // calls to R_S4.
  const double weight = file.weight(s4 ? edge_kind::R_S4 : edge_kind::R_FN);
  // A set, so a function called ten times is passed on for linking once.
  StringSet calls;
  add_group_strings(r_call_re(), text, calls);
  for (const std::string& name : calls)
    if (!r_keywords().contains(name)) file.link_foreign_name(name, weight);
}

constexpr NameScan kRScan{.owns = r_lang::is_r_path, .declarations = r_lang::definitions, .scan = r_scan};

}  // namespace

EdgeMap RLangEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kRScan, fragments, root);
}

std::vector<std::string> RLangEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, r_lang::is_r_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(r_lang::source_targets(text)); });
}

}  // namespace vornask
