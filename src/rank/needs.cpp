/*
 * Works out from a diff and its core fragments which names a reader of the change would need, each
 * as a kind, a name and a weight. The diff is first cut to its added and removed lines; passes of
 * regular expressions then run over those lines, and others over the fragments, all feeding one
 * table that keeps the first need of each kind and name. The order of the passes therefore decides
 * which weight a name gets. The passes share one deadline flag, and once it drops the needs
 * gathered so far are returned. Capping the list is a separate step for the caller.
 */
#include "rank/needs.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>

#include "lang/test_paths.hpp"
#include "lang/words.hpp"
#include "config/effective_config.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "run/resource.hpp"

namespace vornask {

namespace {

// Group 1 is the text between the braces and group 2 the module. The static is built on the first
// call and shared by later ones, as in the functions below.
const Regex& js_named_import_re() {
  static const Regex re(R"(import\s+\{([^}]+)\}\s+from\s+['"]([^'"]+)['"])");
  return re;
}
// Group 1 is the module and group 2 the whole rest of the line, which parse_import_names then
// splits at its commas.
const Regex& py_from_import_re() {
  static const Regex re(R"(from\s+(\S+)\s+import\s+(.+))");
  return re;
}
const Regex& call_re() {
  static const Regex re(R"((\w+)\s*\()");
  return re;
}
// Takes a capitalised name of two or more characters after ":" or "->": "x: Foo" gives Foo, while
// "x: int" gives nothing.
const Regex& type_annotation_re() {
  static const Regex re(R"((?::|->)\s*([A-Z]\w+))");
  return re;
}
// Takes a capitalised name after "[", "<" or a comma, so "Map<Key, Value>" gives Key and Value. A
// single capital such as T matches here, unlike in the annotation pattern.
const Regex& generic_arg_re() {
  static const Regex re(R"([\[<,]\s*([A-Z]\w*))");
  return re;
}
// Exactly one of groups 1 (names in braces) and 2 (a capitalised default import) takes part in a
// match, so the caller must ask which; group 3 is the module.
const Regex& js_import_re() {
  static const Regex re(R"(import\s+(?:\{([^}]+)\}|([A-Z]\w+))\s+from\s+['"]([^'"]+)['"])");
  return re;
}
// Captures only the first word inside the parenthesis, in any letter case of the keyword:
// "assert(count > 0)" gives count.
const Regex& assertion_re() {
  static const Regex re(R"((?i)\b(?:assert|require|ensure|precondition|postcondition|invariant)\s*\(\s*(\w+))");
  return re;
}
const Regex& tf_var_re() {
  static const Regex re(R"(var\.(\w+))");
  return re;
}
// Needs at least three parts: "aws_vpc.main[0].id" gives the groups aws_vpc and main, the index
// being passed over, while "a.b" alone does not match. The leading alternative keeps a match from
// starting in the middle of a longer chain.
const Regex& member_chain_re() {
  static const Regex re(R"((?:^|[^.\w])([a-zA-Z]\w*)\.(\w+)(?:\[\*?\w*\])?\.[\w\[\]*]+)");
  return re;
}

// Judges a line by its first characters after indentation. The space in "* " matters: it marks the
// body of a block comment, while "*ptr = 1" stays code.
bool is_comment_line(std::string_view line) {
  const std::string_view t = trim_unicode_white_space_front(line);
  if (t.starts_with("#")) return true;
  if (t.starts_with("//") || t.starts_with("* ") || t.starts_with("/*") || t.starts_with("--")) return true;
  if (t.starts_with("\"\"\"") || t.starts_with("'''")) return true;
  return t.starts_with("<!--");
}

// The extraction table: needs keyed by (kind, name), the first producer wins.
// Kept in insertion order so the list repeats from run to run.
class NeedTable {
 public:
  bool contains(std::string_view kind, std::string_view name) const { return keys_.contains(key(kind, name)); }
  void add(std::string_view kind, std::string name, double weight, std::optional<SharedStr> path = std::nullopt) {
    // A repeated kind and name is dropped even when its weight is higher, so a stronger source has
    // to be run before a weaker one.
    if (!keys_.insert(key(kind, name)).second) return;
    needs_.push_back(Need{std::string(kind), std::move(name), std::move(path), weight});
  }
  bool empty() const { return needs_.empty(); }
  StringSet names() const {
    StringSet out;
    for (const auto& n : needs_) out.insert(n.name);
    return out;
  }
  Needs take() { return std::move(needs_); }

 private:
  // The zero byte keeps the two parts apart; without it ("ab", "c") and ("a", "bc") would share
  // one key.
  static std::string key(std::string_view kind, std::string_view name) {
    std::string k(kind);
    k.push_back('\0');
    k.append(name);
    return k;
  }
  StringSet keys_;
  Needs needs_;
};

// Expects names already lower-cased, as parse_import_names returns them. The length is counted in
// bytes.
void add_definition_needs(const StringSet& names, NeedTable& table) {
  const auto& params = needs_params();
  for (const auto& name : names) {
    if (name.size() >= params.min_name_len && !code_stopwords().contains(name)) {
      table.add(kNeedDefinition, name, params.local_definition_weight);
    }
  }
}

// The name is lower-cased before the lookup because the external set holds lower-cased names; a
// type imported from an external module gives no need.
void add_signature_need(std::string_view type_name, const StringSet& external, NeedTable& table) {
  std::string name = unicode_lowercase(type_name);
  if (external.contains(name)) return;
  table.add(kNeedSignature, std::move(name), needs_params().signature_weight);
}

// The last path component without its last "." and what follows, unless the
// only "." is the first character.
std::string file_stem(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this case the last dot of ".." would be found at position 1 and the stem would come
  // out as ".".
  if (name == "..") return std::string(name);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  // Only the last extension goes: "src/Main.test.kt" gives "Main.test", and ".env" was already
  // returned whole above.
  return std::string(name.substr(0, dot));
}

// "@@ -a[,b] +c[,d] @@": the old and new line counts (a missing count is 1).
bool parse_hunk_counts(std::string_view line, std::uint64_t& old_count, std::uint64_t& new_count) {
  // Both helpers eat what they read from the front of the view, so the calls below must follow the
  // header's order. A number too large for 64 bits fails like a missing one.
  auto number = [](std::string_view& s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc{} || p == s.data()) return false;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    return true;
  };
  auto range = [&](std::string_view& s, char sign, std::uint64_t& count) {
    if (s.empty() || s.front() != sign) return false;
    s.remove_prefix(1);
    std::uint64_t start = 0;
    if (!number(s, start)) return false;
    count = 1;
    if (!s.empty() && s.front() == ',') {
      s.remove_prefix(1);
      if (!number(s, count)) return false;
    }
    return true;
  };
  if (!line.starts_with("@@ ")) return false;
  std::string_view s = line.substr(3);
  if (!range(s, '-', old_count)) return false;
  if (!s.starts_with(" ")) return false;
  s.remove_prefix(1);
  if (!range(s, '+', new_count)) return false;
  // Text after the closing marker is ignored: "@@ -10,2 +12 @@ void f()" gives the counts 2 and 1.
  return s.starts_with(" @@");
}

}  // namespace


// Library and builtin names that are not worth a definition need. Entries are in lower case
// because identifiers are lower-cased before they are looked up here.
const WordSet& needs_words() {
  static const WordSet words = word_set_from_text(
      "range enumerate zip sorted reversed isinstance issubclass hasattr getattr\n"
      "setattr delattr callable iter next any all abs round pow divmod repr dir\n"
      "vars globals locals breakpoint property classmethod staticmethod dataclass\n"
      "object exception baseexception valueerror typeerror keyerror indexerror\n"
      "attributeerror importerror runtimeerror stopiteration generatorexit\n"
      "oserror ioerror filenotfounderror permissionerror notimplementederror\n"
      "zerodivisionerror overflowerror memoryerror recursionerror unicodeerror\n"
      "assertionerror lookuperror arithmeticerror array.from object.keys\n"
      "object.values object.entries array.isarray number.isnan number.isfinite\n"
      "parseint parsefloat isnan isfinite settimeout setinterval clearinterval\n"
      "cleartimeout requestanimationframe cancelanimationframe typeof void make\n"
      "append panic recover cap println printf sprintf fprintf errorf vec arc\n"
      "unwrap usestate useeffect usecontext usereducer usecallback usememo useref\n"
      "uselayouteffect useimperativehandle usedebugvalue useid usetransition\n"
      "usedeferredvalue createcontext forwardref createref suspense strictmode\n"
      "profiler usenavigate useparams uselocation usesearchparams useloaderdata\n"
      "useactiondata usefetcher useoutletcontext usedispatch useselector usestore\n"
      "usequery usemutation usesubscription describe beforeeach aftereach\n"
      "beforeall afterall assert");
  return words;
}

StringSet parse_import_names(std::string_view text) {
  StringSet out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    std::string_view piece =
        trim_unicode_white_space(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // The original name is kept and the alias dropped, since the original is what the definition
    // carries: "Foo as Bar, baz," gives foo and baz, and the empty piece after the last comma is
    // skipped.
    if (auto as = piece.find(" as "); as != std::string_view::npos) piece = trim_unicode_white_space(piece.substr(0, as));
    if (!piece.empty()) out.insert(unicode_lowercase(piece));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Returns added and removed lines without their marker, in diff order. The counts from the hunk
// header tell content from file headers: within a hunk, "--- x" is the removal of a line "-- x",
// while outside one it names a file. After "@@ -1,2 +1 @@", a context line leaves 1 old and 0 new
// due, and one removal then closes the hunk.
std::vector<std::string> diff_changed_lines(std::string_view diff_text) {
  std::vector<std::string> lines;
  // Lines still due in the current hunk on each side. A hunk header that
  // cannot be read keeps the hunk open until a line that no hunk can hold.
  constexpr std::uint64_t OPEN = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t old_left = 0;
  std::uint64_t new_left = 0;
  auto take = [](std::uint64_t& left) {
    // An open hunk is never counted down, and a side with nothing due stays at zero instead of
    // wrapping round.
    if (left != OPEN && left > 0) --left;
  };
  std::size_t pos = 0;
  while (pos < diff_text.size()) {
    const std::size_t nl = diff_text.find('\n', pos);
    std::string_view line = diff_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? diff_text.size() : nl + 1;
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    // Content lines in a hunk start with a space, "+", "-" or a backslash, so "@@" in the first
    // column is a header even when lines are still due.
    if (line.starts_with("@@")) {
      std::uint64_t o = 0;
      std::uint64_t n = 0;
      if (parse_hunk_counts(line, o, n)) {
        old_left = o;
        new_left = n;
      } else {
        old_left = new_left = OPEN;
      }
      continue;
    }
    // A wholly empty line counts as an empty context line, whose single space may have been
    // stripped; it takes one from each side.
    const char marker = line.empty() ? ' ' : line.front();
    if (old_left > 0 || new_left > 0) {
      if (marker == '+') {
        take(new_left);
        lines.emplace_back(line.substr(1));
      } else if (marker == '-') {
        take(old_left);
        lines.emplace_back(line.substr(1));
      } else if (marker == ' ') {
        take(old_left);
        take(new_left);
      } else if (marker != '\\') {
        old_left = new_left = 0;  // "diff --git", "index ...": a new file section
      }
      continue;
    }
    // Reached when no hunk is active, so changed lines are still collected from a diff without
    // hunk headers; here the "+++" and "---" lines are taken as file names.
    if (marker != '+' && marker != '-') continue;
    if (line.starts_with("+++") || line.starts_with("---")) continue;
    lines.emplace_back(line.substr(1));
  }
  return lines;
}

StringSet changed_line_identifiers(const std::vector<std::string>& changed_lines) {
  std::string joined;
  for (std::size_t i = 0; i < changed_lines.size(); ++i) {
    // The newline keeps the last word of one line from merging with the first word of the next.
    if (i) joined.push_back('\n');
    joined += changed_lines[i];
  }
  StringSet ids = collect_regex_matches(joined, needs_params().min_name_len);
  std::erase_if(ids, [](const std::string& w) { return code_stopwords().contains(w) || needs_words().contains(w); });
  return ids;
}

// Runs the passes from specific evidence to general: changed symbols, calls and types, local
// imports, assertions, tests, then configuration and leftover identifiers. Since the table keeps
// the first producer, moving a pass can change weights as well as order.
Needs extract_needs(const std::vector<Fragment>& fragments, const FragmentIdSet& core_ids, std::string_view diff_text,
                    const std::string& root) {
  const auto& params = needs_params();
  const auto& stop = code_stopwords();
  const auto& builtin = needs_words();
  NeedTable table;

  const std::vector<std::string> lines = diff_changed_lines(diff_text);
  // A changed file of many fragments or lines is worked under the run's
  // deadline: once it passes, the needs found so far stand.
  bool going = true;
  std::size_t steps = 0;
  // Latches: after the first refusal the checkpoint is not asked again and each later pass stops
  // at its first step. The step count runs on across the passes.
  auto go_on = [&going, &steps] { return going = going && governor_checkpoint(steps++, 256, 0); };

  StringSet changed_names;
  if (!fragments.empty() && !core_ids.empty()) {
    StringSet stem_paths;
    for (const auto& f : fragments) {
      if (!go_on()) break;
      if (!core_ids.contains(f.id)) continue;
      std::optional<std::string> name;
      if (f.symbol) {
        name = unicode_lowercase(*f.symbol);
      } else {
        const std::string ext = lowercase_extension(std::string_view(f.id.path()));
        // In these languages a fragment without a symbol is named after its file. The path set
        // lets that happen once per file, however many such fragments it has.
        if ((ext == ".kt" || ext == ".java" || ext == ".swift") && !stem_paths.contains(f.id.path())) {
          const std::string stem = file_stem(f.id.path());
          if (stem.size() >= params.min_name_len) {
            name = unicode_lowercase(stem);
            stem_paths.insert(f.id.path());
          }
        }
      }
      if (!name) continue;
      // Must come before the add below, which moves the name out.
      changed_names.insert(*name);
      table.add(kNeedImpact, std::move(*name), params.impact_weight, f.id.shared_path());
    }
  }

  if (!lines.empty()) {
    // Imports are gathered from all the lines before any call or type is looked at, so a use that
    // precedes its import in the diff is still recognised as external.
    StringSet external;
    for (const auto& line : lines) {
      if (!go_on()) break;
      js_named_import_re().for_each(line, [&](const RegexCaptures& c) {
        if (!c.str(2).starts_with(".")) {
          auto names = parse_import_names(c.str(1));
          external.insert(names.begin(), names.end());
        }
        return true;
      });
      py_from_import_re().for_each(line, [&](const RegexCaptures& c) {
        if (!c.str(1).starts_with(".")) {
          auto names = parse_import_names(c.str(2));
          external.insert(names.begin(), names.end());
        }
        return true;
      });
    }
    for (const auto& line : lines) {
      if (!go_on()) break;
      // Only this pass skips comment lines; the import and assertion passes read them too.
      if (is_comment_line(line)) continue;
      call_re().for_each(line, [&](const RegexCaptures& c) {
        const std::string_view g = c.str(1);
        if (g.size() < params.min_name_len) return true;
        std::string name = unicode_lowercase(g);
        if (!stop.contains(name) && !builtin.contains(name) && !external.contains(name)) {
          table.add(kNeedDefinition, std::move(name), params.call_definition_weight);
        }
        return true;
      });
      type_annotation_re().for_each(line, [&](const RegexCaptures& c) {
        add_signature_need(c.str(1), external, table);
        return true;
      });
      generic_arg_re().for_each(line, [&](const RegexCaptures& c) {
        add_signature_need(c.str(1), external, table);
        return true;
      });
    }
    // Local imports come after the calls, so a name imported from "./x" that already got a
    // definition need from a call keeps the call's weight.
    for (const auto& line : lines) {
      if (!go_on()) break;
      js_import_re().for_each(line, [&](const RegexCaptures& c) {
        const std::string_view module = c.str(3);
        const bool local = module.starts_with(".") || module.starts_with("@/") || module.starts_with("~/");
        if (!local) return true;
        // "import { A, B } from './x'" goes through the name splitter, while "import Button from
        // '@/ui'" has a single name.
        if (c.matched(1)) {
          add_definition_needs(parse_import_names(c.str(1)), table);
        } else {
          add_definition_needs(StringSet{unicode_lowercase(c.str(2))}, table);
        }
        return true;
      });
      py_from_import_re().for_each(line, [&](const RegexCaptures& c) {
        if (c.str(1).starts_with(".")) add_definition_needs(parse_import_names(c.str(2)), table);
        return true;
      });
    }
    for (const auto& line : lines) {
      if (!go_on()) break;
      assertion_re().for_each(line, [&](const RegexCaptures& c) {
        std::string name = unicode_lowercase(c.str(1));
        if (name.size() >= params.min_name_len && !stop.contains(name)) {
          // The kind is part of the key, so a name can hold this need beside a definition need.
          table.add(kNeedInvariant, std::move(name), params.invariant_weight);
        }
        return true;
      });
    }
  }

  // Every fragment of the run is asked whether it tests a name needed: the
  // answers are found side by side (they read what the test needs added
  // below never change, the definition needs and the changed names), then
  // added in fragment order with the run's polls as one pass makes them.
  std::vector<std::optional<std::string>> test_names(going ? fragments.size() : 0);
  // Isolation keeps this thread, while it waits for the loop, from picking up unrelated outer
  // tasks.
  if (going) tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, fragments.size(), 512),
                      [&](const tbb::blocked_range<std::size_t>& r) {
      // A file's fragments share its path string and lie side by side: its
      // test status is asked once for each run of them.
      const std::string* last_path = nullptr;
      bool last_is_test = false;
      auto in_test_file = [&](const FragmentId& id) {
        const std::string& path = id.path();
        // Compares addresses, not text. An equal path held in another string only costs one more
        // query.
        if (&path != last_path) {
          last_path = &path;
          last_is_test = is_test_path(root.empty() ? path : relative_path_string(root, path));
        }
        return last_is_test;
      };
      for (std::size_t i = r.begin(); i != r.end(); ++i) {
        const Fragment& f = fragments[i];
        if (!f.symbol) continue;
        // ASCII letters lower-case one by one, so a symbol whose first five
        // bytes are ASCII shows its "test_" prefix without the whole lowering.
        const std::string_view symbol = *f.symbol;
        const std::string_view head = symbol.substr(0, 5);
        std::optional<std::string> lowered;
        bool prefixed = false;
        if (is_ascii_text(head)) {
          prefixed = head.size() == 5 && ascii_lowercase(head) == "test_";
        } else {
          lowered = unicode_lowercase(symbol);
          prefixed = lowered->starts_with("test_");
        }
        // A symbol counts as a test by its prefix or by its file; the file is asked only when the
        // prefix is absent.
        if (!prefixed && !in_test_file(f.id)) continue;
        if (!lowered) lowered = unicode_lowercase(symbol);
        // "Test_Parse_Row" becomes "parse_row" and is kept only if that name was changed or needs
        // a definition. A symbol without the prefix in a test file is compared whole.
        std::string test_name = prefixed ? lowered->substr(5) : *lowered;
        if (changed_names.contains(test_name) || table.contains(kNeedDefinition, test_name))
          test_names[i] = std::move(test_name);
      }
    });
  });
  for (std::size_t i = 0; i < test_names.size(); ++i) {
    if (!go_on()) break;
    if (test_names[i]) table.add(kNeedTest, std::move(*test_names[i]), params.test_weight);
  }

