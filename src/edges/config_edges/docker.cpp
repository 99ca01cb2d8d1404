/*
 * Recognises Dockerfiles, Compose files and environment files by name and links the first two to
 * what they use. Dockerfile fragments come first, with edges to their COPY and ADD sources and, if
 * they declare a variable, to the environment files. Compose fragments follow, with edges to
 * Dockerfiles in the same directory, build paths, contexts and volumes. Weights fall from 0.65 for
 * a copied source to 0.3 for a mounted path. A stop from the checkpoint in either part returns the
 * edges made so far.
 */
#include "edges/config_edges/docker.hpp"

#include "base/text.hpp"

namespace vornask {

namespace {


constexpr double kDockerReverse = 0.4;

const Regex& copy_add_re() {
  static const Regex re(R"((?mi)^(?:COPY|ADD)\s+(?:--[^\s]+\s+)*(.+))");
  return re;
}
const Regex& arg_re() {
  static const Regex re(R"((?mi)^ARG\s+(\w+))");
  return re;
}
const Regex& env_re() {
  static const Regex re(R"((?mi)^ENV\s+(\w+))");
  return re;
}
const Regex& compose_build_re() {
  static const Regex re(R"re((?m)^\s+build:\s*['"]?([^'"#\n]+))re");
  return re;
}
const Regex& compose_context_re() {
  static const Regex re(R"re((?m)^\s+context:\s*['"]?([^'"#\n]+))re");
  return re;
}
// The host path must start with a dot or slash, which keeps named volumes such as data:/var/lib
// out. At least one more character has to follow before the colon: ./conf:/etc/app gives ./conf,
// but .:/app gives nothing.
const Regex& compose_volume_re() {
  static const Regex re(R"re((?m)^\s+-\s*['"]?([./][^:'"\n]+):)re");
  return re;
}

// Repeats, so ././a becomes a; ../a starts with two dots and is left alone.
std::string_view strip_dot_slashes(std::string_view s) {
  while (s.starts_with("./")) s.remove_prefix(2);
  return s;
}

// Trimmed, without leading "./"; empty when nothing is left.
std::string cleaned(std::string_view capture) { return std::string(strip_dot_slashes(trim_unicode_white_space(capture))); }


std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_ascii_space(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void add_captures(const Regex& re, std::string_view text, StringSet& out) {
  re.for_each(text, [&](const RegexCaptures& c) {
    std::string r = cleaned(c.str(1));
    if (!r.empty()) out.insert(std::move(r));
    return true;
  });
}

// The flag tells a path with no parent from one in the root folder, where the parent exists but is
// empty.
std::string parent_key(std::string_view path, std::string_view root, bool* has_parent) {
  auto parent = path_parent(root_relative_text(path, root));
  *has_parent = parent.has_value();
  return parent ? path_key(*parent) : std::string{};
}

}  // namespace

namespace docker {

// Both dotted forms are accepted, as in Dockerfile.dev and api.Dockerfile. The bare name has 10
// bytes and either affix 11, so a file called just .dockerfile passes as well.
bool is_dockerfile(std::string_view path) {
  std::string n = lower_file_name(path);
  return n == "dockerfile" || (n.size() > 10 && (n.starts_with("dockerfile.") || n.ends_with(".dockerfile")));
}

bool is_compose_file(std::string_view path) {
  std::string n = lower_file_name(path);
  return n == "docker-compose.yml" || n == "docker-compose.yaml" || n == "compose.yml" || n == "compose.yaml";
}

// The name .env.local passes by its prefix and prod.env by its extension.
bool is_env_file(std::string_view path) {
  std::string n = lower_file_name(path);
  if (n.starts_with(".env")) return true;
  std::size_t dot = n.rfind('.');
  return dot != std::string::npos && dot != 0 && n.substr(dot + 1) == "env";
}

StringSet copy_sources(std::string_view text) {
  StringSet out;
  copy_add_re().for_each(text, [&](const RegexCaptures& c) {
    auto words = words_of(c.str(1));
    if (words.size() < 2) return true;
    words.pop_back();  // the destination
    for (std::string_view w : words) {
      if (w.starts_with("--") || w.starts_with('$')) continue;
      w = trim_unicode_white_space(w);
      while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
      while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
      // COPY ./conf/ /srv/ gives conf/, while a source of ./ alone becomes empty and is dropped.
      w = strip_dot_slashes(w);
      if (!w.empty()) out.insert(std::string(w));
    }
    return true;
  });
  return out;
}

// Contexts are not among these names; build reads them itself and resolves them against the
// Compose file's directory.
StringSet compose_references(std::string_view text) {
  StringSet out;
  add_captures(compose_build_re(), text, out);
  add_captures(compose_volume_re(), text, out);
  return out;
}

}  // namespace docker

EdgeMap DockerEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  EdgeMap edges;
  std::vector<const Fragment*> dockerfiles, composes, env_files;
  for_each_by_path(
      fragments,
      [](const std::string& p) { return std::make_pair(docker::is_dockerfile(p), docker::is_compose_file(p)); },
      [&](const Fragment& f, std::pair<bool, bool> kinds) {
        if (kinds.first) dockerfiles.push_back(&f);
        if (kinds.second) composes.push_back(&f);
      });
  if (dockerfiles.empty() && composes.empty()) return edges;
  env_files = fragments_on_paths(fragments, [](const std::string& path) { return docker::is_env_file(path); });
  FragmentPathIndex index = index_fragments_by_path(fragments, root);

  // Steps: a Dockerfile or compose fragment, and each environment file or
  // Dockerfile it is paired with.
  EdgeChargeCheckpoint checkpoint(64);
  // Pairs count as steps too: two Dockerfiles that declare variables, with 100 environment files,
  // take 202 steps before the Compose loop starts.
  std::size_t step = 0;
  for (const Fragment* d : dockerfiles) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    for (const std::string& src : docker::copy_sources(*d->content))
      link_reference_to_file(d->id, src, index, edges, 0.65, kDockerReverse);
    // Which variables are declared does not matter: any of them may come
    // from any environment file of the run.
    if (env_re().is_match(*d->content) || arg_re().is_match(*d->content))
      for (const Fragment* e : env_files) {
        if (!checkpoint.go_on(step++, edges)) return edges;
        // A file named Dockerfile.env counts as both a Dockerfile and an environment file, and
        // would otherwise be linked to itself.
        if (!(e->id == d->id)) add_weighted_edge(edges, d->id, e->id, 0.55, kDockerReverse);
      }
  }

  // Entry i belongs to dockerfiles[i], so the two lists must keep the same order and length. The
  // keys are made once here instead of once per Compose fragment.
  std::vector<std::pair<bool, std::string>> dockerfile_dirs;
  for (const Fragment* d : dockerfiles) {
    bool has = false;
    std::string key = parent_key(d->id.path(), root, &has);
    dockerfile_dirs.emplace_back(has, std::move(key));
  }
  for (const Fragment* c : composes) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const std::string& text = *c->content;
    bool has_parent = false;
    std::string dir_key = parent_key(c->id.path(), root, &has_parent);
    if (has_parent)
      for (std::size_t i = 0; i < dockerfiles.size(); ++i) {
        if (!checkpoint.go_on(step++, edges)) return edges;
        if (dockerfile_dirs[i].first && dockerfile_dirs[i].second == dir_key)
          add_weighted_edge(edges, c->id, dockerfiles[i]->id, 0.5, kDockerReverse);
      }

    compose_build_re().for_each(text, [&](const RegexCaptures& m) {
      std::string path = cleaned(m.str(1));
      if (!path.empty()) link_reference_to_file(c->id, path, index, edges, 0.5, kDockerReverse);
      return true;
    });

    const std::string compose_dir = path_parent(root_relative_text(c->id.path(), root)).value_or(std::string{});
    // For deploy/compose.yml, ./api/ is cut to api and joined to deploy/api, while . and ./ both
    // stand for deploy. With the Compose file in the root folder those two leave the target empty,
    // and no edge is made.
    compose_context_re().for_each(text, [&](const RegexCaptures& m) {
      std::string_view ctx = trim_unicode_white_space(m.str(1));
      if (ctx.empty() || ctx.starts_with('$')) return true;
      ctx = strip_dot_slashes(ctx);
      while (!ctx.empty() && ctx.front() == '/') ctx.remove_prefix(1);
      while (!ctx.empty() && ctx.back() == '/') ctx.remove_suffix(1);
      std::string target;
      if (ctx.empty() || ctx == ".")
        target = compose_dir;
      else
        target = root_joined_text(ctx, compose_dir);
      if (!target.empty()) link_relative_path_reference(c->id, target, index, edges, 0.35, kDockerReverse);
      return true;
    });

    compose_volume_re().for_each(text, [&](const RegexCaptures& m) {
      std::string src = cleaned(m.str(1));
      if (!src.empty()) link_reference_to_file(c->id, src, index, edges, 0.3, kDockerReverse);
      return true;
    });
  }
  return edges;
}

std::vector<std::string> DockerEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                   const std::vector<std::string>& candidates,
                                                                   std::string_view root,
                                                                   const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache,
      [](std::string_view path) { return docker::is_dockerfile(path) || docker::is_compose_file(path); },
      [](std::string_view path, const std::string& text, StringSet& names) {
        // The filter above admits just the two kinds, so what is not a Dockerfile here is a
        // Compose file. Environment files add no names; build pairs them only among the fragments
        // it is given.
        for (auto& n : docker::is_dockerfile(path) ? docker::copy_sources(text) : docker::compose_references(text))
          names.insert(n);
      });
}

}  // namespace vornask
