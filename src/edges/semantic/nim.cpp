/*
 * Links a Nim text to the modules it imports or includes and to the procedures and types it
 * mentions. Import lines are cut into items, bracket groups are expanded into full module paths,
 * and the result is filtered and freed of repeats. The scan resolves these paths against the known
 * files, then links names that stand before a bracket to declarations elsewhere. Discovery
 * resolves the same module paths against the candidate files, without using declarations.
 */
#include "edges/semantic/nim.hpp"

#include <array>

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

// Stops at the line end or at "#", so a trailing comment is not read as a module. Blanks are
// matched as spaces and tabs only, so an "import" alone on its line does not take in the next
// line.
const Regex& nim_import_re() {
  static const Regex re(R"((?m)^[ \t]*import[ \t]+([^\n#]+))");
  return re;
}
// Callers read group 1, the module; "from a/b import c" gives "a/b", and the imported symbols are
// not used.
const Regex& nim_from_import_re() {
  static const Regex re(R"((?m)^\s*from\s+([\w/]+)\s+import\s+(.+))");
  return re;
}
const Regex& nim_include_re() {
  static const Regex re(R"((?m)^\s*include\s+([\w/]+))");
  return re;
}
// The export mark is left out of the name: "proc parse*(s: string)" gives "parse".
const Regex& proc_re() {
  static const Regex re(R"((?m)^\s*(?:proc|func|method|iterator|converter|template|macro)\s+(\w+))");
  return re;
}
// The name must have white space before it, as entries under a "type" line do: "  Node* = ref
// object" gives "Node".
const Regex& nim_type_def_re() {
  static const Regex re(R"((?m)^\s+(\w+)\*?\s*=\s*(?:object|ref|enum|distinct|concept))");
  return re;
}
// A square bracket counts as well as a parenthesis, so generic types are found too: "Table[string,
// int]" gives "Table".
const Regex& nim_call_re() {
  static const Regex re(R"(\b(\w+)\s*[\(\[])");
  return re;
}

const StringSet& nim_keywords() {
  static const StringSet set = word_set_from_text(
      "if elif else when case of for while block break continue return result proc func method var let const type "
      "import from include export template macro iterator converter object ref ptr nil true false and or not xor "
      "div mod echo assert doAssert len add del new newSeq");
  return set;
}

constexpr std::array<std::string_view, 1> kModuleSuffixes = {".nim"};

// The items of an import line: commas inside brackets do not separate.
std::vector<std::string_view> split_items(std::string_view list) {
  // For "a, b/[c, d]" the first comma is at depth 0 and ends "a"; the second is at depth 1 and is
  // passed over, leaving " b/[c, d]" as the last item. The views point into the list, which must
  // outlive them.
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '[') ++depth;
    if (list[i] == ']') --depth;
    if (list[i] == ',' && depth == 0) {
      out.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest is added even when empty, so an empty list gives one empty item; imported_modules
  // drops it later.
  out.push_back(list.substr(start));
  return out;
}

void add_import_item(std::string_view item, std::vector<std::string>& out) {
  // The alias goes first, as it is no part of the path: "a/b as c" gives "a/b".
  std::size_t as = item.find(" as ");
  if (as != std::string_view::npos) item = item.substr(0, as);
  item = trim_unicode_white_space(item);
  std::size_t bracket = item.find('[');
  if (bracket == std::string_view::npos) {
    out.emplace_back(item);
    return;
  }
  // The prefix keeps its own slash, so "b/[c, d]" splits into "b/" and "c, d" and yields "b/c" and
  // "b/d".
  std::string_view prefix = item.substr(0, bracket);
  std::string_view group = item.substr(bracket + 1);
  while (!group.empty() && group.back() == ']') group.remove_suffix(1);
  for (std::string_view piece : split_at_char(group, ','))
    out.push_back(std::string(prefix) + std::string(trim_unicode_white_space(piece)));
}

