// Small operations the impact phases share: merging the caller records of
// one definition, line-range texts, whether a fragment lies in the diff,
// import and module-qualification checks on a caller's line, and the shape
// of a definition read from its text and its neighbours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/types.hpp"
#include "impact/indexes.hpp"
#include "impact/report.hpp"

namespace vornask {

struct PreparedRun;
class JsPyBindings;

// "start-end" read back: both sides unsigned 32-bit decimals, each with an
// optional "+"; absent otherwise.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_line_range(std::string_view text);

// Callers of one definition folded per (path, evidence, name before "["),
// in the order their keys first appear.
std::vector<ImpactCaller> merge_callers(std::vector<ImpactCaller> callers);

// What "inside the diff" is judged by.
struct DiffContext {
  const PreparedRun& run;
  const StringSet& changed_paths;  // repository-relative
  const StringMap<std::vector<LineRange>>& changed_ranges;
};

bool fragment_in_diff(const DiffContext& diff, const FragmentId& id);
// A changed fragment counts unless `excluded` holds it; otherwise a symbol
// run answers no and a diff run asks fragment_in_diff.
bool fragment_changed_or_in_diff(const DiffContext& diff, const FragmentIdSet& excluded, bool symbol_run,
                                 const FragmentId& id);

// The specifier, resolved from `importing`, names exactly `definition_path`.
bool specifier_targets_file(JsPyBindings& bindings, std::string_view importing, std::string_view specifier,
                            std::string_view definition_path);
// The hit file imports `name` from the definition's file (a star import, a
// named import of that name, or a namespace written before the name on the line).
bool imports_name_from_file(JsPyBindings& bindings, std::string_view hit_path, std::string_view line,
                            std::string_view name, std::string_view definition_path);
// The line writes the file's stem, "::" or ".", then the name.
bool names_module_qualified(std::string_view name, std::string_view line, std::string_view path);

// The text from its first line that is neither blank nor a decorator.
std::string_view skip_decorator_lines(std::string_view text);
// Leading white space of the first line that is neither blank nor a decorator.
std::size_t code_indentation(std::string_view text);
// The declaration header: up to the first "=>" or "{", or up to a line ending
// in ":" or ";", at most 12 lines.
std::string signature_text(std::string_view text);

// The class, struct or interface that holds the fragment: the smallest that
// encloses it, else, for an indented fragment, the nearest one above it that
// is indented less.
const Fragment* enclosing_container(const Fragment& fragment, std::span<const Fragment* const> file_fragments);
// A method, a Kotlin extension function, or anything inside a type body.
bool is_member_definition(const Fragment& fragment, std::span<const Fragment* const> file_fragments);

}  // namespace vornask
