/*
 * Links Zig fragments to what they import, name or call by pattern matching on their text, with no
 * parsing. One table hands the path test, the declaration finder and the scan to the shared
 * name-scan build, which drives them. Discovery of related files goes by import targets alone, so
 * a name that is merely called brings in no file.
 */
#include "edges/semantic/zig.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& zig_import_re() {
  static const Regex re(R"re(@import\s*\(\s*['"]([^'"]+)['"])re");
  return re;
}
const Regex& fn_re() {
  static const Regex re(R"((?m)^\s*(?:pub\s+)?fn\s+(\w+))");
  return re;
}
// Matching stops at the container keyword, so `const Tag = union(enum) {` yields Tag without the
// pattern knowing the tag syntax.
const Regex& container_re() {
  static const Regex re(R"((?m)^\s*(?:pub\s+)?const\s+(\w+)\s*=\s*(?:struct|union|enum|packed struct))");
  return re;
}
// Takes a word before any opening parenthesis, so `if (ok)` yields "if" as well; zig_scan drops
// such keywords afterwards.
const Regex& zig_call_re() {
  static const Regex re(R"(\b(\w+)\s*\()");
  return re;
}

const StringSet& zig_keywords() {
  static const StringSet set = word_set_from_text(
      "if else while for switch return break continue fn pub const var struct enum union error try catch "
      "unreachable undefined null true false comptime inline extern export test defer errdefer ");
  return set;
}

}  // namespace

namespace zig {

bool is_zig_path(std::string_view path) { return lowercase_extension(path) == ".zig"; }

// Functions and containers share one set: a name declared as both is a single entry, and its kind
// is not kept.
StringSet declarations(std::string_view text) {
  StringSet out;
  add_group_strings(fn_re(), text, out);
  add_group_strings(container_re(), text, out);
  return out;
}

StringSet import_targets(std::string_view text) {
  StringSet out;
  add_group_strings(zig_import_re(), text, out);
  return out;
}

}  // namespace zig

namespace {

void zig_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double type_weight = file.weight(edge_kind::ZIG_TYPE);
  const double fn_weight = file.weight(edge_kind::ZIG_FN);
  for (const std::string& target : zig::import_targets(text))
    file.link_file(target, file.weight(edge_kind::ZIG_IMPORT));
  StringSet types;
  add_capitalised_words(text, types, LoneCapital::Skipped);
  for (const std::string& name : types)
    file.link_foreign_name(name, type_weight);
  // The set makes repeated calls count once. A capitalised call such as `List(u8)` is offered
  // twice, above with the type weight and here with the function weight.
  StringSet calls;
  add_group_strings(zig_call_re(), text, calls);
  for (const std::string& name : calls)
    if (!zig_keywords().contains(name)) file.link_foreign_name(name, fn_weight);
}

constexpr NameScan kZigScan{.owns = zig::is_zig_path, .declarations = zig::declarations, .scan = zig_scan};

}  // namespace

EdgeMap ZigEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kZigScan, fragments, root);
}

std::vector<std::string> ZigEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, zig::is_zig_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(zig::import_targets(text)); });
}

}  // namespace vornask
