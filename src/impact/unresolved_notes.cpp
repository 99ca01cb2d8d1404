// Why the callers of a target cannot be complete: a Rust method of a trait
// (calls through `dyn` or a generic bound name the trait, not the type), or
// a name defined so often in a language without a binding model that a
// mention cannot be tied to this definition.
#include "base/regex.hpp"
#include "base/text.hpp"
#include "impact/file_texts.hpp"
#include "impact/run.hpp"
#include "lang/languages.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {

namespace {

const Regex& trait_impl_re() {
  static const Regex re(R"(^\s*(?:pub\s+)?(?:unsafe\s+)?impl\s*(?:<[^{]*?>)?\s*([A-Za-z_][\w:]*)(?:<[^{]*>)?\s+for\s+\S)");
  return re;
}

const Regex& trait_re() {
  static const Regex re(R"(^\s*(?:pub\s+)?(?:unsafe\s+)?trait\s+([A-Za-z_]\w*))");
  return re;
}

// The trait of the innermost impl or trait block around `line` (1-based), by
// the braces of the code-only text; none when that block is an inherent impl
// or there is none.
std::optional<std::string> enclosing_trait(std::string_view code, std::uint32_t line) {
  std::vector<std::string_view> lines = split_lines_keep_last(code);
  if (line == 0 || line > lines.size()) return std::nullopt;
  long depth = 0;  // unmatched "}" seen walking upwards
  for (std::size_t i = line - 1; i-- > 0;) {
    const std::string_view l = lines[i];
    for (std::size_t k = l.size(); k-- > 0;) {
      if (l[k] == '}') ++depth;
      if (l[k] == '{' && --depth < 0) {
        depth = 0;
        if (auto c = trait_impl_re().captures(l)) return std::string(c->str(1));
        if (auto c = trait_re().captures(l)) return std::string(c->str(1));
        const std::string_view t = trim_unicode_white_space_front(l);
        if (t.starts_with("impl") || t.starts_with("pub impl") || t.starts_with("unsafe impl")) return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unresolved_note(ImpactRun& run, const Fragment& target) {
  const std::string rel = relative_path_of(run, target);
  if (rel.ends_with(".rs")) {
    FileText file = read_run_file_text(run.prepared, run.governor, rel);
    if (file.usable()) {
      auto code = arc_source_text(rel, file.text);
      if (auto trait = enclosing_trait(*code, target.id.start_line())) {
        return "implements `" + *trait + "`; calls through `dyn " + *trait +
               "` or a generic bound are not resolved";
      }
    }
  }
  if (target.symbol && target_is_ambiguous(run, target)) {
    const std::string language = language_of_file_name(rel).value_or("");
    const std::uint64_t count = run.indexes.definition_count(language, unicode_lowercase(*target.symbol));
    return "`" + *target.symbol + "` has " + std::to_string(count) + " " + language +
           " definitions and this language has no binding model here";
  }
  return std::nullopt;
}

}  // namespace vornask
