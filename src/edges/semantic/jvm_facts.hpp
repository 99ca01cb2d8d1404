// What one Java, Kotlin or Scala text declares and names: its package, its
// types, its imports and its capitalised identifiers. Java and Kotlin are
// read by patterns; Scala by its syntax tree when the text parses cleanly,
// else by a line reader. The patterns and sets here are shared by the JVM
// edge builder and its related-file discovery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "base/types.hpp"

namespace vornask::jvm {

// ".java"; ".kt", ".kts"; ".scala", ".sc"; and their union.
const StringSet& java_extensions();
const StringSet& kotlin_extensions();
const StringSet& scala_extensions();
const StringSet& jvm_extensions();

// By the lower-case extension of the path alone ("Main.JAVA" is Java).
bool is_java(std::string_view path);
bool is_kotlin(std::string_view path);
bool is_scala(std::string_view path);
bool is_jvm_source(std::string_view path);

// The JVM language of a path, by its lower-case extension; None for another.
enum class Language : std::uint8_t { Java, Kotlin, Scala, None };
Language language_of(std::string_view path);

// Standard library and language types: a reference to one is no type edge.
const StringSet& java_builtin_types();

// The patterns the builder reads beside the facts below.
const Regex& annotation_re();
const Regex& member_access_re();
const Regex& call_re();
const Regex& short_member_re();
const Regex& kotlin_supertypes_re();
const Regex& java_supertypes_re();
const Regex& scala_supertypes_re();

bool holds_any_word(std::string_view text, std::span<const std::string_view> words);

// The type names the text declares (empty for a path of no JVM language).
StringSet type_declarations(std::string_view text, std::string_view path);
StringSet type_declarations(std::string_view text, Language language);
// What `(?m)^\s*(?:\w+[^\S\r\n]+)*(?:K1|K2|...)\s+([A-Z]\w*)` captures in
// ASCII text, for keywords that start with distinct characters, added to `out`.
void ascii_type_declarations(std::string_view text, std::span<const std::string_view> keywords, StringSet& out);
// The import strings: "a.b.C", "a.b.*" for Java and Kotlin; for Scala each
// imported name qualified by its base, and the base of a wildcard import.
StringSet imports(std::string_view text, std::string_view path);
StringSet imports(std::string_view text, Language language);
std::optional<std::string> package_name(std::string_view text, std::string_view path);
std::optional<std::string> package_name(std::string_view text, Language language);
StringSet capitalized_refs(std::string_view text);

// The Kotlin bindings' key of a fragment path: relative to the root with "/"
// separators when it lies under the root, else the path unchanged.
std::string normalize_separators(std::string_view root, std::string_view path);

// ---- Scala ----------------------------------------------------------------

struct ScalaImport {
  std::string base;                // "a.b" of "import a.b.{C, D}"; may be empty
  std::vector<std::string> names;  // imported names, never the aliases
  bool wildcard = false;           // "_", "*" or "given" selector
  bool operator==(const ScalaImport&) const = default;
};

struct ScalaFacts {
  std::vector<ScalaImport> imports;  // top-level import declarations only
  std::optional<std::string> package;
  StringSet supertypes;  // simple names of every extends clause
};

// The facts of a text that parses without any error; none otherwise. Each
// thread remembers its answers by the text's hash, and forgets all of them
// once more than 4096 are kept.
std::optional<ScalaFacts> scala_facts(std::string_view text);
// The syntax tree's imports, else those of the line reader.
std::vector<ScalaImport> scala_imports(std::string_view text);
// The text before the first "=>", and of that before the first " as ".
std::string_view strip_import_alias(std::string_view text);

// Entries of the calling thread's Scala memo (for tests).
std::size_t scala_facts_memo_size();

}  // namespace vornask::jvm