  std::vector<const Fragment*> core;
  for (const auto& f : fragments) {
    if (core_ids.contains(f.id)) core.push_back(&f);
  }
  auto core_extension_in = [&](std::initializer_list<std::string_view> exts, bool every) {
    auto has = [&](const Fragment* f) {
      const std::string ext = lowercase_extension(std::string_view(f->id.path()));
      return std::find(exts.begin(), exts.end(), ext) != exts.end();
    };
    // With no core fragments the "every" form is true, which is why its caller below checks for an
    // empty list first.
    return every ? std::all_of(core.begin(), core.end(), has) : std::any_of(core.begin(), core.end(), has);
  };

  if (!core_ids.empty() && !lines.empty() && core_extension_in({".tf", ".tfvars", ".hcl"}, false)) {
    // First parts of a chain that are not resource types, so "data.aws_ami.id" adds nothing here;
    // "var.region" is handled by the pattern before it.
    static const StringSet SKIPPED_HEADS = {"var",   "data",  "path",   "each",     "self",
                                            "local", "count", "module", "terraform"};
    for (const auto& line : lines) {
      if (!go_on()) break;
      tf_var_re().for_each(line, [&](const RegexCaptures& c) {
        std::string name = unicode_lowercase(c.str(1));
        if (name.size() >= params.min_name_len && !stop.contains(name)) {
          table.add(kNeedDefinition, std::move(name), params.call_definition_weight);
        }
        return true;
      });
      member_chain_re().for_each(line, [&](const RegexCaptures& c) {
        std::string head = unicode_lowercase(c.str(1));
        if (SKIPPED_HEADS.contains(head)) return true;
        // Resource type and name form one dotted need: "aws_vpc.main.id" asks for "aws_vpc.main".
        table.add(kNeedDefinition, head + "." + unicode_lowercase(c.str(2)), params.local_definition_weight);
        return true;
      });
    }
  }

