#include "edges/semantic/javascript.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "edges/sharded.hpp"
#include "edges/weights.hpp"

namespace vornask {

namespace {

constexpr double kJavascriptReverseFactor = 0.5;
constexpr double kJavascriptImportWeight = 0.55;
// A name declared in more files than this is too common to link.
constexpr std::size_t kJavascriptMaxDefiningFiles = 8;
// Keys this short match inside almost any specifier.
constexpr std::size_t kMinKeyLength = 3;
constexpr std::size_t kJavascriptCheckpointInterval = 64;

// Tried in this order when a specifier's own extension names no known file.
constexpr std::array<std::string_view, 8> kProbeExtensions = {".cts", ".js", ".jsx", ".tsx",
                                                              ".ts",  ".mts", ".cjs", ".mjs"};
constexpr std::array<std::string_view, 4> kIndexFiles = {"index.ts", "index.tsx", "index.js", "index.jsx"};

const StringSet& javascript_extensions() {
  static const StringSet set = {".js", ".jsx", ".mjs", ".cjs"};
  return set;
}
const StringSet& typescript_extensions() {
  static const StringSet set = {".ts", ".tsx", ".mts", ".cts"};
  return set;
}

const WordSet& js_keywords() {
  static const WordSet set = word_set_from_text(
      "if for while return function class const let var new delete typeof instanceof void switch case break "
      "continue throw try catch finally yield async await import export default from require super this true "
      "false null undefined console Math Object Array String Number Boolean Error Promise Map Set Date JSON "
      "RegExp Symbol parseInt parseFloat setTimeout setInterval clearTimeout clearInterval");
  return set;
}

const Regex& javascript_declaration_re() {
  static const Regex re(
      R"((?m)^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum)\s+)([A-Za-z_$]\w*))");
  return re;
}
const Regex& javascript_call_re() {
  static const Regex re(R"(\b([A-Za-z_$]\w*)\s*\()");
  return re;
}
const Regex& import_specifier_re() {
  static const Regex re(
      R"((?m)(?:import\s+.*?\s+from\s+['"]([^'"]+)['"]|require\s*\(\s*['"]([^'"]+)['"]\s*\)|\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)))");
  return re;
}
const Regex& export_declaration_re() {
  static const Regex re(
      R"((?m)^\s*export\s+(?:default\s+)?(?:async\s+)?(?:function(?:\s*\*\s*|\s+)|(?:class|const|let|var|interface|type|enum|abstract\s+class)\s+)([A-Za-z_$]\w*))");
  return re;
}
const Regex& named_import_re() {
  static const Regex re(R"((?m)import\s*\{([^}]+)\}\s*from)");
  return re;
}

// f(captures) for each match of the named-import pattern as for_each finds
// them: every match begins with "import", so one is tried only where that
// word begins, anchored there, and the text after a file's last import is
// never searched. No match in text that is not UTF-8, as for_each finds none.
template <class F>
void for_each_named_import(std::string_view text, F&& f) {
  constexpr std::string_view kWord = "import";
  std::size_t at = text.find(kWord);
  if (at == std::string_view::npos || (!is_ascii_text(text) && !is_valid_utf8(text))) return;
  const Regex& re = named_import_re();
  while (at != std::string_view::npos) {
    std::size_t resume = at + 1;
    if (auto c = re.captures_anchored(text, at)) {
      f(static_cast<const RegexCaptures&>(*c));
      resume = c->whole().end;
    }
    at = text.find(kWord, resume);
  }
}


// The joined path with its last extension (a dot not at the front of the
// name) replaced by `ext`, or `ext` appended when it has none.
std::string with_extension(std::string_view path, std::string_view ext) {
  std::size_t slash = path.rfind('/');
  std::size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::string out(dot != std::string_view::npos && dot > name_at ? path.substr(0, dot) : path);
  out += ext;
  return out;
}

// What marks a frontier file inside another file's import specifier.
void add_frontier_keys(StringSet& keys, std::string_view path, std::string_view root) {
  std::string stem = unicode_lowercase(file_stem_of(path));
  if (stem == "index")
    if (auto parent = path_parent(path))
      if (auto dir = file_name_component(*parent)) keys.insert(unicode_lowercase(*dir));
  keys.insert(std::move(stem));
  if (!root.empty()) {
    std::string rel = root_relative_text(path, root);
    if (!rel.starts_with('/')) keys.insert(unicode_lowercase(with_extension(rel, "")));
  }
}

using JavascriptFileLists = std::vector<std::vector<std::uint32_t>>;

// Whether every import pair, each counted as if new, still leaves the run
// under its edge limit: then no checkpoint of the import links could stop
// them, and they may go whole, as links between files.
bool javascript_import_pairs_fit(const EdgeMap& edges, const JavascriptFileLists& imports_of,
                                 const JavascriptFileLists& file_fragments) {
  const GovernorHandle governor = current_governor();
  if (!governor) return true;
  std::uint64_t bound = governor->edge_contributions() + edges.size();
  const std::uint64_t limit = governor->limits().max_edge_contributions;
  for (std::size_t p = 0; p < imports_of.size(); ++p)
    for (const std::uint32_t q : imports_of[p]) {
      bound += 2 * std::uint64_t{file_fragments[p].size()} * file_fragments[q].size();
      if (bound > limit) return false;
    }
  return true;
}

}  // namespace

namespace javascript {

bool is_js_like_file(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return javascript_extensions().contains(ext) || typescript_extensions().contains(ext) || ext == ".vue" ||
         ext == ".svelte";
}

bool is_typescript_file(std::string_view path) { return typescript_extensions().contains(lowercase_extension(path)); }

// Byte classes of the ASCII call and type scan: a word character, of which
// digits and capitals are told apart, and "$".
constexpr std::uint8_t kJsWordByte = 1, kJsDigitByte = 2, kJsUpperByte = 4, kJsDollarByte = 8;
constexpr std::array<std::uint8_t, 256> kJsByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (is_ascii_word_char(ch)) t[c] |= kJsWordByte;
    if (ch >= '0' && ch <= '9') t[c] |= kJsDigitByte;
    if (ch >= 'A' && ch <= 'Z') t[c] |= kJsUpperByte;
    if (ch == '$') t[c] |= kJsDollarByte;
  }
  return t;
}();

// Each call name (as for_each_call_name finds them) and each capitalised
// word (as add_capitalised_words finds them, a lone capital included) of the
// text, each kind in text order, repeats included.
template <class Call, class Type>
void for_each_call_and_type(std::string_view text, Call&& call, Type&& type) {
  if (!is_ascii_text(text)) {
    javascript_call_re().for_each(text, [&](const RegexCaptures& c) {
      call(c.str(1));
      return true;
    });
    capitalised_word_re().for_each(text, [&](const RegexCaptures& c) {
      type(c.str(1));
      return true;
    });
    return;
  }
  // Every fragment's calls and type names are read: over ASCII text both
  // patterns' matches come from one scan of the word runs. A run starting
  // with a capital is a type name. A call's name starts where a word
  // boundary meets a letter, "_" or "$" (so "$" starts one only right after
  // a word character), runs to the end of the word run and is followed by a
  // "(" after white space. The run right after such a "$" starts no call of
  // its own: it is the tail of that "$" name, a call or not.
  auto called = [&](std::size_t from, std::size_t end) {
    std::size_t after = end;
    while (after < text.size() && is_ascii_space(text[after])) ++after;
    if (after < text.size() && text[after] == '(') call(text.substr(from, end - from));
  };
  // One load per byte tells its class: the scan reads every byte of every
  // fragment, and most are neither word characters nor "$".
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto word_end = [&](std::size_t at) {
    while (at < n && (kJsByteClass[s[at]] & kJsWordByte)) ++at;
    return at;
  };
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t k = kJsByteClass[s[i]];
    if (k & kJsWordByte) {
      const std::size_t end = word_end(i + 1);
      if (k & kJsUpperByte) type(text.substr(i, end - i));
      const bool dollar_tail = i >= 2 && s[i - 1] == '$' && (kJsByteClass[s[i - 2]] & kJsWordByte);
      if (!(k & kJsDigitByte) && !dollar_tail) called(i, end);
      i = end;
      continue;
    }
    if ((k & kJsDollarByte) && i > 0 && (kJsByteClass[s[i - 1]] & kJsWordByte)) called(i, word_end(i + 1));
    ++i;
  }
}

void for_each_call_name(std::string_view text, const std::function<void(std::string_view)>& visit) {
  for_each_call_and_type(text, visit, [](std::string_view) {});
}

void for_each_call_and_type_name(std::string_view text, const std::function<void(std::string_view)>& call,
                                 const std::function<void(std::string_view)>& type) {
  for_each_call_and_type(text, call, type);
}

template <class Visit>
void for_each_declared_name(std::string_view text, Visit&& visit) {
  if (!is_ascii_text(text)) {
    javascript_declaration_re().for_each(text, [&](const RegexCaptures& c) {
      visit(c.str(1));
      return true;
    });
    return;
  }
  // Every fragment's declarations are read: over ASCII text the pattern's
  // matches are found by a scan from each line start. Each part of the
  // pattern begins with a letter, so its white-space runs never give back a
  // character, no optional word taken can be left out for a match, and a
  // line start whose attempt fails fails for every line start up to where
  // its leading white space ends.
  const std::size_t n = text.size();
  auto spaces_end = [&](std::size_t at) {
    while (at < n && is_ascii_space(text[at])) ++at;
    return at;
  };
  // The end of `word` and the white space after it, at least one character
  // of it; npos when the text does not go on so.
  auto word_then_space = [&](std::size_t at, std::string_view word) {
    if (text.substr(at, word.size()) != word) return std::string_view::npos;
    const std::size_t end = spaces_end(at + word.size());
    return end > at + word.size() ? end : std::string_view::npos;
  };
  static constexpr std::string_view kLeads[] = {"export", "default", "async"};
  static constexpr std::string_view kKeywords[] = {"class", "const", "let", "var", "interface", "type", "enum"};
  // The letters the words of the pattern begin with: most lines start otherwise.
  static constexpr std::string_view kFirstLetters = "edafclvit";
  auto declared_at = [&](std::size_t at) -> std::size_t {
    if (at >= n || !kFirstLetters.contains(text[at])) return std::string_view::npos;
    for (std::string_view lead : kLeads)
      if (const std::size_t next = word_then_space(at, lead); next != std::string_view::npos) at = next;
    std::size_t name = std::string_view::npos;
    if (text.substr(at, 8) == "function") {
      const std::size_t star = spaces_end(at + 8);
      if (star < n && text[star] == '*')
        name = spaces_end(star + 1);
      else if (star > at + 8)
        name = star;
    } else {
      for (std::string_view keyword : kKeywords)
        if ((name = word_then_space(at, keyword)) != std::string_view::npos) break;
    }
    if (name >= n) return std::string_view::npos;
    const char c = text[name];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$')) return std::string_view::npos;
    const std::size_t end = ascii_word_run_end(text, name + 1);
    visit(text.substr(name, end - name));
    return end;
  };
  for (std::size_t line = 0; line < n;) {
    const std::size_t from = spaces_end(line);
    const std::size_t end = declared_at(from);
    // The next line start past the match, or past the white space tried.
    const std::size_t next = text.find('\n', end == std::string_view::npos ? from : end);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
}

StringSet declaration_names(std::string_view text) {
  StringSet out;
  for_each_declared_name(text, [&](std::string_view name) { out.emplace(name); });
  return out;
}

StringSet import_specifiers(std::string_view text) {
  StringSet out;
  // Most fragments import nothing; every form names one of the two words.
  if (!text.contains("import") && !text.contains("require")) return out;
  import_specifier_re().for_each(text, [&](const RegexCaptures& c) {
    for (std::size_t g = 1; g <= 3; ++g)
      if (c.matched(g)) out.emplace(c.str(g));
    return true;
  });
  return out;
}

KnownPaths known_paths(const std::vector<std::string>& paths) {
  KnownPaths out;
  for (const std::string& p : paths) out.try_emplace(path_key(p), p);
  return out;
}

std::optional<std::string> resolve_relative_specifier(std::string_view importing_path, std::string_view specifier,
                                                      const KnownPaths& known) {
  if (specifier.empty() || specifier.front() != '.') return std::nullopt;
  std::size_t slash = importing_path.rfind('/');
  std::string joined =
      root_joined_text(specifier, slash == std::string_view::npos ? std::string_view{} : importing_path.substr(0, slash));
  // An absolute importing path keeps its root; ".." never climbs above it.
  const bool absolute = importing_path.starts_with('/');
  auto collapsed = collapse_dot_segments(joined, DotDotAtTop::Refuse);
  if (!collapsed) return std::nullopt;
  std::string base = absolute ? "/" + *collapsed : std::move(*collapsed);
  // Most candidates are their own key already: looked up as they are.
  auto hit = [&](const std::string& candidate) -> std::optional<std::string> {
    auto it = is_plain_path(candidate) ? known.find(candidate) : known.find(path_key(candidate));
    if (it != known.end()) return it->second;
    return std::nullopt;
  };
  if (auto r = hit(base)) return r;
  for (std::string_view ext : kProbeExtensions)
    if (auto r = hit(with_extension(base, ext))) return r;
  for (std::string_view index : kIndexFiles)
    if (auto r = hit(base + "/" + std::string(index))) return r;
  return std::nullopt;
}

}  // namespace javascript

namespace {

// Views into the fragment's text and symbol, ascending, each once.
std::vector<std::string_view> declared_names(const Fragment& f) {
  std::vector<std::string_view> names;
  javascript::for_each_declared_name(*f.content, [&](std::string_view name) { names.push_back(name); });
  if (f.kind == FragmentKind::Function && f.symbol) {
    std::string_view tail = *f.symbol;
    tail = tail.substr(0, tail.find('['));
    if (std::size_t dot = tail.rfind('.'); dot != std::string_view::npos) tail.remove_prefix(dot + 1);
    if (!tail.empty()) names.push_back(tail);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The run's declared names by number, for the scan's lookups: the scan asks
// for every call and capitalised word of every fragment, mostly words no
// fragment declares, so a lookup is one probe of a flat table, hashed from a
// few words of the bytes, where a node-based map would hash every byte and
// chase a pointer per bucket. The views are into the fragments' texts.
class JavascriptNameTable {
 public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  explicit JavascriptNameTable(std::size_t most_names) {
    std::size_t capacity = 16;
    while (capacity < 2 * most_names) capacity *= 2;
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
  }

  // The name's number, numbering a new name next.
  std::uint32_t number_of(std::string_view name) {
    const std::uint64_t h = hash(name);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.data == nullptr) {
        slot = {name.data(), static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(h >> 32), size_};
        return size_++;
      }
      if (matches(slot, name, h)) return slot.number;
    }
  }

  std::uint32_t find(std::string_view name) const {
    const std::uint64_t h = hash(name);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.data == nullptr) return kAbsent;
      if (matches(slot, name, h)) return slot.number;
    }
  }

