/*
 * Links .NET fragments by imported and shared namespaces, base types, type mentions, attributes,
 * partial declarations and member access. build works in passes that depend on each other: the
 * first gathers declarations into Facts, the second links names to them and notes which files are
 * now related, and the third uses those notes to decide which member accesses to trust. Partial
 * declarations are joined last. Type and namespace names match in exact case, member names in
 * lower case. Names declared in more than 8 files are treated as too common to link, which does
 * not apply to namespaces and partial types.
 */
#include "edges/semantic/dotnet.hpp"

#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"

namespace vornask {

namespace {

// Skips "global", "static" and an alias, so "using Log = App.Core.Logger" yields
// "App.Core.Logger". The required capital keeps out "using var" and "using (" statements.
const Regex& dotnet_using_re() {
  static const Regex re(R"((?m)^\s*(?:global\s+)?using\s+(?:static\s+)?(?:\w+\s*=\s*)?([A-Z][\w.]+))");
  return re;
}
const Regex& fsharp_open_re() {
  static const Regex re(R"((?m)^\s*open\s+([A-Z][\w.]+))");
  return re;
}
const Regex& namespace_re() {
  static const Regex re(R"((?m)^\s*namespace\s+([A-Z][\w.]+))");
  return re;
}
// One access modifier and one other modifier at most, in that order: a line
// with both "sealed" and "partial" declares nothing.
const Regex& dotnet_type_decl_re() {
  static const Regex re(
      R"((?m)^\s*(?:public|internal|private|protected)?\s*(?:static|abstract|sealed|partial)?\s*(?:class|struct|interface|enum|record)\s+(\w+))");
  return re;
}
// The base list runs to the end of the line. Enums are left out, as what follows their colon is an
// underlying integer type and not a base.
const Regex& base_list_re() {
  static const Regex re(R"((?:class|struct|interface|record)\s+\w+\s*(?:<[^>]*>)?\s*:\s*(.+))");
  return re;
}
// Also matches an index such as "items[key]". That does no more than cost a lookup unless a type
// is declared under the same name.
const Regex& attribute_re() {
  static const Regex re(R"(\[(\w+)(?:\(|]))");
  return re;
}
const Regex& partial_re() {
  static const Regex re(
      R"((?m)^\s*(?:public|internal|private|protected)?\s*partial\s+(?:class|struct|interface|record)\s+(\w+))");
  return re;
}
// Needs at least three characters, in step with the length test build applies when it records
// member symbols.
const Regex& member_access_re() {
  static const Regex re(R"(\.\s*([a-zA-Z_]\w{2,}))");
  return re;
}

// Framework types and keywords: never a reference to a declaration of the run.
const StringSet& builtin_types() {
  static const StringSet set = word_set_from_text(
      "String Int32 Boolean Object Void Task Action Func List Dictionary IEnumerable IList ICollection Exception "
      "Console Math Convert Type Attribute Nullable if else for while do switch case break continue return new this "
      "base null true false var dynamic async await try catch finally throw using namespace class struct interface "
      "enum record delegate event public private protected internal static abstract sealed virtual override partial "
      "readonly const ref out in");
  return set;
}

std::string pair_key(std::string_view a, std::string_view b) {
  std::string k(a);
  // The null character keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
  // give the same key. The key depends on order, so a two-way relation needs both orders stored.
  k += '\0';
  k.append(b);
  return k;
}

// Per-build facts; fragment numbers are positions in the list of .NET fragments.
struct Facts {
  StringMap<std::vector<std::uint32_t>> type_definitions;
  // Kept beside type_definitions because the limit of 8 counts files: a type split over many
  // fragments of one file still counts once.
  StringMap<StringSet> type_files;
  std::vector<StringSet> fragment_types;
  StringMap<std::vector<std::uint32_t>> namespace_fragments;
  StringMap<StringSet> file_namespaces;
  std::vector<StringSet> fragment_namespaces;
  // Kept per file, since a using line usually sits in a different fragment from the code that
  // relies on it.
  StringMap<StringSet> file_usings;
  StringMap<std::vector<std::uint32_t>> partial_fragments;
  StringMap<std::vector<std::uint32_t>> member_definitions;
  StringMap<StringSet> member_files;
  // Filled while links are made, not in the first pass: for each file, the files it reached by a
  // type or attribute link. The member pass reads it.
  StringMap<StringSet> file_type_refs;
  StringSet inheritance_file_pairs;
};

}  // namespace

namespace dotnet {

const StringSet& project_extensions() {
  static const StringSet set = [] {
    // Adds Visual Basic and project files to the source extensions. They take part in the build,
    // though using_namespaces reads no imports from them.
    StringSet s(dotnet_source_extensions().begin(), dotnet_source_extensions().end());
    for (std::string_view e : {".vb", ".csproj", ".fsproj", ".sln"}) s.emplace(e);
    return s;
  }();
  return set;
}

bool is_dotnet_path(std::string_view path) { return project_extensions().contains(lowercase_extension(path)); }

StringSet using_namespaces(std::string_view text, std::string_view path) {
  std::string ext = lowercase_extension(path);
  if (CSHARP_EXTENSIONS().contains(ext)) return group_set(dotnet_using_re(), text);
  if (FSHARP_EXTENSIONS().contains(ext)) return group_set(fsharp_open_re(), text);
  // Any extension outside the C# and F# sets yields no imports.
  return {};
}

StringSet namespace_name(std::string_view text) { return group_set(namespace_re(), text); }

StringSet base_types(std::string_view text) {
  StringSet out;
  base_list_re().for_each(text, [&](const RegexCaptures& c) {
    for (std::string_view piece : split_at_char(c.str(1), ',')) {
      piece = trim_unicode_white_space(piece);
      // Cuts type arguments off, so "Bar<int>" becomes "Bar". Splitting at commas comes earlier
      // and also breaks up argument lists: "Dictionary<string, int>" leaves the pieces
      // "Dictionary<string" and "int>", of which the first is cut to "Dictionary" and the second
      // fails the capital test below.
      if (std::size_t lt = piece.find('<'); lt != std::string_view::npos) piece = piece.substr(0, lt);
      piece = trim_unicode_white_space(piece);
      if (piece.empty()) continue;
      std::size_t i = 0;
      if (is_unicode_uppercase(code_point_at(piece, i))) out.emplace(piece);
    }
    return true;
  });
  return out;
}

}  // namespace dotnet

EdgeMap DotNetEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> nets = fragments_on_paths(fragments,
      [](const std::string& path) { return dotnet::is_dotnet_path(path); });
  if (nets.empty()) return edges;

