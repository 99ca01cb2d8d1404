/*
 * Links YAML and Jinja files by the references found in their text and by the role folder their
 * path lies in. Small helpers turn text and paths into names; the edge build turns those names
 * into weighted edges and then joins the files of one role to each other, while discovery resolves
 * the same kinds of names to candidate paths. The text is matched with patterns and never parsed
 * as YAML.
 */
#include "edges/semantic/ansible.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "edges/structural/sibling.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& ansible_include_re() {
  static const Regex re(
      R"re((?m)^\s*(?:include_tasks|import_tasks|include_role|import_role|import_playbook)\s*:\s*["']?([^\s"']{1,300})["']?)re");
  return re;
}
const Regex& vars_file_re() {
  // The value on the key's own line, or the first item of a list beneath it.
  static const Regex re(
      R"re((?m)^\s*(?:include_vars|vars_files)\s*:[ \t]*(?:\r?\n[ \t]*-[ \t]+)?["']?([^\s"']{1,300})["']?)re");
  return re;
}
// Takes a value with a .j2, .jinja or .jinja2 ending: "src: app.conf.j2" yields app.conf.j2, "src:
// app.conf" nothing.
const Regex& template_src_re() {
  static const Regex re(R"re((?m)^\s*src\s*:\s*["']?([^\s"']{1,300}\.j(?:2|inja2?))["']?)re");
  return re;
}
const Regex& yaml_list_item_re() {
  static const Regex re(R"re((?m)^\s*-\s+["']([^"']{1,300}\.ya?ml)["'])re");
  return re;
}
// The name must end the line: "- web" and "- role: web" both yield web, while "- name: web" yields
// nothing because a colon cannot be part of the name.
const Regex& role_item_re() {
  static const Regex re(R"((?m)^\s*-\s+(?:role:\s*)?([a-zA-Z_][\w.\-]{0,200})\s*$)");
  return re;
}

// The file name a reference ends in, lower-cased.
std::string reference_base(std::string_view ref) {
  while (!ref.empty() && ref.back() == '/') ref.remove_suffix(1);
  // Trailing slashes are gone by now, so "roles/web/Templates/" gives "templates" instead of an
  // empty name.
  if (auto slash = ref.rfind('/'); slash != std::string_view::npos) ref.remove_prefix(slash + 1);
  return unicode_lowercase(ref);
}

}  // namespace

namespace ansible {

bool is_ansible_file(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".yml" || ext == ".yaml" || ext == ".j2" || ext == ".jinja2" || ext == ".jinja";
}

StringSet file_references(std::string_view text, std::string_view path) {
  StringSet out;
  add_group_strings(vars_file_re(), text, out);
  add_group_strings(ansible_include_re(), text, out);
  add_group_strings(template_src_re(), text, out);
  add_group_strings(yaml_list_item_re(), text, out);
  // A task file uses its role's handlers, templates and files without naming the role, so these
  // come from the path. The search needs a slash before "tasks", as in roles/web/tasks/main.yml.
  if (auto role = role_from_path(path); role && path.find("/tasks/") != std::string_view::npos) {
    out.insert("roles/" + *role + "/handlers/main.yml");
    out.insert("roles/" + *role + "/templates/");
    out.insert("roles/" + *role + "/files/");
  }
  return out;
}

// Walks the lines with one state, whether a roles list is open. For "roles:", "- web", "- role:
// db", "tasks:" the first line opens it, the next two add web and db, and the last closes it
// because it has a colon and is neither an item nor a comment.
StringSet role_names(std::string_view text) {
  StringSet out;
  bool in_list = false;
  for (std::string_view line : split_at_char(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = trim_unicode_white_space(line);
    // "roles:" is six bytes long, so a shorter line cannot open a list and is skipped unless one
    // is already open.
    if (t.size() >= 6) {
      if (!in_list || t.starts_with("roles:")) {
        in_list = t.starts_with("roles:");
        continue;
      }
    } else {
      if (!in_list) continue;
      if (t.empty() || t.starts_with('#')) continue;
      if (t.size() == 1) {
        in_list = t != ":";
        continue;
      }
    }
    if (t.starts_with("- ")) {
      if (auto m = role_item_re().captures(line)) out.insert(std::string(m->str(1)));
    } else if (!t.starts_with('#') && t.find(':') != std::string_view::npos) {
      in_list = false;
    }
  }
  return out;
}

std::optional<std::string> role_from_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view c : path_components(path))
    if (is_valid_utf8(c)) parts.push_back(c);
  // The first "roles" component with a successor wins: site/roles/web/tasks/main.yml gives web,
  // and a path ending in "roles" gives nothing.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i)
    if (parts[i] == "roles") return std::string(parts[i + 1]);
  return std::nullopt;
}

}  // namespace ansible

