// Parser strategies: each turns one file's text into fragments. They are
// tried in a fixed order (tree-sitter, markdown, TOML, line windows); a
// strategy that accepts a file but yields nothing hands it to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/types.hpp"

namespace vornask {

class ParserStrategy {
 public:
  virtual ~ParserStrategy() = default;
  virtual bool supports(std::string_view path, std::string_view content) const = 0;
  // `path` is the shared string every fragment of the file carries in its id.
  virtual std::vector<Fragment> parse(const std::shared_ptr<const std::string>& path,
                                      std::string_view content) const = 0;
};

struct FragmentLineLimits {
  std::uint64_t generic_window_lines = 200;
  std::uint32_t chunk_threshold_lines = 30;
  std::uint32_t chunk_lines = 20;
  std::uint32_t max_walk_depth = 500;
  std::uint32_t descendant_depth = 3;
  std::uint32_t min_fragment_lines = 1;
};
const FragmentLineLimits& fragment_line_limits();

// The four strategies in trial order.
const std::vector<std::unique_ptr<ParserStrategy>>& parser_strategies();

// Runs the strategies in order; the first non-empty result is the file's.
std::vector<Fragment> parse_with_strategies(const std::shared_ptr<const std::string>& path,
                                            std::string_view content);

class MarkdownParser final : public ParserStrategy {
 public:
  bool supports(std::string_view path, std::string_view content) const override;
  std::vector<Fragment> parse(const std::shared_ptr<const std::string>& path,
                              std::string_view content) const override;
};

class ConfigParser final : public ParserStrategy {
 public:
  bool supports(std::string_view path, std::string_view content) const override;
  std::vector<Fragment> parse(const std::shared_ptr<const std::string>& path,
                              std::string_view content) const override;
};

class GenericParser final : public ParserStrategy {
 public:
  bool supports(std::string_view path, std::string_view content) const override;
  std::vector<Fragment> parse(const std::shared_ptr<const std::string>& path,
                              std::string_view content) const override;
};

// From the last "." of the whole path to its end, ASCII-lower-cased; empty
// when the path holds no ".".
std::string lowercase_extension_of(std::string_view path);


// One "chunk" fragment of all lines, or none for a blank text.
std::vector<Fragment> whole_file_fragment(const std::shared_ptr<const std::string>& path,
                                          const std::vector<std::string_view>& lines);

// A fragment as every strategy makes it: identifiers of the content, token
// count 0. Lines are 1-based and inclusive.
Fragment make_fragment(const std::shared_ptr<const std::string>& path, std::uint32_t start, std::uint32_t end,
                       std::string content, FragmentKind kind, std::optional<std::string> symbol = std::nullopt);

// Lines first..last (0-based) joined with "\n", plus a final "\n" when the
// result is empty or lacks one; blank text is kept.
// Whether a cut of a file into sections or definitions goes on at its
// `index`-th piece: every few thousand pieces it asks the thread's run, and
// once the run has stopped the cut is abandoned like a parse the run stopped,
// so that the file is cut by line windows instead of going on for hundreds of
// thousands of pieces.
bool cut_goes_on(std::size_t index);

std::string simple_fragment_text(const std::vector<std::string_view>& lines, std::size_t first, std::size_t last);

// Lines start..end joined with "\n" plus a final "\n"; none when out of range
// or blank.
std::optional<std::string> lines_text(const std::vector<std::string_view>& lines, std::uint32_t start,
                                      std::uint32_t end);

}  // namespace vornask
