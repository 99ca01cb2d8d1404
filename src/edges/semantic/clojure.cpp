/*
 * Links Clojure fragments by two kinds of name: the namespaces they load and the definitions they
 * call or mention. Regular expressions pull both out of the raw text, with no reader or nesting
 * involved. clojure_index records where namespaces and definitions live, and clojure_scan then
 * resolves each file's references, trying the namespace index before falling back to a file
 * reference. Both sides must build the namespace key alike, as the lower-cased last segment, or
 * lookups miss. Discovery reuses ns_requires, so called functions play no part in it.
 */
#include "edges/semantic/clojure.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

const Regex& ns_re() {
  static const Regex re(R"(\(ns\s+([\w.\-]+))");
  return re;
}
const Regex& clojure_require_re() {
  static const Regex re(R"(:require\s*\[([^\]]+)\])");
  return re;
}
const Regex& clojure_use_re() {
  static const Regex re(R"(:use\s*\[([^\]]+)\])");
  return re;
}
const Regex& clojure_import_re() {
  static const Regex re(R"(:import\s*\[([^\]]+)\])");
  return re;
}
// The optional ":as" part is there to be consumed: in "my.app.db :as db" one match covers the
// whole text and yields "my.app.db". Without it, "as" and "db" would come out as further names.
const Regex& libspec_re() {
  static const Regex re(R"(\[?([\w.\-]+)(?:\s+:as\s+(\w+))?)");
  return re;
}
const Regex& clojure_def_re() {
  static const Regex re(
      R"((?m)^\s*\((?:defn-?|def|defmacro|defprotocol|defrecord|deftype|defmulti|defmethod|defonce)\s+([\w\-!?*+<>=]+))");
  return re;
}
// The part before the slash cannot hold a slash itself, so the first "/" of a match is the
// separator between alias and name.
const Regex& qualified_call_re() {
  static const Regex re(R"(\(([\w.\-]+/[\w\-!?*+<>=]+))");
  return re;
}

// Special forms and everyday core functions. clojure_scan drops them before linking, since they
// occur in nearly any source and would tie a file to whichever fragment happens to define the same
// word.
const StringSet& clojure_keywords() {
  static const StringSet set = word_set_from_text(
      "if do let fn def defn defmacro when cond case loop recur throw try catch finally quote var ns require use "
      "import in-ns refer nil true false println pr prn str first rest cons conj assoc dissoc get count map filter "
      "reduce apply partial comp identity not ");
  return set;
}

// An import word without the brackets and quotes around it: from its first
// to its last letter, digit or ".".
std::string_view trim_import_word(std::string_view word) {
  std::size_t first = std::string_view::npos, last = 0;
  // The loop header has no increment because code_point_at moves i past the character it reads. So
  // "at" is where the character starts and i where it ends: "(java.util.Date)" gives first 1 and
  // last 15, hence the 14 bytes of "java.util.Date". Other characters between the two ends stay.
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t at = i;
    const char32_t c = code_point_at(word, i);
    if (c != '.' && !is_unicode_alphanumeric(c)) continue;
    if (first == std::string_view::npos) first = at;
    last = i;
  }
  return first == std::string_view::npos ? std::string_view{} : word.substr(first, last - first);
}

}  // namespace

namespace clojure {

bool is_clojure_path(std::string_view path) {
  const std::string ext = lowercase_extension(path);
  return ext == ".clj" || ext == ".cljs" || ext == ".cljc" || ext == ".edn";
}

StringSet def_names(std::string_view text) {
  StringSet out;
  add_group_strings(clojure_def_re(), text, out);
  return out;
}

StringSet ns_requires(std::string_view text) {
  StringSet out;
  for (const std::string& body : collect_group_strings(clojure_require_re(), text))
    for (const std::string& name : collect_group_strings(libspec_re(), body)) {
      // "my.app.db" adds "db" as well as the full name; clojure_scan reduces both to the key "db".
      out.insert(std::string(after_last(name, ".")));
      out.insert(name);
    }
  for (const std::string& body : collect_group_strings(clojure_use_re(), text)) add_group_strings(libspec_re(), body, out);
  for (const std::string& body : collect_group_strings(clojure_import_re(), text))
    for (std::string_view word : split_unicode_white_space(body)) {
      // A word made of punctuation alone trims to nothing and is skipped.
      word = trim_import_word(word);
      if (!word.empty()) out.emplace(word);
    }
  return out;
}

}  // namespace clojure

namespace {

// Index 0: namespaces, by their last segment; index 1: definitions.
void clojure_index(const Fragment& file, const StringSet& definitions, std::span<NameIndex> indexes) {
  // Takes a single ns form per fragment; a fragment without one gets no namespace entry but still
  // has its definitions indexed.
  if (auto c = ns_re().captures(*file.content))
    indexes[0][unicode_lowercase(std::string(after_last(c->str(1), ".")))].push_back(file.id);
  index_names_for_fragment(indexes[1], definitions, file.id);
}

void clojure_scan(NameScanFile& file) {
  const std::string_view text = file.text();
  const double require_weight = file.weight(edge_kind::CLOJURE_REQUIRE);
  const double fn_weight = file.weight(edge_kind::CLOJURE_FN);
  for (const std::string& name : clojure::ns_requires(text)) {
    // Must match the key made in clojure_index: "my.app.DB" is looked up as "db". Only when no
    // namespace has that key is the name tried as a file reference.
    const std::string key = unicode_lowercase(std::string(after_last(name, ".")));
    if (file.names(0).contains(key))
      link_to_listed(file.id(), file.names(0), key, file.edges(), require_weight, file.reverse());
    else
      file.link_file(name, require_weight);
  }
  auto link_name = [&](std::string_view name) {
    if (!clojure_keywords().contains(name)) file.link_foreign_name(name, fn_weight, 1);
  };
  qualified_call_re().for_each(text, [&](const RegexCaptures& c) {
    std::string_view call = c.str(1);
    // "db/save!" is linked as "save!", because definitions are indexed without a namespace. The
    // pattern guarantees the slash, so find cannot fail here.
    link_name(call.substr(call.find('/') + 1));
    return true;
  });
  for (std::string_view token : file.fragment().identifiers) link_name(token);
}

constexpr NameScan kClojureScan{.owns = clojure::is_clojure_path,
                                .declarations = clojure::def_names,
                                .index_names = clojure_index,
                                .scan = clojure_scan};

}  // namespace

EdgeMap ClojureEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kClojureScan, fragments, root);
}

std::vector<std::string> ClojureEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                    const std::vector<std::string>& candidates,
                                                                    std::string_view root,
                                                                    const ContentCache* content_cache) const {
  return discover_by_names(
      changed, candidates, root, content_cache, clojure::is_clojure_path,
      [](std::string_view, const std::string& text, StringSet& names) { names.merge(clojure::ns_requires(text)); });
}

}  // namespace vornask
