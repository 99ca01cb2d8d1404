// Paths as texts: components, parents, stems, order and relative forms, the
// way every layer compares them. Before writing another path helper, look here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornask {

// Components as POSIX splitting yields them: a leading "/" is the root
// component "/", "." survives only as the first component, ".." is kept,
// empty components vanish.
std::vector<std::string_view> path_components(std::string_view path);
// The last component when it is an ordinary name (not "/", "." or "..").
std::optional<std::string_view> file_name_component(std::string_view path);
// The last component other than "." (trailing "/" and "." skipped); "" when
// there is none. Found from the end, without splitting the whole path.
std::string_view last_path_component(std::string_view path);
// The path without its last component; "" for a top-level name; nothing for
// the root alone or the empty path.
std::optional<std::string> path_parent(std::string_view path);
// Component-wise equality and order (each component compared as bytes, a
// path that is a prefix of another first).
bool same_path(std::string_view a, std::string_view b);
bool path_less(std::string_view a, std::string_view b);
// The text of `path` relative to `root` when it lies under it (component-wise
// prefix; root empty means none); nothing otherwise. A path equal to the root
// gives "".
std::optional<std::string> path_relative_to(std::string_view path, std::string_view root);
// A hashable key that compares paths by components, for discovery sets.
std::string path_key(std::string_view path);

// Builders get paths in two forms: fragment ids and the pipeline's discovery
// lists hold root-joined paths, other callers pass root-relative ones. They
// compare the root-relative form and read through the root-joined form; a
// relative path is taken as already relative to the root.
// The relative text when `path` lies under `root`, else `path` as given.
std::string root_relative_text(std::string_view path, std::string_view root);
// `root` + "/" + `path` for a relative path and a non-empty root, else `path`.
std::string root_joined_text(std::string_view path, std::string_view root);

// What a ".." does when no piece is left before it to take away.
enum class DotDotAtTop : std::uint8_t {
  Refuse,  // the path climbs out of where it starts: no result
  Stay,    // the ".." is dropped and the path stays at the top
};
// The "/"-separated pieces of `path` without empty and "." ones, each ".."
// taking away the piece before it, joined with "/". Never a leading "/": an
// absolute path comes back relative to its root.
std::optional<std::string> collapse_dot_segments(std::string_view path, DotDotAtTop at_top);

// Whether `path` is already its own lexically normal form with no trailing
// separator: not empty, and no empty, "." or ".." component (a leading "/"
// aside). Such a path needs none of std::filesystem's normalising, which
// costs microseconds a path on a walk over a whole tree.
bool is_plain_path(std::string_view path);

// Stem of the path's file name: text before the last dot (the whole name when
// it has none or only a leading one); "" when the path has no file name.
std::string file_stem_of(std::string_view path);
}  // namespace vornask
