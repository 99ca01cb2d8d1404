#include "edges/semantic/tags.hpp"

namespace vornask {

namespace {

constexpr double kTagWeight = 0.3;
constexpr double kTagReverseFactor = 0.7;

constexpr std::string_view kGenericIdentifiers =
    "self this cls super def fn func function lambda return none null nil undefined true false void var let "
    "const val new class struct enum interface impl trait type import from export package module use pub public "
    "private protected static final async await yield int str bool float double char string object any";

}  // namespace

const StringSet& generic_identifier_stopwords() {
  static const StringSet set = [] {
    StringSet s;
    std::size_t i = 0;
    while (i < kGenericIdentifiers.size()) {
      std::size_t j = kGenericIdentifiers.find(' ', i);
      if (j == std::string_view::npos) j = kGenericIdentifiers.size();
      if (j > i) s.emplace(kGenericIdentifiers.substr(i, j - i));
      i = j + 1;
    }
    return s;
  }();
  return set;
}

EdgeMap TagsEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  const StringSet& stop = generic_identifier_stopwords();
  const StringSet& code = code_extensions();
  struct Occurrence {
    const FragmentId* id;
  };
  StringMap<std::vector<Occurrence>> by_identifier;
  StringMap<bool> code_by_path;
  for (const Fragment& f : fragments) {
    const std::string& p = f.id.path();
    auto known = code_by_path.find(p);
    bool is_code =
        known != code_by_path.end() ? known->second : code_by_path.emplace(p, code.contains(lowercase_extension(std::string_view(p)))).first->second;
    for (const auto& ident : f.identifiers) {
      if (ident.size() < 3) continue;
      // Identifier sets hold lower-cased text already.
      if (is_code && stop.contains(ident)) continue;
      auto& list = by_identifier[ident];
      // Past six occurrences the identifier links nothing; stop growing it.
      if (list.size() <= 5) list.push_back({&f.id});
    }
  }
  EdgeMap edges;
  for (auto& [ident, occ] : by_identifier) {
    std::size_t n = occ.size();
    if (n < 2 || n > 5) continue;
    bool two_files = false;
    for (std::size_t i = 1; i < n && !two_files; ++i) two_files = occ[i].id->path() != occ[0].id->path();
    if (!two_files) continue;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (occ[i].id->path() != occ[j].id->path())
          add_weighted_edge(edges, *occ[i].id, *occ[j].id, kTagWeight, kTagReverseFactor);
  }
  return edges;
}

}  // namespace vornask
