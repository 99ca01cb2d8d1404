/*
 * Links a TeX text to the files its loading commands name. Patterns pull out the command
 * arguments, references() gathers them as pairs of kind and text, and both graph building and
 * related-file discovery start from that list. Building picks a weight by kind and may complete a
 * bare name with an extension before linking it, while discovery hands the names on as written.
 * The shared name-scan helpers drive both and call back into the functions given here.
 */
#include "edges/semantic/latex.hpp"

#include "base/text.hpp"
#include "edges/name_scan.hpp"

namespace vornask {

namespace {

// The brace must follow the command name at once, so \includegraphics{x} does not match.
const Regex& input_re() {
  static const Regex re(R"(\\(?:input|include)\{([^}]+)\})");
  return re;
}
// Only the last argument is captured: \subimport{parts/}{intro} gives "intro".
const Regex& subfile_re() {
  static const Regex re(R"(\\(?:subfile|subimport\{[^}]*\})\{([^}]+)\})");
  return re;
}
const Regex& usepackage_re() {
  static const Regex re(R"(\\usepackage(?:\[.*?\])?\{([^}]+)\})");
  return re;
}
const Regex& bib_re() {
  static const Regex re(R"(\\(?:bibliography|addbibresource)\{([^}]+)\})");
  return re;
}

void add_list(std::vector<latex::Reference>& out, latex::ReferenceKind kind, const Regex& re,
              std::string_view text) {
  // One command may list several names: "amsmath, ,xcolor" gives "amsmath" and "xcolor", since a
  // piece that trims to nothing is dropped.
  for (const std::string& list : collect_group_strings(re, text))
    for (std::string_view piece : split_at_char(list, ',')) {
      std::string_view trimmed = trim_unicode_white_space(piece);
      if (!trimmed.empty()) out.push_back({kind, std::string(trimmed)});
    }
}

// The extension TeX itself adds when a command names a file without one.
std::string_view implied_extension(latex::ReferenceKind kind) {
  switch (kind) {
    case latex::ReferenceKind::Input: return ".tex";
    case latex::ReferenceKind::Package: return ".sty";
    case latex::ReferenceKind::Bibliography: return ".bib";
    // Leaves the switch for the empty result, which makes latex_scan link the name as it stands.
    case latex::ReferenceKind::Subfile: break;
  }
  return {};
}

}  // namespace

namespace latex {

bool is_tex_path(std::string_view path) {
  std::string ext = lowercase_extension(path);
  return ext == ".tex" || ext == ".sty" || ext == ".cls" || ext == ".bib";
}

std::vector<Reference> references(std::string_view text) {
  std::vector<Reference> out;
  for (std::string& s : collect_group_strings(input_re(), text)) out.push_back({ReferenceKind::Input, std::move(s)});
  for (std::string& s : collect_group_strings(subfile_re(), text))
    out.push_back({ReferenceKind::Subfile, std::move(s)});
  add_list(out, ReferenceKind::Package, usepackage_re(), text);
  add_list(out, ReferenceKind::Bibliography, bib_re(), text);
  return out;
}

}  // namespace latex

namespace {

void latex_scan(NameScanFile& file) {
  const double input_weight = file.weight(edge_kind::LATEX_INPUT);
  const double package_weight = file.weight(edge_kind::LATEX_PACKAGE);
  const double bib_weight = file.weight(edge_kind::LATEX_BIB);
  for (const latex::Reference& ref : latex::references(file.text())) {
    // A subfile has no weight of its own and keeps that of an input.
    double weight = input_weight;
    if (ref.kind == latex::ReferenceKind::Package) weight = package_weight;
    if (ref.kind == latex::ReferenceKind::Bibliography) weight = bib_weight;
    std::string_view ext = implied_extension(ref.kind);
    // An extension is added only if the kind implies one, the name has none and the name does not
    // already fit a file: "chapters/intro" can become "chapters/intro.tex", while "refs.bib" stays
    // as it is.
    if (!ext.empty() && lowercase_extension(std::string_view(ref.text)).empty() &&
        !reference_names_a_file(ref.text, file.paths()))
      file.link_file(ref.text + std::string(ext), weight);
    else
      file.link_file(ref.text, weight);
  }
}

constexpr NameScan kLatexScan{.owns = latex::is_tex_path, .scan = latex_scan};

}  // namespace

EdgeMap LatexEdgeBuilder::build(std::span<const Fragment> fragments, std::string_view root) const {
  return build_by_name_scan(*this, kLatexScan, fragments, root);
}

std::vector<std::string> LatexEdgeBuilder::discover_related_files(const std::vector<std::string>& changed,
                                                                  const std::vector<std::string>& candidates,
                                                                  std::string_view root,
                                                                  const ContentCache* content_cache) const {
  return discover_by_names(changed, candidates, root, content_cache, [](std::string_view p) { return latex::is_tex_path(p); },
                           [](std::string_view, const std::string& text, StringSet& names) {
                             // The returned vector lives until the loop ends, so its strings can
                             // be moved out instead of copied.
                             for (latex::Reference& ref : latex::references(text)) names.insert(std::move(ref.text));
                           });
}

}  // namespace vornask
