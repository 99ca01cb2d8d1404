/*
 * Adds two sorts of edge that both end at a Prisma schema fragment: from schemas that mention a
 * model or enum defined in another fragment, and from script files that use the Prisma client.
 * Model and enum names of all schemas are indexed before the first sort is resolved. The second
 * sort does no name matching and pairs client fragments with schema fragments. One checkpoint and
 * one step counter run through both stages.
 */
#include "edges/semantic/prisma.hpp"

#include "base/text.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

const Regex& model_re() {
  static const Regex re(R"((?m)^\s*model\s+(\w+))");
  return re;
}
const Regex& enum_re() {
  static const Regex re(R"((?m)^\s*enum\s+(\w+))");
  return re;
}
// Either a member access such as "prisma.user" or the package name is enough.
const Regex& client_re() {
  static const Regex re(R"((?:prisma\.\w+|@prisma/client))");
  return re;
}
const StringSet& scalars() {
  static const StringSet set = word_set_from_text("String Int Float Boolean DateTime Json Bytes BigInt Decimal");
  return set;
}

bool prisma_is_schema_file(std::string_view path) { return lowercase_extension(path) == ".prisma"; }

}  // namespace

namespace prisma {

StringSet model_names(std::string_view text) {
  StringSet out;
  // The returned container lives until the loop ends and belongs to nobody else, so its strings
  // can be moved out.
  for (std::string& s : collect_group_strings(model_re(), text)) out.insert(std::move(s));
  for (std::string& s : collect_group_strings(enum_re(), text)) out.insert(std::move(s));
  return out;
}

StringSet capitalized_refs(std::string_view text) {
  StringSet out;
  // Built-in types are dropped because they name no model: "author User" leaves User, while "id
  // Int" leaves nothing.
  for (const std::string& s : capitalised_words(text, LoneCapital::Skipped))
    if (!scalars().contains(s)) out.insert(s);
  return out;
}

bool uses_prisma_client(const Fragment& fragment) {
  std::string ext = lowercase_extension(std::string_view(fragment.id.path()));
  // The extension is tested first, so the regex does not run over the text of other files.
  if (ext != ".ts" && ext != ".tsx" && ext != ".js" && ext != ".jsx") return false;
  return client_re().is_match(*fragment.content);
}

}  // namespace prisma

EdgeMap PrismaEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view) const {
  EdgeMap edges;
  std::vector<const Fragment*> schemas = fragments_on_paths(fragments,
      [](const std::string& path) { return prisma_is_schema_file(path); });
  // Both sorts of edge need a schema as target, so without one there is nothing to build.
  if (schemas.empty()) return edges;
  const EdgeKindWeights schema = edge_kind_weights(edge_kind::PRISMA_SCHEMA);
  const EdgeKindWeights client = edge_kind_weights(edge_kind::PRISMA_CLIENT);

  NameIndex defined;
  for (const Fragment* s : schemas) index_names_for_fragment(defined, prisma::model_names(*s->content), s->id);
  EdgeChargeCheckpoint checkpoint(64);
  std::size_t step = 0;
  for (const Fragment* s : schemas) {
    if (!checkpoint.go_on(step++, edges)) return edges;
    const StringSet own = prisma::model_names(*s->content);
    for (const std::string& name : prisma::capitalized_refs(*s->content)) {
      // A name defined in this same fragment is settled here and gets no edge, even if another
      // fragment defines it too.
      if (own.contains(name)) continue;
      auto it = defined.find(unicode_lowercase(name));
      if (it == defined.end()) continue;
      // When several fragments define a name, each of them gets an edge, apart from the one that
      // mentions it.
      for (const FragmentId& d : it->second)
        if (d != s->id) add_weighted_edge(edges, s->id, d, schema.forward, schema.reverse_factor);
    }
  }
  for (const Fragment& f : fragments) {
    // Skipped fragments count as steps too, so the checkpoint is consulted even through a long run
    // without client code.
    if (!checkpoint.go_on(step++, edges)) return edges;
    if (!prisma::uses_prisma_client(f)) continue;
    for (const Fragment* s : schemas) {
      // The work here is a product: 30 client fragments and 4 schema fragments give 120 pairs. The
      // checkpoint is therefore asked per pair, and a stop returns the edges so far.
      if (!checkpoint.go_on(step++, edges)) return edges;
      if (s->id != f.id) add_weighted_edge(edges, f.id, s->id, client.forward, client.reverse_factor);
    }
  }
  return edges;
}

std::vector<std::string> PrismaEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                   const std::vector<std::string>& candidates,
                                                                   std::string_view root,
                                                                   const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return prisma_is_schema_file(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             names.merge(prisma::capitalized_refs(text));
                             // The fixed word is added for each scanned text, so there is
                             // something to search for even if the text has no capitalised
                             // reference.
                             names.insert("prisma");
                           });
}

}  // namespace vornask
