/*
 * Links C-family fragments by includes, calls, type names, base classes and header/source pairs,
 * using text patterns rather than a parser. The edge pass numbers the files, collects in parallel
 * what each fragment defines, merges that into shared tables in one thread, and then resolves
 * references in parallel against tables that no longer change. A last serial pass pairs headers
 * with sources. Definitions must be complete before any reference is resolved, since a name may be
 * defined in a later fragment. Discovery is separate: it follows includes in both directions for
 * two rounds, starting from the changed files.
 */
#include "edges/semantic/cfamily.hpp"

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"
#include "edges/sharded.hpp"
#include "edges/weights.hpp"
#include "lang/extension_sets.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

// Header and source of one stem in one directory are linked at a fixed weight.
constexpr double kPairWeight = 0.7;
// A name or include target that more files than this define or match is too
// ambiguous to link.
constexpr std::size_t kCfamilyMaxFiles = 8;
constexpr std::size_t kEdgePollInterval = 256;
constexpr std::size_t kPairPollInterval = 4096;

// Accepts both quoted and angle-bracket forms, and captures the text between the delimiters,
// directories included.
const Regex& cfamily_include_re() {
  static const Regex re(R"re((?m)^\s*#\s*(?:include|import)\s*[<"]([^>"]+)[>"])re");
  return re;
}
// At least one word must precede the name on its line, so a bare "run(x);" is not a definition. A
// line such as "else if (" does match, with "if" as the name, which is why callers filter against
// the keyword set.
const Regex& cfamily_function_def_re() {
  static const Regex re(R"((?m)^\s*(?:[\w*&]+\s+)+(\w+)\s*\()");
  return re;
}
// Only capitalised names are captured, in line with the capitalised words that are later looked up
// as type references.
const Regex& cfamily_type_def_re() {
  static const Regex re(R"((?m)^\s*(?:class|struct|enum|union|typedef)\s+([A-Z]\w*))");
  return re;
}
const Regex& cfamily_call_re() {
  static const Regex re(R"(\b(\w+)\s*\()");
  return re;
}
// Group 2 is the first base, with or without an access keyword: "class Car : public Vehicle" gives
// "Vehicle".
const Regex& inheritance_re() {
  static const Regex re(R"((?:class|struct)\s+(\w+)\s*:\s*(?:(?:public|protected|private)\b)?\s*(\w+))");
  return re;
}

// Never a function definition and never a call.
const StringSet& cfamily_keywords() {
  static const StringSet set = word_set_from_text(
      "if for while switch case return sizeof typeof alignof static_assert do else goto break continue default "
      "register volatile extern typedef auto inline restrict noexcept decltype nullptr throw try catch delete new "
      "template namespace using operator");
  return set;
}

// Constants and typedefs of system headers: never a type reference.
const StringSet& win_type_names() {
  static const StringSet set = word_set_from_text(
      "NULL TRUE FALSE BOOL DWORD HANDLE VOID HRESULT LPCTSTR LPCSTR LPWSTR INT UINT LONG ULONG WORD BYTE CHAR "
      "SHORT EOF SIZE_MAX INT_MAX INT_MIN");
  return set;
}

// Both sets hold lowercase extensions with their dot, so callers must pass the result of
// lowercase_extension.
const StringSet& source_extensions() {
  static const StringSet set = str_set_from_table({".c", ".cpp", ".cc", ".cxx", ".c++", ".m", ".mm"});
  return set;
}
const StringSet& header_extensions() {
  static const StringSet set = str_set_from_table({".h", ".hpp", ".hh", ".hxx", ".h++"});
  return set;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. A two-byte
// letter counts once, so the three-character minimum means letters, not bytes.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Fragments and distinct files that define one name; files are counted only
// up to one past the cap, which is all the rules need to know.
struct Definitions {
  std::vector<std::uint32_t> fragments;
  std::vector<std::uint32_t> files;
  // Fragments are always recorded, files only once each. With the cap at 8 the file list can grow
  // to 9 entries and then stops, which also bounds the linear search.
  void add(std::uint32_t fragment, std::uint32_t file) {
    fragments.push_back(fragment);
    if (files.size() <= kCfamilyMaxFiles && std::find(files.begin(), files.end(), file) == files.end())
      files.push_back(file);
  }
  // Eight defining files are still accepted and the ninth rules the name out. Many definitions
  // inside one file do not make it ambiguous.
  bool ambiguous() const { return files.size() > kCfamilyMaxFiles; }
};

}  // namespace

