/*
 * Answers small questions about definitions and their callers from line numbers, paths and raw
 * text. Caller records pass through merge_callers, which groups them by the key that key_of builds
 * and joins the ranges that parse_line_range reads back. Diff questions compare a fragment's lines
 * with the changed ranges in DiffContext. Header text and the Kotlin test read past decorator
 * lines first, and membership builds on enclosing_container. The functions keep no state of their
 * own between calls; import checks work through the JsPyBindings object passed in.
 */
#include "impact/definition_shape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/js_py_bindings.hpp"
#include "pipeline/pipeline.hpp"

namespace vornask {

namespace {

// Accepts "7" and "+7"; an empty text, a lone "+", a space or a minus sign gives nothing.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit sum can't wrap however long the text is:
    // "4294967295" passes and "4294967296" is refused.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// "run[2]" gives "run"; without a bracket find returns npos and the whole name is kept. The view
// points into the argument.
std::string_view before_bracket(std::string_view name) { return name.substr(0, name.find('[')); }

struct CallerKey {
  std::string path;
  CallerEvidence evidence;
  std::optional<std::string> symbol;
  bool operator==(const CallerKey&) const = default;
};

CallerKey key_of(const ImpactCaller& c) {
  std::optional<std::string> symbol;
  if (c.symbol) symbol = std::string(before_bracket(*c.symbol));
  return {c.path, c.evidence, std::move(symbol)};
}

bool is_container_kind(FragmentKind k) {
  return k == FragmentKind::Class || k == FragmentKind::Struct || k == FragmentKind::Interface;
}

// Inclusive at both ends, so equal ranges enclose each other. Paths aren't compared; callers must
// check that both fragments are in the same file.
bool encloses(const Fragment& outer, const Fragment& inner) {
  return outer.id.start_line() <= inner.id.start_line() && outer.id.end_line() >= inner.id.end_line();
}

std::string_view strip_front(std::string_view s) { return trim_unicode_white_space_front(s); }

}  // namespace

// Splits at the first dash, so "10-20-30" fails on its second half and a bare "7" has no range.
// The order isn't checked: "9-3" comes back as 9 and 3.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_line_range(std::string_view text) {
  auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto a = parse_u32(text.substr(0, dash));
  auto b = parse_u32(text.substr(dash + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::vector<ImpactCaller> merge_callers(std::vector<ImpactCaller> callers) {
  std::vector<ImpactCaller> out;
  // Callers of one definition are few; keys are looked up in a table all the same.
  StringMap<std::size_t> index;
  for (auto& c : callers) {
    // A record without sites gets the first number of its line text as its site, so "12-18"
    // contributes 12 to the merged list. An unreadable number leaves the sites empty.
    if (c.sites.empty()) {
      const std::string_view lines = c.lines;
      if (auto first = parse_u32(lines.substr(0, lines.find('-')))) c.sites.push_back(*first);
    }
    CallerKey key = key_of(c);
    std::string text = key.path;
    text.push_back('\0');
    text.append(caller_evidence_name(key.evidence));
    text.push_back('\0');
    // The "s" marks a symbol that is present, so an absent symbol and an empty one give different
    // keys. The zero bytes keep neighbouring parts from running together.
    if (key.symbol) {
      text.push_back('s');
      text.append(*key.symbol);
    }
    // out.size() is the position the record takes if the key is new. The key was copied out of the
    // record beforehand, because the record is moved away next.
    auto [it, inserted] = index.try_emplace(std::move(text), out.size());
    if (inserted) {
      out.push_back(std::move(c));
      continue;
    }
    ImpactCaller& m = out[it->second];
    // The range widens only when both texts parse; otherwise the first record's text stays.
    // "10-20" and "15-30" together cover 10 to 30.
    auto ml = parse_line_range(m.lines), cl = parse_line_range(c.lines);
    if (ml && cl)
      m.lines = LineRange{std::min(ml->first, cl->first), std::max(ml->second, cl->second)}.text();
    // Records that differ only after "[" share a key, so the merged one drops the suffix. A record
    // that is never merged keeps it.
    if (m.symbol) m.symbol = std::string(before_bracket(*m.symbol));
    // The highest weight wins. Comparisons with NaN are false, so a NaN already held must be
    // tested for explicitly, while an incoming NaN never replaces a number.
    if (std::isnan(m.weight) || c.weight > m.weight) m.weight = c.weight;
    m.sites.insert(m.sites.end(), c.sites.begin(), c.sites.end());
    // unique drops only adjacent duplicates, so the sort has to come first.
    std::sort(m.sites.begin(), m.sites.end());
    m.sites.erase(std::unique(m.sites.begin(), m.sites.end()), m.sites.end());
    if (c.relation == CallerRelation::Call) m.relation = CallerRelation::Call;
    // The first named test wins, and tested_via is taken from the same record so the pair stays
    // matched. file_tested survives only while no test is named.
    if (!m.tested_by) {
      m.tested_by = c.tested_by;
      m.tested_via = c.tested_via;
      m.file_tested = !m.tested_by && (m.file_tested || c.file_tested);
    } else {
      m.file_tested = false;
    }
  }
  return out;
}

bool fragment_in_diff(const DiffContext& diff, const FragmentId& id) {
  if (diff.run.diff_files.empty()) return diff.changed_paths.contains(run_relative_path(diff.run, id.path()));
  auto it = diff.changed_ranges.find(run_relative_path(diff.run, id.path()));
  if (it == diff.changed_ranges.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const LineRange& r) {
    return r.start <= id.end_line() && r.end >= id.start_line();
  });
}

// An excluded id only loses the shortcut through changed_ids; in a diff run it can still count by
// its lines.
bool fragment_changed_or_in_diff(const DiffContext& diff, const FragmentIdSet& excluded, bool symbol_run,
                                 const FragmentId& id) {
  if (diff.run.changed_ids.contains(id) && (excluded.empty() || !excluded.contains(id))) return true;
  if (symbol_run) return false;
  return fragment_in_diff(diff, id);
}

bool specifier_targets_file(JsPyBindings& bindings, std::string_view importing, std::string_view specifier,
                            std::string_view definition_path) {
  ModuleResolution r = resolve_module_specifier(bindings, importing, specifier);
  const std::string* found = r.found_path();
  return found && *found == definition_path;
}

bool imports_name_from_file(JsPyBindings& bindings, std::string_view hit_path, std::string_view line,
                            std::string_view name, std::string_view definition_path) {
  std::shared_ptr<const FileImports> table = parse_import_bindings(bindings, hit_path);
  if (!table) return false;
  for (const auto& star : table->star_modules)
    if (specifier_targets_file(bindings, hit_path, star, definition_path)) return true;
  for (const auto& [local, binding] : table->bindings) {
    if (binding.is_named()) {
      // Compares the exported name, not the local alias, so a name imported under another alias
      // still matches.
      if (binding.imported == name && specifier_targets_file(bindings, hit_path, binding.module, definition_path))
        return true;
    } else {
      std::string qualified = local + "." + std::string(name);
      // The text search comes first, so a module is resolved only when the line writes the
      // qualified name.
      if (line.find(qualified) != std::string_view::npos &&
          specifier_targets_file(bindings, hit_path, binding.module, definition_path))
        return true;
    }
  }
  return false;
}

bool names_module_qualified(std::string_view name, std::string_view line, std::string_view path) {
  const std::string stem = file_stem_of(path);
  const std::string s(name);
  if (line.find(stem + "::" + s) != std::string_view::npos) return true;
  return line.find(stem + "." + s) != std::string_view::npos;
}

// The result starts at the beginning of the line, so its indentation is kept. Text made up of
// blank and decorator lines alone gives an empty view.
std::string_view skip_decorator_lines(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view rest = strip_front(line);
    if (!rest.empty() && !rest.starts_with('@')) return text.substr(pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

std::size_t code_indentation(std::string_view text) { return first_non_annotation_line(text); }

std::string signature_text(std::string_view text) {
  std::string_view body = skip_decorator_lines(text);
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= body.size() && !body.empty()) {
    std::size_t nl = body.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = body.substr(pos, last ? std::string_view::npos : nl - pos);
    // The arrow is looked for before the brace, so "const f = ({a}) => {" is kept up to "=>"
    // instead of being cut inside its parameters.
    if (auto arrow = line.find("=>"); arrow != std::string_view::npos) {
      parts.push_back(line.substr(0, arrow + 2));
      break;
    }
    if (auto brace = line.find('{'); brace != std::string_view::npos) {
      parts.push_back(line.substr(0, brace + 1));
      break;
    }
    parts.push_back(line);
    std::string_view trimmed = trim_unicode_white_space_back(line);
    if (trimmed.ends_with(':') || trimmed.ends_with(';') || parts.size() >= 12 || last) break;
    pos = nl + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(parts[i]);
  }
  return out;
}

const Fragment* enclosing_container(const Fragment& f, std::span<const Fragment* const> file_fragments) {
  const Fragment* best = nullptr;
  std::vector<const Fragment*> candidates;
  for (const Fragment* c : file_fragments) {
    if (c->id == f.id || c->id.path() != f.id.path() || !is_container_kind(c->kind)) continue;
    candidates.push_back(c);
    if (!encloses(*c, f)) continue;
    const auto span = c->id.end_line() - c->id.start_line();
    // A strict comparison keeps the first of two equally long containers; a nested class beats the
    // one around it.
    if (!best || span < best->id.end_line() - best->id.start_line()) best = c;
  }
  if (best) return best;
  // Falls back on indentation when no line range encloses the fragment. A fragment at column zero
  // has no container.
  const std::size_t indent = code_indentation(*f.content);
  if (indent == 0) return nullptr;
  for (const Fragment* c : candidates) {
    if (c->id.start_line() > f.id.start_line() || code_indentation(*c->content) >= indent) continue;
    if (!best || c->id.start_line() >= best->id.start_line()) best = c;
  }
  return best;
}

bool is_member_definition(const Fragment& f, std::span<const Fragment* const> file_fragments) {
  if (file_fragments.empty()) return false;
  if (enclosing_container(f, file_fragments)) return true;
  std::string_view text = strip_front(skip_decorator_lines(*f.content));
  if (text.starts_with("fun ")) {
    std::string_view rest = text.substr(4);
    // Only the part before "(" is searched, so "fun String.shout()" counts as an extension while a
    // dot in a parameter type does not.
    rest = rest.substr(0, rest.find('('));
    if (rest.find('.') != std::string_view::npos) return true;
  }
  // Enclosing classes, structs and interfaces were already found above, so what this adds is Impl
  // blocks.
  return std::any_of(file_fragments.begin(), file_fragments.end(), [&](const Fragment* c) {
    return c->id != f.id && c->id.path() == f.id.path() &&
           (is_container_kind(c->kind) || c->kind == FragmentKind::Impl) && encloses(*c, f);
  });
}

}  // namespace vornask
