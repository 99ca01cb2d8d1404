/*
 * Links Kubernetes manifests that name each other's ConfigMaps, Secrets, Services or volume
 * claims, Services to the workloads their selectors match, and documents that run the same image.
 * The fragments of a file are first joined into lines and split at `---`, because a manifest may
 * span several fragments and a fragment may hold several manifests. `build` then makes two passes,
 * indexing names, labels and images before it links, so a reference may precede what it names.
 * Matches are byte offsets in a document's text, which `fragment_at` turns back into fragments.
 * `discover_related_files` applies the same manifest test to whole files near the changed ones.
 */
#include "edges/config_edges/kubernetes.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

using kubernetes::ManifestDocument;
using kubernetes::looks_like_manifest;

// A name that more documents of its kind define (generated copies, a
// manifest stamped out per tenant) says nothing about which one a reference
// means, and linking all of them would cost references x definitions.
constexpr std::size_t kKubernetesMaxNameTargets = 8;
// Units of work (documents, references, selected workloads, image uses)
// between two governor polls.
constexpr std::size_t kKubernetesCheckpointInterval = 64;

bool is_yaml_path(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".yaml" || ext == ".yml";
}

// Matched with exact case. A document of a kind not listed here fails looks_like_manifest and
// takes no part in any link.
const StringSet& k8s_kinds() {
  static const StringSet set = word_set_from_text(
      "Deployment Service ConfigMap Secret Ingress Pod ReplicaSet StatefulSet DaemonSet Job CronJob "
      "PersistentVolume PersistentVolumeClaim ServiceAccount Role RoleBinding ClusterRole ClusterRoleBinding "
      "NetworkPolicy HorizontalPodAutoscaler Namespace ");
  return set;
}

// The kinds whose labels a Service selector is compared with. Each must be in k8s_kinds as well,
// since documents are filtered by that set first.
const StringSet& workload_kinds() {
  static const StringSet set = word_set_from_text("Pod Deployment StatefulSet DaemonSet ReplicaSet Job CronJob");
  return set;
}