  std::uint32_t size() const noexcept { return size_; }

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t tag = 0;
    std::uint32_t number = 0;
  };

  static bool matches(const Slot& slot, std::string_view name, std::uint64_t h) {
    return slot.tag == static_cast<std::uint32_t>(h >> 32) && slot.size == name.size() &&
           std::memcmp(slot.data, name.data(), name.size()) == 0;
  }

  // The first and last eight bytes (four, or three single bytes, for shorter
  // names) with the length: names that share both ends only probe further.
  static std::uint64_t hash(std::string_view s) {
    const std::size_t n = s.size();
    const auto [a, b] = name_end_words(s);
    std::uint64_t h = (a ^ (b * 0xC2B2AE3D27D4EB4FULL) ^ n) * 0x9E3779B97F4A7C15ULL;
    return h ^ (h >> 29);
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::uint32_t size_ = 0;
};

}  // namespace

EdgeMap JavaScriptEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  BuilderPairs pairs = build_pairs(fragments, root);
  pairs.expand();
  return std::move(pairs.map);
}

BuilderPairs JavaScriptEdgeBuilder::build_pairs(std::span<const Fragment> fragments, std::string_view /*root*/) const {
  std::vector<const Fragment*> kept = fragments_on_paths(fragments,
      [](const std::string& path) { return javascript::is_js_like_file(path); });
  if (kept.empty()) return {};
  const std::size_t n = kept.size();

  EdgeMap edges(fragments);
  std::vector<std::uint32_t> number(n);
  for (std::size_t i = 0; i < n; ++i) number[i] = edges.number(*kept[i]);
  const FragmentFiles files = number_fragment_files(kept);
  const std::size_t n_files = files.size();

  // Declared names by number, with their declaring fragments and the files
  // that declare them (counted up to one past the cap).
  std::vector<std::vector<std::string_view>> own(n);
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    own[i] = declared_names(*kept[i]);
  })) return {std::move(edges), {}};
  std::size_t most_names = 0;
  for (const auto& names : own) most_names += names.size();
  JavascriptNameTable name_number(most_names);
  struct Declared {
    std::vector<std::uint32_t> fragments, files;
  };
  std::vector<Declared> declared;
  // Each fragment's own names by number, ascending.
  std::vector<std::vector<std::uint32_t>> own_numbers(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t file = files.file_of[i];
    for (const std::string_view name : own[i]) {
      const std::uint32_t number_of_name = name_number.number_of(name);
      if (number_of_name == declared.size()) declared.emplace_back();
      Declared& d = declared[number_of_name];
      d.fragments.push_back(static_cast<std::uint32_t>(i));
      if (d.files.size() <= kJavascriptMaxDefiningFiles && std::find(d.files.begin(), d.files.end(), file) == d.files.end())
        d.files.push_back(file);
      own_numbers[i].push_back(number_of_name);
    }
    std::sort(own_numbers[i].begin(), own_numbers[i].end());
  }
  // A keyword is no call even where a fragment declares it: told by number,
  // so a call's name is looked up once.
  const WordSet& keywords = js_keywords();
  std::vector<char> is_keyword(declared.size(), 0);
  for (std::size_t i = 0; i < n; ++i)
    for (const std::string_view name : own[i])
      if (keywords.contains(name)) is_keyword[name_number.find(name)] = 1;
  own.clear();
  // The weight codes' language by file: TypeScript first, then JavaScript.
  std::vector<std::uint32_t> file_codes(n_files);
  for (std::uint32_t file = 0; file < n_files; ++file)
    file_codes[file] = javascript::is_typescript_file(*files.paths[file]) ? 0 : 2;
  const LanguageWeights& ts_weights = required_language_weights("typescript", "ts weights");
  const LanguageWeights& js_weights = required_language_weights("javascript", "js weights");
  // Steps: a fragment scanned, then a fragment of an importing file.
  EdgeChargeCheckpoint checkpoint(kJavascriptCheckpointInterval);
  // Every call and type link is offered with its reverse, so the pairs are
  // gathered per source rather than offered one by one; a link carries the
  // code of its weight: call and type, for TypeScript, then JavaScript.
  const double link_weights[] = {ts_weights.relation_weight_1, ts_weights.relation_weight_3,
                                 js_weights.relation_weight_1, js_weights.relation_weight_3};
  const bool scanned = gather_two_way_links(edges, checkpoint, number, link_weights, kJavascriptReverseFactor,
                                            [&](std::size_t begin, std::size_t end, TwoWayLinks& links) {
    // A fragment's declared names it calls or names as types, as (name
    // number << 1 | 1 for a type): looked up as the scans meet them, with no
    // set of the words themselves.
    std::vector<std::uint64_t> named;
    for (std::size_t i = begin; i < end; ++i) {
      const Fragment& f = *kept[i];
      const std::uint32_t codes = file_codes[files.file_of[i]];
      named.clear();
      javascript::for_each_call_and_type(
          *f.content,
          [&](std::string_view name) {
            const std::uint32_t k = name_number.find(name);
            if (k != JavascriptNameTable::kAbsent && !is_keyword[k]) named.push_back(std::uint64_t{k} << 1);
          },
          [&](std::string_view word) {
            const std::uint32_t k = name_number.find(word);
            if (k != JavascriptNameTable::kAbsent) named.push_back(std::uint64_t{k} << 1 | 1);
          });
      std::sort(named.begin(), named.end());
      named.erase(std::unique(named.begin(), named.end()), named.end());
      links.from(i);
      const std::vector<std::uint32_t>& mine = own_numbers[i];
      for (const std::uint64_t x : named) {
        const auto name = static_cast<std::uint32_t>(x >> 1);
        if (std::binary_search(mine.begin(), mine.end(), name) ||
            declared[name].files.size() > kJavascriptMaxDefiningFiles)
          continue;
        const auto code = codes + static_cast<std::uint32_t>(x & 1);
        for (std::uint32_t d : declared[name].fragments) links.add(d, code);
      }
    }
  });
  if (!scanned) return {std::move(edges), {}};

  // Imports: every fragment of the importing file to every fragment of the
  // imported one. Each file pair is linked once, whichever fragments import.
  std::vector<std::vector<std::uint32_t>> file_fragments(n_files);
  for (std::size_t i = 0; i < n; ++i) file_fragments[files.file_of[i]].push_back(static_cast<std::uint32_t>(i));
  std::vector<std::string> paths;
  paths.reserve(n_files);
  for (const std::string* p : files.paths) paths.push_back(*p);
  const javascript::KnownPaths known = javascript::known_paths(paths);
  StringMap<std::uint32_t> file_number;
  for (std::uint32_t file = 0; file < n_files; ++file) file_number.emplace(*files.paths[file], file);
  std::vector<std::vector<std::string>> targets(n);
  if (!sharded_for_each(n, 16, [&](std::size_t i) {
    const Fragment& f = *kept[i];
    for (const std::string& spec : javascript::import_specifiers(*f.content)) {
      if (!spec.starts_with('.')) continue;
      auto target = javascript::resolve_relative_specifier(f.id.path(), spec, known);
      if (target && !same_path(*target, f.id.path())) targets[i].push_back(std::move(*target));
    }
  })) return {std::move(edges), {}};
  std::size_t step = n;
  std::vector<StringSet> imported_files(n_files);
  for (std::size_t i = 0; i < n; ++i) {
    if (!checkpoint.go_on(step++, edges)) return {std::move(edges), {}};
    for (std::string& t : targets[i]) imported_files[files.file_of[i]].insert(std::move(t));
  }
  targets.clear();
  std::vector<std::vector<std::uint32_t>> imports_of(n_files);
  for (std::uint32_t p = 0; p < n_files; ++p)
    for (const std::string& q : imported_files[p]) imports_of[p].push_back(file_number.at(q));
  imported_files.clear();
  if (javascript_import_pairs_fit(edges, imports_of, file_fragments)) {
    // Whole files to whole files: the driver counts and caps their pairs
    // file pair by file pair. Each file's links run forward to the files it
    // imports, then back to those that import it. A run stopped by now
    // keeps the pairs it has, as one stopped while linking would.
    if (const GovernorHandle governor = current_governor(); governor && !poll_governor(*governor))
      return {std::move(edges), {}};
    GroupLinks linked;
    linked.groups.resize(n_files);
    for (std::uint32_t file = 0; file < n_files; ++file)
      for (const std::uint32_t t : file_fragments[file]) linked.groups[file].push_back(number[t]);
    const double forward = kJavascriptImportWeight, reverse = kJavascriptImportWeight * kJavascriptReverseFactor;
    for (std::uint32_t p = 0; p < n_files; ++p)
      for (const std::uint32_t q : imports_of[p]) linked.links.push_back({p, q, forward});
    for (std::uint32_t p = 0; p < n_files; ++p)
      for (const std::uint32_t q : imports_of[p]) linked.links.push_back({q, p, reverse});
    return {std::move(edges), std::move(linked)};
  }
  // Near the run's edge limit the pairs are offered link by link, so the
  // limit stops them exactly where it always has.
  // (importing fragment, imported file), one step each.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  for (std::uint32_t p = 0; p < n_files; ++p)
    for (const std::uint32_t to : imports_of[p])
      for (std::uint32_t s : file_fragments[p]) links.emplace_back(s, to);
  sharded_edge_steps(edges, checkpoint, step, links.size(), [&](std::size_t begin, std::size_t end, EdgeMap& out) {
    for (std::size_t k = begin; k < end; ++k) {
      const std::uint32_t s = links[k].first;
      for (std::uint32_t t : file_fragments[links[k].second])
        if (number[s] != number[t])
          add_weighted_edge_numbers(out, number[s], number[t], kJavascriptImportWeight, kJavascriptReverseFactor);
    }
    return true;
  });
  return {std::move(edges), {}};
}

