// Go binding model: a compact summary of each Go file (package, imports,
// top-level declarations, every referenced name with its shape), the package
// import path of each directory from the nearest go.mod, and the decision
// whether a reference in a caller file binds to a changed Go definition.
// One GoBindings per impact run and thread; its memos take no lock.
#pragma once

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.hpp"
#include "bindings/binding_state.hpp"
#include "git/source.hpp"

namespace vornask {

struct GoImport {
  std::string path;                  // quotes and backquotes removed
  std::optional<std::string> alias;  // an identifier, "_" or "."
  bool operator==(const GoImport&) const = default;
};

struct GoDeclaration {
  std::string name;
  // A method's receiver type, or the interface that lists a method.
  std::optional<std::string> receiver;
  std::size_t start_byte = 0;
  std::size_t end_byte = 0;
  std::uint32_t start_line = 0;  // 1-based
  std::uint32_t end_line = 0;
  bool operator==(const GoDeclaration&) const = default;
};

struct GoTypeRef {
  std::string name;
  std::optional<std::string> package;  // the qualifier of pkg.T
  bool operator==(const GoTypeRef&) const = default;
};

struct GoReferenceForm {
  enum class Kind : std::uint8_t { Bare = 0, Qualified = 1, Chained = 2 };
  Kind kind = Kind::Bare;
  bool locally_bound = false;  // Bare: a local of the enclosing function
  std::string operand;         // Qualified: the identifier left of the "."
  std::optional<GoTypeRef> operand_type;
  bool operand_bound = false;
  bool operator==(const GoReferenceForm&) const = default;
};

struct GoReference {
  std::string name;
  GoReferenceForm form;
  std::size_t start_byte = 0;
  std::uint32_t line = 0;
  bool is_call = false;
  bool operator==(const GoReference&) const = default;
};

struct GoFileFacts {
  std::string package;  // empty without a package clause
  std::vector<GoImport> imports;
  std::vector<GoDeclaration> declarations;
  std::vector<GoReference> references;  // by line, then start byte
};

class GoBindings {
 public:
  GoBindings(std::filesystem::path root, SnapshotHandle snapshot);

  std::filesystem::path root;
  SnapshotHandle snapshot;
  // A file without facts (unreadable, not UTF-8, no parse) is kept as null.
  StringMap<std::shared_ptr<const GoFileFacts>> facts;
  StringMap<std::optional<std::string>> package_paths;
  // The module line of each directory's own go.mod, as far as it was read.
  StringMap<std::optional<std::string>> module_lines;
};

// The facts of one repository-relative Go file, read and parsed once per run.
std::shared_ptr<const GoFileFacts> go_file_bindings(GoBindings& bindings, std::string_view path);

// The walk over one syntax tree; an explicit stack, so nesting depth costs
// time, never the call stack.
GoFileFacts collect_go_declarations_and_calls(TSNode root, std::string_view text);

// The package import path of a repository directory from the nearest go.mod
// at or above it; none when there is none.
std::optional<std::string> go_package_path(GoBindings& bindings, std::string_view dir);

// Whether an import path names the Go package in `dir` ("" is the root).
bool go_import_names_dir(GoBindings& bindings, std::string_view import_path, std::string_view dir);

struct GoTarget {
  std::string path;
  std::string package;
  std::string name;
  std::optional<std::string> receiver;
  std::size_t start_byte = 0;
  std::size_t end_byte = 0;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
};

struct GoVisibility {
  std::vector<std::string> qualifiers;  // names the caller imports the target's package under
  bool same_package = false;
  bool dot_import = false;
};

// How a caller file can name the target; none when no reference of it can.
std::optional<GoVisibility> go_target_visibility(GoBindings& bindings, std::string_view caller_path,
                                                 const GoFileFacts& caller, const GoTarget& target);

// Whether one reference bearing the target's name binds to the target.
BindingState go_call_target_state(const GoVisibility& visibility, const GoReference& reference,
                                  const GoTarget& target);

}  // namespace vornask
