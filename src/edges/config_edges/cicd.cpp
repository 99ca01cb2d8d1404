/*
 * Finds CI definitions by path, cuts the command text out of them and links them to the files
 * those commands name. ci_kind gives a path one kind, ci_commands uses it to choose the patterns
 * that isolate command text, and script_references searches that text for tool arguments and
 * script paths. The edge builder and discovery both hand ci_commands the root-relative path their
 * file filter saw, because the folder tests could otherwise give another kind. Fragments that
 * mention a JavaScript package manager are also tied to a package.json.
 */
#include "edges/config_edges/cicd.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

enum class CiKind { None, GitHub, GitLab, Jenkins, CircleCi, Travis, Azure, Tox, Nox };

const StringSet& npm_subcommands() {
  static const StringSet set = word_set_from_text(
      "run test start build install ci init publish pack link unlink exec add remove upgrade info list outdated "
      "audit fix cache config help version create set get why dedupe prune dlx store");
  return set;
}

// The leading boundary keeps sh from being found inside push, so git push origin yields nothing.
// The argument stops at white space or at ;, & or |, so python gen.py&&make lint yields gen.py and
// lint.
const Regex& tool_arg_re() {
  static const Regex re(
      R"(\b(?:python3|python|dotnet|gradle|pytest|cargo|pnpm|yarn|bash|make|mypy|node|ruff|npm|mvn|go|sh)\s+([^\s;&|]+))");
  return re;
}
const Regex& script_path_re() {
  static const Regex re(R"((?:\./|scripts/|bin/|tools/|src/|tests/)([a-zA-Z0-9_.-]+(?:\.(?:sh|py|js|ts|rb))?))");
  return re;
}
const Regex& run_line_re() {
  static const Regex re(R"((?m)^\s{0,20}-?\s{0,5}run:\s{0,5}[|>]?\s{0,5}([^\n]{1,500}))");
  return re;
}
// Takes the body of a block scalar. A line belongs to it when it begins with at least two white
// space characters, whatever the depth of the run key.
const Regex& run_block_re() {
  static const Regex re(R"((?m)run:\s*[|>]-?\s*\n((?:\s{2,}[^\n]*\n?)+))");
  return re;
}
const Regex& script_list_re() {
  static const Regex re(R"((?m)^\s{0,20}(?:script|before_script|after_script):\s?\n((?:\s+-[^\n]*\n)+))");
  return re;
}
const Regex& cicd_include_re() {
  static const Regex re(R"re((?m)^\s{0,20}-?\s{0,5}(?:local|project|remote|template):\s{0,5}['"]?([^'"#\n]{1,300}))re");
  return re;
}
const Regex& jenkins_sh_double_re() {
  static const Regex re(R"re((?m)sh\s*\(?"([^"]*)")re");
  return re;
}
const Regex& jenkins_sh_single_re() {
  static const Regex re(R"((?m)sh\s*\(?'([^']*)')");
  return re;
}
const Regex& jenkins_script_block_re() {
  static const Regex re(R"((?ms)script\s*\{([^}]+)\})");
  return re;
}

// The first matching test wins. GitHub files are known by folders and extension, so that test
// comes before a file name is needed; config.yml is too common a name and counts only with
// .circleci somewhere in the path.
CiKind ci_kind(std::string_view path) {
  std::string p = unicode_lowercase(utf8_lossy(path));
  auto name_view = file_name_component(p);
  std::string_view name = name_view ? *name_view : std::string_view{};
  bool has_name = name_view.has_value();
  if (p.find(".github") != std::string::npos && p.find("workflows") != std::string::npos &&
      (p.ends_with(".yml") || p.ends_with(".yaml")))
    return CiKind::GitHub;
  if (!has_name) return CiKind::None;
  if (name == ".gitlab-ci.yml" || name == ".gitlab-ci.yaml" || name.starts_with("gitlab-ci")) return CiKind::GitLab;
  if (name == "jenkinsfile" || name.ends_with(".jenkinsfile") || name.ends_with(".jenkins")) return CiKind::Jenkins;
  if (p.find(".circleci") != std::string::npos && (name == "config.yml" || name == "config.yaml"))
    return CiKind::CircleCi;
  if (name == ".travis.yml" || name == ".travis.yaml") return CiKind::Travis;
  if (name.starts_with("azure-pipeline")) return CiKind::Azure;
  if (name == "tox.ini") return CiKind::Tox;
  if (name == "noxfile.py") return CiKind::Nox;
  return CiKind::None;
}

void add_references_of(const Regex& re, std::string_view text, StringSet& out) {
  re.for_each(text, [&](const RegexCaptures& c) {
    for (auto& n : cicd::script_references(c.str(1))) out.insert(n);
    return true;
  });
}

// The text is lower-cased but the words are not, so callers must pass them in lower case. Matches
// are plain substrings: a text with pnpm already matches npm, while npx needs its own entry.
bool mentions_any(std::string_view text, std::initializer_list<std::string_view> words) {
  std::string lower = unicode_lowercase(text);
  for (std::string_view w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

namespace cicd {

bool is_github_workflow(std::string_view path) { return ci_kind(path) == CiKind::GitHub; }
bool is_gitlab_ci(std::string_view path) { return ci_kind(path) == CiKind::GitLab; }
bool is_jenkinsfile(std::string_view path) { return ci_kind(path) == CiKind::Jenkins; }
bool is_noxfile(std::string_view path) { return ci_kind(path) == CiKind::Nox; }
bool is_ci_config(std::string_view path) { return ci_kind(path) != CiKind::None; }

StringSet script_references(std::string_view text) {
  StringSet out;
  tool_arg_re().for_each(text, [&](const RegexCaptures& c) {
    std::string_view arg = trim_unicode_white_space(c.str(1));
    while (!arg.empty() && (arg.front() == '"' || arg.front() == '\'')) arg.remove_prefix(1);
    while (!arg.empty() && (arg.back() == '"' || arg.back() == '\'')) arg.remove_suffix(1);
    // The subcommand set applies to whichever tool came before: npm test and make build are
    // dropped, make lint gives lint. Quotes come off first so that a quoted option is still seen
    // as one.
    if (arg.empty() || arg.starts_with('-') || npm_subcommands().contains(unicode_lowercase(arg))) return true;
    out.insert(std::string(arg));
    return true;
  });
  // The text bash scripts/deploy.sh gives two names, scripts/deploy.sh from the tool rule and
  // deploy.sh from here, because this pattern leaves the folder out of its capture.
  script_path_re().for_each(text, [&](const RegexCaptures& c) {
    out.insert(std::string(c.str(1)));
    return true;
  });
  return out;
}

StringSet ci_commands(std::string_view path, std::string_view text) {
  StringSet out;
  switch (ci_kind(path)) {
    case CiKind::None: break;
    case CiKind::GitHub:
      add_references_of(run_line_re(), text, out);
      add_references_of(run_block_re(), text, out);
      break;
    case CiKind::GitLab:
      add_references_of(script_list_re(), text, out);
      // An included file is itself the reference, so it goes in whole and not through
      // script_references. Trimming removes the space left before a trailing # comment, where the
      // capture ends.
      cicd_include_re().for_each(text, [&](const RegexCaptures& c) {
        out.insert(std::string(trim_unicode_white_space(c.str(1))));
        return true;
      });
      break;
    case CiKind::Jenkins:
      add_references_of(jenkins_sh_double_re(), text, out);
      add_references_of(jenkins_sh_single_re(), text, out);
      add_references_of(jenkins_script_block_re(), text, out);
      break;
    // CircleCI, Travis, Azure, tox and nox files have no patterns of their own; their full text is
    // read as commands.
    default: out = script_references(text);
  }
  return out;
}

}  // namespace cicd

EdgeMap CICDEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> ci = fragments_on_paths(fragments,
      [&](const std::string& p) { return cicd::is_ci_config(root_relative_text(p, root)); });
  if (ci.empty()) return edges;
  FragmentPathIndex index = index_fragments_by_path(fragments, root);

  // The package manifests by root-relative path (the last fragment of a path
  // standing for it) and the representatives, made when first needed.
  std::optional<StringMap<FragmentId>> manifests;
  RepresentativeMap reps;
  // Walks from the CI file's folder up to the root: web/ci/tox.ini tries web/ci/package.json, then
  // web/package.json, then package.json. Both tables are filled together on the first call, so a
  // run whose CI files name no package manager does not pay for them.
  auto nearest_manifest = [&](const Fragment& f) -> std::optional<FragmentId> {
    if (!manifests) {
      manifests.emplace();
      // Names that merely end in package.json enter too, but the lookup below asks for exactly
      // that file name in a directory, so they are not found.
      for (const Fragment& g : fragments)
        if (g.id.path().ends_with("package.json"))
          manifests->insert_or_assign(discovery_path_key(g.id.path(), root), g.id);
      reps = representative_fragment_by_path(fragments);
    }
    auto dir = path_parent(root_relative_text(f.id.path(), root));
    while (dir) {
      std::string cand = root_joined_text("package.json", *dir);
      if (auto it = manifests->find(path_key(cand)); it != manifests->end()) {
        auto rep = reps.find(it->second.path());
        return rep == reps.end() ? it->second : rep->second;
      }
      if (dir->empty()) break;
      dir = path_parent(*dir);
    }
    return std::nullopt;
  };

  EdgeChargeCheckpoint checkpoint(64);
  for (std::size_t i = 0; i < ci.size(); ++i) {
    if (!checkpoint.go_on(i, edges)) return edges;
    const Fragment* f = ci[i];
    const std::string rel = root_relative_text(f->id.path(), root);
    for (const std::string& name : cicd::ci_commands(rel, *f->content))
      link_reference_to_file(f->id, name, index, edges, edge_weight::CICD_COMMAND.forward,
                             edge_weight::CICD_COMMAND.reverse_factor);
    if (mentions_any(*f->content, {"npm", "yarn", "pnpm", "npx"}))
      if (auto m = nearest_manifest(*f); m && !(*m == f->id))
        add_weighted_edge(edges, f->id, *m, edge_weight::CICD_MANIFEST.forward,
                          edge_weight::CICD_MANIFEST.reverse_factor);
  }
  return edges;
}

std::vector<std::string> CICDEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                 const std::vector<std::string>& candidates,
                                                                 std::string_view root,
                                                                 const ContentCache* content_cache) const {
  // Only the bare name package.json is added here, without regard to folders; the choice of the
  // nearest one is left to build.
  return discover_by_names(
      changed, candidates, root, content_cache,
      [&](std::string_view path) { return cicd::is_ci_config(root_relative_text(path, root)); },
      [&](std::string_view path, const std::string& text, StringSet& names) {
        for (auto& n : cicd::ci_commands(root_relative_text(path, root), text)) names.insert(n);
        // Discovery pulls in manifests for package managers proper, not for npx.
        if (mentions_any(text, {"npm", "yarn", "pnpm"})) names.insert("package.json");
      });
}

}  // namespace vornask