namespace c_family {

bool is_c_family_path(std::string_view path) { return C_FAMILY_EXTENSIONS().contains(lowercase_extension(path)); }

// A target with directories is stored twice: "net/sock.h" gives itself and "sock.h". The set
// therefore also finds files by name alone.
StringSet include_targets(std::string_view text) {
  StringSet out;
  cfamily_include_re().for_each(text, [&](const RegexCaptures& c) {
    std::string_view t = c.str(1);
    out.emplace(t);
    if (t.find('/') != std::string_view::npos) out.emplace(after_last(t, "/"));
    return true;
  });
  return out;
}

}  // namespace c_family

EdgeMap CFamilyEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  // The kept fragments' files are numbered in order of first appearance.
  // The paths a written include is compared with are root-relative, so both
  // forms of fragment paths resolve alike.
  auto start = start_heavy_build<4>(
      fragments, [](const std::string& path) { return c_family::is_c_family_path(path); },
      {edge_kind::C_INCLUDE, edge_kind::C_CALL, edge_kind::C_TYPE, edge_kind::C_INHERITANCE});
  if (start.kept.empty()) return EdgeMap();
  auto& [kept, edges, number, files, is_rep, forward, rf] = start;
  // The order follows the list of edge kinds passed above; changing one without the other would
  // swap weights without any error.
  const auto [include_w, call_w, type_w, inherit_w] = forward;
  const std::size_t n = kept.size();
  const std::size_t n_files = files.size();
  std::vector<std::string> relative(n_files);
  // Three numberings are in use: i counts kept fragments, number[i] is the fragment's number in
  // the edge map, and file counts distinct files. This table leads from a file straight to the
  // edge-map number of its representative fragment.
  std::vector<std::uint32_t> rep_number(n_files);
  StringMap<std::vector<std::uint32_t>> by_file_name;
  for (std::uint32_t file = 0; file < n_files; ++file) {
    const std::string& path = *files.paths[file];
    relative[file] = root_relative_text(path, root);
    rep_number[file] = number[files.representative[file]];
    // A header name also reaches the sources of its stem: "util.h" and
    // "util.hpp" find util.c and util.cpp.
    auto name = file_name_component(path);
    std::vector<std::string> keys = {name ? std::string(*name) : std::string{}};
    std::string stem = file_stem_of(path);
    if (!stem.empty()) {
      keys.push_back(stem + ".h");
      keys.push_back(stem + ".hpp");
    }
    for (const std::string& k : keys) {
      auto& list = by_file_name[k];
      // The check is needed because util.h yields "util.h" both as its own name and as its stem's
      // header name.
      if (std::find(list.begin(), list.end(), file) == list.end()) list.push_back(file);
    }
  }

  // What each fragment defines: text scans of one fragment each, so they run
  // in parallel; the definition tables are filled in fragment order.
  std::vector<StringSet> own_names(n);
  // The views point into the fragment texts, which must stay in place until the tables have copied
  // the names.
  std::vector<std::vector<std::string_view>> own_functions(n);
  std::vector<StringSet> defined_types(n);
  // Each call writes only to the slots of its own index, so the parallel scans need no lock.
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    const std::string& text = *kept[i]->content;
    StringSet& own = own_names[i];
    cfamily_function_def_re().for_each(text, [&](const RegexCaptures& c) {
      // A function enters the list only on its first appearance in the fragment, because the
      // insertion into the own-name set must succeed.
      std::string_view name = c.str(1);
      if (!cfamily_keywords().contains(name) && char_count(name) >= 3 && own.emplace(name).second)
        own_functions[i].push_back(name);
      return true;
    });
    add_group_strings(cfamily_type_def_re(), text, defined_types[i]);
    for (const std::string& t : defined_types[i]) own.insert(t);
  })) return std::move(edges);
  // Functions and types have separate tables, so a call never resolves to a type of the same name
  // and a type reference never to a function.
  StringMap<Definitions> functions, types;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t file = files.file_of[i];
    for (std::string_view name : own_functions[i]) functions[std::string(name)].add(i, file);
    for (const std::string& t : defined_types[i]) types[t].add(i, file);
  }
  own_functions.clear();
  defined_types.clear();

  EdgeChargeCheckpoint checkpoint(kEdgePollInterval);
  // Each step covers the range from begin up to but not including end, and writes to the map it is
  // handed. The shared tables are only read from here on.
  sharded_edge_steps(edges, checkpoint, 0, n, [&](std::size_t begin, std::size_t end, EdgeMap& out) {
    for (std::size_t at = begin; at < end; ++at) {
      const auto i = static_cast<std::uint32_t>(at);
      const std::string& text = *kept[i]->content;
      // Links the current fragment to every fragment in the list but itself. Other fragments of
      // the same file are not excluded.
      auto link_all = [&](const std::vector<std::uint32_t>& to, double w) {
        for (std::uint32_t g : to)
          if (g != i) add_weighted_edge_numbers(out, number[i], number[g], w, rf);
      };

      for (const std::string& t : c_family::include_targets(text)) {
        // The index is keyed by bare file name, so the directories are cut off for the lookup and
        // checked afterwards.
        auto it = by_file_name.find(after_last(t, "/"));
        if (it == by_file_name.end()) continue;
        const bool written_path = t.find('/') != std::string::npos;
        std::vector<std::uint32_t> matched;
        for (std::uint32_t file : it->second) {
          const std::string& rel = relative[file];
          // A written path must equal the file's relative path or follow a slash in it:
          // "net/sock.h" fits src/net/sock.h but not subnet/sock.h. The size test comes first so
          // that the index of the preceding character cannot go below zero.
          if (written_path && !(rel == t || (rel.size() > t.size() && rel.ends_with(t) &&
                                             rel[rel.size() - t.size() - 1] == '/')))
            continue;
          matched.push_back(file);
          if (matched.size() > kCfamilyMaxFiles) break;
        }
        // The loop above stops at the ninth match, and the target is then dropped altogether
        // instead of being linked to the first eight.
        if (matched.empty() || matched.size() > kCfamilyMaxFiles) continue;
        // An include points at the file's representative fragment only, unlike calls and types,
        // which reach each defining fragment.
        for (std::uint32_t file : matched)
          if (rep_number[file] != number[i]) add_weighted_edge_numbers(out, number[i], rep_number[file], include_w, rf);
      }

      const StringSet& own = own_names[i];
      // Sets make repeated uses count once: ten calls of one function in a fragment lead to one
      // round of links.
      StringSet calls, refs;
      cfamily_call_re().for_each(text, [&](const RegexCaptures& c) {
        std::string_view name = c.str(1);
        // Names with a leading underscore are skipped, as are keywords, the fragment's own
        // definitions and names under three characters.
        if (!name.starts_with('_') && !cfamily_keywords().contains(name) && !own.contains(name) &&
            char_count(name) >= 3)
          calls.emplace(name);
        return true;
      });
      capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
        std::string_view name = c.str(1);
        if (!win_type_names().contains(name) && !own.contains(name) && char_count(name) >= 3) refs.emplace(name);
        return true;
      });
      for (const std::string& name : calls)
        if (auto it = functions.find(name); it != functions.end() && !it->second.ambiguous())
          link_all(it->second.fragments, call_w);
      for (const std::string& name : refs)
        if (auto it = types.find(name); it != types.end() && !it->second.ambiguous())
          link_all(it->second.fragments, type_w);
      // The base of a derived class links whatever its name: no stop words,
      // own names or length rule.
      inheritance_re().for_each(text, [&](const RegexCaptures& c) {
        // Group 1, the derived class, is not used. The cap on defining files still holds here, and
        // link_all still leaves out the fragment itself.
        if (auto it = types.find(c.str(2)); it != types.end() && !it->second.ambiguous())
          link_all(it->second.fragments, inherit_w);
        return true;
      });
    }
    return true;
  });
  // A stop above stops here too, at the first poll.

  // Header/source pairs: one directory, one stem in any letter case.
  std::vector<std::vector<std::uint32_t>> groups;
  StringMap<std::uint32_t> group_numbers;
  for (std::uint32_t file = 0; file < n_files; ++file) {
    const std::string& path = *files.paths[file];
    std::string key = path_parent(path).value_or(std::string{});
    // The zero byte keeps directory and stem apart; without a separator, directory "a" with stem
    // "bc" and directory "ab" with stem "c" would share a key.
    key += '\0';
    key += unicode_lowercase(file_stem_of(path));
    // The group number offered is the current group count, so a fresh key must be followed by
    // exactly one new group for numbers and positions to agree.
    auto [it, fresh] = group_numbers.try_emplace(std::move(key), static_cast<std::uint32_t>(groups.size()));
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(file);
  }
  std::size_t pair = 0;
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    std::vector<std::uint32_t> headers, sources;
    for (std::uint32_t file : group) {
      std::string ext = lowercase_extension(std::string_view(*files.paths[file]));
      // A file whose extension is in neither set joins neither list and forms no pair.
      if (header_extensions().contains(ext)) headers.push_back(file);
      if (source_extensions().contains(ext)) sources.push_back(file);
    }
    // Every header is paired with every source of the group: two headers and three sources give
    // six pairs.
    for (std::uint32_t h : headers)
      for (std::uint32_t s : sources) {
        // Polled less often than the fragments, by the same checkpoint, so
        // what it charged stays charged.
        if (pair % kPairPollInterval == 0 && !checkpoint.go_on(pair, edges)) return std::move(edges);
        ++pair;
        add_weighted_edge_numbers(edges, rep_number[h], rep_number[s], kPairWeight, rf);
      }
  }
  // The name is a structured binding into start, so a plain return would not move it; the explicit
  // move avoids copying the map.
  return std::move(edges);
}

