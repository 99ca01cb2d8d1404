// Whether a use of a name in some lines of a Kotlin file binds to a given
// declaration: local shadowing, visibility, types and constructors, members
// through their receiver's type, companions, dispatch, extensions (a member
// wins) and overloads.
#include <algorithm>

#include "base/text.hpp"
#include "bindings/kotlin/kotlin_bindings.hpp"

namespace vornask {

namespace {

using Tag = KotlinReceiver::Tag;
using Kind = KotlinReferenceKind;

KotlinVisibility visibility_of(const KotlinDeclaration& d) {
  return d.effective_visibility.value_or(d.visibility.value_or(KotlinVisibility::Public));
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

std::string_view import_local_name(const KotlinImport& imp) {
  return imp.alias ? std::string_view(*imp.alias) : after_last(imp.path, ".");
}

// Types and constructors: the site must denote the type E.
BindingState resolve_type_site(KotlinBindings& b, std::string_view path, const KotlinFileFacts& facts,
                               const KotlinReference& site, const LocatedKotlinDeclaration& target,
                               const KotlinTypeRef& e) {
  std::optional<KotlinTypeRef> r;
  if (site.receiver.tag == Tag::Path) {
    const auto& chain = site.receiver.path;
    std::string written = joined(chain);
    written += written.empty() ? "" : ".";
    written += site.name;
    if (written == kotlin_qualified_name(target))
      r = e;
    else if (!chain.empty() && !e.enclosing_types.empty() && chain.back() == e.enclosing_types.back())
      r = e;  // qualified by its outer class
    else if (chain.empty() && e.enclosing_types.empty())
      r = e;
    else
      return BindingState::not_target();
  } else if (site.receiver.tag == Tag::Absent) {
    r = b.resolve_type_in_file(path, facts, site.name);
    if (!r) return BindingState::not_target();
  } else {
    return BindingState::not_target();
  }
  if (*r != e) return BindingState::not_target();
  if (r->path == path) return BindingState::resolved();
  if (b.imports_name(path, facts, site.name)) return BindingState::resolved();
  // A type named through an import or a qualified name names its package;
  // one reached through its package alone depends on the module graph.
  const auto& pc = facts.package;
  const auto& pt = target.package;
  if (pc) return pt && *pt == *pc ? gradle_project_dependencies(b, path, target.path) : BindingState::resolved();
  return pt ? BindingState::resolved() : gradle_project_dependencies(b, path, target.path);
}

// Members: the receiver's type must be the declaring type E, a subtype, the
// owner of E when E is a companion, or a supertype for an override.
BindingState resolve_member_site(KotlinBindings& b, std::string_view path, const KotlinFileFacts& facts,
                                 const KotlinReference& site, const LocatedKotlinDeclaration& target,
                                 const KotlinTypeRef& e) {
  std::optional<KotlinTypeRef> r;
  if (site.receiver.tag == Tag::This) {
    auto around = b.implicit_receivers(path, facts, site.start_byte);
    if (!around.empty()) r = around.front();
  } else if (site.receiver.tag == Tag::Absent) {
    auto around = b.implicit_receivers(path, facts, site.start_byte);
    for (const auto& t : around)
      if (t == e || b.is_subtype_of(t, e, 0)) {
        r = t;
        break;
      }
    if (!r && !around.empty()) r = around.front();
  } else {
    r = b.receiver_type(path, facts, site.start_byte, site.receiver);
  }

  if (!r) {
    if (site.receiver.tag == Tag::Absent) return BindingState::not_target();
    if (site.kind != Kind::Call && site.kind != Kind::CallableReference) return BindingState::not_target();
    if (facts.package == target.package) return BindingState::unresolved("receiver_unresolved");
    // A file of another package that never names the declaring type or one
    // of its supertypes cannot hold an instance of it by name.
    std::vector<std::string_view> names = {e.name};
    const std::shared_ptr<const KotlinFileFacts> declaring = b.file_facts(e.path);
    if (declaring)
      for (const auto& h : declaring->type_supertypes)
        if (h.name == e.name) {
          names.insert(names.end(), h.supertypes.begin(), h.supertypes.end());
          break;
        }
    const bool mentioned = path == target.path || b.file_names_any_of(path, facts, names);
    return mentioned ? BindingState::unresolved("receiver_unresolved") : BindingState::not_target();
  }

  if (*r == e || b.is_subtype_of(*r, e, 0)) return BindingState::resolved();
  const auto& enclosing = target.declaration.enclosing_types;
  if (enclosing.size() >= 2) {
    std::vector<std::string> owner_scope(enclosing.begin(), enclosing.end() - 1);
    if (auto target_facts = b.file_facts(target.path)) {
      bool companion = std::any_of(target_facts->declarations.begin(), target_facts->declarations.end(),
                                   [&](const KotlinDeclaration& d) {
                                     return d.kind == "companion" && d.name == enclosing.back() &&
                                            d.enclosing_types == owner_scope;
                                   });
      if (companion) {
        KotlinTypeRef owner{target.path, enclosing[enclosing.size() - 2],
                            std::vector<std::string>(enclosing.begin(), enclosing.end() - 2)};
        if (*r == owner || b.is_subtype_of(*r, owner, 0)) return BindingState::resolved();
      }
    }
  }
  if (target.declaration.is_override && b.is_subtype_of(e, *r, 0)) return BindingState::unresolved("dispatch");
  return BindingState::not_target();
}

// An extension whose name reaches the file in state `v`: the receiver the
// site calls it on must be of the extension's receiver type.
BindingState resolve_extension_site(KotlinBindings& b, std::string_view path, const KotlinFileFacts& facts,
                                    const KotlinReference& site, const LocatedKotlinDeclaration& target,
                                    const std::string& receiver_text, BindingState v) {
  if (v.is_not_target()) return v;
  KotlinTypeRef t = b.resolve_type_or_bare(path, facts, receiver_text);
  std::optional<KotlinTypeRef> r;
  if (site.receiver.tag == Tag::Absent) {
    auto around = b.implicit_receivers(path, facts, site.start_byte);
    if (!around.empty()) r = around.front();
  } else {
    r = b.receiver_type(path, facts, site.start_byte, site.receiver);
  }
  if (!r) return BindingState::unresolved("receiver_unresolved");
  bool matches = r->name == t.name && (t.path.empty() || (r->path == t.path && r->enclosing_types == t.enclosing_types));
  if (!matches && !b.is_subtype_of(*r, t, 0)) return BindingState::not_target();
  // A member of the receiver's type wins over an extension of the same name.
  if (b.find_member(*r, target.declaration.name, 0)) return BindingState::not_target();
  return v;
}

BindingState resolve_top_level_site(KotlinBindings& b, std::string_view path, const KotlinFileFacts& facts,
                                    const KotlinReference& site, const LocatedKotlinDeclaration& target) {
  if (site.receiver.tag == Tag::Path)
    return target.package && joined(site.receiver.path) == *target.package ? BindingState::resolved()
                                                                           : BindingState::not_target();
  if (site.receiver.tag == Tag::Absent) return kotlin_name_binding_state(b, path, facts, site.name, target);
  return BindingState::not_target();
}

bool same_receiver_type(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The one path besides the qualified name under which a member of a companion
// object may be imported: its owner's name in place of the companion's.
std::optional<std::string> companion_owner_import_path(const LocatedKotlinDeclaration& target) {
  const auto& enclosing = target.declaration.enclosing_types;
  if (enclosing.size() < 2) return std::nullopt;
  std::string out = target.package.value_or("");
  for (std::size_t i = 0; i + 1 < enclosing.size(); ++i) out += (out.empty() ? "" : ".") + enclosing[i];
  return out + "." + target.declaration.name;
}

// Whether the file imports the target, a member of an object or companion
// object, under the site's bare name, as a top-level declaration is imported.
bool imports_singleton_member(KotlinBindings& b, std::string_view path, const KotlinFileFacts& facts,
                              const KotlinReference& site, const LocatedKotlinDeclaration& target) {
  const auto& enclosing = target.declaration.enclosing_types;
  if (enclosing.empty()) return false;
  // Most files import nothing under the site's name: that is asked first,
  // before the target's file is searched for the object that holds it.
  if (!b.imports_name(path, facts, site.name)) return false;
  auto target_facts = b.file_facts(target.path);
  if (!target_facts) return false;
  const std::vector<std::string> owner_scope(enclosing.begin(), enclosing.end() - 1);
  const KotlinDeclaration* holder = nullptr;
  for (const auto& d : target_facts->declarations)
    if ((d.kind == "companion" || d.kind == "object") && d.name == enclosing.back() && d.enclosing_types == owner_scope) {
      holder = &d;
      break;
    }
  if (!holder) return false;
  const std::string qualified = kotlin_qualified_name(target);
  const std::optional<std::string> through_owner =
      holder->kind == "companion" ? companion_owner_import_path(target) : std::nullopt;
  for (const auto& imp : facts.imports)
    if (!imp.is_wildcard && import_local_name(imp) == site.name &&
        (imp.path == qualified || (through_owner && imp.path == *through_owner)))
      return true;
  return false;
}

// A member of an object or companion imported by name: a bare call binds to
// it unless a member of a type around the site takes the name first; a
// member extension still needs a receiver of its receiver type.
BindingState resolve_imported_member_site(KotlinBindings& b, std::string_view path, const KotlinFileFacts& facts,
                                          const KotlinReference& site, const LocatedKotlinDeclaration& target) {
  const KotlinDeclaration& d = target.declaration;
  if (d.receiver_type)
    return resolve_extension_site(b, path, facts, site, target, *d.receiver_type, BindingState::resolved());
  if (site.receiver.tag != Tag::Absent) return resolve_member_site(b, path, facts, site, target, *declaring_type_ref(target));
  for (const auto& around : b.implicit_receivers(path, facts, site.start_byte))
    if (auto m = b.find_member(around, d.name, 0); m && !(m->path == target.path && m->declaration.start_byte == d.start_byte))
      return BindingState::not_target();
  return BindingState::resolved();
}

}  // namespace

std::vector<std::string> kotlin_call_names(const std::vector<KotlinImport>& imports,
                                           const LocatedKotlinDeclaration& target) {
  std::vector<std::string> names = {target.declaration.name};
  if (target.declaration.kind == "constructor" && !target.declaration.enclosing_types.empty())
    names.push_back(target.declaration.enclosing_types.back());
  // Only an alias adds a name; most files have none, and the paths an alias
  // is compared with are built for nothing then.
  if (std::none_of(imports.begin(), imports.end(), [](const KotlinImport& imp) { return imp.alias.has_value(); }))
    return names;
  const std::string qualified = kotlin_qualified_name(target);
  const std::optional<std::string> through_owner = companion_owner_import_path(target);
  for (const auto& imp : imports)
    if (imp.alias && (imp.path == qualified || (through_owner && imp.path == *through_owner)))
      names.push_back(*imp.alias);
  return names;
}

BindingState resolve_kotlin_call(KotlinBindings& b, std::string_view path, const KotlinFileFacts& facts,
                                 const KotlinReference& site, const LocatedKotlinDeclaration& target) {
  const KotlinDeclaration& d = target.declaration;
  if (site.receiver.tag == Tag::Absent && innermost_scope_at(facts, site.name, site.start_byte))
    return BindingState::not_target();
  switch (visibility_of(d)) {
    case KotlinVisibility::Internal:
      // Internal reaches only as far as its own module.
      if (b.kept_module_root(path) != b.kept_module_root(target.path)) return BindingState::not_target();
      break;
    case KotlinVisibility::Private:
      if (path != target.path) return BindingState::not_target();
      break;
    default: break;
  }

  BindingState state;
  if (is_kotlin_type_decl_keyword(d.kind)) {
    state = resolve_type_site(b, path, facts, site, target, KotlinTypeRef{target.path, d.name, d.enclosing_types});
  } else if (d.kind == "constructor") {
    auto e = declaring_type_ref(target);
    if (!e) return BindingState::not_target();
    state = resolve_type_site(b, path, facts, site, target, *e);
  } else if (!d.enclosing_types.empty()) {
    state = imports_singleton_member(b, path, facts, site, target)
                ? resolve_imported_member_site(b, path, facts, site, target)
                : resolve_member_site(b, path, facts, site, target, *declaring_type_ref(target));
  } else if (d.receiver_type) {
    state = resolve_extension_site(b, path, facts, site, target, *d.receiver_type,
                                   kotlin_name_binding_state(b, path, facts, site.name, target));
  } else {
    state = resolve_top_level_site(b, path, facts, site, target);
  }

  if (state.kind == BindingState::Kind::Resolved && d.kind == "fun") {
    if (auto target_facts = b.file_facts(target.path)) {
      std::size_t overloads = 0;
      for (const auto& o : target_facts->declarations)
        if (o.name == d.name && o.kind == "fun" && o.enclosing_types == d.enclosing_types &&
            same_receiver_type(o.receiver_type, d.receiver_type))
          ++overloads;
      // The arguments are not compared, so which overload is meant stays open.
      if (overloads >= 2) return BindingState::unresolved("overloaded");
    }
  }
  return state;
}

std::vector<KotlinMember> kotlin_overrides_of(KotlinBindings& b, const LocatedKotlinDeclaration& target,
                                              const std::vector<std::string>& paths) {
  std::vector<KotlinMember> out;
  auto declaring = declaring_type_ref(target);
  if (!declaring) return out;
  for (const auto& path : paths) {
    auto facts = b.file_facts(path);
    if (!facts) continue;
    for (const auto& d : facts->declarations) {
      if (d.enclosing_types.empty() || !d.is_override || d.name != target.declaration.name ||
          d.kind != target.declaration.kind)
        continue;
      KotlinTypeRef own{path, d.enclosing_types.back(),
                        std::vector<std::string>(d.enclosing_types.begin(), d.enclosing_types.end() - 1)};
      if (own != *declaring && b.is_subtype_of(own, *declaring, 0)) out.push_back(KotlinMember{path, d});
    }
  }
  return out;
}

std::optional<KotlinSiteBinding> kotlin_site_binding(KotlinBindings& b, std::string_view path,
                                                    const KotlinFileFacts& facts, const KotlinReference& site,
                                                    const LocatedKotlinDeclaration& target) {
  // A use inside the target itself (recursion) says nothing about callers.
  if (path == target.path && target.declaration.start_byte <= site.start_byte &&
      site.start_byte < target.declaration.end_byte)
    return std::nullopt;
  const std::string_view kind = target.declaration.kind;
  const bool type_target = is_kotlin_type_decl_keyword(kind);
  bool reference = false;
  switch (site.kind) {
    case Kind::Call:
      if (!(kind == "fun" || kind == "constructor" || type_target || kind == "property")) return std::nullopt;
      break;
    case Kind::Value:
      if (kind == "property") {
        reference = false;
      } else if (type_target) {
        reference = true;
      } else {
        return std::nullopt;
      }
      break;
    case Kind::Type:
      if (!(type_target || kind == "constructor")) return std::nullopt;
      reference = true;
      break;
    case Kind::CallableReference: reference = true; break;
  }
  BindingState state = resolve_kotlin_call(b, path, facts, site, target);
  if (state.is_not_target()) return std::nullopt;
  if (site.kind == Kind::Value && type_target && state.kind == BindingState::Kind::Unresolved &&
      state.label == "receiver_unresolved")
    return std::nullopt;
  return KotlinSiteBinding{state, reference};
}

namespace {

// Everything a use's binding reads of its target.
bool same_call_target(const LocatedKotlinDeclaration& a, const LocatedKotlinDeclaration& b) {
  const KotlinDeclaration& x = a.declaration;
  const KotlinDeclaration& y = b.declaration;
  return a.path == b.path && a.package == b.package && x.name == y.name && x.kind == y.kind &&
         x.enclosing_types == y.enclosing_types && x.receiver_type == y.receiver_type &&
         x.start_byte == y.start_byte && x.end_byte == y.end_byte && x.start_line == y.start_line &&
         x.end_line == y.end_line && x.is_override == y.is_override && x.visibility == y.visibility &&
         x.effective_visibility == y.effective_visibility;
}

}  // namespace

BestBinding KotlinBindings::resolve_call_at(std::string_view path, std::uint32_t start_line, std::uint32_t end_line,
                                            const LocatedKotlinDeclaration& target) {
  BestBinding best;
  auto facts = file_facts(path);
  if (!facts) return best;
  // The facts are this model's own for the path, kept for its life, so
  // their address names them.
  if (!call_sites_) call_sites_ = std::make_unique<KotlinCallSitesMemo>();
  auto [known, fresh_target] = call_sites_->targets.try_emplace(&target);
  if (fresh_target || !same_call_target(known->second.target, target)) {
    known->second.target = target;
    known->second.files.clear();
  }
  auto [entry, fresh] = known->second.files.try_emplace(facts.get());
  KotlinCallSitesMemo::File& uses = entry->second;
  const auto& sites = facts->references;
  if (fresh) {
    const std::vector<std::string> names = kotlin_call_names(facts->imports, target);
    auto keep = [&](std::size_t i) {
      uses.lines.push_back(sites[i].line);
      uses.positions.push_back(static_cast<std::uint32_t>(i));
    };
    // The names as the file's ranks, so the whole file is walked comparing
    // integers: most of the files asked about are asked for a few lines once.
    const KotlinNameRanks name_ranks(*facts);
    std::vector<std::uint32_t> ranks;
    for (const std::string& name : names)
      if (auto k = name_ranks.find(name)) ranks.push_back(*k);
    if (!ranks.empty()) {
      const std::vector<std::uint32_t>& rank = name_ranks.of_reference();
      for (std::size_t i = 0; i < sites.size(); ++i)
        if (std::find(ranks.begin(), ranks.end(), rank[i]) != ranks.end()) keep(i);
    }
    uses.bound.resize(uses.positions.size());
  }
  const auto first = std::lower_bound(uses.lines.begin(), uses.lines.end(), start_line) - uses.lines.begin();
  for (auto k = static_cast<std::size_t>(first); k < uses.lines.size() && uses.lines[k] <= end_line; ++k) {
    const KotlinReference& site = sites[uses.positions[k]];
    // A use's binding depends on the use and the target alone.
    auto& bound = uses.bound[k];
    if (!bound) bound = kotlin_site_binding(*this, path, *facts, site, target);
    if (*bound) keep_best_candidates(best, (*bound)->state, (*bound)->reference, site.line);
  }
  return best;
}

}  // namespace vornask
