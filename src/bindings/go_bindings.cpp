/*
 * Reduces a Go file to plain facts and uses them to judge whether a reference can mean a given
 * target. go_file_bindings reads, parses and memoizes a file; the collecting walk pops nodes from
 * a stack and hands each one its scope, so local names and their literal types are known where a
 * reference is recorded. go_target_visibility then matches the caller's imports against the
 * target's directory, using the module path found by climbing to a go.mod. go_call_target_state
 * combines that visibility with one reference, so both must come from the same caller file. The
 * memo maps in GoBindings are filled on demand and also remember failures.
 */
#include "bindings/go_bindings.hpp"

#include <algorithm>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bindings/repo_text.hpp"
#include "syntax/tree_sitter.hpp"

namespace vornask {
namespace {


using Scope = StringMap<std::optional<GoTypeRef>>;
using ScopePtr = std::shared_ptr<const Scope>;

// One shared empty map is the scope of nodes outside functions. function_scope copies it before
// adding names, so it stays empty.
const ScopePtr& empty_scope() {
  static const ScopePtr scope = std::make_shared<const Scope>();
  return scope;
}

// A null node gives an empty string, as does text that node_text cannot supply, so a caller that
// needs a real name has to test the node first.
std::string text_of(TSNode node, std::string_view source) {
  if (ts_node_is_null(node)) return {};
  return std::string(node_text(node, source).value_or(std::string_view{}));
}

// The length is passed along, so the name need not end in a zero byte. A node without that field
// yields a null node, not an error.
TSNode field_of(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

// These kinds open a new scope and end package level. A func_literal belongs here although it has
// no name and never becomes a declaration.
bool is_function_kind(std::string_view k) {
  return k == "function_declaration" || k == "method_declaration" || k == "func_literal";
}

// Children of one node through one reused cursor: constant time per step,
// where indexed child access would be linear in the position.
class ChildWalker {
 public:
  // The cursor must start on some node, but both methods reset it to the node they are given, so
  // any node of the tree will do.
  explicit ChildWalker(TSNode any) : cursor_(ts_tree_cursor_new(any)) {}
  ~ChildWalker() { ts_tree_cursor_delete(&cursor_); }
  // The cursor owns memory that the destructor frees; a copied walker would free it twice.
  ChildWalker(const ChildWalker&) = delete;
  ChildWalker& operator=(const ChildWalker&) = delete;

  // The named children of `node`, in order.
  const std::vector<TSNode>& named(TSNode node) {
    // The result refers to this one buffer, so the next call of named overwrites it. Callers that
    // need the list across another call copy it into their own vector.
    named_.clear();
    ts_tree_cursor_reset(&cursor_, node);
    if (ts_tree_cursor_goto_first_child(&cursor_)) {
      do {
        TSNode c = ts_tree_cursor_current_node(&cursor_);
        if (ts_node_is_named(c)) named_.push_back(c);
      } while (ts_tree_cursor_goto_next_sibling(&cursor_));
    }
    return named_;
  }

  // The named children that carry field `field`, in order (the grammar also
  // tags the commas between several names with it; those are left out).
  std::vector<TSNode> with_field(TSNode node, std::string_view field) {
    // A separate vector, so the result survives later calls on the walker, unlike that of named.
    std::vector<TSNode> out;
    ts_tree_cursor_reset(&cursor_, node);
    if (ts_tree_cursor_goto_first_child(&cursor_)) {
      do {
        const char* f = ts_tree_cursor_current_field_name(&cursor_);
        TSNode c = ts_tree_cursor_current_node(&cursor_);
        if (f && field == f && ts_node_is_named(c)) out.push_back(c);
      } while (ts_tree_cursor_goto_next_sibling(&cursor_));
    }
    return out;
  }

 private:
  TSTreeCursor cursor_;
  std::vector<TSNode> named_;
};

// For `*db.Conn` the loop steps from pointer_type to qualified_type and returns Conn with package
// db; `List[int]` is reduced to List. Slices, maps, function types and other kinds give none.
std::optional<GoTypeRef> go_type_name(TSNode node, std::string_view text) {
  // Pointer and parenthesised types may nest without bound: unwrap in a loop.
  while (!ts_node_is_null(node)) {
    std::string_view k = node_kind(node);
    if (k == "type_identifier") return GoTypeRef{text_of(node, text), std::nullopt};
    if (k == "qualified_type") {
      TSNode name = field_of(node, "name"), package = field_of(node, "package");
      if (ts_node_is_null(name) || ts_node_is_null(package)) return std::nullopt;
      return GoTypeRef{text_of(name, text), text_of(package, text)};
    }
    if (k == "pointer_type" || k == "parenthesized_type") {
      if (ts_node_named_child_count(node) == 0) return std::nullopt;
      node = ts_node_named_child(node, 0);
    } else if (k == "generic_type") {
      node = field_of(node, "type");
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Both `Server{}` and `&Server{}` give Server. A call such as `NewServer()` gives none, because
// return types are not looked up.
std::optional<GoTypeRef> go_composite_literal_type(TSNode node, std::string_view text) {
  while (!ts_node_is_null(node)) {
    std::string_view k = node_kind(node);
    if (k == "composite_literal") return go_type_name(field_of(node, "type"), text);
    if (k != "unary_expression") return std::nullopt;
    TSNode op = field_of(node, "operator");
    if (ts_node_is_null(op) || node_kind(op) != "&") return std::nullopt;
    node = field_of(node, "operand");
  }
  return std::nullopt;
}

// Tree-sitter counts rows from 0, hence the + 1. The span is that of the node passed in: for `var
// a, b int` both names get the bytes and lines of the whole spec.
GoDeclaration make_go_declaration(std::string name, std::optional<std::string> receiver, TSNode node) {
  return {std::move(name),
          std::move(receiver),
          ts_node_start_byte(node),
          ts_node_end_byte(node),
          ts_node_start_point(node).row + 1,
          ts_node_end_point(node).row + 1};
}

// The node is the name alone, Run in `pkg.Run`, so in a chain broken over several lines the
// recorded line is the one that holds the name.
void push_go_reference(GoFileFacts& facts, TSNode node, std::string_view text, GoReferenceForm form, bool is_call) {
  facts.references.push_back(
      {text_of(node, text), std::move(form), ts_node_start_byte(node), ts_node_start_point(node).row + 1, is_call});
}

// The source text of a path node still has its quotes; "fmt" in either quoting style comes out as
// fmt.
std::string unquote_import(std::string_view path) {
  while (!path.empty() && (path.front() == '"' || path.front() == '`')) path.remove_prefix(1);
  while (!path.empty() && (path.back() == '"' || path.back() == '`')) path.remove_suffix(1);
  return std::string(path);
}

// The names a function binds anywhere in its own body (nested function
// literals bind theirs when the main walk reaches them), over a copy of the
// scope it is nested in. The binding met last in this walk wins.
ScopePtr function_scope(TSNode fn, const ScopePtr& outer, std::string_view text, ChildWalker& children) {
  // Starting from a copy lets a nested literal see the outer names while its own names stay
  // invisible to the function around it.
  auto scope = std::make_shared<Scope>(*outer);
  // The stack returns the last child first. Of two bindings of x in sibling blocks, the earlier
  // one in the source is therefore met last and kept, and a parameter replaces a body variable of
  // the same name.
  std::vector<TSNode> stack{fn};
  while (!stack.empty()) {
    TSNode node = stack.back();
    stack.pop_back();
    std::string_view k = node_kind(node);
    if (k == "var_spec" || k == "const_spec" || k == "parameter_declaration" ||
        k == "variadic_parameter_declaration") {
      TSNode type = field_of(node, "type");
      std::optional<GoTypeRef> declared = ts_node_is_null(type) ? std::nullopt : go_type_name(type, text);
      TSNode value = field_of(node, "value");
      std::vector<TSNode> values;
      if (!ts_node_is_null(value)) values = children.named(value);
      std::vector<TSNode> names = children.with_field(node, "name");
      // A declared type holds for all the names; without one, name i is paired with value i. In
      // `var a, b = A{}, f()` a gets type A and b gets none.
      for (std::size_t i = 0; i < names.size(); ++i) {
        std::optional<GoTypeRef> t = declared;
        if (!t && i < values.size()) t = go_composite_literal_type(values[i], text);
        // A name is entered even when its type is unknown. Presence of the key means bound, and
        // the optional value only adds the type.
        scope->insert_or_assign(text_of(names[i], text), std::move(t));
      }
    } else if (k == "short_var_declaration" || k == "range_clause") {
      std::vector<TSNode> values;
      // A range clause hands out elements of its right side, not the value itself, so its names
      // are bound without a type.
      if (k == "short_var_declaration")
        if (TSNode right = field_of(node, "right"); !ts_node_is_null(right)) values = children.named(right);
      if (TSNode left = field_of(node, "left"); !ts_node_is_null(left)) {
        std::vector<TSNode> lefts = children.named(left);
        for (std::size_t i = 0; i < lefts.size(); ++i) {
          // Skipping a non-identifier such as `a[0]` does not shift the pairing, since i still
          // counts its position.
          if (node_kind(lefts[i]) != "identifier") continue;
          std::optional<GoTypeRef> t;
          if (i < values.size()) t = go_composite_literal_type(values[i], text);
          scope->insert_or_assign(text_of(lefts[i], text), std::move(t));
        }
      }
    }
    // The starting function is on the stack already, so a func_literal given as fn is still
    // walked; just the literals nested in it are left out.
    for (TSNode c : children.named(node))
      if (node_kind(c) != "func_literal") stack.push_back(c);
  }
  return scope;
}

// One pending node of the main walk, with what the rules ask of its
// ancestors, so no rule walks up the tree.
struct Pending {
  TSNode node;
  // Nodes of the same function share one scope, so queuing a child copies a pointer and not the
  // map.
  ScopePtr scope;
  TSNode parent;
  std::string_view parent_kind;
  std::string_view grand_kind;
  bool has_prev_named = false;
  // In `Server{Port: p}` the element around Port has no named sibling before it and the one around
  // p has. This flag lets handle_identifier drop the key and keep the value.
  bool parent_has_prev_named = false;
  bool package_level = false;  // the nearest enclosing source file or function is the source file
  bool in_receiver = false;    // the nearest enclosing parameter list is a method's receiver
};

bool is_callee(const Pending& p) {
  if (p.parent_kind != "call_expression") return false;
  // For `pkg.Run(x)` the function field is the whole selector_expression, so that node, not the
  // inner Run, has to be compared.
  return ts_node_eq(field_of(p.parent, "function"), p.node);
}

void handle_identifier(const Pending& p, std::string_view text, GoFileFacts& facts) {
  // Directly under these parents an identifier is a declared name, a label, or the operand that
  // the selector_expression branch records together with its field. Initial values in a var_spec
  // sit deeper, in an expression list, and are still recorded.
  std::string_view pk = p.parent_kind;
  if (pk == "var_spec" || pk == "const_spec" || pk == "labeled_statement" || pk == "selector_expression" ||
      pk == "function_declaration" || pk == "parameter_declaration" || pk == "variadic_parameter_declaration")
    return;
  // The key of a keyed element names a field, not a value.
  if (pk == "literal_element" && !p.parent_has_prev_named && p.grand_kind == "keyed_element") return;
  GoReferenceForm form;
  form.kind = GoReferenceForm::Kind::Bare;
  // Names on the left of := arrive here too. function_scope has already entered them, so they are
  // marked as locally bound and go_call_target_state turns them down.
  form.locally_bound = p.scope->contains(text_of(p.node, text));
  push_go_reference(facts, p.node, text, std::move(form), is_callee(p));
}

}  // namespace

GoFileFacts collect_go_declarations_and_calls(TSNode root, std::string_view text) {
  GoFileFacts facts;
  ChildWalker children(root);
  std::vector<Pending> stack;
  // The root has no parent, so its parent kinds are empty and match no rule. package_level starts
  // false and becomes true for the children of the source_file node.
  stack.push_back(Pending{root, empty_scope(), TSNode{}, {}, {}, false, false, false, false});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    const TSNode node = p.node;
    const std::string_view k = node_kind(node);
    // Just the function branch replaces this; other nodes pass their own scope on unchanged.
    ScopePtr child_scope = p.scope;

    if (k == "package_clause") {
      if (ts_node_named_child_count(node) > 0) facts.package = text_of(ts_node_named_child(node, 0), text);
    } else if (k == "import_spec") {
      if (TSNode path = field_of(node, "path"); !ts_node_is_null(path)) {
        GoImport imp{unquote_import(text_of(path, text)), std::nullopt};
        // An import without a name leaves alias unset, which go_target_visibility reads as the
        // package's own name.
        if (TSNode name = field_of(node, "name"); !ts_node_is_null(name)) imp.alias = text_of(name, text);
        facts.imports.push_back(std::move(imp));
      }
    } else if (k == "var_spec" || k == "const_spec") {
      // The same node kinds occur inside function bodies, where they declare locals; those reach
      // function_scope instead.
      if (p.package_level)
        for (TSNode name : children.with_field(node, "name"))
          facts.declarations.push_back(make_go_declaration(text_of(name, text), std::nullopt, node));
    } else if (k == "type_spec" || k == "type_alias") {
      TSNode name = field_of(node, "name");
      if (p.package_level && !ts_node_is_null(name)) {
        std::string type_name = text_of(name, text);
        facts.declarations.push_back(make_go_declaration(type_name, std::nullopt, node));
        TSNode type = field_of(node, "type");
        if (!ts_node_is_null(type) && node_kind(type) == "interface_type") {
          std::vector<TSNode> elems = children.named(type);
          for (TSNode elem : elems) {
            // Embedded interfaces and type unions are also elements of an interface but declare no
            // method, so the kind is checked as well as the name.
            TSNode method = field_of(elem, "name");
            if (node_kind(elem) == "method_elem" && !ts_node_is_null(method))
              facts.declarations.push_back(make_go_declaration(text_of(method, text), type_name, elem));
          }
        }
      }
    } else if (is_function_kind(k)) {
      // The scope is complete before any child is queued, so parameters, receiver and body share
      // it, and a use above the binding in the body also counts as bound.
      child_scope = function_scope(node, p.scope, text, children);
      TSNode name = field_of(node, "name");
      if (!ts_node_is_null(name) && p.parent_kind == "source_file") {
        std::optional<std::string> receiver;
        // The receiver list holds one parameter. For `func (s *Store[T]) Get()` go_type_name
        // removes the pointer and the type arguments and leaves Store.
        if (TSNode list = field_of(node, "receiver"); !ts_node_is_null(list) && ts_node_named_child_count(list) > 0)
          if (auto t = go_type_name(field_of(ts_node_named_child(list, 0), "type"), text)) receiver = t->name;
        facts.declarations.push_back(make_go_declaration(text_of(name, text), std::move(receiver), node));
      }
    } else if (k == "identifier") {
      handle_identifier(p, text, facts);
    } else if (k == "selector_expression") {
      // In `a.b.Run` the operand is itself a selector, so Run is recorded as Chained; the inner
      // `a.b` is queued as a child and recorded on its own as Qualified.
      TSNode field = field_of(node, "field"), operand = field_of(node, "operand");
      if (!ts_node_is_null(field) && !ts_node_is_null(operand)) {
        GoReferenceForm form;
        if (node_kind(operand) == "identifier") {
          form.kind = GoReferenceForm::Kind::Qualified;
          form.operand = text_of(operand, text);
          // A local variable hides an import of the same name. Being found marks the operand as
          // bound even if its type is unknown, and that alone rules out reading it as a package.
          if (auto it = p.scope->find(form.operand); it != p.scope->end()) {
            form.operand_bound = true;
            form.operand_type = it->second;
          }
        } else {
          form.kind = GoReferenceForm::Kind::Chained;
        }
        push_go_reference(facts, field, text, std::move(form), is_callee(p));
      }
    } else if (k == "qualified_type") {
      TSNode package = field_of(node, "package"), name = field_of(node, "name");
      // The type in a method's receiver says where the method belongs and is not counted as a
      // reference. The operand is left unbound, since the left part of a qualified type is a
      // package.
      if (!p.in_receiver && !ts_node_is_null(package) && !ts_node_is_null(name)) {
        GoReferenceForm form;
        form.kind = GoReferenceForm::Kind::Qualified;
        form.operand = text_of(package, text);
        push_go_reference(facts, name, text, std::move(form), false);
      }
    } else if (k == "type_identifier") {
      // The name inside a qualified_type was recorded by the branch above with its package, so it
      // must not appear again as bare. The scope is not asked here: a type name is recorded as not
      // locally bound.
      std::string_view pk = p.parent_kind;
      if (pk != "qualified_type" && pk != "type_alias" && pk != "type_spec" && !p.in_receiver)
        push_go_reference(facts, node, text, GoReferenceForm{}, false);
    }

    // Blocks and statements inherit the flag, while a function turns it off for everything below
    // it, including declarations in nested blocks.
    bool child_package_level = k == "source_file" ? true : is_function_kind(k) ? false : p.package_level;
    bool child_in_receiver = p.in_receiver;
    // Each parameter list decides anew. In `func (a *A) Do(b B)` the first list is the receiver
    // and hides A, while the second clears the flag, so B is recorded.
    if (k == "parameter_list")
      child_in_receiver = p.parent_kind == "method_declaration" && ts_node_eq(field_of(p.parent, "receiver"), node);
    // This refers to the walker's shared buffer, so the loop below must not call the walker.
    const std::vector<TSNode>& named = children.named(node);
    for (std::size_t i = 0; i < named.size(); ++i)
      stack.push_back(Pending{named[i], child_scope, node, k, p.parent_kind, i > 0, p.has_prev_named,
                              child_package_level, child_in_receiver});
  }
  // Nodes come off the stack last child first, so references were gathered out of source order;
  // sorting restores it.
  std::stable_sort(facts.references.begin(), facts.references.end(), [](const GoReference& a, const GoReference& b) {
    return std::pair(a.line, a.start_byte) < std::pair(b.line, b.start_byte);
  });
  return facts;
}

GoBindings::GoBindings(std::filesystem::path root_, SnapshotHandle snapshot_)
    : root(std::move(root_)), snapshot(std::move(snapshot_)) {}

std::shared_ptr<const GoFileFacts> go_file_bindings(GoBindings& bindings, std::string_view path) {
  if (auto it = bindings.facts.find(path); it != bindings.facts.end()) return it->second;
  // Stays null unless reading, finding the grammar and parsing all succeed.
  std::shared_ptr<const GoFileFacts> result;
  if (auto text = read_repo_text(bindings.snapshot, bindings.root, path)) {
    if (const TSLanguage* grammar = tree_sitter_language("go")) {
      // The facts hold their own strings, so they remain valid after the text and the tree are
      // released here.
      if (TreePtr tree = parse_with_cached_parser("go", grammar, *text))
        result = std::make_shared<const GoFileFacts>(collect_go_declarations_and_calls(ts_tree_root_node(tree.get()), *text));
    }
  }
  // A null result is stored as well, so a file that failed is not read again.
  bindings.facts.insert_or_assign(std::string(path), result);
  return result;
}

namespace {

// The module path of `dir`'s own go.mod: the first "module " line, a trailing
// comment and surrounding quotes removed.
std::optional<std::string> module_line_of(GoBindings& bindings, std::string_view dir) {
  // A stored empty optional means the directory was checked and gave no module line, which spares
  // sibling packages the same read when they climb through it.
  if (auto it = bindings.module_lines.find(dir); it != bindings.module_lines.end()) return it->second;
  std::optional<std::string> found;
  std::string file = root_joined_text("go.mod", dir);
  if (auto text = read_repo_text(bindings.snapshot, bindings.root, file)) {
    for (std::string_view line : split_at_char(*text, '\n')) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = trim_unicode_white_space(line);
      if (!line.starts_with("module ")) continue;
      // 7 is the length of "module ". A line `module "example/app" // main` loses the comment,
      // then the spaces, then the quotes, and gives example/app.
      std::string_view rest = line.substr(7);
      if (std::size_t c = rest.find("//"); c != std::string_view::npos) rest = rest.substr(0, c);
      rest = trim_unicode_white_space(rest);
      while (rest.starts_with('"')) rest.remove_prefix(1);
      while (rest.ends_with('"')) rest.remove_suffix(1);
      found = std::string(rest);
      break;
    }
  }
  bindings.module_lines.emplace(std::string(dir), found);
  return found;
}

}  // namespace

std::optional<std::string> go_package_path(GoBindings& bindings, std::string_view dir) {
  if (auto it = bindings.package_paths.find(dir); it != bindings.package_paths.end()) return it->second;
  std::optional<std::string> result;
  // Climbs from dir towards the root until a module line is found. For dir a/b/c with `module m`
  // in a, d becomes a, the rest "/b/c" loses its slash, and the result is m/b/c.
  std::string_view d = dir;
  for (;;) {
    if (auto module = module_line_of(bindings, d)) {
      if (d == dir) {
        result = std::move(*module);
      } else {
        std::string_view rest = dir.substr(d.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        result = *module + "/" + std::string(rest);
      }
      break;
    }
    // Tested after the lookup, so the go.mod of the root itself is consulted before the climb
    // ends.
    if (d.empty()) break;
    d = repo_dir_of(d);
  }
  bindings.package_paths.insert_or_assign(std::string(dir), result);
  return result;
}

bool go_import_names_dir(GoBindings& bindings, std::string_view import_path, std::string_view dir) {
  // With a known module path the import must match it exactly; the looser comparison below serves
  // just the directories that have none.
  if (auto package = go_package_path(bindings, dir)) return import_path == *package;
  // Without a module path the root has no text to compare, so no import is taken to name it.
  if (dir.empty()) return false;
  // A suffix counts when it starts at a path element. For dir pkg/db, example/pkg/db matches
  // because the character before the suffix is a slash; example/mypkg/db does not.
  return import_path == dir ||
         (import_path.size() > dir.size() && import_path.ends_with(dir) && import_path[import_path.size() - dir.size() - 1] == '/');
}

std::optional<GoVisibility> go_target_visibility(GoBindings& bindings, std::string_view caller_path,
                                                 const GoFileFacts& caller, const GoTarget& target) {
  GoVisibility v;
  const std::string_view target_dir = repo_dir_of(target.path);
  // The directory alone is not enough: Go allows an external test package, such as db_test beside
  // db, in the same directory.
  v.same_package = repo_dir_of(caller_path) == target_dir && caller.package == target.package;
  for (const GoImport& imp : caller.imports) {
    if (!go_import_names_dir(bindings, imp.path, target_dir)) continue;
    if (!imp.alias) {
      // A plain import is used under the name in the target's package clause, which may differ
      // from the last path element: go-db may hold package db.
      v.qualifiers.push_back(target.package);
    } else if (*imp.alias == ".") {
      v.dot_import = true;
    } else if (*imp.alias != "_") {
      v.qualifiers.push_back(*imp.alias);
    }
  }
  bool exported = false;
  if (!target.name.empty()) {
    // code_point_at advances i, but just the first code point matters: Go exports a name that
    // begins with an upper-case letter, in any script.
    std::size_t i = 0;
    char32_t c = code_point_at(target.name, i);
    exported = c < 0x80 ? (c >= 'A' && c <= 'Z') : is_unicode_uppercase(c);
  }
  // An unexported target is reachable from its own package alone. An exported one needs that, a
  // dot import or at least one qualifier; a blank import supplies none of them.
  if (exported ? (v.same_package || v.dot_import || !v.qualifiers.empty()) : v.same_package) return v;
  return std::nullopt;
}

BindingState go_call_target_state(const GoVisibility& v, const GoReference& ref, const GoTarget& target) {
  const GoReferenceForm& f = ref.form;
  auto qualifier = [&](std::string_view q) {
    return std::find(v.qualifiers.begin(), v.qualifiers.end(), q) != v.qualifiers.end();
  };
  // For a target without a receiver the answer is definite: the name is either reached through the
  // package or it is something else.
  if (!target.receiver) {
    switch (f.kind) {
      case GoReferenceForm::Kind::Bare:
        if (f.locally_bound) return BindingState::not_target();
        return v.same_package || v.dot_import ? BindingState::resolved() : BindingState::not_target();
      case GoReferenceForm::Kind::Qualified:
        // With a local variable srv, `srv.Run` is a field or method of that value, so it cannot be
        // the package-level Run.
        if (f.operand_bound) return BindingState::not_target();
        return qualifier(f.operand) ? BindingState::resolved() : BindingState::not_target();
      case GoReferenceForm::Kind::Chained: return BindingState::not_target();
    }
    return BindingState::not_target();
  }
  // A method depends on the type of the value before the dot, which is often unknown here; such
  // references are reported as open rather than ruled out.
  const BindingState unresolved = BindingState::unresolved("receiver_unresolved");
  switch (f.kind) {
    case GoReferenceForm::Kind::Bare: return BindingState::not_target();
    case GoReferenceForm::Kind::Chained: return unresolved;
    case GoReferenceForm::Kind::Qualified:
      // pkg.Run names a package-level function, not the method.
      if (!f.operand_bound && qualifier(f.operand)) return BindingState::not_target();
      if (f.operand_type && f.operand_type->name == *target.receiver) {
        // The type must come from the target's package too. After `c := &db.Conn{}`, `c.Close()`
        // carries Conn with package db and resolves if the caller imports the package as db; a
        // type written without a package needs the caller to be in the same one.
        bool ok = f.operand_type->package ? qualifier(*f.operand_type->package) : v.same_package;
        if (ok) return BindingState::resolved();
      }
      // A known type of another name ends here as well, since in Go it may still reach the method
      // through embedding or an interface.
      return unresolved;
  }
  return unresolved;
}

}  // namespace vornask
