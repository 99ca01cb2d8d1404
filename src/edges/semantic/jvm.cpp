// Java, Kotlin and Scala fragments linked by imports, inheritance, type and
// annotation references, shared packages and member uses (Kotlin calls bound
// through the Kotlin model); and the JVM files a change to them names.
#include "edges/builders.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"
#include "edges/semantic/jvm_facts.hpp"
#include "edges/weights.hpp"
#include "git/source.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {

namespace {

using Ids = std::vector<std::uint32_t>;

// More declaring files than this and a name is too common to mean one thing.
constexpr std::size_t kMaxDeclaringFiles = 8;

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept {
    return fixed_string_hash(p.first) * 31 + fixed_string_hash(p.second);
  }
};
using PathPairs = std::unordered_set<std::pair<std::string, std::string>, PairHash>;
using OwnerMembers = std::unordered_map<std::pair<std::string, std::string>, Ids, PairHash>;

// What the edge pass learns about how files know each other; member uses
// across files count only between files related this way.
struct JvmFileRelations {
  StringMap<std::string> file_package;
  StringMap<StringSet> import_files;
  StringMap<StringSet> wildcard_packages;
  StringMap<StringSet> referenced_files;
  PathPairs inheritance_file_pairs;
};

bool set_holds(const StringMap<StringSet>& map, const std::string& key, const std::string& value) {
  auto it = map.find(key);
  return it != map.end() && it->second.contains(value);
}

bool files_related(const JvmFileRelations& r, const std::string& from, const std::string& target) {
  if (set_holds(r.import_files, from, target) || set_holds(r.referenced_files, from, target)) return true;
  if (auto pkg = r.file_package.find(target); pkg != r.file_package.end() &&
                                              set_holds(r.wildcard_packages, from, pkg->second))
    return true;
  return r.inheritance_file_pairs.contains({from, target});
}

bool is_member_fragment(const Fragment& f) {
  return (f.kind == FragmentKind::Function || f.kind == FragmentKind::Property) && f.symbol.has_value();
}