// Picks the weight of a link: Nim types are by custom capitalised, so "Table" counts as a type and
// "parse" as a function. An empty name counts as a function.
bool starts_upper(std::string_view name) {
  if (name.empty()) return false;
  std::size_t i = 0;
  return is_unicode_uppercase(code_point_at(name, i));
}

}  // namespace

namespace nim {

bool is_nim_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".nim" || ext == ".nims";
}

StringSet declarations(std::string_view text) {
  StringSet out;
  add_group_strings(proc_re(), text, out);
  add_group_strings(nim_type_def_re(), text, out);
  return out;
}

std::vector<std::string> imported_modules(std::string_view text) {
  std::vector<std::string> names;
  for (const std::string& line : collect_group_strings(nim_import_re(), text))
    for (std::string_view item : split_items(trim_unicode_white_space(line))) add_import_item(item, names);
  nim_from_import_re().for_each(text, [&](const RegexCaptures& c) {
    names.emplace_back(c.str(1));
    return true;
  });
  for (std::string& name : collect_group_strings(nim_include_re(), text)) names.push_back(std::move(name));
  std::vector<std::string> out;
  StringSet seen;
  for (std::string& name : names) {
    // Runs after bracket groups are expanded, so "std/[os, times]" is dropped as "std/os" and
    // "std/times".
    if (name.empty() || name.starts_with("std/") || name.starts_with("pkg/")) continue;
    // The set takes its copy before the name is moved into the result; the order of these two
    // steps matters.
    if (seen.insert(name).second) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace nim

namespace {

void nim_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double import_weight = file.weight(edge_kind::NIM_IMPORT);
  const double type_weight = file.weight(edge_kind::NIM_TYPE);
  const double fn_weight = file.weight(edge_kind::NIM_FN);
  for (const std::string& name : nim::imported_modules(text))
    link_resolved_reference(file.id(), name, kModuleSuffixes, file.paths(), file.edges(), import_weight,
                            file.reverse());
  nim_call_re().for_each(text, [&](const RegexCaptures& c) {
    const std::string_view name = c.str(1);
    // Keywords and common built-ins can also stand before a bracket, as in "if (x)" or "len(s)",
    // and would give false links.
    if (!nim_keywords().contains(name)) file.link_foreign_name(name, starts_upper(name) ? type_weight : fn_weight);
    return true;
  });
}

constexpr NameScan kNimScan{.owns = nim::is_nim_path, .declarations = nim::declarations, .scan = nim_scan};

}  // namespace

EdgeMap NimEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kNimScan, fragments, root);
}

std::vector<std::string> NimEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  StringMap<const std::string*> by_key;
  // Both the keys here and the lookups below are lower-cased, so letter case does not keep an
  // import from its file. The values point into candidates, and of two candidates with one key the
  // later wins.
  for (const std::string& c : candidates) by_key[unicode_lowercase(path_match_key(c, root))] = &c;
  std::vector<std::string> out;
  StringSet taken;
  // Changed files count as taken from the start, so they are not returned as related to themselves
  // or to each other.
  for (const std::string& c : changed) taken.insert(path_key(c));
  for (const std::string& p : changed) {
    if (!nim::is_nim_path(p)) continue;
    auto text = discovery_text(p, root, content_cache);
    if (!text) continue;
    const std::string key = path_match_key(p, root);
    // Text order, so that the finds come out the same in every run.
    for (const std::string& name : nim::imported_modules(*text))
      for (const std::string& candidate : candidate_paths_for_reference(key, name, kModuleSuffixes)) {
        auto it = by_key.find(unicode_lowercase(candidate));
        if (it == by_key.end()) continue;
        // The insert is test and record in one: it succeeds only the first time a file is found.
        if (taken.insert(path_key(*it->second)).second) out.push_back(*it->second);
        // The first candidate path that exists settles the name, even if that file was already
        // taken.
        break;
      }
  }
  return out;
}

}  // namespace vornask
