/*
 * Links Terraform fragments by the blocks they declare and the references they make, and links a
 * module call to the files under its local source directory. The build first indexes every
 * declaration, then resolves references against that index, then matches module sources against
 * the paths of all fragments. Discovery applies the same patterns to changed files and candidates,
 * but collects names in one flat set instead of an index for each kind. Paths are compared as
 * lists of components relative to the root.
 */
#include "edges/semantic/terraform.hpp"

#include <algorithm>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// Names too common to tie two files together during discovery. Only the var and local checks of
// references_any consult them; build links such names like others.
const StringSet& attribute_words() {
  static const StringSet set = word_set_from_text(
      "name region tags environment env description enabled type value default count id arn vpc_id subnet_id key "
      "project owner stage");
  return set;
}
// First words of a dotted reference that are not resource types. The three-part attribute pattern
// matches "module.vpc.id" as well, and this set keeps "module" from being taken for a type.
const StringSet& reference_roots() {
  static const StringSet set = word_set_from_text("var local data module path terraform each self count");
  return set;
}

// Each use defines a function whose regex is compiled once, on its first call.
#define TERRAFORM_RE(fn, pattern)     \
  const Regex& fn() {                 \
    static const Regex re(pattern);   \
    return re;                        \
  }
// Patterns containing a parenthesis followed by a quote need the "re" delimiter, since a plain raw
// string would end there. Block headers must start in the first column, while local entries must
// be indented.
TERRAFORM_RE(variable_block_re, R"re((?m)^variable\s+"([^"]+)")re")
TERRAFORM_RE(resource_block_re, R"re((?m)^resource\s+"([^"]+)"\s+"([^"]+)")re")
TERRAFORM_RE(data_block_re, R"re((?m)^data\s+"([^"]+)"\s+"([^"]+)")re")
TERRAFORM_RE(module_block_re, R"re((?m)^module\s+"([^"]+)")re")
TERRAFORM_RE(locals_start_re, R"((?m)^locals\s*\{)")
TERRAFORM_RE(local_entry_re, R"((?m)^\s+(\w+)\s*=)")
TERRAFORM_RE(var_ref_re, R"(var\.(\w+))")
TERRAFORM_RE(local_ref_re, R"(local\.(\w+))")
TERRAFORM_RE(data_ref_re, R"(data\.(\w+)\.(\w+))")
TERRAFORM_RE(module_ref_re, R"(module\.(\w+))")
TERRAFORM_RE(attribute_ref_re, R"((?m)(\w+)\.(\w+)\.(\w+))")
TERRAFORM_RE(module_source_re, R"re((?m)^\s*source\s*=\s*"([^"]+)")re")
#undef TERRAFORM_RE

std::vector<std::pair<std::string, std::string>> pairs(const Regex& re, std::string_view text) {
  // For the three-part attribute pattern the pair is the type and the name: "aws_instance.web.id"
  // gives "aws_instance" and "web".
  return capture_group_strings(re, text);
}

// The path with "." dropped and ".." taken against what precedes it; none
// when it climbs above its start, so nothing outside the root is named.
std::optional<std::vector<std::string>> lexical_components(std::string_view path) {
  auto collapsed = collapse_dot_segments(path, DotDotAtTop::Refuse);
  if (!collapsed) return std::nullopt;
  std::vector<std::string> out;
  // A path that collapses to nothing is the root itself and gives an empty list, not nullopt;
  // within() then accepts every path under it.
  if (!collapsed->empty())
    for (std::string_view c : split_at_char(*collapsed, '/')) out.emplace_back(c);
  return out;
}

// Comparing whole components keeps "modules/vpc2" out of "modules/vpc". The size test must come
// first, because std::equal reads as many elements of path as dir has. A path lies within itself.
bool within(const std::vector<std::string>& path, const std::vector<std::string>& dir) {
  return dir.size() <= path.size() && std::equal(dir.begin(), dir.end(), path.begin());
}

std::string relative_parent(std::string_view path, std::string_view root) {
  return path_parent(root_relative_text(path, root)).value_or(std::string());
}


// Each map goes from a name to the fragments declaring it. Resources and data sources are entered
// twice, as "type.name" and as the bare name.
struct Indexes {
  StringMap<std::vector<FragmentId>> variables, resources, data_sources, locals, modules;
};

}  // namespace

namespace terraform {

bool is_terraform_path(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".tf" || ext == ".hcl" || ext == ".tfvars";
}

bool is_local_source(std::string_view source) { return source.starts_with("./") || source.starts_with("../"); }

// Follows brace depth line by line. With "locals {", "  tags = {", "  }" and "}", the depth runs
// 1, 2, 1, 0, and "tags" is recorded at depth 2, since an entry counts at whatever depth it sits
// inside the block.
StringSet locals_entries(std::string_view text) {
  StringSet out;
  std::int32_t depth = 0;
  bool in_block = false;
  std::vector<std::string_view> lines = split_at_char(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // An interpolation such as "${var.a}" has one brace of each kind and leaves the balance
    // unchanged.
    const auto balance = static_cast<std::int32_t>(std::count(line.begin(), line.end(), '{') -
                                                   std::count(line.begin(), line.end(), '}'));
    // The header restarts the count from its own braces: "locals {" gives 1 and opens the block,
    // "locals {}" gives 0 and opens none.
    if (locals_start_re().is_match(line)) {
      depth = balance;
      in_block = depth > 0;
      continue;
    }
    if (!in_block) continue;
    depth += balance;
    // The line that brings the depth to zero ends the block and is not searched for an entry.
    if (depth <= 0) {
      in_block = false;
    } else if (auto m = local_entry_re().captures(line)) {
      out.insert(std::string(m->str(1)));
    }
  }
  return out;
}

// Variables, locals and modules go in by bare name, resources and data sources only as
// "type.name", the form references_any builds from a reference. The kinds share one set, so a
// variable and a module of the same name are one entry.
StringSet declarations(std::string_view text) {
  StringSet out;
  add_group_strings(variable_block_re(), text, out);
  for (auto& [type, name] : pairs(resource_block_re(), text)) out.insert(type + "." + name);
  for (auto& [type, name] : pairs(data_block_re(), text)) out.insert(type + "." + name);
  out.merge(locals_entries(text));
  add_group_strings(module_block_re(), text, out);
  return out;
}

// Stops at the first reference found among the names.
bool references_any(std::string_view text, const StringSet& names) {
  for (const std::string& v : collect_group_strings(var_ref_re(), text))
    if (names.contains(v) && !attribute_words().contains(v)) return true;
  for (const std::string& v : collect_group_strings(local_ref_re(), text))
    if (names.contains(v) && !attribute_words().contains(v)) return true;
  for (const auto& [type, name] : pairs(data_ref_re(), text))
    if (names.contains(type + "." + name) || names.contains(name)) return true;
  for (const std::string& m : collect_group_strings(module_ref_re(), text))
    if (names.contains(m)) return true;
  // Without the root check, "local.tags.id" would match a declared "tags" by its bare name,
  // although the local check above ignores that word.
  for (const auto& [type, name] : pairs(attribute_ref_re(), text))
    if (!reference_roots().contains(type) && (names.contains(type + "." + name) || names.contains(name))) return true;
  return false;
}

}  // namespace terraform

EdgeMap TerraformEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files = fragments_on_paths(fragments,
      [](const std::string& path) { return terraform::is_terraform_path(path); });
  if (files.empty()) return edges;

  // The index must be complete before references are resolved, since a fragment may refer to a
  // block declared in a later one.
  Indexes ix;
  for (const Fragment* f : files) {
    const std::string_view t = *f->content;
    for (const std::string& v : collect_group_strings(variable_block_re(), t)) ix.variables[v].push_back(f->id);
    for (const auto& [type, name] : pairs(resource_block_re(), t)) {
      ix.resources[type + "." + name].push_back(f->id);
      ix.resources[name].push_back(f->id);
    }
    for (const auto& [type, name] : pairs(data_block_re(), t)) {
      ix.data_sources[type + "." + name].push_back(f->id);
      ix.data_sources[name].push_back(f->id);
    }
    for (const std::string& l : terraform::locals_entries(t)) ix.locals[l].push_back(f->id);
    for (const std::string& m : collect_group_strings(module_block_re(), t)) ix.modules[m].push_back(f->id);
  }

  // Links to every fragment listed under the key except the referring one; an unknown key adds
  // nothing.
  auto link = [&](const Fragment& from, const StringMap<std::vector<FragmentId>>& index, const std::string& key) {
    auto it = index.find(key);
    if (it == index.end()) return;
    for (const FragmentId& d : it->second)
      if (d != from.id)
        add_weighted_edge(edges, from.id, d, edge_weight::TERRAFORM_REFERENCE.forward,
                          edge_weight::TERRAFORM_REFERENCE.reverse_factor);
  };
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    // When the checkpoint says stop, the edges gathered so far are returned and the module pass
    // does not run.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string_view t = *f->content;
    for (const std::string& v : collect_group_strings(var_ref_re(), t)) link(*f, ix.variables, v);
    for (const std::string& v : collect_group_strings(local_ref_re(), t)) link(*f, ix.locals, v);
    for (const auto& [type, name] : pairs(data_ref_re(), t)) {
      link(*f, ix.data_sources, type + "." + name);
      link(*f, ix.data_sources, name);
    }
    for (const std::string& m : collect_group_strings(module_ref_re(), t)) link(*f, ix.modules, m);
    for (const auto& [type, name] : pairs(attribute_ref_re(), t)) {
      if (reference_roots().contains(type)) continue;
      // "aws_instance.web.id" looks up "aws_instance.web" and then "web", so a resource of another
      // type named "web" is linked too.
      link(*f, ix.resources, type + "." + name);
      link(*f, ix.resources, name);
    }
  }

  // Module directories are resolved lexically within the analysed tree, so a
  // snapshot run never consults the live file system and no source reaches
  // outside the repository.
  struct FileEntry {
    std::vector<std::string> components;
    std::vector<FragmentId> ids;
  };
  // Groups fragments by file so that each path is split once. Files of all kinds take part, so a
  // module call can also link to a template or script in the module's directory.
  StringMap<std::size_t> file_of;
  std::vector<FileEntry> tree;
  for (const Fragment& f : fragments) {
    std::string rel = root_relative_text(f.id.path(), root);
    // The current tree size is the index of the entry pushed next if the path is new.
    auto [it, fresh] = file_of.try_emplace(rel, tree.size());
    if (fresh) tree.push_back({});
    tree[it->second].ids.push_back(f.id);
  }
  // A path that climbs above the root loses its ids, which excludes it below. Its component list
  // stays empty and would otherwise count as lying within the root.
  for (const auto& [rel, at] : file_of) {
    if (auto c = lexical_components(rel))
      tree[at].components = std::move(*c);
    else
      tree[at].ids.clear();
  }
  for (const Fragment* f : files) {
    const std::string dir = relative_parent(f->id.path(), root);
    for (const std::string& source : collect_group_strings(module_source_re(), *f->content)) {
      if (!terraform::is_local_source(source)) continue;
      // A source is relative to the calling file's directory: "../vpc" from "modules/app" becomes
      // "modules/vpc".
      const std::string joined = root_joined_text(source, dir);
      auto module_dir = lexical_components(joined);
      if (!module_dir) continue;
      for (const FileEntry& file : tree)
        if (!file.ids.empty() && within(file.components, *module_dir))
          for (const FragmentId& d : file.ids)
            if (d != f->id)
              add_weighted_edge(edges, f->id, d, edge_weight::TERRAFORM_MODULE_SOURCE.forward,
                                edge_weight::TERRAFORM_MODULE_SOURCE.reverse_factor);
    }
  }
  return edges;
}

// Accepts a candidate that lies in a module directory sourced by a changed file, or that shares a
// directory with a changed file and is tied to one by a reference in either direction.
std::vector<std::string> TerraformEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                      const std::vector<std::string>& candidates,
                                                                      std::string_view root,
                                                                      const ContentCache* content_cache) const {
  std::vector<const std::string*> own;
  for (const std::string& p : changed)
    if (terraform::is_terraform_path(p)) own.push_back(&p);
  if (own.empty()) return {};

  StringSet directories, sources, changed_names;
  std::vector<std::string> changed_texts;
  for (const std::string* p : own)
    if (auto parent = path_parent(root_relative_text(*p, root))) directories.insert(*parent);
  for (const std::string* p : own) {
    // A changed file whose text is unavailable still contributes its directory, gathered above,
    // but no sources or names.
    auto text = discovery_text(*p, root, content_cache);
    if (!text) continue;
    for (const std::string& s : collect_group_strings(module_source_re(), *text))
      if (terraform::is_local_source(s)) sources.insert(s);
    changed_names.merge(terraform::declarations(*text));
    // The text is moved away last, after sources and declarations have been read from it.
    changed_texts.push_back(std::move(*text));
  }
  std::vector<std::vector<std::string>> module_dirs;
  auto add_module_dir = [&](const std::string& joined) {
    if (auto c = lexical_components(joined)) module_dirs.push_back(std::move(*c));
  };
  // Sources are no longer tied to their files here, so each is tried from every changed directory
  // and from the root: "./net" with directories "a" and "b" gives "a/net", "b/net" and "net".
  for (const std::string& s : sources) {
    for (const std::string& d : directories) add_module_dir(root_joined_text(s, d));
    std::string_view bare = s;
    while (bare.starts_with("./")) bare.remove_prefix(2);
    add_module_dir(std::string(bare));
  }

  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    const std::string rel = root_relative_text(c, root);
    bool is_changed = false;
    // Both paths are made relative to the root first, so a changed file is recognised even if the
    // two lists spell it differently.
    for (const std::string& p : changed) is_changed = is_changed || same_path(root_relative_text(p, root), rel);
    if (is_changed || !terraform::is_terraform_path(c)) continue;
    bool accept = false;
    // The module test needs only paths, so it runs before any candidate text is read.
    if (auto comps = lexical_components(rel)) {
      for (const auto& dir : module_dirs) accept = accept || within(*comps, dir);
    }
    if (!accept) {
      auto parent = path_parent(rel);
      // Names are only visible within one Terraform module, which is one directory, so name
      // matches elsewhere do not count.
      if (!parent || !directories.contains(*parent)) continue;
      auto text = discovery_text(c, root, content_cache);
      if (!text) continue;
      accept = terraform::references_any(*text, changed_names);
      if (!accept) {
        // The reverse direction: a changed file may use what the candidate declares. The
        // declarations are extracted once and tested against each changed text.
        const StringSet declared = terraform::declarations(*text);
        for (const std::string& t : changed_texts) accept = accept || terraform::references_any(t, declared);
      }
    }
    if (accept) out.push_back(c);
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  return out;
}

}  // namespace vornask