  const double using_w = edge_kind_weights(edge_kind::DOTNET_USING).forward;
  const double inherit_w = edge_kind_weights(edge_kind::DOTNET_INHERITANCE).forward;
  const double type_w = edge_kind_weights(edge_kind::DOTNET_TYPE).forward;
  const double member_w = edge_kind_weights(edge_kind::DOTNET_MEMBER).forward;
  const double namespace_w = edge_kind_weights(edge_kind::DOTNET_SAME_NAMESPACE).forward;
  const double attribute_w = edge_kind_weights(edge_kind::DOTNET_ATTRIBUTE).forward;
  const double partial_w = edge_kind_weights(edge_kind::DOTNET_PARTIAL).forward;
  // The reverse factor of usings serves for all link kinds of this builder.
  const double rf = edge_kind_weights(edge_kind::DOTNET_USING).reverse_factor;

  FragmentPathIndex path_index = index_fragments_by_path(fragments, root);
  const auto n = static_cast<std::uint32_t>(nets.size());
  auto link = [&](std::uint32_t from, std::uint32_t to, double w) {
    add_weighted_edge(edges, nets[from]->id, nets[to]->id, w, rf);
  };

  Facts facts;
  facts.fragment_types.resize(n);
  facts.fragment_namespaces.resize(n);
  // This pass only records. Linking waits until it is done because a fragment may refer to a
  // declaration that comes later in the list.
  for (std::uint32_t i = 0; i < n; ++i) {
    const Fragment& f = *nets[i];
    const std::string& path = f.id.path();
    const std::string& text = *f.content;
    StringSet types = group_set(dotnet_type_decl_re(), text);
    for (const std::string& t : types) {
      facts.type_definitions[t].push_back(i);
      facts.type_files[t].insert(path);
    }
    // Moved only after the loop above has read the names; the second pass uses them to recognise a
    // fragment's own types.
    facts.fragment_types[i] = std::move(types);
    StringSet spaces = dotnet::namespace_name(text);
    for (const std::string& s : spaces) {
      facts.namespace_fragments[s].push_back(i);
      facts.file_namespaces[path].insert(s);
    }
    facts.fragment_namespaces[i] = std::move(spaces);
    StringSet usings = dotnet::using_namespaces(text, path);
    if (!usings.empty()) facts.file_usings[path].merge(usings);
    for (const std::string& p : group_set(partial_re(), text)) facts.partial_fragments[p].push_back(i);
    // Members come from the fragment's symbol, not from its text, so only functions and properties
    // that are fragments of their own can be found by member access.
    if ((f.kind == FragmentKind::Function || f.kind == FragmentKind::Property) && f.symbol && f.symbol->size() > 2) {
      std::string m = unicode_lowercase(*f.symbol);
      facts.member_definitions[m].push_back(i);
      facts.member_files[m].insert(path);
    }
  }

