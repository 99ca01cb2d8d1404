/*
 * Links Helm templates to values files, named templates and chart definitions by matching text
 * with regular expressions instead of parsing YAML. `build` sorts the fragments into roles,
 * indexes values keys per chart and `define` names over the whole input, and then walks the
 * templates, so a template may refer to something that comes later. Values and chart links need
 * the same chart key at both ends, while named templates are matched by name alone.
 * `discover_related_files` works from paths: it finds the charts of the changed templates and
 * values files and returns the candidates beneath them that have a Helm role.
 */
#include "edges/config_edges/helm.hpp"

#include <algorithm>

#include "git/source.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// Counts the directories tested, the file's own included, not the steps upward.
constexpr int kChartProbeDepth = 5;

// `\s*` also matches newlines, so group 1 may begin on blank lines above the key; values_keys
// corrects for that. A list item such as `- name:` gives no key, because the dash stops the match.
const Regex& values_key_re() {
  static const Regex re(R"((?m)^(\s*)([a-zA-Z_][a-zA-Z0-9_-]*):)");
  return re;
}
const Regex& define_re() {
  static const Regex re(R"re(\{\{-?\s*define\s+"([^"]+)")re");
  return re;
}
// `.Values.` has to come first in the action: `{{ .Values.image.tag }}` captures `image.tag`, `{{
// if .Values.on }}` captures nothing. The dot is in the class so that the whole path is one
// capture, which build splits again.
const Regex& values_ref_re() {
  static const Regex re(R"(\{\{-?\s*\.Values\.([a-zA-Z0-9_.]+))");
  return re;
}
const Regex& helm_include_re() {
  static const Regex re(R"re(\{\{-?\s*(?:include|template)\s+"([^"]+)")re");
  return re;
}

bool chart_definition_exists(std::string_view dir, std::string_view root) {
  for (std::string_view name : {"Chart.yaml", "chart.yaml"}) {
    std::string rel = root_joined_text(name, dir);
    // A successful read stands for existence; the text itself is dropped.
    if (read_snapshot_file(source_text(), std::filesystem::path(std::string(root)), std::filesystem::path(root_joined_text(rel, root)))) return true;
  }
  return false;
}

// Compares whole components, so `charts/app` does not cover `charts/app2/values.yaml`. A directory
// without components covers every path. The size test must come first, or std::equal could read
// past the end of `p`.
bool under_dir(std::string_view path, std::string_view dir) {
  auto p = path_components(path);
  auto d = path_components(dir);
  return d.size() <= p.size() && std::equal(d.begin(), d.end(), p.begin());
}

using KeyMap = StringMap<std::vector<FragmentId>>;

}  // namespace

namespace helm {

bool is_template_file(std::string_view path) {
  // A substring test: `my-templates/a.yaml` passes too. With an absolute path, a repository stored
  // below such a folder would have all its YAML files taken for templates.
  if (utf8_lossy(path).find("templates") == std::string::npos) return false;
  std::string ext = lowercase_extension(path);
  return ext == ".yaml" || ext == ".yml" || ext == ".tpl";
}

bool is_values_file(std::string_view path) {
  std::string n = lower_file_name(path);
  // The two prefix forms have no extension test, so `values-prod.yaml` and `values_old.txt` both
  // pass.
  return n == "values.yaml" || n == "values.yml" || n.starts_with("values-") || n.starts_with("values_");
}

bool is_chart_file(std::string_view path) {
  std::string n = lower_file_name(path);
  return n == "chart.yaml" || n == "chart.yml";
}

std::optional<std::string> chart_dir_of(std::string_view path, std::string_view root) {
  // A path that is not below the root is still accepted when it is relative, or when there is no
  // root; it is then taken as it stands.
  std::string rel;
  if (auto r = path_relative_to(path, root))
    rel = std::move(*r);
  else if (root.empty() || !path.starts_with('/'))
    rel = std::string(path);
  else
    return std::nullopt;  // outside the repository: nothing there is read
  auto comps = path_components(rel);
  // A ".." could climb out of the repository.
  if (std::find(comps.begin(), comps.end(), "..") != comps.end()) return std::nullopt;
  auto dir = path_parent(rel);
  // For `charts/app/templates/web.yaml` this tests `charts/app/templates`, then `charts/app`, and
  // returns the first that holds a definition, so a nested chart wins over the one around it.
  for (int step = 0; dir && step < kChartProbeDepth; ++step) {
    if (chart_definition_exists(*dir, root)) return dir;
    // The repository root is as far as the search goes.
    if (path_components(*dir).empty() && !root.empty()) break;
    auto up = path_parent(*dir);
    // A directory that is its own parent would be tested again until the steps ran out.
    if (!up || same_path(*up, *dir)) break;
    dir = std::move(up);
  }
  return std::nullopt;
}

StringSet values_keys(std::string_view content) {
  StringSet keys;
  // The open ancestors of the current key with their indentation, outermost first. The views point
  // into `content`.
  std::vector<std::pair<std::size_t, std::string_view>> stack;
  values_key_re().for_each(content, [&](const RegexCaptures& c) {
    // Indentation is measured on the key's own line: the leading run may
    // start at blank lines above it, which must not make it a child.
    std::string_view lead = c.str(1);
    std::size_t nl = lead.rfind('\n');
    // For a lead of a newline and two spaces, `nl` is 0 and the size 3, which gives an indentation
    // of 2.
    std::size_t indent = nl == std::string_view::npos ? lead.size() : lead.size() - nl - 1;
    std::string_view key = c.str(2);
    while (!stack.empty() && stack.back().first >= indent) stack.pop_back();
    // `image:` with `repo:` and `tag:` indented below it, then `port:` at the margin, gives image,
    // image.repo, repo, image.tag, tag and port: `tag` pops its sibling `repo`, and `port` pops
    // everything.
    stack.emplace_back(indent, key);
    // Deeper keys add nothing to the result but stay on the stack, so that the depth of the keys
    // after them is still right.
    if (stack.size() <= 4) {
      std::string dotted;
      for (const auto& [i, k] : stack) {
        if (!dotted.empty()) dotted += '.';
        dotted.append(k);
      }
      keys.insert(std::move(dotted));
      keys.insert(std::string(key));
    }
    return true;
  });
  return keys;
}

}  // namespace helm

EdgeMap HelmEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> templates, values, charts;
  // Bits, because one path can have two roles: `templates/values.yaml` goes into both the
  // templates and the values list.
  enum : std::uint8_t { kTemplate = 1, kValues = 2, kChart = 4 };
  for_each_by_path(
      fragments,
      [&](const std::string& p) {
        return static_cast<std::uint8_t>((helm::is_template_file(root_relative_text(p, root)) ? kTemplate : 0) |
                                         (helm::is_values_file(p) ? kValues : 0) |
                                         (helm::is_chart_file(p) ? kChart : 0));
      },
      [&](const Fragment& f, std::uint8_t kinds) {
        if (kinds & kTemplate) templates.push_back(&f);
        if (kinds & kValues) values.push_back(&f);
        if (kinds & kChart) charts.push_back(&f);
      });
  if (templates.empty() && values.empty()) return edges;

  // Chart directory of a file. The probe depends only on the file's
  // directory, so it runs once per directory. Without a chart definition in
  // reach, a values or chart file belongs to its own directory and a template
  // to the one above its templates folder.
  StringMap<std::optional<std::string>> probed;
  auto chart_key = [&](const Fragment& f, bool is_template) {
    const std::string& p = f.id.path();
    auto parent = path_parent(root_relative_text(p, root));
    // A lone newline marks a path without a parent, so that it does not share a cache entry with
    // the root directory.
    std::string dir_key = parent ? path_key(*parent) : std::string("\n");
    auto it = probed.find(dir_key);
    // A failed probe is stored as well and is not repeated for the next file of that directory.
    if (it == probed.end()) it = probed.emplace(dir_key, helm::chart_dir_of(p, root)).first;
    if (it->second) return path_key(*it->second);
    // Without a definition, `app/templates/web.yaml` goes from `app/templates` to `app`, the key
    // that `app/values.yaml` gets.
    if (parent && is_template) parent = path_parent(*parent);
    return parent ? path_key(*parent) : std::string{};
  };

  // Chart key, then values key, to the fragments that hold it; the outer level keeps equal keys of
  // different charts apart.
  StringMap<KeyMap> chart_keys;
  for (const Fragment* f : values) {
    KeyMap& km = chart_keys[chart_key(*f, false)];
    for (const std::string& k : helm::values_keys(*f->content)) km[k].push_back(f->id);
  }
  StringMap<std::vector<FragmentId>> defines;
  for (const Fragment* f : templates) {
    define_re().for_each(*f->content, [&](const RegexCaptures& c) {
      defines[std::string(c.str(1))].push_back(f->id);
      return true;
    });
  }
  std::vector<std::string> chart_dirs;
  // Runs parallel to `charts`: the same index means the same file in both.
  for (const Fragment* f : charts) chart_dirs.push_back(chart_key(*f, false));

  auto link = [&](const Fragment& from, const FragmentId& to, const EdgeKindWeights& w) {
    // A fragment can meet itself here, for instance when it includes a template that it also
    // defines.
    if (!(from.id == to)) add_weighted_edge(edges, from.id, to, w.forward, w.reverse_factor);
  };
  // Steps: a template, and each chart definition it is compared with.
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* t : templates) {
    // On a stop the edges found so far are returned.
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string dir = chart_key(*t, true);
    auto km_it = chart_keys.find(dir);
    const KeyMap* km = km_it == chart_keys.end() || km_it->second.empty() ? nullptr : &km_it->second;
    const std::string& text = *t->content;
    if (km) {
      values_ref_re().for_each(text, [&](const RegexCaptures& c) {
        std::string_view ref = c.str(1);
        std::vector<std::string_view> segments;
        std::size_t i = 0;
        while (true) {
          std::size_t j = ref.find('.', i);
          segments.push_back(ref.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
          if (j == std::string_view::npos) break;
          i = j + 1;
        }
        // Tries the longest path first and shortens it by one segment at a time: for `image.tag`
        // the lengths are 9, then 5. The first hit links one fragment and ends the search. The
        // pointer difference works because the segments are views into `ref`.
        for (std::size_t n = segments.size(); n > 0; --n) {
          std::size_t len = segments[n - 1].data() + segments[n - 1].size() - ref.data();
          auto it = km->find(ref.substr(0, len));
          if (it != km->end() && !it->second.empty()) {
            link(*t, it->second.front(), edge_weight::HELM_VALUE);
            break;
          }
        }
        // In addition, each fragment with the first segment as a key is linked, which brings in
        // override files. Bare keys are in the map too, so `.Values.tag` finds a file where `tag`
        // is nested.
        if (auto it = km->find(segments.front()); it != km->end())
          for (const FragmentId& v : it->second) link(*t, v, edge_weight::HELM_TOP_LEVEL_VALUE);
        return true;
      });
    }
    helm_include_re().for_each(text, [&](const RegexCaptures& c) {
      if (auto it = defines.find(c.str(1)); it != defines.end())
        for (const FragmentId& d : it->second) link(*t, d, edge_weight::HELM_NAMED_TEMPLATE);
      return true;
    });
    for (std::size_t i = 0; i < charts.size(); ++i) {
      if (!checkpoint.go_on(step++, edges)) return edges;
      if (chart_dirs[i] == dir) link(*t, charts[i]->id, edge_weight::HELM_CHART);
    }
  }
  return edges;
}

std::vector<std::string> HelmEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root, const ContentCache*) const {
  std::vector<std::string> out;
  std::vector<const std::string*> chart_files;
  for (const std::string& c : changed)
    if (helm::is_template_file(root_relative_text(c, root))) chart_files.push_back(&c);
  for (const std::string& c : changed)
    if (helm::is_values_file(c)) chart_files.push_back(&c);
  if (chart_files.empty()) return out;
  std::vector<std::string> dirs;
  StringSet dir_keys;
  // Unlike build, this has no fallback directory: a changed file without a chart definition in
  // reach adds nothing.
  for (const std::string* c : chart_files)
    if (auto d = helm::chart_dir_of(*c, root))
      if (dir_keys.insert(path_key(*d)).second) dirs.push_back(std::move(*d));
  if (dirs.empty()) return out;
  // These keys must have the same form as path_key of the root-relative text used for candidates
  // below, or changed files would be returned as related.
  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(discovery_path_key(c, root));
  StringSet returned;
  for (const std::string& cand : candidates) {
    std::string rel = root_relative_text(cand, root);
    std::string key = path_key(rel);
    if (changed_keys.contains(key) || returned.contains(key)) continue;
    if (!helm::is_template_file(rel) && !helm::is_values_file(cand) && !helm::is_chart_file(cand)) continue;
    if (std::none_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return under_dir(rel, d); })) continue;
    returned.insert(std::move(key));
    out.push_back(cand);
  }
  return out;
}

}  // namespace vornask