bool is_type_like(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

// Kinds a Kotlin call may name: every kind of definition but a variable.
bool is_kotlin_callee_kind(FragmentKind k) {
  return static_cast<std::uint8_t>(k) < static_cast<std::uint8_t>(FragmentKind::Section) &&
         k != FragmentKind::Variable;
}


// Leading white-space bytes of the first line that holds code (not blank,
// not an annotation); 0 when there is none.
std::size_t first_code_line_indent(std::string_view text) {
  for (std::string_view line : split_at_char(text, '\n')) {
    std::size_t n = 0;
    while (n < line.size() && is_ascii_space(line[n])) ++n;
    if (n == line.size() || line[n] == '@') continue;
    return n;
  }
  return 0;
}

bool starts_uppercase(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  char32_t c = code_point_at(s, i);
  return (c >= 'A' && c <= 'Z') || is_unicode_uppercase(c);
}

bool contains_lines(const Fragment& outer, const Fragment& inner) {
  return outer.id.start_line() <= inner.id.start_line() && outer.id.end_line() >= inner.id.end_line();
}

class Build {
 public:
  Build(std::vector<const Fragment*> jvms, std::string_view root)
      : jvms_(std::move(jvms)),
        root_(root),
        import_w_(edge_kind_weights(edge_kind::JVM_IMPORT).forward),
        inherit_w_(edge_kind_weights(edge_kind::JVM_INHERITANCE).forward),
        type_w_(edge_kind_weights(edge_kind::JVM_TYPE).forward),
        member_w_(edge_kind_weights(edge_kind::JVM_MEMBER).forward),
        package_w_(edge_kind_weights(edge_kind::JVM_SAME_PACKAGE).forward),
        annotation_w_(edge_kind_weights(edge_kind::JVM_ANNOTATION).forward),
        rf_(edge_kind_weights(edge_kind::JVM_IMPORT).reverse_factor) {}

  EdgeMap run() {
    source_ = source_text();
    const auto n = static_cast<std::uint32_t>(jvms_.size());
    packages_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      packages_[i] = jvm::package_name(text(i), path(i));
      if (packages_[i]) file_package_.try_emplace(path(i), *packages_[i]);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
      if (packages_[i]) package_fragments_[*packages_[i]].push_back(i);
      for (const std::string& t : jvm::type_declarations(text(i), path(i))) {
        type_files_[t].insert(path(i));
        type_fragments_[t].push_back(i);
        if (auto p = file_package_.find(path(i)); p != file_package_.end())
          qualified_fragments_[p->second + "." + t].push_back(i);
      }
      if (is_type_like(jvms_[i]->kind)) path_types_[path(i)].push_back(i);
      index_member(i);
    }
    index_short_members();
    rel_.file_package = std::move(file_package_);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!go_on()) return std::move(edges_);
      link_imports(i);
      link_supertypes(i);
      for (const std::string& r : jvm::capitalized_refs(text(i)))
        if (!jvm::java_builtin_types().contains(r)) link_to_definitions(i, r, false, type_w_);
      StringSet annotations;
      add_group_strings(jvm::annotation_re(), text(i), annotations);
      for (const std::string& a : annotations) link_to_definitions(i, a, false, annotation_w_);
      if (packages_[i]) link_all(i, package_fragments_[*packages_[i]], package_w_);
    }
    kotlin_call_edges();
    for (std::uint32_t i = 0; i < n && go_on(); ++i)
      if (!jvm::is_kotlin(path(i))) member_edges(i);
    return std::move(edges_);
  }

 private:
  const std::string& path(std::uint32_t i) const { return jvms_[i]->id.path(); }
  const std::string& text(std::uint32_t i) const { return *jvms_[i]->content; }

  void link(std::uint32_t from, std::uint32_t to, double w) {
    add_weighted_edge(edges_, jvms_[from]->id, jvms_[to]->id, w, rf_);
  }
  void link_all(std::uint32_t from, const Ids& targets, double w) {
    for (std::uint32_t t : targets) {
      if (!go_on()) return;
      if (t != from) link(from, t, w);
    }
  }
  // The governor poll, counted in fragments and same-package links; once it
  // says stop, every later step stops too.
  bool go_on() {
    if (!stopped_) stopped_ = !checkpoint_.go_on(step_++, edges_);
    return !stopped_;
  }

  void link_to_definitions(std::uint32_t from, const std::string& name, bool import, double w) {
    if (file_count(type_files_, name) > kMaxDeclaringFiles) return;
    auto it = type_fragments_.find(name);
    if (it == type_fragments_.end()) return;
    auto& files = import ? rel_.import_files : rel_.referenced_files;
    for (std::uint32_t t : it->second) {
      if (t == from) continue;
      link(from, t, w);
      files[path(from)].insert(path(t));
    }
  }

  // An explicit import of a declared qualified name: exactly its fragments.
  bool link_qualified(std::uint32_t from, const std::string& qualified) {
    auto it = qualified_fragments_.find(qualified);
    if (it == qualified_fragments_.end()) return false;
    for (std::uint32_t t : it->second) {
      if (t == from) continue;
      link(from, t, import_w_);
      rel_.import_files[path(from)].insert(path(t));
    }
    return true;
  }

  void link_package_import(std::uint32_t from, const std::string& package) {
    rel_.wildcard_packages[path(from)].insert(package);
    if (auto it = package_fragments_.find(package); it != package_fragments_.end())
      link_all(from, it->second, import_w_);
  }

  void link_imports(std::uint32_t i) {
    if (jvm::is_scala(path(i))) {
      for (const jvm::ScalaImport& imp : jvm::scala_imports(text(i))) {
        for (const std::string& name : imp.names)
          if (imp.base.empty() || !link_qualified(i, imp.base + "." + name))
            link_to_definitions(i, name, true, import_w_);
        if (imp.wildcard && !imp.base.empty()) {
          link_package_import(i, imp.base);
          std::string_view last = after_last(imp.base, ".");
          if (starts_uppercase(last)) link_to_definitions(i, std::string(last), true, import_w_);
        }
      }
      return;
    }
    for (const std::string& imp : jvm::imports(text(i), path(i))) {
      if (imp.size() >= 2 && imp.ends_with(".*")) {
        link_package_import(i, imp.substr(0, imp.size() - 2));
      } else if (!link_qualified(i, imp)) {
        link_to_definitions(i, std::string(after_last(imp, ".")), true, import_w_);
      }
    }
  }

  void link_supertypes(std::uint32_t i) {
    StringSet supers;
    auto names_in_group = [&](const Regex& re) {
      re.for_each(text(i), [&](const RegexCaptures& c) {
        add_group_strings(jvm::capitalized_ident_re(), c.str(1), supers);
        return true;
      });
    };
    if (jvm::is_kotlin(path(i))) {
      names_in_group(jvm::kotlin_supertypes_re());
    } else if (jvm::is_java(path(i))) {
      names_in_group(jvm::java_supertypes_re());
    } else if (auto facts = jvm::scala_facts(text(i))) {
      supers = std::move(facts->supertypes);
    } else {
      add_group_strings(jvm::scala_supertypes_re(), text(i), supers);
    }
    for (const std::string& s : supers) {
      if (file_count(type_files_, s) > kMaxDeclaringFiles) continue;
      auto it = type_fragments_.find(s);
      if (it == type_fragments_.end()) continue;
      for (std::uint32_t t : it->second) {
        if (t == i) continue;
        link(i, t, inherit_w_);
        if (path(t) != path(i)) {
          rel_.inheritance_file_pairs.insert({path(i), path(t)});
          rel_.inheritance_file_pairs.insert({path(t), path(i)});
        }
      }
    }
  }

  // ---- members ----

  void index_member(std::uint32_t i) {
    const Fragment& f = *jvms_[i];
    if (!is_member_fragment(f)) return;
    const std::string& s = *f.symbol;
    if (s.size() >= 3) {
      member_fragments_[s].push_back(i);
      member_files_[s].insert(path(i));
      return;
    }
    if (jvm::is_kotlin(path(i))) return;
    // Its owner may come later in fragment order, so the search waits until
    // every type of the file is known.
    short_members_.push_back(i);
  }

  // The owner of a short member: the nearest type above it in its file,
  // indented less.
  void index_short_members() {
    for (std::uint32_t i : short_members_) {
      const Fragment& f = *jvms_[i];
      auto types = path_types_.find(path(i));
      if (types == path_types_.end()) continue;
      const std::size_t w = first_code_line_indent(text(i));
      std::optional<std::uint32_t> owner;
      for (std::uint32_t g : types->second) {
        const Fragment& t = *jvms_[g];
        if (t.id.start_line() >= f.id.start_line() || first_code_line_indent(text(g)) >= w) continue;
        if (!owner || t.id.start_line() >= jvms_[*owner]->id.start_line()) owner = g;
      }
      if (owner && jvms_[*owner]->symbol) owner_members_[{*jvms_[*owner]->symbol, *f.symbol}].push_back(i);
    }
  }

  void kotlin_call_edges() {
    StringMap<Ids> callees;
    for (std::uint32_t g = 0; g < jvms_.size(); ++g) {
      const Fragment& f = *jvms_[g];
      if (jvm::is_kotlin(path(g)) && f.symbol && is_kotlin_callee_kind(f.kind)) callees[*f.symbol].push_back(g);
    }
    if (root_.empty() || callees.empty()) return;
    KotlinBindings bindings(std::filesystem::path(root_), source_);
    std::unordered_map<std::uint32_t, std::optional<LocatedKotlinDeclaration>> declarations;
    for (std::uint32_t i = 0; i < jvms_.size() && go_on(); ++i) {
      if (!jvm::is_kotlin(path(i))) continue;
      const Fragment& f = *jvms_[i];
      const std::string key = jvm::normalize_separators(root_, path(i));
      auto facts = bindings.file_facts(key);
      if (!facts) continue;
      const auto& sites = facts->references;
      std::vector<std::string> names;
      auto first = std::lower_bound(sites.begin(), sites.end(), f.id.start_line(),
                                    [](const KotlinReference& s, std::uint32_t line) { return s.line < line; });
      for (auto it = first; it != sites.end() && it->line <= f.id.end_line(); ++it)
        if (it->kind == KotlinReferenceKind::Call) names.push_back(it->name);
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      for (const std::string& name : names) {
        auto c = callees.find(name);
        if (c == callees.end()) continue;
        StringSet files;
        for (std::uint32_t g : c->second) files.insert(path(g));
        if (files.size() > kMaxDeclaringFiles) continue;
        for (std::uint32_t g : c->second) {
          if (g == i) continue;
          const Fragment& target = *jvms_[g];
          if (path(g) == path(i) && contains_lines(target, f)) continue;
          auto d = declarations.find(g);
          if (d == declarations.end())
            d = declarations
                    .emplace(g, bindings.declaration_at(jvm::normalize_separators(root_, path(g)), name,
                                                        target.id.start_line()))
                    .first;
          if (!d->second) continue;
          BestBinding best = bindings.resolve_call_at(key, f.id.start_line(), f.id.end_line(), *d->second);
          if (best.state && best.state->kind == BindingState::Kind::Resolved) link(i, g, member_w_);
        }
      }
    }
  }

  void member_edges(std::uint32_t i) {
    const Fragment& f = *jvms_[i];
    const std::string own = f.symbol ? *f.symbol : std::string{};
    StringSet accessed;
    add_group_strings(jvm::member_access_re(), text(i), accessed);
    for (const std::string& m : accessed) {
      if (!own.empty() && m == own) continue;
      if (file_count(member_files_, m) > kMaxDeclaringFiles) continue;
      auto it = member_fragments_.find(m);
      if (it == member_fragments_.end()) continue;
      for (std::uint32_t t : it->second)
        if (path(t) != path(i) && files_related(rel_, path(i), path(t))) link(i, t, member_w_);
    }

    // Same-file calls read the text with comments and literals blanked, and
    // only for the exact lower-case extension the masking grammar knows.
    if (path(i).ends_with(".java")) {
      if (auto masked = tree_for_file(path(i), text(i))) {
        jvm::call_re().for_each(**masked, [&](const RegexCaptures& c) {
          std::string_view name = c.str(1);
          if (!own.empty() && name == own) return true;
          auto it = member_fragments_.find(name);
          if (it == member_fragments_.end()) return true;
          for (std::uint32_t t : it->second)
            if (path(t) == path(i) && !contains_lines(*jvms_[t], f)) link(i, t, member_w_);
          return true;
        });
      }
    }

    for (const auto& [owner, member] : capture_group_strings(jvm::short_member_re(), text(i))) {
      auto it = owner_members_.find({owner, member});
      if (it == owner_members_.end()) continue;
      for (std::uint32_t t : it->second)
        if (path(t) != path(i) && files_related(rel_, path(i), path(t))) link(i, t, member_w_);
    }
  }

  std::vector<const Fragment*> jvms_;
  std::string root_;
  const double import_w_, inherit_w_, type_w_, member_w_, package_w_, annotation_w_, rf_;
  SnapshotHandle source_;
  EdgeMap edges_;
  EdgeChargeCheckpoint checkpoint_{64};
  std::size_t step_ = 0;
  bool stopped_ = false;
  std::vector<std::optional<std::string>> packages_;
  StringMap<std::string> file_package_;
  StringMap<Ids> package_fragments_;
  StringMap<Ids> type_fragments_;
  StringMap<StringSet> type_files_;
  StringMap<Ids> qualified_fragments_;
  StringMap<Ids> member_fragments_;
  StringMap<StringSet> member_files_;
  StringMap<Ids> path_types_;
  Ids short_members_;
  OwnerMembers owner_members_;
  JvmFileRelations rel_;
};

}  // namespace