EdgeMap AnsibleEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> files = fragments_on_paths(fragments,
      [](const std::string& path) { return ansible::is_ansible_file(path); });
  if (files.empty()) return edges;
  const EdgeKindWeights include = edge_kind_weights(edge_kind::ANSIBLE_INCLUDE);
  const double role_weight = edge_kind_weights(edge_kind::ANSIBLE_ROLE).forward;
  const double sibling_weight = 0.6 * include.forward;
  // Built over all fragments, not just the selected files, so a reference can also reach a file
  // that is_ansible_file rejects.
  const FragmentPathIndex index = index_fragments_by_path(fragments, root);

  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* f : files) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    // Role task files name their role's parts whatever the root form.
    const std::string rel = root_relative_text(f->id.path(), root);
    for (const std::string& q : ansible::file_references(*f->content, rel)) {
      // Each reference is tried twice, by its lower-cased last component and by the path as
      // written.
      link_reference_to_file(f->id, reference_base(q), index, edges, include.forward, include.reverse_factor);
      link_relative_path_reference(f->id, q, index, edges, include.forward, include.reverse_factor);
    }
    for (const std::string& role : ansible::role_names(*f->content))
      for (std::string_view part : {"tasks", "handlers", "templates"})
        link_relative_path_reference(f->id, "roles/" + role + "/" + std::string(part), index, edges, role_weight,
                                     include.reverse_factor);
  }

  // Sibling links work on one fragment per path, so a file split into many fragments does not
  // multiply the pairs.
  const RepresentativeMap reps = representative_fragment_by_path_refs(files);
  StringMap<std::vector<FragmentId>> by_role;
  for (const auto& [path, id] : reps)
    if (auto role = ansible::role_from_path(root_relative_text(path, root))) by_role[*role].push_back(id);
  for (auto& [role, members] : by_role) {
    // One member has no partner, and a role above the limit gets no sibling edges at all rather
    // than a cut-off set, since pairs grow quadratically: 4 members make 6.
    if (members.size() < 2 || members.size() > SIBLING_EDGE_PARAM) continue;
    // Sorting fixes which id of a pair comes first, whatever order the map yielded them in.
    std::sort(members.begin(), members.end());
    for (std::size_t i = 0; i < members.size(); ++i)
      for (std::size_t j = i + 1; j < members.size(); ++j)
        add_weighted_edge(edges, members[i], members[j], sibling_weight, include.reverse_factor);
  }
  return edges;
}

std::vector<std::string> AnsibleEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                    const std::vector<std::string>& candidates,
                                                                    std::string_view root,
                                                                    const ContentCache* content_cache) const {
  StringSet names, roles;
  bool any = false;
  for (const std::string& p : changed) {
    if (!ansible::is_ansible_file(p)) continue;
    any = true;
    const std::string rel = root_relative_text(p, root);
    if (auto text = discovery_text(p, root, content_cache)) {
      for (const std::string& q : ansible::file_references(*text, rel)) {
        names.insert(reference_base(q));
        names.insert(q);
      }
      roles.merge(ansible::role_names(*text));
    }
    // Outside the text check, so a changed file whose text cannot be had still contributes the
    // role its path names.
    if (auto role = ansible::role_from_path(rel)) roles.insert(*role);
  }
  // Tracks changed Ansible files rather than found names; without one, the candidates are not
  // searched.
  if (!any) return {};
  for (const std::string& r : roles) {
    names.insert("roles/" + r + "/tasks/main.yml");
    names.insert("roles/" + r + "/handlers/main.yml");
    names.insert("roles/" + r + "/templates/");
  }
  return resolve_names_to_candidate_paths(names, changed, candidates, root);
}

}  // namespace vornask
