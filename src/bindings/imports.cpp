/*
 * Extracts import bindings from source text by pattern matching, without building a syntax tree.
 * Each parser fills a FileImports table that maps a local name to a module and, where there is
 * one, the exported name; star imports have no local name and go into a separate module list.
 * JavaScript and TypeScript text is scanned whole in four passes, while Python text is first
 * joined into logical statements that are then read one by one. Both routes store names through
 * bind, so where a name repeats, the order of processing decides which binding remains.
 */
#include "bindings/imports.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "lang/languages.hpp"

namespace vornask {
namespace {


// A name holds one binding and a later call replaces it; the pass order in parse_js_imports
// depends on this.
void bind(FileImports& table, std::string_view local, ImportBinding binding) {
  table.bindings.insert_or_assign(std::string(local), std::move(binding));
}

// ---------------------------------------------------------------------------
// JavaScript / TypeScript

const Regex& js_import_from_re() {
  // Group 2 is the clause and group 3 the specifier. The clause may not contain quotes or a
  // semicolon, so `import './a'` cannot run on and take the `from` of the next statement.
  static const Regex re(R"((?s)\bimport\s+(type\s+)?([^'"`;]*?)\s+from\s+['"]([^'"]+)['"])");
  return re;
}
const Regex& js_export_from_re() {
  // Group 2 is `*`, `* as ns` or a braced list. The `from` part is required, so `export { a }` of
  // a local name does not match.
  static const Regex re(R"((?s)\bexport\s+(type\s+)?(\*|\*\s+as\s+\w+|\{[^}]*\})\s+from\s+['"]([^'"]+)['"])");
  return re;
}
const Regex& js_require_re() {
  // Group 1 is a braced pattern or a single name, group 2 the module. The argument has to be one
  // quoted string; a computed path is not matched.
  static const Regex re(
      R"((?s)\b(?:const|let|var)\s+(\{[^}]*\}|[\w$]+)\s*=\s*(?:require|await\s+import)\(\s*['"]([^'"]+)['"]\s*\))");
  return re;
}
const Regex& js_dynamic_import_then_re() {
  // Group 2 is the first parameter of the callback, m in `import('./x').then((m) => ...)`. A
  // destructured parameter starts with a brace and does not match.
  static const Regex re(
      R"(\bimport\(\s*['"]([^'"]+)['"]\s*\)\s*\.then\(\s*(?:async\s+)?(?:function\s*)?\(?\s*([A-Za-z_$][\w$]*))");
  return re;
}

// The local name of "* as name", when the clause is one and the name is valid.
std::optional<std::string_view> namespace_local_name(std::string_view clause) {
  // Expects a clause that starts with the star. `* as ns` becomes "as ns" and then "ns"; anything
  // that leaves no valid identifier gives none.
  std::string_view rest = trim_unicode_white_space(clause.substr(1));
  if (rest.size() <= 1 || !rest.starts_with("as")) return std::nullopt;
  std::string_view name = trim_unicode_white_space(rest.substr(2));
  if (!is_js_identifier(name)) return std::nullopt;
  return name;
}

void bind_namespace_clause(FileImports& table, std::string_view clause, std::string_view spec) {
  if (auto name = namespace_local_name(clause)) bind(table, *name, ImportBinding::name_space(std::string(spec)));
}

// The separator is " as " for import and export lists and ":" for destructuring. With " as ", `{
// type A, b as c }` binds A to export A and c to export b.
void parse_named_import_list(std::string_view list, std::string_view module, std::string_view separator,
                             FileImports& table) {
  while (!list.empty() && (list.front() == '{' || list.front() == '}')) list.remove_prefix(1);
  while (!list.empty() && (list.back() == '{' || list.back() == '}')) list.remove_suffix(1);
  for (std::string_view piece : split_at_char(list, ',')) {
    piece = trim_unicode_white_space(piece);
    while (piece.starts_with("type ")) piece.remove_prefix(5);
    piece = trim_unicode_white_space(piece);
    // A trailing comma or an empty list produces empty pieces.
    if (piece.empty()) continue;
    std::string_view exported = piece, local = piece;
    if (std::size_t at = piece.find(separator); at != std::string_view::npos) {
      exported = trim_unicode_white_space(piece.substr(0, at));
      local = trim_unicode_white_space(piece.substr(at + separator.size()));
    }
    // Both sides must be plain identifiers, which drops rest elements, quoted names and patterns
    // with a default value such as `a = 1`.
    if (is_js_identifier(exported) && is_js_identifier(local))
      bind(table, local, ImportBinding::named(std::string(module), std::string(exported)));
  }
}

void read_import_clause(std::string_view clause, std::string_view spec, FileImports& table) {
  // The first comma splits a default import from the rest, as in `React, { useState }`. In `{ a, b
  // }` it lies inside the braces, recognised by the text before it starting with one, and the
  // clause is kept whole.
  std::size_t comma = clause.find(',');
  if (comma == std::string_view::npos || trim_unicode_white_space_front(clause.substr(0, comma)).starts_with("{")) {
    if (clause.empty()) return;
    if (clause.starts_with("*")) {
      bind_namespace_clause(table, clause, spec);
    } else if (clause.starts_with("{")) {
      parse_named_import_list(clause, spec, " as ", table);
    } else if (is_js_identifier(clause)) {
      // A lone name is the default import: the local name is free, and what it refers to in the
      // module is the export "default".
      bind(table, clause, ImportBinding::named(std::string(spec), "default"));
    }
    return;
  }
  std::string_view name = trim_unicode_white_space(clause.substr(0, comma));
  std::string_view rest = trim_unicode_white_space(clause.substr(comma + 1));
  if (is_js_identifier(name)) bind(table, name, ImportBinding::named(std::string(spec), "default"));
  if (rest.starts_with("*")) {
    bind_namespace_clause(table, rest, spec);
  } else if (rest.starts_with("{")) {
    parse_named_import_list(rest, spec, " as ", table);
  }
}

// ---------------------------------------------------------------------------
// Python

const Regex& py_from_import_re() {
  // Leading dots stay in group 1, so `.pkg` in a relative import keeps its level.
  static const Regex re(R"(^from\s+([.\w]+)\s+import\s+(.+)$)");
  return re;
}
const Regex& py_import_re() {
  static const Regex re(R"(^import\s+(.+)$)");
  return re;
}

// Counts opening minus closing parentheses, so `from a import (` gives 1 and a closing line gives
// -1; the caller adds these up.
std::ptrdiff_t paren_balance(std::string_view line) {
  std::ptrdiff_t depth = 0;
  for (char c : line) depth += (c == '(') - (c == ')');
  return depth;
}

std::string_view without_trailing_backslashes(std::string_view line) {
  while (line.ends_with('\\')) line.remove_suffix(1);
  return line;
}

// Logical import statements: a statement continues over lines while its
// parentheses are open or its line ends with a backslash.
std::vector<std::string> python_import_statements(std::string_view text) {
  // The lines `from a import (`, `b,` and `)` bring the depth to 1, 1 and 0 and yield the single
  // statement `from a import ( b, )`.
  std::vector<std::string> statements;
  std::string pending;
  bool accumulating = false;
  std::ptrdiff_t depth = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The comment is cut before parentheses and backslashes are examined, so neither counts when
    // it stands in a comment.
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    // Trimming the indentation lets imports inside functions and conditional blocks count too.
    line = trim_unicode_white_space(line);
    if (accumulating) {
      pending += ' ';
      pending += without_trailing_backslashes(line);
      depth += paren_balance(line);
      // A blank line ends a backslash continuation but not an open parenthesis, where Python
      // allows blank lines.
      bool ends = line.empty() ? depth <= 0 : !(depth > 0 || line.ends_with('\\'));
      if (ends) {
        statements.push_back(std::move(pending));
        pending.clear();
        accumulating = false;
      }
      continue;
    }
    // Everything else is dropped after this test of its first characters.
    if (!line.starts_with("import ") && !line.starts_with("from ")) continue;
    depth = paren_balance(line);
    if (depth > 0 || line.ends_with('\\')) {
      pending.assign(without_trailing_backslashes(line));
      accumulating = true;
    } else {
      statements.emplace_back(line);
    }
  }
  // A statement still open at the end of the text is kept with what was gathered.
  if (accumulating) statements.push_back(std::move(pending));
  return statements;
}

void read_python_statement(std::string statement, FileImports& table) {
  // Parentheses become spaces instead of being removed, so the words on either side stay apart.
  for (char& c : statement)
    if (c == '(' || c == ')') c = ' ';
  std::string_view text = trim_unicode_white_space(statement);
  if (auto m = py_from_import_re().captures(text)) {
    std::string module(m->str(1));
    // `from a import b as c, d` binds c to a's b, and d to a's d. The piece after a trailing comma
    // has no tokens and matches none of the cases.
    for (std::string_view piece : split_at_char(m->str(2), ',')) {
      auto tokens = split_unicode_white_space(piece);
      if (tokens.size() == 1 && tokens[0] == "*") {
        table.star_modules.push_back(module);
      } else if (tokens.size() == 1) {
        bind(table, tokens[0], ImportBinding::named(module, std::string(tokens[0])));
      } else if (tokens.size() == 3 && tokens[1] == "as") {
        bind(table, tokens[2], ImportBinding::named(module, std::string(tokens[0])));
      }
    }
    return;
  }
  if (auto m = py_import_re().captures(text)) {
    for (std::string_view piece : split_at_char(m->str(1), ',')) {
      auto tokens = split_unicode_white_space(piece);
      if (tokens.size() == 1) {
        // import os.path binds os, the package it loads first.
        std::string_view head = tokens[0].substr(0, tokens[0].find('.'));
        bind(table, head, ImportBinding::name_space(std::string(head)));
      } else if (tokens.size() == 3 && tokens[1] == "as") {
        // With an alias the full path is bound: `import os.path as p` makes p stand for os.path,
        // not for os.
        bind(table, tokens[2], ImportBinding::name_space(std::string(tokens[0])));
      }
    }
  }
}

}  // namespace

// Letters and digits of any script are accepted, with `$` and `_`; an ASCII digit may not come
// first. code_point_at moves i forward, which is what ends the loop.
bool is_js_identifier(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = code_point_at(text, i);
    if (c != '$' && c != '_' && !is_unicode_alphanumeric(c)) return false;
  }
  return true;
}

BindingLanguage binding_language_of_path(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  // Looks at the last path element alone, so a dot in a directory name is not taken for an
  // extension.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  // A name such as `.js` has its only dot in front and counts as having no extension, as does one
  // that ends in a dot.
  if (name == ".." || dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
    return BindingLanguage::NoBinding;
  // Lower-casing makes `Main.PY` count as Python; in `a.test.ts` the last dot decides and gives
  // ts.
  const std::string ext = ascii_lowercase(name.substr(dot + 1));
  if (ext == "py" || ext == "pyi") return BindingLanguage::Python;
  static constexpr std::string_view JS_TS[] = {"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};
  for (std::string_view e : JS_TS)
    if (ext == e) return BindingLanguage::JsTs;
  return BindingLanguage::NoBinding;
}

FileImports parse_python_imports(std::string_view text) {
  FileImports table;
  // Both statements hold the word, and a statement is made of whole lines
  // joined by spaces: a text without it imports nothing.
  if (text.find("import") == std::string_view::npos) return table;
  // Statements are read in source order, so of two imports that bind the same name the later one
  // remains.
  for (std::string& statement : python_import_statements(text)) read_python_statement(std::move(statement), table);
  return table;
}

FileImports parse_js_imports(std::string_view text) {
  FileImports table;
  // The passes run in this order on purpose: a later pass rebinds a name an
  // earlier one bound, so a require wins over an import of the same name.
  js_import_from_re().for_each(text, [&](const RegexCaptures& m) {
    // The `type` group is not consulted, so `import type { A }` binds A just as an ordinary import
    // does.
    read_import_clause(trim_unicode_white_space(m.str(2)), m.str(3), table);
    return true;
  });
  js_export_from_re().for_each(text, [&](const RegexCaptures& m) {
    // Re-exports share the table with imports, under the name this file exports: `export { a as b
    // } from './m'` is stored as b, leading to a in ./m.
    std::string_view clause = trim_unicode_white_space(m.str(2));
    std::string_view spec = m.str(3);
    if (clause == "*") {
      table.star_modules.emplace_back(spec);
    } else if (auto name = clause.starts_with("*") ? namespace_local_name(clause) : std::nullopt) {
      bind(table, *name, ImportBinding::name_space(std::string(spec)));
    } else {
      parse_named_import_list(clause, spec, " as ", table);
    }
    return true;
  });
  js_require_re().for_each(text, [&](const RegexCaptures& m) {
    std::string_view pattern = trim_unicode_white_space(m.str(1));
    std::string_view spec = m.str(2);
    if (pattern.starts_with("{")) {
      parse_named_import_list(pattern, spec, ":", table);
    } else if (is_js_identifier(pattern)) {
      // A single name receives the whole module object, so it is bound as a namespace and not as a
      // default import.
      bind(table, pattern, ImportBinding::name_space(std::string(spec)));
    }
    return true;
  });
  js_dynamic_import_then_re().for_each(text, [&](const RegexCaptures& m) {
    // The callback parameter receives the loaded module, hence a namespace binding here too.
    bind(table, m.str(2), ImportBinding::name_space(std::string(m.str(1))));
    return true;
  });
  return table;
}

}  // namespace vornask
