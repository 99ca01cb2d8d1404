// What must never be shown: the secret-path policy, the withheld-path tests
// every listing applies, and the credential sanitizer for text that is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/regex.hpp"

namespace vornask {

// Sets of path texts: repository-relative texts the ignore query withholds,
// or full paths a caller's path policy excludes. Only looked up, never listed.
using PathTextSet = std::unordered_set<std::string>;

// --- secret paths -------------------------------------------------------------

// True when the path's file name is a key or credential file by name or
// extension (compared without regard to letter case). Reads nothing on disk.
bool is_secret_file_name(std::string_view path);

// One step of the withheld-path listing: from `cursor` on, the next relative
// text that names a secret file, lies in a .git directory, or is in
// `withheld`; advances `cursor` past it. None when the list is exhausted.
std::optional<std::string> next_withheld_path(std::string_view root, std::span<const std::string> rel_paths,
                                              const PathTextSet& withheld, std::size_t& cursor);

// True when `path` lies under `root` (component-wise) and its root-relative
// text is in `withheld`.
bool is_withheld_path(std::string_view root, std::string_view path, const PathTextSet& withheld);

// True when `path`, resolved through symbolic links (or as given when that
// fails), is in `excluded`.
bool is_policy_excluded(const PathTextSet& excluded, std::string_view path);

struct AdmissionContext {
  const PathTextSet* policy_excluded = nullptr;  // full paths; may be null
  std::string root;
  const PathTextSet* withheld = nullptr;  // root-relative texts; may be null
};

// Drops, in place and keeping the order of the rest, every path that is
// policy-excluded, secret by name or withheld.
void retain_admissible_paths(std::vector<std::string>& paths, const AdmissionContext& context);

struct SecretFilterContext {
  std::string root;
  PathTextSet withheld_as_secret;  // root-relative texts of dropped secret paths
};

// Keep (true) unless the file name is secret; a dropped path under the root
// is recorded in context.withheld_as_secret.
bool filter_secret_path(SecretFilterContext& context, std::string_view path);

// --- credential sanitizer -------------------------------------------------------

struct Redactions {
  std::uint64_t count = 0;
  std::vector<std::string> categories;  // kind names, each once, in order first met
  bool operator==(const Redactions&) const = default;
};

struct RedactedText {
  std::string text;
  std::uint64_t count = 0;
  std::vector<std::string> kinds;  // in pattern order
};

// Replaces every credential-shaped match by "[REDACTED:<kind>]".
RedactedText redact_secrets(std::string_view text);

// Leaves a clean text untouched (no copy); otherwise redacts it in place.
Redactions sanitize_in_place(std::string& text);

// A path, or a text naming one, as a document, export or dump shows it: a
// file or folder can be named like a credential, and a name is as visible as
// a file's text. Only the shown text changes; ids, reads, git calls and
// hashes keep the real path. A clean path comes back unchanged.
std::string shown_path(std::string_view path);

// The byte ranges of `text` that the sanitizer would replace, ascending and
// disjoint (overlapping shapes merged), so a consumer that keeps pieces of a
// text rather than showing it can leave those pieces out.
std::vector<RegexMatch> credential_spans(std::string_view text);

// Adds other's count and appends its categories not yet held, in its order.
void merge_redactions(Redactions& into, Redactions&& other);

// The kind names in the order the patterns are applied.
std::span<const std::string_view> credential_kinds();

}  // namespace vornask
