/*
 * Finds definitions, require targets, mixins and constants in Ruby text by regular expression and
 * turns them into weighted links. A build goes through kRubyScan, whose ruby_scan links one file
 * at a time. Discovery resolves the require targets of the changed Ruby files against the
 * candidate paths, then adds what the same targets match by name; one set of taken paths keeps
 * changed files and repeats out of both steps.
 */
#include "edges/semantic/ruby.hpp"

#include <array>

#include "base/text.hpp"
#include "edges/name_scan.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

const Regex& definition_re() {
  static const Regex re(R"((?m)^\s*(?:class|module|def)\s+([A-Za-z_]\w*(?:::[A-Za-z_]\w*)*))");
  return re;
}
// `require_relative 'a'` takes the second alternative, because the `\s+` after the group fails at
// the underscore that follows `require`.
const Regex& ruby_require_re() {
  static const Regex re(R"re((?m)^\s*(?:require|require_relative)\s+['"]([^'"]+)['"])re");
  return re;
}
// The capital first letter keeps `extend self` out.
const Regex& ruby_mixin_re() {
  static const Regex re(R"((?m)^\s*(?:include|extend|prepend)\s+([A-Z]\w*(?:::[A-Z]\w*)*))");
  return re;
}
const Regex& constant_re() {
  static const Regex re(R"(\b([A-Z][A-Za-z_]*(?:::[A-Z][A-Za-z_]*)*)\b)");
  return re;
}

// The empty suffix serves targets that spell out their extension, as in `require "a/b.rb"`.
constexpr std::array<std::string_view, 2> kRequireSuffixes = {".rb", ""};

// "Admin::User" gives "User"; A::Log and B::Log fall together as one "Log".
StringSet last_segments(const Regex& re, std::string_view text) {
  StringSet out;
  for (const std::string& s : collect_group_strings(re, text)) out.insert(std::string(after_last(s, "::")));
  return out;
}

}  // namespace

namespace ruby {

bool is_ruby_path(std::string_view path) { return RUBY_EXTENSIONS().contains(lowercase_extension(path)); }

// Kept by last segment because ruby_scan cuts mixins and constants the same way before linking
// them.
StringSet definitions(std::string_view text) { return last_segments(definition_re(), text); }

StringSet require_targets(std::string_view text) {
  StringSet out;
  add_group_strings(ruby_require_re(), text, out);
  return out;
}

std::vector<std::string> require_targets_in_order(std::string_view text) {
  std::vector<std::string> out;
  // The first mention keeps its place: a, b, a gives a, b. The insert copies the string before
  // push_back moves it away.
  StringSet seen;
  for (std::string& t : collect_group_strings(ruby_require_re(), text))
    if (seen.insert(t).second) out.push_back(std::move(t));
  return out;
}

}  // namespace ruby

namespace {

void ruby_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double require_weight = file.weight(edge_kind::RUBY_REQUIRE);
  const double include_weight = file.weight(edge_kind::RUBY_INCLUDE);
  const double const_weight = file.weight(edge_kind::RUBY_CONST);
  for (const std::string& target : ruby::require_targets(text))
    if (!link_resolved_reference(file.id(), target, kRequireSuffixes, file.paths(), file.edges(), require_weight,
                                 file.reverse()))
      file.link_file(target, require_weight);
  // The constant pattern below also matches a line such as `include Comparable`, so that name is
  // passed on a second time with const_weight.
  for (const std::string& mixin : last_segments(ruby_mixin_re(), text)) file.link_name(mixin, include_weight);
  StringSet constants;
  add_group_strings(constant_re(), text, constants);
  for (const std::string& c : constants) file.link_foreign_name(after_last(c, "::"), const_weight);
}

constexpr NameScan kRubyScan{.owns = ruby::is_ruby_path, .declarations = ruby::definitions, .scan = ruby_scan};

}  // namespace

EdgeMap RubyEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kRubyScan, fragments, root);
}

std::vector<std::string> RubyEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* content_cache) const {
  // The values point into `candidates`; of two candidates with one key the later wins.
  StringMap<const std::string*> by_key;
  for (const std::string& c : candidates) by_key[path_match_key(c, root)] = &c;
  std::vector<std::string> kept;
  for (const std::string& p : changed)
    if (ruby::is_ruby_path(p)) kept.push_back(p);
  if (kept.empty()) return {};

  std::vector<std::string> out;
  StringSet taken;
  // Seeded with the changed paths, so append can never return one of them.
  for (const std::string& c : changed) taken.insert(path_key(c));
  auto append = [&](const std::string& path) {
    if (taken.insert(path_key(path)).second) out.push_back(path);
  };
  StringSet names;
  for (const std::string& p : kept) {
    auto text = discovery_text(p, root, content_cache);
    if (!text) continue;
    const std::string key = path_match_key(p, root);
    // Text order, so that the direct finds come out the same in every run.
    for (const std::string& target : ruby::require_targets_in_order(*text)) {
      names.insert(target);
      for (const std::string& candidate : candidate_paths_for_reference(key, target, kRequireSuffixes)) {
        auto it = by_key.find(unicode_lowercase(candidate));
        if (it == by_key.end()) continue;
        append(*it->second);
        // The first path found among the candidates settles the target, even when append drops it
        // as already taken.
        break;
      }
    }
  }
  // Runs last, so direct finds come first and a path found both ways keeps its earlier place.
  for (const std::string& p : resolve_names_to_candidate_paths(names, changed, candidates, root)) append(p);
  return out;
}

}  // namespace vornask