// Anchored at the margin, as kind_re is, so that an indented `apiVersion` inside a reference to
// another object does not count.
const Regex& api_version_re() {
  static const Regex re(R"((?m)^apiVersion:\s?([^\s#]{1,100}))");
  return re;
}
const Regex& kind_re() {
  static const Regex re(R"((?m)^kind:\s?(\w{1,100}))");
  return re;
}
// Matches when `name` is the first entry under `metadata`. The capture ends at a quote, a `#` or
// the line end, so quoted names come out bare and trailing comments are left off.
const Regex& metadata_name_re() {
  static const Regex re(R"re((?m)^metadata:\s*\n\s{2,4}name:\s?['"]?([^'"#\n]{1,200}))re");
  return re;
}
// Takes the first indented `name:` line whatever its parent, for instance when labels stand before
// the name. It is less exact than metadata_name_re and is therefore tried second.
const Regex& fallback_name_re() {
  static const Regex re(R"re((?m)^\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re");
  return re;
}
// The whole line has to be one plain pair: `app: web` matches, `app: web # main` does not.
const Regex& label_line_re() {
  static const Regex re(R"re((?m)^\s{0,20}([a-zA-Z0-9_./-]{1,100}):\s?['"]?([a-zA-Z0-9_./-]{1,100})['"]?\s{0,10}$)re");
  return re;
}
const Regex& image_re() {
  static const Regex re(R"re((?m)^\s{1,20}image:\s?['"]?([^'"#\n]{1,300}))re");
  return re;
}

// A reference key whose name follows on the next line, or on the same line.
#define VORNASK_K8S_REF(fn, text)    \
  const Regex& fn() {                \
    static const Regex re(text);     \
    return re;                       \
  }
// These are not anchored at the line start, so a key behind a list dash, as in `- configMapRef:`,
// matches too. In the two-line forms the name must be the first entry below the key.
VORNASK_K8S_REF(config_map_key_ref_re, R"re((?m)configMapKeyRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(config_map_ref_re, R"re((?m)configMapRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(config_map_name_re, R"re((?m)configMapName:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(config_map_volume_re, R"re((?m)configMap:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(secret_key_ref_re, R"re((?m)secretKeyRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(secret_ref_re, R"re((?m)secretRef:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(secret_name_re, R"re((?m)secretName:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(secret_volume_re, R"re((?m)secret:\s?\n\s{1,20}secretName:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(service_name_re, R"re((?m)serviceName:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(service_backend_re, R"re((?m)service:\s?\n\s{1,20}name:\s?['"]?([^'"#\n]{1,200}))re")
VORNASK_K8S_REF(claim_ref_re, R"re((?m)persistentVolumeClaim:\s?\n\s{1,20}claimName:\s?['"]?([^'"#\n]{1,200}))re")
#undef VORNASK_K8S_REF

std::span<const Regex* const> config_map_refs() {
  // Static because the returned span refers to this array and has to stay valid after the call;
  // the same holds for the three lists below.
  static const Regex* const list[] = {&config_map_key_ref_re(), &config_map_ref_re(), &config_map_name_re(),
                                      &config_map_volume_re()};
  return list;
}
std::span<const Regex* const> secret_refs() {
  static const Regex* const list[] = {&secret_key_ref_re(), &secret_ref_re(), &secret_name_re(), &secret_volume_re()};
  return list;
}
std::span<const Regex* const> service_refs() {
  static const Regex* const list[] = {&service_name_re(), &service_backend_re()};
  return list;
}
std::span<const Regex* const> claim_refs() {
  static const Regex* const list[] = {&claim_ref_re()};
  return list;
}

std::optional<std::string> first_capture(const Regex& re, std::string_view text) {
  auto c = re.captures(text);
  if (!c || !c->matched(1)) return std::nullopt;
  // Trimming is needed because a capture can run up to a comment: `name: web  # main` captures
  // `web` with two spaces behind it, which would miss in an index lookup.
  return std::string(trim_unicode_white_space(c->str(1)));
}


// "---" with nothing but white space after it.
bool is_separator(std::string_view line) { return line.starts_with("---") && trim_unicode_white_space(line) == "---"; }

// Appends views into `content`, which must outlive them. A final newline adds no empty last line,
// and the `\r` of a CRLF ending is removed, so patterns and the separator test see plain lines.
void split_lines(std::string_view content, std::vector<std::string_view>& out) {
  std::size_t i = 0;
  while (i < content.size()) {
    std::size_t nl = content.find('\n', i);
    if (nl == std::string_view::npos) {
      out.push_back(content.substr(i));
      return;
    }
    std::string_view line = content.substr(i, nl - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    i = nl + 1;
  }
}

void add_documents(const std::string& path, std::vector<const Fragment*>& file, std::vector<ManifestDocument>& out) {
  // The sweep below stops at the first fragment that starts too late, so it relies on id order
  // giving ascending start lines within the file.
  std::sort(file.begin(), file.end(), [](const Fragment* a, const Fragment* b) { return a->id < b->id; });
  // The file's lines as its fragments give them: the first fragment (in id
  // order) with text for a line supplies it; uncovered lines stay empty.
  std::vector<std::string_view> lines;
  std::vector<std::string_view> pieces;
  for (const Fragment* f : file) {
    pieces.clear();
    split_lines(*f->content, pieces);
    std::size_t base = std::max<std::uint32_t>(f->id.start_line(), 1) - 1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::size_t pos = base + i;
      // Gaps between fragments remain as empty lines, which keeps index + 1 equal to the line
      // number in the file.
      if (pos >= lines.size()) lines.resize(pos + 1);
      if (lines[pos].empty()) lines[pos] = pieces[i];
    }
  }
  std::size_t begin = 0;
  // Documents come in line order, so the fragments that may overlap one are
  // those already started that have not ended before it: a sweep keeps them
  // (in id order), and no document scans the whole file.
  std::vector<const Fragment*> open;
  std::size_t next = 0;
  auto close = [&](std::size_t end) {
    if (end <= begin) return;
    const std::uint64_t first = begin + 1;
    const std::uint64_t last = end;
    // Dropping these for good is right because later documents start further down. `next` never
    // goes back, so each fragment is admitted or passed over once.
    std::erase_if(open, [&](const Fragment* f) { return f->id.end_line() < first; });
    while (next < file.size() && file[next]->id.start_line() <= last) {
      if (file[next]->id.end_line() >= first) open.push_back(file[next]);
      ++next;
    }
    ManifestDocument doc;
    doc.start_line = static_cast<std::uint32_t>(begin + 1);
    for (std::size_t i = begin; i < end; ++i) {
      // The offset is taken before the line is appended, so entry k is the first byte of line k;
      // fragment_at searches this list. Each line, the last too, gets a newline, which the block
      // patterns require after an entry.
      doc.line_starts.push_back(doc.text.size());
      doc.text.append(lines[i]);
      doc.text += '\n';
    }
    if (!looks_like_manifest(path, doc.text)) return;
    const Fragment* primary = nullptr;
    for (const Fragment* f : open) {
      doc.spans.push_back({f->id.start_line(), f->id.end_line(), f->id});
      // The fragment with the most tokens stands for the document as a whole; on a tie the earlier
      // one stays. It is the target of name references and the fallback of fragment_at.
      if (!primary || f->token_count > primary->token_count) primary = f;
    }
    if (!primary) return;
    doc.primary = primary->id;
    out.push_back(std::move(doc));
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_separator(lines[i])) continue;
    close(i);
    begin = i + 1;
  }
  // Closes what follows the last separator, or the whole file when there is none.
  close(lines.size());
}

// Byte offsets into a document's text. For a block, `end` is the position of its last newline, not
// one past it: with s = 40 and n = 12 the range ends at 51, still on the last entry's line, while
// 52 would make fragment_at look at the next line.
struct Range {
  std::size_t start;
  std::size_t end;
};

// The range of a block capture cut back to its own entries.
Range block_range(std::size_t s, std::size_t n) { return {s, n == 0 ? s : s + n - 1}; }

}  // namespace

namespace kubernetes {

// Takes up to 50 `key: value` lines whatever their indentation, so shallower siblings after the
// labels can be captured too; block_extent cuts them off. The lower-case `l` keeps `matchLabels:`
// from matching.
const Regex& labels_block_re() {
  static const Regex re(R"((?m)labels:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))");
  return re;
}
const Regex& match_labels_re() {
  static const Regex re(
      R"((?m)selector:\s?\n\s{1,20}matchLabels:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))");
  return re;
}
const Regex& selector_block_re() {
  static const Regex re(R"((?m)selector:\s?\n((?:\s{1,20}[a-zA-Z0-9_./-]{1,100}:\s?[^\n:]+\n){1,50}))");
  return re;
}

// Used both for one document and for a whole file. In a file with several documents, the first
// `kind` at the margin decides.
bool looks_like_manifest(std::string_view path, std::string_view text) {
  if (!is_yaml_path(path) || !api_version_re().is_match(text)) return false;
  auto kind = first_capture(kind_re(), text);
  return kind && k8s_kinds().contains(*kind);
}

ResourceIdentity resource_identity(std::string_view text) {
  ResourceIdentity id;
  id.kind = first_capture(kind_re(), text);
  id.name = first_capture(metadata_name_re(), text);
  if (!id.name) id.name = first_capture(fallback_name_re(), text);
  return id;
}

// Documents come out by path and then by line, whatever the order of the fragments. Later code
// refers to them by index in this order.
std::vector<ManifestDocument> manifest_documents(std::span<const Fragment> fragments) {
  std::map<std::string_view, std::vector<const Fragment*>> by_path;
  for_each_by_path(fragments, [](const std::string& path) { return is_yaml_path(path); },
                   [&](const Fragment& f, bool owned) {
                     if (owned) by_path[f.id.path()].push_back(&f);
                   });
  std::vector<ManifestDocument> out;
  for (auto& [path, file] : by_path) add_documents(std::string(path), file, out);
  return out;
}

// Finds the smallest fragment that covers the lines of both offsets; at equal size the earlier
// start wins. If no single fragment covers both, the document's primary fragment is returned.
FragmentId fragment_at(const ManifestDocument& doc, std::size_t a, std::size_t b) {
  auto line_of = [&](std::size_t x) -> std::uint64_t {
    auto n = static_cast<std::uint64_t>(std::upper_bound(doc.line_starts.begin(), doc.line_starts.end(), x) -
                                        doc.line_starts.begin());
    return std::max<std::uint64_t>(n, 1) + doc.start_line - 1;
  };
  const std::uint64_t la = line_of(a), lb = line_of(b);
  const FragmentSpan* best = nullptr;
  for (const FragmentSpan& s : doc.spans) {
    if (s.start_line > la || s.end_line < lb) continue;
    if (!best) {
      best = &s;
      continue;
    }
    std::uint32_t len = s.end_line - s.start_line, best_len = best->end_line - best->start_line;
    if (len < best_len || (len == best_len && s.start_line < best->start_line)) best = &s;
  }
  return best ? best->id : doc.primary;
}

// Length in bytes of the leading lines that are not indented less than the first non-blank one.
// Two 13-byte entries indented by four, followed by `name: x` indented by two, give 26. Blank
// lines count towards the total and do not set the indentation.
std::size_t block_extent(std::string_view block) {
  std::size_t total = 0;
  std::optional<std::size_t> indent;
  std::size_t i = 0;
  while (i < block.size()) {
    std::size_t nl = block.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? block.size() : nl + 1;
    std::string_view piece = block.substr(i, end - i);
    i = end;
    if (trim_unicode_white_space(piece).empty()) {
      total += piece.size();
      continue;
    }
    std::size_t lead = 0;
    while (lead < piece.size() && is_ascii_space(piece[lead])) ++lead;
    if (!indent)
      indent = lead;
    else if (lead < *indent)
      break;
    total += piece.size();
  }
  return total;
}

// Each entry carries the range of the whole block, not of its own line, so a match later resolves
// to a fragment that holds the block.
std::vector<LabelEntry> label_entries(std::string_view block, std::size_t start, std::size_t end) {
  std::vector<LabelEntry> out;
  label_line_re().for_each(block, [&](const RegexCaptures& c) {
    out.push_back({std::string(trim_unicode_white_space(c.str(1))), std::string(trim_unicode_white_space(c.str(2))), start, end});
    return true;
  });
  return out;
}

LabelMap collect_label_map(std::string_view text, const Regex& block_pattern) {
  LabelMap map;
  block_pattern.for_each(text, [&](const RegexCaptures& c) {
    RegexMatch g = *c.group(1);
    std::string_view block = g.view(text);
    std::size_t n = block_extent(block);
    Range r = block_range(g.begin, n);
    // All blocks of the text go into one map, and for a repeated key the later block wins with its
    // value and range. In a Deployment whose pod template follows its own metadata, the template's
    // labels are the ones kept.
    for (LabelEntry& e : label_entries(block.substr(0, n), r.start, r.end))
      map.insert_or_assign(std::move(e.key), LabelValue{std::move(e.value), e.block_start, e.block_end});
    return true;
  });
  return map;
}

bool is_manifest_file(std::string_view path, std::string_view root, const ContentCache* content_cache) {
  // Tested before the text is fetched, so other file types cost no read. A file whose text cannot
  // be had counts as no manifest.
  if (!is_yaml_path(path)) return false;
  auto text = discovery_text(path, root, content_cache);
  return text && looks_like_manifest(path, *text);
}

// The directories to search, without duplicates and in order of first use. `app/base/web.yaml`
// gives `app/base` and also `app`, because `base` is one of the layout names; `app/web.yaml` gives
// just `app`.
std::vector<std::string> kustomize_dirs(const std::vector<std::string>& changed_manifests) {
  std::vector<std::string> out;
  StringSet seen;
  auto add = [&](std::string dir) {
    if (seen.insert(path_key(dir)).second) out.push_back(std::move(dir));
  };
  for (const std::string& p : changed_manifests) {
    auto parent = path_parent(p);
    if (!parent) continue;
    // Passes a copy, since `parent` is still needed for the name test below.
    add(*parent);
    auto name = file_name_component(*parent);
    if (name && is_valid_utf8(*name) &&
        (*name == "base" || *name == "overlays" || *name == "templates" || *name == "manifests"))
      if (auto grand = path_parent(*parent)) add(std::move(*grand));
  }
  return out;
}

// Returns false when `go_on` asked for a stop and true otherwise, also when nothing matched; the
// caller must then end its own work. `go_on` is asked once per reference found, before the lookup.
bool link_named_references(const ManifestDocument& doc, std::span<const Regex* const> patterns,
                           const ResourceIndex& index, EdgeMap& edges, const EdgeKindWeights& weight,
                           const std::function<bool()>& go_on) {
  if (index.empty()) return true;
  bool going = true;
  for (const Regex* re : patterns) {
    re->for_each(doc.text, [&](const RegexCaptures& c) {
      if (!go_on()) {
        // Returning false ends for_each for this one pattern; the flag carries the stop out to the
        // loop over patterns.
        going = false;
        return false;
      }
      auto it = index.find(trim_unicode_white_space(c.str(1)));
      if (it == index.end() || it->second.size() > kKubernetesMaxNameTargets) return true;
      RegexMatch g = *c.group(1);
      // The edge starts at the fragment holding the written name, not at the document's primary
      // one.
      FragmentId src = fragment_at(doc, g.begin, g.end);
      for (const FragmentId& id : it->second)
        if (!(id == src)) add_weighted_edge(edges, src, id, weight.forward, weight.reverse_factor);
      return true;
    });
    if (!going) return false;
  }
  return true;
}

}  // namespace kubernetes

EdgeMap KubernetesEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view) const {
  using namespace kubernetes;
  EdgeMap edges;
  std::vector<ManifestDocument> docs = manifest_documents(fragments);
  if (docs.empty()) return edges;

  ResourceIndex config_maps, secrets, services, claims;
  // `doc` is an index into `docs`, as it is in ImageUse, where `start` and `end` are offsets in
  // that document's text.
  struct Workload {
    std::size_t doc;
    LabelMap labels;
  };
  std::vector<Workload> workloads;
  struct ImageUse {
    std::size_t doc;
    std::size_t start;
    std::size_t end;
  };
  StringMap<std::vector<ImageUse>> images;
  EdgeChargeCheckpoint checkpoint(kKubernetesCheckpointInterval);
  std::size_t step = 0;
  // Both passes and link_named_references share this one counter, so the polling interval holds
  // across all of them.
  const std::function<bool()> go_on = [&] { return checkpoint.go_on(step++, edges); };
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!go_on()) return edges;
    const ManifestDocument& d = docs[i];
    ResourceIdentity id = resource_identity(d.text);
    // A document without a name cannot be a target by name but can still refer to others, so it
    // stays in the second pass.
    if (id.kind && id.name) {
      ResourceIndex* index = *id.kind == "ConfigMap"               ? &config_maps
                             : *id.kind == "Secret"                ? &secrets
                             : *id.kind == "Service"               ? &services
                             : *id.kind == "PersistentVolumeClaim" ? &claims
                                                                   : nullptr;
      if (index) (*index)[*id.name].push_back(d.primary);
    }
    if (id.kind && workload_kinds().contains(*id.kind)) {
      LabelMap labels = collect_label_map(d.text, labels_block_re());
      // Without labels no selector can match, so such a workload is left out.
      if (!labels.empty()) workloads.push_back({i, std::move(labels)});
    }
    image_re().for_each(d.text, [&](const RegexCaptures& c) {
      std::string_view image = trim_unicode_white_space(c.str(1));
      // A value such as `${IMAGE}` is a placeholder: equal text would not show that two documents
      // run the same image.
      if (image.empty() || image.starts_with('$')) return true;
      RegexMatch g = *c.group(1);
      // The key is the full text with its tag, so `nginx:1` and `nginx:2` count as different
      // images.
      images[std::string(image)].push_back({i, g.begin, g.end});
      return true;
    });
  }

  // Distinct documents per image; entries are in document order.
  StringMap<std::size_t> image_documents;
  for (const auto& [image, uses] : images) {
    // Counts the changes of document index: uses in documents 0, 0 and 2 give 2. This works
    // because the first pass appended the uses in rising order.
    std::size_t n = 0;
    for (std::size_t k = 0; k < uses.size(); ++k)
      if (k == 0 || uses[k].doc != uses[k - 1].doc) ++n;
    image_documents.emplace(image, n);
  }

  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (!go_on()) return edges;
    const ManifestDocument& d = docs[i];
    if (!link_named_references(d, config_map_refs(), config_maps, edges, edge_weight::KUBERNETES_CONFIG_MAP, go_on) ||
        !link_named_references(d, secret_refs(), secrets, edges, edge_weight::KUBERNETES_SECRET, go_on) ||
        !link_named_references(d, service_refs(), services, edges, edge_weight::KUBERNETES_SERVICE, go_on) ||
        !link_named_references(d, claim_refs(), claims, edges, edge_weight::KUBERNETES_CLAIM, go_on))
      return edges;

    // The kind alone matters here; a Service without a name can still select workloads.
    if (resource_identity(d.text).kind == "Service" && !workloads.empty()) {
      std::vector<std::pair<std::string, std::string>> selector;
      std::optional<Range> range;
      LabelMap m = collect_label_map(d.text, match_labels_re());
      if (!m.empty()) {
        // An inverted range as the starting point for min and max: the first entry replaces both
        // ends.
        range = Range{SIZE_MAX, 0};
        for (auto& [k, v] : m) {
          selector.emplace_back(k, v.value);
          range->start = std::min(range->start, v.block_start);
          range->end = std::max(range->end, v.block_end);
        }
      } else if (auto c = selector_block_re().captures(d.text)) {
        RegexMatch g = *c->group(1);
        std::string_view block = g.view(d.text);
        // Without this cut, a `type: ClusterIP` line after the selector would be read as one more
        // label that workloads must have.
        std::size_t n = block_extent(block);
        range = block_range(g.begin, n);
        // Collected in a map first so that a repeated key keeps its last value. Two values for one
        // key could never both match, since a workload has one value per label.
        LabelMap plain;
        for (LabelEntry& e : label_entries(block.substr(0, n), range->start, range->end))
          plain.insert_or_assign(std::move(e.key), LabelValue{std::move(e.value), e.block_start, e.block_end});
        for (auto& [k, v] : plain) selector.emplace_back(k, v.value);
      }
      if (!selector.empty()) {
        FragmentId src = fragment_at(d, range->start, range->end);
        for (const Workload& w : workloads) {
          if (!go_on()) return edges;
          Range hit{SIZE_MAX, 0};
          bool selected = true;
          // Every pair of the selector must be present with the same value; further labels on the
          // workload do not matter. `hit` grows to span the blocks of the matched labels, which
          // decides the fragment the edge points to.
          for (const auto& [k, v] : selector) {
            auto it = w.labels.find(k);
            if (it == w.labels.end() || it->second.value != v) {
              selected = false;
              break;
            }
            hit.start = std::min(hit.start, it->second.block_start);
            hit.end = std::max(hit.end, it->second.block_end);
          }
          if (!selected) continue;
          FragmentId tgt = fragment_at(docs[w.doc], hit.start, hit.end);
          if (!(tgt == src))
            add_weighted_edge(edges, src, tgt, edge_weight::KUBERNETES_SELECTOR.forward,
                              edge_weight::KUBERNETES_SELECTOR.reverse_factor);
        }
      }
    }

    if (images.empty()) continue;
    bool stopped = false;
    image_re().for_each(d.text, [&](const RegexCaptures& c) {
      std::string_view image = trim_unicode_white_space(c.str(1));
      // The same filter as in the first pass, so that what was left out of `images` there is not
      // looked up here.
      if (image.empty() || image.starts_with('$')) return true;
      auto it = images.find(image);
      if (it == images.end()) return true;
      // An image most documents run (a base image) says nothing about a pair.
      if (image_documents.find(image)->second > 8) return true;
      RegexMatch g = *c.group(1);
      FragmentId src = fragment_at(d, g.begin, g.end);
      // Each document links to the other users of the image, and those link back on their own
      // turn, so a pair gets an edge from either side.
      for (const ImageUse& u : it->second) {
        if (!go_on()) {
          stopped = true;
          return false;
        }
        if (u.doc == i) continue;
        FragmentId tgt = fragment_at(docs[u.doc], u.start, u.end);
        // Two documents can lie in one fragment, so different documents do not rule out equal
        // ends.
        if (!(tgt == src))
          add_weighted_edge(edges, src, tgt, edge_weight::KUBERNETES_IMAGE.forward,
                            edge_weight::KUBERNETES_IMAGE.reverse_factor);
      }
      return true;
    });
    if (stopped) return edges;
  }
  return edges;
}

std::vector<std::string> KubernetesEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                       const std::vector<std::string>& candidates,
                                                                       std::string_view root,
                                                                       const ContentCache* content_cache) const {
  using namespace kubernetes;
  std::vector<std::string> out;
  std::vector<std::string> manifests;
  StringSet changed_keys;
  for (const std::string& c : changed) {
    std::string rel = root_relative_text(c, root);
    changed_keys.insert(path_key(rel));
    // The root-relative form is stored, because the directories derived from it are compared with
    // root-relative candidates below. Moving `rel` is possible since its key was taken before.
    if (is_manifest_file(c, root, content_cache)) manifests.push_back(std::move(rel));
  }
  if (manifests.empty()) return out;
  std::vector<std::vector<std::string_view>> dirs;
  // `dirs` holds views into these strings, so they must stay alive and unchanged while the
  // candidates are checked.
  std::vector<std::string> dir_texts = kustomize_dirs(manifests);
  for (const std::string& d : dir_texts) dirs.push_back(path_components(d));
  StringSet returned;
  for (const std::string& cand : candidates) {
    std::string rel = root_relative_text(cand, root);
    std::string key = path_key(rel);
    if (changed_keys.contains(key) || returned.contains(key) || !is_yaml_path(cand)) continue;
    auto comps = path_components(rel);
    bool inside = std::any_of(dirs.begin(), dirs.end(), [&](const std::vector<std::string_view>& d) {
      // A prefix test on whole components: a manifest in the root directory gives an empty list,
      // which makes every candidate count as inside.
      return d.size() <= comps.size() && std::equal(d.begin(), d.end(), comps.begin());
    });
    if (!inside) continue;
    // The text is fetched last, after the path tests have ruled out what they can. The candidate
    // is returned as it was given, not in its root-relative form.
    auto text = discovery_text(cand, root, content_cache);
    if (text && looks_like_manifest(cand, *text)) {
      returned.insert(std::move(key));
      out.push_back(cand);
    }
  }
  return out;
}

}  // namespace vornask