  if (!core.empty() && core_extension_in({".yml", ".yaml", ".json", ".toml", ".ini"}, true)) {
    // Taken once before the loop and blind to kind, so a token already needed in any way is not
    // added again as background. Repeats among the tokens themselves are caught by the table.
    const StringSet names = table.names();
    for (const Fragment* f : core) {
      if (!go_on()) break;
      for (std::string_view token : f->identifiers) {
        if (token.size() >= params.min_config_token_len && !names.contains(token)) {
          table.add(kNeedBackground, std::string(token), params.config_background_weight);
        }
      }
    }
  }

  // After a missed deadline the list goes back as it stands, possibly empty, without the fallback
  // below.
  if (!going) return table.take();
  const StringSet identifiers = changed_line_identifiers(lines);
  // When no pass found anything, the identifiers of the changed lines become definition needs
  // themselves; otherwise those not yet named are added only as background.
  if (table.empty()) {
    Needs out;
    out.reserve(identifiers.size());
    for (const auto& id : identifiers) {
      out.push_back(Need{std::string(kNeedDefinition), id, std::nullopt, params.fallback_definition_weight});
    }
    return out;
  }
  const StringSet names = table.names();
  for (const auto& id : identifiers) {
    if (!names.contains(id)) table.add(kNeedBackground, id, params.line_background_weight);
  }
  return table.take();
}

// Returns whether anything was cut. A list that fits keeps its insertion order; a longer one is
// sorted by falling weight, then kind and name, so the cut does not depend on the order of the
// passes. With a limit of 2, weights 0.5, 0.9 and 0.7 leave 0.9 and 0.7.
bool cap_needs(Needs& needs, std::uint64_t max_needs) {
  if (needs.size() <= max_needs) return false;
  std::stable_sort(needs.begin(), needs.end(), [](const Need& a, const Need& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.name < b.name;
  });
  needs.resize(static_cast<std::size_t>(max_needs));
  return true;
}

}  // namespace vornask
