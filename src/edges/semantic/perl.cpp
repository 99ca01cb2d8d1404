/*
 * Describes Perl to the shared name scan: which paths belong to it, which names a fragment
 * declares, how they are indexed and which links its text asks for. Packages and subs go into one
 * index under short names, so the scan has to cut parent names to their last segment before
 * looking them up. Loaded modules are linked as files instead, by a path derived from the module
 * name.
 */
#include "edges/semantic/perl.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& perl_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w:]+))");
  return re;
}
// Only one of the two groups takes part in a match: the first for a quoted file, the second for a
// bare module name. Callers have to test which.
const Regex& perl_require_re() {
  static const Regex re(R"re((?m)^\s*require\s+(?:['"]([^'"]+)['"]|([\w:]+)))re");
  return re;
}
const Regex& perl_package_re() {
  static const Regex re(R"((?m)^\s*package\s+([\w:]+))");
  return re;
}
const Regex& sub_re() {
  static const Regex re(R"((?m)^\s*sub\s+(\w+))");
  return re;
}
// The lazy ".*?" steps over options up to the first quoted name: "use parent -norequire,
// 'My::Base'" gives "My::Base". The two forms fill different groups.
const Regex& parent_re() {
  static const Regex re(
      R"re((?m)(?:use\s+(?:parent|base)\s+.*?['"]([\w:]+)['"]|@ISA\s*=.*?['"]([\w:]+)['"]))re");
  return re;
}
const Regex& perl_method_call_re() {
  static const Regex re(R"(\b(\w+)->(\w+))");
  return re;
}
const Regex& module_name_re() {
  static const Regex re(R"(^\w+(?:::\w+)*$)");
  return re;
}

const StringSet& pragmas() {
  static const StringSet set =
      word_set_from_text("strict warnings utf8 lib constant vars feature Exporter Carp Data::Dumper File::Basename");
  return set;
}

// Quoted and bare require targets: whichever group took part.
void add_required(std::string_view text, StringSet& out) {
  perl_require_re().for_each(text, [&](const RegexCaptures& c) {
    out.emplace(c.matched(1) ? c.str(1) : c.str(2));
    return true;
  });
}

}  // namespace

namespace perl {

bool is_perl_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".pl" || ext == ".pm" || ext == ".t";
}

StringSet used_modules(std::string_view text) {
  StringSet out;
  perl_use_re().for_each(text, [&](const RegexCaptures& c) {
    if (!pragmas().contains(c.str(1))) out.emplace(c.str(1));
    return true;
  });
  add_required(text, out);
  return out;
}

StringSet sub_names(std::string_view text) {
  StringSet out;
  add_group_strings(sub_re(), text, out);
  return out;
}

std::string module_file(std::string_view module) {
  // A target such as "lib/util.pl" is not a bare module name and comes back unchanged, which lets
  // callers tell the two apart by comparing input and result.
  if (!module_name_re().is_match(module)) return std::string(module);
  std::string out;
  for (std::size_t i = 0; i < module.size(); ++i) {
    // The compared piece is cut short at the end of the string, so the last character is handled
    // without reading past it. For "A::B" the pair becomes "/" and the extra step skips the second
    // colon, giving "A/B.pm".
    if (module.compare(i, 2, "::") == 0) {
      out += '/';
      ++i;
    } else {
      out += module[i];
    }
  }
  return out + ".pm";
}

}  // namespace perl

namespace {

void perl_index(const Fragment& file, const StringSet& subs, std::span<NameIndex> indexes) {
  StringSet packages;
  // "package My::Util" is filed as "Util", the form in which perl_scan looks up parents.
  for (const std::string& p : collect_group_strings(perl_package_re(), *file.content))
    packages.insert(std::string(after_last(p, "::")));
  index_names_for_fragment(indexes[0], std::move(packages), file.id);
  // Subs share the index with packages, so one lookup by name can find either.
  index_names_for_fragment(indexes[0], subs, file.id);
}

void perl_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double use_weight = file.weight(edge_kind::PERL_USE);
  const double fn_weight = file.weight(edge_kind::PERL_FN);
  const double method_weight = file.weight(edge_kind::PERL_METHOD);
  const double parent_weight = file.weight(edge_kind::PERL_INHERITANCE);
  for (const std::string& module : perl::used_modules(text)) {
    // A module's file lies at its "::" path under some library directory;
    // when no indexed file ends that way, the last segment names a file or
    // a directory.
    const std::string path = perl::module_file(module);
    // The paths differ only when module_file derived one. My::Util is tried as "My/Util.pm" and
    // falls back to "Util"; a quoted file name goes straight to the other branch.
    if (path != module && reference_names_a_file(path, file.paths()))
      file.link_file(path, use_weight);
    else
      file.link_file(std::string(after_last(module, "::")), use_weight);
  }
  // The set drops repeats, so a parent given by both "use parent" and @ISA is linked once.
  StringSet parents;
  parent_re().for_each(text, [&](const RegexCaptures& c) {
    parents.insert(std::string(after_last(c.matched(1) ? c.str(1) : c.str(2), "::")));
    return true;
  });
  for (const std::string& p : parents) file.link_name(p, parent_weight);
  perl_method_call_re().for_each(text, [&](const RegexCaptures& c) {
    // Only the name after the arrow is looked up: "$self->save" asks for "save".
    file.link_foreign_name(c.str(2), method_weight);
    return true;
  });
  for (std::string_view token : file.fragment().identifiers)
    file.link_foreign_name(token, fn_weight);
}

// Designated initialisers must keep the order of NameScan's members. The custom index step is
// there because packages have to be indexed along with the declared subs.
constexpr NameScan kPerlScan{
    .owns = perl::is_perl_path, .declarations = perl::sub_names, .index_names = perl_index, .scan = perl_scan};

}  // namespace

EdgeMap PerlEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kPerlScan, fragments, root);
}

std::vector<std::string> PerlEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, perl::is_perl_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             for (const std::string& m : perl::used_modules(text)) {
                               // Both spellings are searched for, such as "My/Util.pm" and
                               // "My::Util". For a quoted file they are equal and the set keeps
                               // one.
                               names.insert(perl::module_file(m));
                               names.insert(m);
                             }
                           });
}

}  // namespace vornask