EdgeMap JVMEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  std::vector<const Fragment*> jvms;
  for (const Fragment& f : fragments)
    if (jvm::is_jvm_source(f.id.path())) jvms.push_back(&f);
  if (jvms.empty()) return {};
  return Build(std::move(jvms), root).run();
}

std::vector<std::string> JVMEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                const std::vector<std::string>& candidates,
                                                                std::string_view root,
                                                                const ContentCache* content_cache) const {
  std::vector<std::string> frontier;
  for (const std::string& c : changed)
    if (jvm::is_jvm_source(c)) frontier.push_back(c);
  if (frontier.empty()) return {};
  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(discovery_path_key(c, root));
  std::vector<const std::string*> pool;
  for (const std::string& c : candidates)
    if (jvm::is_jvm_source(c) && !changed_keys.contains(discovery_path_key(c, root))) pool.push_back(&c);

  std::vector<std::string> found;
  StringSet found_keys;
  for (int pass = 0; pass < 2; ++pass) {
    StringSet referenced, declared;
    for (const std::string& p : frontier) {
      auto t = discovery_text(p, root, content_cache);
      if (!t) continue;
      add_group_strings(jvm::capitalized_ident_re(), *t, referenced);
      declared.merge(jvm::type_declarations(*t, p));
    }
    std::vector<std::string> fresh;
    for (const std::string* c : pool) {
      const std::string key = discovery_path_key(*c, root);
      if (found_keys.contains(key)) continue;
      auto t = discovery_text(*c, root, content_cache);
      if (!t) continue;
      bool related = false;
      for (const std::string& d : jvm::type_declarations(*t, *c))
        if (referenced.contains(d)) {
          related = true;
          break;
        }
      if (!related)
        for (const std::string& r : jvm::capitalized_refs(*t))
          if (declared.contains(r)) {
            related = true;
            break;
          }
      if (!related && !declared.empty())
        for (const std::string& imp : jvm::imports(*t, *c))
          if (declared.contains(after_last(imp, "."))) {
            related = true;
            break;
          }
      if (related && found_keys.insert(key).second) fresh.push_back(*c);
    }
    if (fresh.empty()) break;
    found.insert(found.end(), fresh.begin(), fresh.end());
    frontier = std::move(fresh);
  }
  sort_paths(found);
  return found;
}

}  // namespace vornask