std::vector<std::string> JavaScriptEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                       const std::vector<std::string>& candidates,
                                                                       std::string_view root,
                                                                       const ContentCache* content_cache) const {
  std::vector<std::string> frontier;
  for (const std::string& c : changed)
    if (javascript::is_js_like_file(c)) frontier.push_back(c);
  if (frontier.empty()) return {};

  StringSet changed_keys;
  for (const std::string& c : changed) changed_keys.insert(discovery_path_key(c, root));
  StringSet found_keys;
  std::vector<std::string> found;
  const javascript::KnownPaths candidate_paths = javascript::known_paths(candidates);

  // What each script candidate imports, lower-cased, read once for both
  // scans of both hops and on the pool: its specifiers, and the names of its
  // `import { ... } from` lists with any "as" alias cut off.
  std::vector<const std::string*> scripts;
  for (const std::string& c : candidates)
    if (javascript::is_js_like_file(c)) scripts.push_back(&c);
  struct ScriptImports {
    bool read = false;
    std::vector<std::string> specifiers, named;
  };
  std::vector<ScriptImports> imports(scripts.size());
  for_each_discovery_text(scripts, root, content_cache, [&](std::size_t i, const std::string& text) {
    ScriptImports& in = imports[i];
    in.read = true;
    for (const std::string& spec : javascript::import_specifiers(text))
      in.specifiers.push_back(unicode_lowercase(spec));
    for_each_named_import(text, [&](const RegexCaptures& m) {
      for (std::string_view piece : split_at_char(m.str(1), ',')) {
        if (std::size_t as = piece.find(" as "); as != std::string_view::npos) piece = piece.substr(0, as);
        piece = trim_unicode_white_space(piece);
        if (!piece.empty()) in.named.push_back(unicode_lowercase(piece));
      }
      return true;
    });
  });

  for (int hop = 0; hop < 2 && !frontier.empty(); ++hop) {
    StringSet new_keys;
    std::vector<std::string> fresh;
    auto add = [&](const std::string& p) {
      std::string k = discovery_path_key(p, root);
      if (changed_keys.contains(k) || found_keys.contains(k) || !new_keys.insert(std::move(k)).second) return;
      fresh.push_back(p);
    };
    auto excluded = [&](const std::string& p) {
      std::string k = discovery_path_key(p, root);
      return changed_keys.contains(k) || found_keys.contains(k) || new_keys.contains(k);
    };

    StringSet keys;
    for (const std::string& f : frontier) add_frontier_keys(keys, f, root);
    std::erase_if(keys, [](const std::string& k) { return k.size() < kMinKeyLength; });

    for (std::size_t i = 0; i < scripts.size(); ++i) {
      if (!imports[i].read || excluded(*scripts[i])) continue;
      auto names_key = [&](const std::string& spec) {
        return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return spec.contains(k); });
      };
      if (std::any_of(imports[i].specifiers.begin(), imports[i].specifiers.end(), names_key)) add(*scripts[i]);
    }

    StringSet exports;
    std::vector<std::shared_ptr<const std::string>> frontier_texts;
    for (const std::string& f : frontier) {
      frontier_texts.push_back(discovery_text(f, root, content_cache));
      if (frontier_texts.back())
        export_declaration_re().for_each(*frontier_texts.back(), [&](const RegexCaptures& c) {
          exports.insert(unicode_lowercase(c.str(1)));
          return true;
        });
    }

    if (!exports.empty()) {
      for (std::size_t i = 0; i < scripts.size(); ++i) {
        if (!imports[i].read || excluded(*scripts[i])) continue;
        if (std::any_of(imports[i].named.begin(), imports[i].named.end(),
                        [&](const std::string& name) { return exports.contains(name); }))
          add(*scripts[i]);
      }
    }

    for (std::size_t i = 0; i < frontier.size(); ++i) {
      if (!frontier_texts[i]) continue;
      for (const std::string& spec : javascript::import_specifiers(*frontier_texts[i])) {
        if (!spec.starts_with('.')) continue;
        if (auto target = javascript::resolve_relative_specifier(frontier[i], spec, candidate_paths)) add(*target);
      }
    }

    frontier.clear();
    for (std::string& p : fresh) {
      found_keys.insert(discovery_path_key(p, root));
      if (javascript::is_js_like_file(p)) frontier.push_back(p);
      found.push_back(std::move(p));
    }
  }

  sort_paths(found);
  return found;
}

}  // namespace vornask
