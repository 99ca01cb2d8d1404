/*
 * Turns prose fragments into weighted edges through three independent builders. Each one first
 * indexes fragments by path, heading slug or citation key, then uses that index to add edges.
 * During the second pass a checkpoint is asked at each step, and once it says stop the edges made
 * so far are returned. The indexes hold pointers into the caller's fragments, which must stay in
 * place for the whole call.
 */
#include "edges/document/document.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "base/regex.hpp"
#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

// The key is all the text up to the first closing bracket, so "[@a; @b]" gives the single key "a;
// @b".
const Regex& citation_re() {
  static const Regex re(R"(\[@([^\]]+)\])");
  return re;
}

const Regex& heading_prefix_re() {
  static const Regex re(R"(^#+\s*)");
  return re;
}

const Regex& anchor_link_re() {
  static const Regex re(R"(\[.*?\]\(#([^)]+)\))");
  return re;
}

bool is_document_part(FragmentKind k) { return k == FragmentKind::Section || k == FragmentKind::Chunk; }

}  // namespace

// Letters and digits stay, spaces and underscores become hyphens, and other characters vanish:
// "What's new?" gives "whats-new". Inner hyphens are not merged, so "a - b" gives "a---b".
std::string heading_slug(std::string_view text) {
  std::string lower = unicode_lowercase(text);
  std::string out;
  out.reserve(lower.size());
  std::size_t i = 0;
  while (i < lower.size()) {
    std::size_t start = i;
    UChar32 c = next_code_point(lower, i);
    if (c < 0) continue;
    if (c == '-' || u_isalnum(c)) {
      // Copies the whole byte range, since one code point may take several bytes.
      out.append(lower, start, i - start);
    } else if (c == '_' || is_unicode_white_space(c)) {
      out += '-';
    }
  }
  std::size_t b = out.find_first_not_of('-');
  // Text without a letter or digit has no slug; callers must expect an empty string.
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

EdgeMap DocumentStructureEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  const auto w = edge_kind_weights(edge_kind::DOC_STRUCTURE);
  StringMap<std::vector<const Fragment*>> by_path;
  for (const Fragment& f : fragments)
    if (is_document_part(f.kind)) by_path[f.id.path()].push_back(&f);
  EdgeMap edges;
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (auto& [path, group] : by_path) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    std::stable_sort(group.begin(), group.end(),
                     [](const Fragment* a, const Fragment* b) { return a->id.start_line() < b->id.start_line(); });
    for (std::size_t i = 1; i < group.size(); ++i)
      add_weighted_edge(edges, group[i - 1]->id, group[i]->id, w.forward, w.reverse_factor);
  }
  return edges;
}

EdgeMap AnchorLinkEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  const auto w = edge_kind_weights(edge_kind::ANCHOR_LINK);
  StringMap<const FragmentId*> headings;
  for (const Fragment& f : fragments) {
    if (f.kind != FragmentKind::Section) continue;
    std::string_view line = *f.content;
    if (std::size_t nl = line.find('\n'); nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    std::string text(line);
    if (auto m = heading_prefix_re().find(text); m && m->begin == 0) text.erase(0, m->end);
    std::string slug = heading_slug(trim_unicode_white_space(text));
    if (slug.empty()) continue;
    // emplace does not overwrite, so a slug met twice stays with the first section in input order.
    headings.emplace(std::move(slug), &f.id);
  }
  EdgeMap edges;
  if (headings.empty()) return edges;
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment& f : fragments) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    // Every match of the pattern contains this text, so the skip loses no link.
    if (f.content->find("](#") == std::string::npos) continue;
    anchor_link_re().for_each(*f.content, [&](const RegexCaptures& m) {
      // The link's target goes through the same slug rule as the headings, so "#Getting_Started"
      // finds "getting-started".
      auto it = headings.find(heading_slug(m.str(1)));
      if (it != headings.end() && !(*it->second == f.id))
        add_weighted_edge(edges, f.id, *it->second, w.forward, w.reverse_factor);
      return true;
    });
  }
  return edges;
}

EdgeMap CitationEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  const double weight = edge_kind_weights(edge_kind::CITATION).forward;
  StringMap<std::vector<const FragmentId*>> by_key;
  for (const Fragment& f : fragments) {
    if (f.content->find("[@") == std::string::npos) continue;  // cheap test before the pattern
    citation_re().for_each(*f.content, [&](const RegexCaptures& m) {
      by_key[std::string(m.str(1))].push_back(&f.id);
      return true;
    });
  }
  EdgeMap edges;
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (auto& [key, ids] : by_key) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    // The first listed fragment is the centre of a star: A, B and C sharing a key give A-B and
    // A-C, not B-C. Edges thus grow with the number of citations, not its square.
    for (std::size_t i = 1; i < ids.size(); ++i) {
      edges.offer(*ids[0], *ids[i], weight);
      edges.offer(*ids[i], *ids[0], weight);
    }
  }
  return edges;
}

}  // namespace vornask
