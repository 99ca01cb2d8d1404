// The pattern arguments of a git grep for the lines that hold any of many
// names. Git matches a list of fixed patterns one pattern at a time on every
// line, so a search for a few hundred names costs minutes on a large tree;
// the same names as the alternatives of one extended pattern cost one pass.
#pragma once

#include <string>
#include <vector>

#include "git/git.hpp"

namespace vornask {

struct NameGrepArgs {
  // The options that follow "grep" and the output options: the pattern
  // syntax, and what bounds git's work on many names.
  std::vector<std::string> options;
  // "-f" and the pattern file (or the patterns themselves), then nothing.
  PatternArgs patterns;
};

// Lines holding one of `names` as fixed text, or as a whole word with
// `whole_words` ("-w" is the caller's); the lines found are the same as
// with the names as fixed patterns ("-F"), which are kept where one
// extended pattern could find other lines.
NameGrepArgs name_grep_args(const std::vector<std::string>& names, bool whole_words);

}  // namespace vornask