  // Links one fragment to the declarations of a name it references, unless
  // more than 8 files declare the name.
  auto link_to_definitions = [&](std::uint32_t from, const std::string& name, double w) {
    // A name declared in 8 files still links to all of them; with 9 it links to none.
    if (file_count(facts.type_files, name) > 8) return;
    auto it = facts.type_definitions.find(name);
    if (it == facts.type_definitions.end()) return;
    StringSet* refs = nullptr;
    for (std::uint32_t g : it->second) {
      if (g == from) continue;
      link(from, g, w);
      // The entry is created on the first real link, so a file without links has none. The pointer
      // stays good because nothing else is added to file_type_refs during the loop.
      if (!refs) refs = &facts.file_type_refs[nets[from]->id.path()];
      refs->insert(nets[g]->id.path());
    }
  };

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Stopping here also skips the member and partial passes below.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const Fragment& f = *nets[i];
    const std::string& path = f.id.path();
    const std::string& text = *f.content;
    for (const std::string& u : dotnet::using_namespaces(text, path)) {
      // The namespace has to be equal to the imported one: "using App.Core" does not reach
      // fragments that declare "App.Core.Models". The name is tried as a file reference as well.
      if (auto it = facts.namespace_fragments.find(u); it != facts.namespace_fragments.end())
        for (std::uint32_t g : it->second)
          if (g != i) link(i, g, using_w);
      link_reference_to_file(f.id, u, path_index, edges, using_w, rf);
    }
    for (const std::string& b : dotnet::base_types(text)) {
      // Follows the same limit as link_to_definitions, but the loop is separate because it records
      // file pairs and not type references.
      if (file_count(facts.type_files, b) > 8) continue;
      auto it = facts.type_definitions.find(b);
      if (it == facts.type_definitions.end()) continue;
      for (std::uint32_t g : it->second) {
        if (g == i) continue;
        link(i, g, inherit_w);
        const std::string& gpath = nets[g]->id.path();
        if (gpath != path) {
          // Stored both ways so that a base file's use of members in the derived file counts as
          // known, just as the reverse does.
          facts.inheritance_file_pairs.insert(pair_key(gpath, path));
          facts.inheritance_file_pairs.insert(pair_key(path, gpath));
        }
      }
    }
    const StringSet& own_types = facts.fragment_types[i];
    for (const std::string& r : capitalised_words(text, LoneCapital::Skipped))
      if (!builtin_types().contains(r) && !own_types.contains(r)) link_to_definitions(i, r, type_w);
    for (const std::string& a : group_set(attribute_re(), text))
      if (!builtin_types().contains(a)) link_to_definitions(i, a, attribute_w);
    for (const std::string& s : facts.fragment_namespaces[i])
      for (std::uint32_t g : facts.namespace_fragments[s])
        if (g != i) link(i, g, namespace_w);
  }

  // Member access only where the two files already know each other: by a
  // type or attribute link, by inheritance, or by an imported namespace.
  for (std::uint32_t i = 0; i < n; ++i) {
    const Fragment& f = *nets[i];
    const std::string& path = f.id.path();
    std::string own = f.symbol ? unicode_lowercase(*f.symbol) : std::string{};
    StringSet members;
    member_access_re().for_each(*f.content, [&](const RegexCaptures& c) {
      members.insert(unicode_lowercase(c.str(1)));
      return true;
    });
    // Both lookups depend on the file alone, so they are done once and reused for each member.
    auto refs = facts.file_type_refs.find(path);
    auto usings = facts.file_usings.find(path);
    for (const std::string& m : members) {
      // A fragment that accesses a member with its own name, as an override calling its base does,
      // gets no link for it.
      if (f.symbol && m == own) continue;
      if (file_count(facts.member_files, m) > 8) continue;
      auto defs = facts.member_definitions.find(m);
      if (defs == facts.member_definitions.end()) continue;
      for (std::uint32_t g : defs->second) {
        const std::string& gpath = nets[g]->id.path();
        // Only members of other files are considered.
        if (gpath == path) continue;
        bool known = refs != facts.file_type_refs.end() && refs->second.contains(gpath);
        if (!known) known = facts.inheritance_file_pairs.contains(pair_key(path, gpath));
        // The dearest test runs last: with "using App.Core" anywhere in this file and "namespace
        // App.Core" in the other, ".Save" here links to a Save declared there.
        if (!known && usings != facts.file_usings.end()) {
          if (auto spaces = facts.file_namespaces.find(gpath); spaces != facts.file_namespaces.end())
            for (const std::string& s : spaces->second)
              if (usings->second.contains(s)) {
                known = true;
                break;
              }
        }
        if (known) link(i, g, member_w);
      }
    }
  }

  // Each pair is visited once and linked both ways at full weight, so three parts give three pairs
  // and six links. A fragment appears at most once per name, so it is never paired with itself.
  for (const auto& [name, list] : facts.partial_fragments)
    for (std::size_t a = 0; a < list.size(); ++a)
      for (std::size_t b = a + 1; b < list.size(); ++b) {
        link(list[a], list[b], partial_w);
        link(list[b], list[a], partial_w);
      }
  return edges;
}

std::vector<std::string> DotNetEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                   const std::vector<std::string>& candidates,
                                                                   std::string_view root,
                                                                   const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, dotnet::is_dotnet_path,
                           [](std::string_view path, const std::string& text, StringSet& names) {
                             names.merge(dotnet::using_namespaces(text, path));
                             // The file's own namespaces are offered too, not only the imported
                             // ones, so candidates that match the namespace it belongs to can be
                             // found.
                             names.merge(dotnet::namespace_name(text));
                             names.merge(dotnet::base_types(text));
                           });
}

}  // namespace vornask
