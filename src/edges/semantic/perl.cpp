#include "edges/semantic/perl.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& perl_use_re() {
  static const Regex re(R"((?m)^\s*use\s+([\w:]+))");
  return re;
}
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
  if (!module_name_re().is_match(module)) return std::string(module);
  std::string out;
  for (std::size_t i = 0; i < module.size(); ++i) {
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

EdgeMap PerlEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files;
  for (const Fragment& f : fragments)
    if (perl::is_perl_path(f.id.path())) files.push_back(&f);
  if (files.empty()) return edges;
  const EdgeKindWeights use = edge_kind_weights(edge_kind::PERL_USE);
  const double fn_weight = edge_kind_weights(edge_kind::PERL_FN).forward;
  const double method_weight = edge_kind_weights(edge_kind::PERL_METHOD).forward;
  const double parent_weight = edge_kind_weights(edge_kind::PERL_INHERITANCE).forward;
  const double reverse = use.reverse_factor;
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  NameIndex declared;
  for (const Fragment* f : files) {
    StringSet packages;
    for (const std::string& p : collect_group_strings(perl_package_re(), *f->content)) packages.insert(std::string(after_last(p, "::")));
    index_names_for_fragment(declared, std::move(packages), f->id);
    index_names_for_fragment(declared, perl::sub_names(*f->content), f->id);
  }

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view text = *f->content;
    const StringSet own = perl::sub_names(text);
    auto link_name = [&](std::string_view name, double weight) {
      link_to_listed(f->id, declared, unicode_lowercase(name), edges, weight, reverse);
    };
    for (const std::string& module : perl::used_modules(text)) {
      // A module's file lies at its "::" path under some library directory;
      // when no indexed file ends that way, the last segment names a file or
      // a directory.
      const std::string file = perl::module_file(module);
      if (file != module && reference_names_a_file(file, index))
        link_reference_to_file(f->id, file, index, edges, use.forward, reverse);
      else
        link_reference_to_file(f->id, std::string(after_last(module, "::")), index, edges, use.forward, reverse);
    }
    StringSet parents;
    parent_re().for_each(text, [&](const RegexCaptures& c) {
      parents.insert(std::string(after_last(c.matched(1) ? c.str(1) : c.str(2), "::")));
      return true;
    });
    for (const std::string& p : parents) link_name(p, parent_weight);
    perl_method_call_re().for_each(text, [&](const RegexCaptures& c) {
      if (!own.contains(c.str(2))) link_name(c.str(2), method_weight);
      return true;
    });
    for (const std::string& token : f->identifiers)
      if (!own.contains(token)) link_name(token, fn_weight);
  }
  return edges;
}

std::vector<std::string> PerlEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, perl::is_perl_path,
                           [](std::string_view, const std::string& text, StringSet& names) {
                             for (const std::string& m : perl::used_modules(text)) {
                               names.insert(perl::module_file(m));
                               names.insert(m);
                             }
                           });
}

}  // namespace vornask