std::vector<std::string> CFamilyEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                    const std::vector<std::string>& candidates,
                                                                    std::string_view root,
                                                                    const ContentCache*) const {
  std::vector<std::string> frontier;
  for (const std::string& p : changed)
    if (c_family::is_c_family_path(p)) frontier.push_back(p);
  if (frontier.empty()) return {};

  // Changed and candidate paths are made root-relative before the key is taken, so both forms of
  // one path compare equal.
  auto key_of = [&](std::string_view p) { return path_key(root_relative_text(p, root)); };
  StringSet changed_keys, found_keys;
  // All changed files go in, not just C-family ones, so that none of them is returned as a related
  // file.
  for (const std::string& p : changed) changed_keys.insert(key_of(p));
  std::vector<std::string> found;

  // Texts come from the run's snapshot, never from the caller's cache: the
  // includes are those of the analysed revision.
  auto text_of = [&](const std::string& p) { return discovery_text(p, root, nullptr); };

  // Two rounds reach one step past the direct neighbours: if a.c includes b.h and b.h includes
  // c.h, a change to a.c finds b.h first and c.h second.
  for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
    // Targets are the names that the frontier includes; names are those by which other files would
    // include the frontier. A changed util.c also counts as "util.h" and "util.hpp", so users of
    // its header are found.
    StringSet targets, names;
    for (const std::string& p : frontier) {
      if (auto text = text_of(p)) targets.merge(c_family::include_targets(*text));
      if (auto name = file_name_component(p)) {
        std::string stem = file_stem_of(p);
        names.emplace(*name);
        names.insert(stem + ".h");
        names.insert(stem + ".hpp");
      }
    }
    std::vector<std::string> next;
    for (const std::string& cand : candidates) {
      if (!c_family::is_c_family_path(cand)) continue;
      std::string key = key_of(cand);
      if (changed_keys.contains(key) || found_keys.contains(key)) continue;
      bool hit = false;
      // The name test comes first because it needs no file text; a candidate is read only when the
      // frontier does not include it.
      if (auto name = file_name_component(cand); name && targets.contains(*name)) {
        hit = true;
      } else if (auto text = text_of(cand)) {
        for (const std::string& t : c_family::include_targets(*text))
          if (names.contains(after_last(t, "/"))) {
            hit = true;
            break;
          }
      }
      // The key is recorded at once, so a candidate listed twice, or met again in the second
      // round, is reported only once.
      if (hit && found_keys.insert(std::move(key)).second) {
        found.push_back(cand);
        next.push_back(cand);
      }
    }
    // Only files found in this round are expanded in the next, and an empty round ends the loop
    // early.
    frontier = std::move(next);
  }
  // Hits were gathered round by round, so sorting makes the result independent of the round in
  // which a file was found.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  return found;
}

}  // namespace vornask
